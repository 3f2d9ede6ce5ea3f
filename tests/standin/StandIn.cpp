// Stands in for the main application in tests: records how it was started, then ends at once.
#include "LaunchRecord.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// Returns this executable's folder: the full module path, cut at the last backslash. The
// 32768-character buffer covers the longest extended path.
std::wstring ownFolder()
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring currentDirectory()
{
    // The first call, with size 0, returns the length needed including the terminator. The second
    // returns the length without it, and the resize keeps exactly that.
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(size, L'\0');
    folder.resize(GetCurrentDirectoryW(size, &folder[0]));
    return folder;
}

// Created whole in one write with exclusive access, so a reader never takes a partial record.
int record(std::wstring const& folder, std::wstring const& content)
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    // Joins the FILETIME's two halves into one 100-ns count; printed as 16 hex digits, names then
    // sort in time order.
    unsigned long long stamp = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // The process id and the attempt number separate starts that fall in the same tick. CREATE_NEW
    // fails with ERROR_FILE_EXISTS on a clash, and only that error moves on to the next attempt.
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        wchar_t name[80];
        swprintf(name, 80, L"\\%016llx-%08lx-%04u%ls", stamp, GetCurrentProcessId(), attempt,
                 vxstandin::RECORD_SUFFIX);
        HANDLE file = CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            // The return value becomes the exit status: 0 when the record was written, 2 on any
            // failure.
            return 2;
        }
        DWORD bytes = static_cast<DWORD>(content.size() * sizeof(wchar_t));
        DWORD written = 0;
        BOOL ok = WriteFile(file, content.data(), bytes, &written, nullptr);
        CloseHandle(file);
        return ok && written == bytes ? 0 : 2;
    }
    return 2;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    std::wstring folder = ownFolder() + L"\\" + vxstandin::LAUNCHES_FOLDER;
    // The call simply fails when the folder already exists, and the result is not checked.
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring content = GetCommandLineW();
    content.push_back(L'\0');
    content += currentDirectory();
    content.push_back(L'\0');
    return record(folder, content);
}
