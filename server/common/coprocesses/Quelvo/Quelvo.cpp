// Co-process placeholder: delivered beside the photo application's components, it has no work on
// this platform. It reads no arguments, touches no handle and declares nothing with static storage.
int main()
{
    return 0;
}
