#include "App.h"

#include <shlwapi.h>

#include <cwchar>

#include "ScopedWideArray.h"
#include "UI.h"

char const VX_APP_PATHS_KEY[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zorvim.exe";

namespace {

wchar_t const VX_OP_GET_APP_PATH[] = L"Get application path";
wchar_t const VX_OP_CREATE_PROCESS[] = L"CreateProcess";

// Filled once, with a non-empty path, and never changed afterwards. COM may deliver two events at
// once, so the first fill happens under the lock and no caller sees a half-written path.
wchar_t wAppPath[MAX_PATH];
SRWLOCK appPathLock = SRWLOCK_INIT;

DWORD readAppPath(wchar_t (&path)[MAX_PATH])
{
    HKEY key;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, VX_APP_PATHS_KEY, 0, KEY_QUERY_VALUE, &key);
    if (result != ERROR_SUCCESS)
        return result;
    DWORD bytes = sizeof(path);
    result = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &bytes);
    LONG const closed = RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return result;
    if (closed != ERROR_SUCCESS)
        return closed;
    // A value that fills the buffer without a terminator would be a path cut short.
    if (std::wmemchr(path, L'\0', MAX_PATH) == nullptr)
        return ERROR_MORE_DATA;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD getAppPath(wchar_t const** out)
{
    AcquireSRWLockExclusive(&appPathLock);
    DWORD result = ERROR_SUCCESS;
    if (wAppPath[0] == L'\0') {
        wchar_t path[MAX_PATH] = {};
        result = readAppPath(path);
        if (result == ERROR_SUCCESS)
            std::wmemcpy(wAppPath, path, MAX_PATH);
    }
    // An empty value leaves wAppPath empty, so another caller may fill it while this one reads:
    // hand out an empty string of its own instead.
    bool const empty = wAppPath[0] == L'\0';
    ReleaseSRWLockExclusive(&appPathLock);
    if (result == ERROR_SUCCESS)
        *out = empty ? L"" : wAppPath;
    return result;
}

size_t quoteSpaces(wchar_t const* path, wchar_t (&quoted)[MAX_PATH + 2])
{
    // By hand: PathQuoteSpacesW leaves a path unquoted once the quotes would pass MAX_PATH.
    size_t length = std::wcslen(path);
    if (std::wcschr(path, L' ') != nullptr) {
        quoted[0] = L'"';
        std::wmemcpy(quoted + 1, path, length);
        quoted[length + 1] = L'"';
        length += 2;
    } else {
        std::wmemcpy(quoted, path, length);
    }
    quoted[length] = L'\0';
    return length;
}

DWORD launchApp(wchar_t const* arguments)
{
    wchar_t const* appPath;
    DWORD const found = getAppPath(&appPath);
    if (found != ERROR_SUCCESS) {
        VX_warn(VX_OP_GET_APP_PATH, found, 0);
        return found;
    }

    wchar_t quotedPath[MAX_PATH + 2];
    size_t const quotedLength = quoteSpaces(appPath, quotedPath);
    size_t const argumentsLength = std::wcslen(arguments);
    ScopedWideArray commandLine(new wchar_t[quotedLength + 1 + argumentsLength + 1]);
    std::wmemcpy(commandLine.get(), quotedPath, quotedLength);
    commandLine.get()[quotedLength] = L' ';
    std::wmemcpy(commandLine.get() + quotedLength + 1, arguments, argumentsLength + 1);

    wchar_t folder[MAX_PATH];
    std::wcscpy(folder, appPath);
    PathRemoveFileSpecW(folder);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.get(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP, nullptr, folder, &startup,
                        &process)) {
        DWORD const error = GetLastError();
        VX_warn(VX_OP_CREATE_PROCESS, error, 0);
        return error;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ERROR_SUCCESS;
}
