#include "TestSupport.h"

#include "../standin/LaunchRecord.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vxtest {

wchar_t const APP_PATHS_KEY[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zorvim.exe";

void removeAppPaths()
{
    deleteTree(HKEY_LOCAL_MACHINE, APP_PATHS_KEY);
}

bool setAppPaths(std::wstring const& path)
{
    // A null value name writes the key's default value, which holds the executable path.
    return writeString(HKEY_LOCAL_MACHINE, APP_PATHS_KEY, nullptr, path);
}

namespace {

wchar_t const STAND_IN_FILE[] = L"ZorvimStandIn.exe";
wchar_t const APP_FILE[] = L"Zorvim.exe";

std::vector<std::wstring> recordNames(std::wstring const& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // Only files with the record suffix match; when none exist, the list is empty.
    std::wstring pattern = folder + L"\\*" + vxstandin::RECORD_SUFFIX;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// Nothing while the stand-in still writes the record (it holds the file exclusively).
std::optional<Launch> readRecord(std::wstring const& file)
{
    // Delete sharing lets clearLaunches remove a file while it is open here.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::wstring content;
    LARGE_INTEGER size = {};
    DWORD read = 0;
    // An odd byte count cannot be UTF-16 text, so such a file is rejected.
    bool ok = GetFileSizeEx(handle, &size) && size.QuadPart % sizeof(wchar_t) == 0;
    if (ok) {
        content.resize(static_cast<size_t>(size.QuadPart) / sizeof(wchar_t));
        ok = ReadFile(handle, &content[0], static_cast<DWORD>(size.QuadPart), &read, nullptr) &&
             read == size.QuadPart;
    }
    CloseHandle(handle);
    std::wstring::size_type first = content.find(L'\0');
    // The content must hold exactly two nulls, the second as its last character. For example, "app
    // a", null, "C:\w", null gives the command line "app a" and the folder "C:\w".
    if (!ok || first == std::wstring::npos || content.find(L'\0', first + 1) != content.size() - 1)
        return std::nullopt;
    // The folder runs from just after the first null to just before the final one: size minus
    // first minus 2 characters.
    return Launch{content.substr(0, first), content.substr(first + 1, content.size() - first - 2)};
}

}  // namespace

std::wstring StandInApp::defaultFolder()
{
    return L"C:\\Program Files\\Zorvim Test";
}

StandInApp::StandInApp(std::wstring const& folder, bool registerAppPaths)
    : m_folder(folder), m_path(folder + L"\\" + APP_FILE)
{
    // After a failed copy or registration, m_ready stays false and the failure is reported to the
    // current test without ending it.
    if (!copyFileTo(builtFile(STAND_IN_FILE), m_path)) {
        ADD_FAILURE() << "cannot copy the stand-in main application to " << testing::PrintToString(m_path)
                      << ": error " << GetLastError();
        return;
    }
    // Records left by an earlier run are removed, so launches() counts only new starts.
    clearLaunches();
    if (registerAppPaths) {
        m_registered = setAppPaths(m_path);
        if (!m_registered) {
            ADD_FAILURE() << "cannot write the App Paths key";
            return;
        }
    }
    m_ready = true;
}

StandInApp::~StandInApp()
{
    if (m_registered)
        removeAppPaths();
    clearLaunches();
    // Succeeds only when clearLaunches left the record folder empty.
    RemoveDirectoryW((m_folder + L"\\" + vxstandin::LAUNCHES_FOLDER).c_str());
    // A start recorded a moment ago may still hold the program: give it that moment.
    for (int attempt = 0; attempt < 50 && !DeleteFileW(m_path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND;
         ++attempt)
        Sleep(20);
    RemoveDirectoryW(m_folder.c_str());  // only when empty
}

std::vector<Launch> StandInApp::launches(size_t count, DWORD timeoutMs) const
{
    std::wstring folder = m_folder + L"\\" + vxstandin::LAUNCHES_FOLDER;
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        std::vector<Launch> found;
        bool complete = true;
        // A record that cannot be read yet restarts the whole scan after 10 ms, so the result
        // never holds a later start while an earlier one is missing.
        for (std::wstring const& name : recordNames(folder)) {
            std::optional<Launch> launch = readRecord(folder + L"\\" + name);
            if (!launch) {
                complete = false;
                break;
            }
            found.push_back(*launch);
        }
        // On timeout it returns what was read, which may be fewer than count or cut short at an
        // unreadable record. A count of 0 returns after the first complete scan.
        if ((complete && found.size() >= count) || GetTickCount64() >= deadline)
            return found;
        Sleep(10);
    }
}

void StandInApp::clearLaunches() const
{
    std::wstring folder = m_folder + L"\\" + vxstandin::LAUNCHES_FOLDER;
    // Failed deletions are ignored.
    for (std::wstring const& name : recordNames(folder))
        DeleteFileW((folder + L"\\" + name).c_str());
}

}  // namespace vxtest
