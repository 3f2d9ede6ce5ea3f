/*
 * Locates the running test executable and the files built beside it, and copies a file into place
 * after creating every missing folder on the target path.
 */
#include "TestSupport.h"

#include <shlobj.h>

namespace vxtest {

std::wstring ownPath()
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
    return path;
}

std::wstring binDir()
{
    std::wstring const path = ownPath();
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring builtFile(wchar_t const* name)
{
    return binDir() + L"\\" + name;
}

bool copyFileTo(std::wstring const& from, std::wstring const& to)
{
    std::wstring::size_type slash = to.find_last_of(L'\\');
    if (slash != std::wstring::npos) {
        // SHCreateDirectoryExW creates all missing folders on the path. A folder that already
        // exists is not treated as an error.
        int rc = SHCreateDirectoryExW(nullptr, to.substr(0, slash).c_str(), nullptr);
        if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS)
            return false;
    }
    // A copy of the target that just ended can hold the file for a moment.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // FALSE lets the copy overwrite an existing target. Sharing and access errors are retried
        // up to 100 times, 20 ms apart, about two seconds in all; any other error fails at once.
        if (CopyFileW(from.c_str(), to.c_str(), FALSE))
            return true;
        DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            return false;
        Sleep(20);
    }
    return false;
}

}  // namespace vxtest
