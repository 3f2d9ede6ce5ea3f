// DropBench [rounds]: the cost of Dravolo's Drop, from the call to its return with the main
// application started, against the same Shell calls and CreateProcessW written out bare here.
// Both start the stand-in main application; each start is waited for outside the timed part, so
// that both sides run on an equally quiet system. Rounds alternate between the two sides.
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "ShellData.h"

namespace {

wchar_t const APP_PATHS_KEY[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zorvim.exe";
wchar_t const APP_FOLDER[] = L"C:\\Program Files\\Zorvim Bench";
wchar_t const PICTURES[] = L"C:\\Drive Import Bench\\DCIM 100 CARD";
// The class run asks of Dravolo.dll's DllGetClassObject, so the drop target is made straight from
// the library and not through COM's registry.
CLSID const AP_CLSID = {0xA3CC6653, 0xE3C3, 0x46A7, {0x9B, 0x6E, 0x75, 0xC7, 0xEC, 0x24, 0x2E, 0xE6}};
int const WARM_UP_ROUNDS = 10;

std::wstring ownFolder()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    PathRemoveFileSpecW(path);
    return path;
}

std::wstring appPath()
{
    return std::wstring(APP_FOLDER) + L"\\Zorvim.exe";
}

std::wstring launchesFolder()
{
    return std::wstring(APP_FOLDER) + L"\\launches";
}

size_t countLaunches()
{
    size_t count = 0;
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileW((launchesFolder() + L"\\*.launch").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    do
        ++count;
    while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

// Empties the records so that the count starts at 0, matching run's own count of launches.
void clearLaunches()
{
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileW((launchesFolder() + L"\\*.launch").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
        DeleteFileW((launchesFolder() + L"\\" + found.cFileName).c_str());
    while (FindNextFileW(search, &found));
    FindClose(search);
}

// The started stand-in has written its record (and so has ended, or nearly).
bool waitForLaunches(size_t count)
{
    // Up to 5000 polls with Sleep(1) between them, so about five seconds or more before giving up.
    for (int i = 0; i < 5000; ++i) {
        if (countLaunches() >= count)
            return true;
        Sleep(1);
    }
    return false;
}

bool setUp()
{
    SHCreateDirectoryExW(nullptr, APP_FOLDER, nullptr);
    if (!CopyFileW((ownFolder() + L"\\ZorvimStandIn.exe").c_str(), appPath().c_str(), FALSE))
        return false;
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, APP_PATHS_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    std::wstring const path = appPath();
    // The size is in bytes with the terminator: a 40-character path gives 82.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<BYTE const*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    SHCreateDirectoryExW(nullptr, PICTURES, nullptr);
    for (wchar_t const* name : {L"IMG 0001.JPG", L"IMG 0002.JPG", L"IMG 0003.JPG"}) {
        HANDLE const file = CreateFileW((std::wstring(PICTURES) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(file);
    }
    clearLaunches();
    return true;
}

void tearDown()
{
    clearLaunches();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, APP_PATHS_KEY);
}

// ---- The bare sequence ---------------------------------------------------------------------------
HRESULT bareDrop(IDataObject* data)
{
    // Static, so the format is registered once per process and not inside each timed call.
    static CLIPFORMAT const format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_SHELLIDLIST));
    FORMATETC request = {format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    HRESULT hr = data->GetData(&request, &medium);
    if (FAILED(hr))
        return hr;
    wchar_t path[MAX_PATH] = {};
    if (auto const* block = static_cast<BYTE const*>(GlobalLock(medium.hGlobal))) {
        // The "Shell IDList Array" block starts with the item count, then offsets: [1] is the
        // parent folder's ID list and [2] the first child's; only that first item is used.
        UINT offsets[3];
        std::memcpy(offsets, block, sizeof(offsets));
        // Parent plus child gives an absolute ID list, which SHBindToParent splits again into a
        // folder and a child; it is freed with ILFree.
        PIDLIST_ABSOLUTE const item = ILCombine(reinterpret_cast<PCIDLIST_ABSOLUTE>(block + offsets[1]),
                                                reinterpret_cast<PCUIDLIST_RELATIVE>(block + offsets[2]));
        IShellFolder* folder;
        PCUITEMID_CHILD child;
        hr = SHBindToParent(item, IID_IShellFolder, reinterpret_cast<void**>(&folder), &child);
        if (SUCCEEDED(hr)) {
            STRRET name;
            hr = folder->GetDisplayNameOf(child, SHGDN_FORPARSING, &name);
            if (SUCCEEDED(hr))
                hr = StrRetToBufW(&name, child, path, MAX_PATH);
            folder->Release();
        }
        ILFree(item);
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    // An empty path means no name was found; the sequence then returns the last HRESULT and starts
    // nothing.
    if (path[0] == L'\0')
        return hr;

    // With the sorted pictures this reads "/d C:\Drive Import Bench\DCIM 100 CARD\IMG 0001.JPG",
    // the path left unquoted.
    std::wstring const arguments = std::wstring(L"/d ") + path;
    static std::wstring const app = appPath();  // read once, as the library keeps it
    // Two more characters for the quotes that PathQuoteSpacesW adds, which "Program Files" in the
    // path always needs.
    wchar_t quoted[MAX_PATH + 2];
    std::wcscpy(quoted, app.c_str());
    PathQuoteSpacesW(quoted);
    std::wstring commandLine = std::wstring(quoted) + L" " + arguments;
    wchar_t folder[MAX_PATH];
    std::wcscpy(folder, app.c_str());
    PathRemoveFileSpecW(folder);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The
    // handles are closed at once; run waits for the launch record outside the timed part.
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP, nullptr, folder, &startup, &process))
        return HRESULT_FROM_WIN32(GetLastError());
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return S_OK;
}

// ---- Measuring -------------------------------------------------------------------------------------
struct Summary {
    double median;
    double mean;
    double low;
    double high;
};

// Takes a copy and sorts it, so front and back are the lowest and highest time; both vectors hold
// `rounds` entries, at least one.
Summary summarise(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    return {vxtest::median(times), sum / static_cast<double>(times.size()), times.front(), times.back()};
}

int run(int rounds)
{
    // The library is loaded from beside this program and stays loaded for the process.
    HMODULE const library = LoadLibraryW((ownFolder() + L"\\Dravolo.dll").c_str());
    if (!library) {
        std::printf("Dravolo.dll not loaded (error %lu)\n", GetLastError());
        return 2;
    }
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto const getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    IDropTarget* target = nullptr;
    HRESULT hr = getClassObject(AP_CLSID, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr))
        hr = factory->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target));
    // Once the target exists the factory is not needed; the target is held by its own reference.
    if (factory)
        factory->Release();
    IDataObject* data = nullptr;
    if (SUCCEEDED(hr))
        hr = vxdrop::makeShellDataObject(PICTURES, vxdrop::filesIn(PICTURES), &data);
    if (FAILED(hr)) {
        std::printf("Set-up failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }

    std::vector<double> dropTimes;
    std::vector<double> bareTimes;
    size_t launches = 0;
    POINTL const point = {0, 0};
    for (int round = 0; round < WARM_UP_ROUNDS + rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            // Alternate which side goes first, so neither always follows the other's child.
            bool const dravolo = (side == 0) == (round % 2 == 0);
            DWORD effect = DROPEFFECT_COPY;
            double const start = vxtest::nowMs();
            hr = dravolo ? target->Drop(data, 0, point, &effect) : bareDrop(data);
            double const elapsed = vxtest::nowMs() - start;
            if (hr != S_OK) {
                std::printf("%s failed: 0x%08lx\n", dravolo ? "Drop" : "The bare sequence",
                            static_cast<unsigned long>(hr));
                return 1;
            }
            // Both sides start a process each, so after round r, side s, 2r + s + 1 records are
            // expected.
            if (!waitForLaunches(++launches)) {
                std::printf("The main application did not start\n");
                return 1;
            }
            if (round >= WARM_UP_ROUNDS)
                (dravolo ? dropTimes : bareTimes).push_back(elapsed);
        }
    }
    data->Release();
    target->Release();

    Summary const drop = summarise(dropTimes);
    Summary const bare = summarise(bareTimes);
    std::printf("Rounds: %d (after %d warm-up rounds), each starting the main application\n", rounds, WARM_UP_ROUNDS);
    std::printf("Dravolo Drop:  median %.3f ms, mean %.3f ms, range %.3f-%.3f ms\n", drop.median, drop.mean,
                drop.low, drop.high);
    std::printf("Bare sequence: median %.3f ms, mean %.3f ms, range %.3f-%.3f ms\n", bare.median, bare.mean,
                bare.low, bare.high);
    // For example medians 2.2 ms and 2.0 ms give 1.100, which is met; 2.3 ms gives 1.150, not met.
    double const ratio = drop.median / bare.median;
    std::printf("Ratio of medians: %.3f (goal: within 1.1x) %s\n", ratio, ratio <= 1.1 ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A non-numeric or negative argument gives less than 1 and so the usage line; without one, 200
    // rounds.
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (rounds < 1) {
        std::printf("usage: DropBench [rounds]\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 2;
    // Stays 2 when set-up fails; tearDown runs either way to remove what set-up left.
    int status = 2;
    if (setUp())
        status = run(rounds);
    else
        std::printf("Set-up of the stand-in main application or the pictures failed\n");
    tearDown();
    CoUninitialize();
    std::fflush(stdout);
    return status;
}
