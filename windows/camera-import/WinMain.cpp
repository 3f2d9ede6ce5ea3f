#include <windows.h>

#include "Server.h"

// The options come from the wide command line, so WinMain's own arguments go unused.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return runEventServer();
}
