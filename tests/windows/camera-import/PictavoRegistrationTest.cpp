// Pictavo's /r and /u: its registry entries, its WIA registration through the stand-in device
// manager (FakeWiaDevMgr.exe, which COM starts in place of Wine's service), the failure rows, and
// the camera road from a WIA event to the main application's start.
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wia.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeWia.h"
#include "Options.h"
#include "PictavoTesting.h"
#include "Registration.h"
#include "TestSupport.h"

using namespace pictavotest;
using vxtest::failedText;

namespace {

wchar_t const CLASS_NAME[] = L"Vantorimeks.Zorvim.CameraImport";
wchar_t const DEVICE_CONNECTED_TEXT[] = L"{A28BBADE-64B6-11D2-A231-00C04FA31809}";
std::wstring const CONNECTED_HANDLERS_KEY = std::wstring(fakewia::HANDLERS_KEY) + L"\\" + DEVICE_CONNECTED_TEXT;

// ---- The stand-in device manager's records ------------------------------------------------

struct WiaCall {
    DWORD flags = 0xdeadbeef;
    std::optional<std::wstring> deviceId, event, clsid, name, description, icon;
    bool operator==(WiaCall const& other) const
    {
        return flags == other.flags && deviceId == other.deviceId && event == other.event && clsid == other.clsid &&
               name == other.name && description == other.description && icon == other.icon;
    }
};

void PrintTo(WiaCall const& call, std::ostream* out)
{
    auto text = [](std::optional<std::wstring> const& value) {
        return value ? testing::PrintToString(*value) : std::string("(null)");
    };
    *out << "{flags " << call.flags << ", device " << text(call.deviceId) << ", event " << text(call.event)
         << ", class " << text(call.clsid) << ", name " << text(call.name) << ", description "
         << text(call.description) << ", icon " << text(call.icon) << "}";
}

std::optional<std::wstring> textValue(std::wstring const& path, wchar_t const* name)
{
    std::optional<vxtest::RegValue> value = vxtest::readValue(HKEY_CURRENT_USER, path.c_str(), name);
    if (!value)
        return std::nullopt;
    return vxtest::asText(*value);
}

std::vector<WiaCall> wiaCalls()
{
    std::vector<WiaCall> calls;
    std::vector<std::wstring> names = vxtest::subkeyNames(HKEY_CURRENT_USER, fakewia::CALLS_KEY).value_or(
        std::vector<std::wstring>());
    std::sort(names.begin(), names.end());
    for (std::wstring const& name : names) {
        std::wstring const path = std::wstring(fakewia::CALLS_KEY) + L"\\" + name;
        WiaCall call;
        std::optional<vxtest::RegValue> flags = vxtest::readValue(HKEY_CURRENT_USER, path.c_str(), fakewia::FLAGS_VALUE);
        if (flags && flags->type == REG_DWORD && flags->data.size() == sizeof(DWORD))
            std::memcpy(&call.flags, flags->data.data(), sizeof(DWORD));
        call.deviceId = textValue(path, fakewia::DEVICE_ID_VALUE);
        call.event = textValue(path, fakewia::EVENT_VALUE);
        call.clsid = textValue(path, fakewia::CLSID_VALUE);
        call.name = textValue(path, fakewia::NAME_VALUE);
        call.description = textValue(path, fakewia::DESCRIPTION_VALUE);
        call.icon = textValue(path, fakewia::ICON_VALUE);
        calls.push_back(call);
    }
    return calls;
}

// The one call /r (flags 1) or /u (flags 2) makes: every device, the device-connected event, the
// class, and the main application's name, description and first icon.
WiaCall handlerCall(DWORD flags, std::wstring const& appPath)
{
    WiaCall call;
    call.flags = flags;
    call.event = DEVICE_CONNECTED_TEXT;
    call.clsid = CLASS_TEXT;
    call.name = L"Zorvim";
    call.description = L"Import photos from camera";
    call.icon = appPath + L",0";
    return call;
}

std::vector<std::wstring> connectedHandlers()
{
    return vxtest::subkeyNames(HKEY_CURRENT_USER, CONNECTED_HANDLERS_KEY.c_str()).value_or(std::vector<std::wstring>());
}

void clearWiaRecords()
{
    vxtest::deleteTree(HKEY_CURRENT_USER, fakewia::CALLS_KEY);
    vxtest::deleteTree(HKEY_CURRENT_USER, fakewia::HANDLERS_KEY);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, fakewia::FAKE_WIA_KEY, fakewia::RESULT_VALUE);
}

void forceWiaResult(HRESULT result)
{
    DWORD const value = static_cast<DWORD>(result);
    RegSetKeyValueW(HKEY_CURRENT_USER, fakewia::FAKE_WIA_KEY, fakewia::RESULT_VALUE, REG_DWORD, &value, sizeof(value));
}

// ---- The class's registry entries ---------------------------------------------------------

std::wstring keyShape(std::wstring const& path)
{
    std::vector<std::wstring> names =
        vxtest::valueNames(HKEY_LOCAL_MACHINE, path.c_str()).value_or(std::vector<std::wstring>());
    std::sort(names.begin(), names.end());
    std::wstring shape = L"{";
    for (std::wstring const& name : names)
        shape += (shape.size() > 1 ? L"," : L"") + (name.empty() ? std::wstring(L"@") : name);
    return shape + L"}";
}

// Which keys and values exist: "none", or "class{...}" with its value names ("@" the default),
// followed by each subkey the same way ("LocalServer32" shown as "server").
std::wstring entriesShape()
{
    if (!vxtest::keyExists(HKEY_LOCAL_MACHINE, CLASS_KEY))
        return L"none";
    std::wstring shape = L"class" + keyShape(CLASS_KEY);
    std::vector<std::wstring> subkeys =
        vxtest::subkeyNames(HKEY_LOCAL_MACHINE, CLASS_KEY).value_or(std::vector<std::wstring>());
    std::sort(subkeys.begin(), subkeys.end());
    for (std::wstring const& subkey : subkeys) {
        shape += L" " + (subkey == L"LocalServer32" ? std::wstring(L"server") : subkey) +
                 keyShape(std::wstring(CLASS_KEY) + L"\\" + subkey);
    }
    return shape;
}

wchar_t const COMPLETE_ENTRIES[] = L"class{@} server{@,ThreadingModel}";

// A REG_SZ's bytes as the registry holds them: the text and one terminator, nothing more.
std::vector<BYTE> stringBytes(std::wstring const& text)
{
    BYTE const* begin = reinterpret_cast<BYTE const*>(text.c_str());
    return std::vector<BYTE>(begin, begin + (text.size() + 1) * sizeof(wchar_t));
}

void expectStringValue(wchar_t const* path, wchar_t const* name, std::wstring const& expected)
{
    SCOPED_TRACE(testing::PrintToString(std::wstring(path) + L" : " + (name ? name : L"@")));
    std::optional<vxtest::RegValue> value = vxtest::readValue(HKEY_LOCAL_MACHINE, path, name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(vxtest::asText(*value), expected);
    EXPECT_EQ(value->data, stringBytes(expected)) << "byte count " << value->data.size();
}

void expectCompleteEntries(std::wstring const& serverValue)
{
    EXPECT_EQ(entriesShape(), COMPLETE_ENTRIES);
    expectStringValue(CLASS_KEY, nullptr, CLASS_NAME);
    expectStringValue(SERVER_KEY, nullptr, serverValue);
    expectStringValue(SERVER_KEY, L"ThreadingModel", L"Free");
}

// ---- The fixture --------------------------------------------------------------------------

class PictavoRegistration : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        vxtest::ProcessResult const install =
            vxtest::runProcess(quoted(vxtest::builtFile(L"FakeWiaDevMgr.exe")) + L" /install");
        ASSERT_EQ(install.exitCode, 0u) << install.err;
    }
    static void TearDownTestSuite()
    {
        vxtest::runProcess(quoted(vxtest::builtFile(L"FakeWiaDevMgr.exe")) + L" /uninstall");
        clearWiaRecords();
    }

    void SetUp() override
    {
        ASSERT_EQ(m_com.result(), S_OK) << std::hex << m_com.result();
        ASSERT_TRUE(m_app.ready());
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY);
        clearWiaRecords();
    }
    void TearDown() override
    {
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY);
        clearWiaRecords();
    }

    // Runs Pictavo (or a copy) with arguments; each of its boxes is read and dismissed.
    static BoxedRun pictavo(std::wstring const& arguments, std::wstring const& program = pictavoPath())
    {
        return runDismissingBoxes(quoted(program) + L" " + arguments);
    }

    vxtest::ComApartment m_com{COINIT_MULTITHREADED};  // as WIA's service calls
    vxtest::StandInApp m_app;  // the main application, registered under App Paths
};

std::vector<std::wstring> noBoxes()
{
    return {};
}

TEST_F(PictavoRegistration, RegisterWritesTheClassAndRegistersItWithWia)
{
    // A second /r opens the existing keys, writes the same values and registers again.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        BoxedRun const result = pictavo(L"/r");
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_EQ(result.boxes, noBoxes());
        EXPECT_EQ(result.err, "");
        // The build folder holds no space: the path stands unquoted.
        expectCompleteEntries(pictavoPath());
        EXPECT_EQ(wiaCalls(), std::vector<WiaCall>(run, handlerCall(1, m_app.path())));
    }
    EXPECT_EQ(connectedHandlers(), std::vector<std::wstring>{CLASS_TEXT});
}

TEST_F(PictavoRegistration, LocalServerPathWithSpaceIsQuoted)
{
    std::wstring const installed = m_app.folder() + L"\\Pictavo.exe";
    ASSERT_TRUE(vxtest::copyFileTo(pictavoPath(), installed));
    BoxedRun const result = pictavo(L"/r", installed);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.boxes, noBoxes());
    expectCompleteEntries(quoted(installed));
    EXPECT_EQ(wiaCalls(), std::vector<WiaCall>{handlerCall(1, m_app.path())});
    DeleteFileW(installed.c_str());
}

TEST_F(PictavoRegistration, UnregisterRemovesTheClassAndTheWiaRegistration)
{
    ASSERT_EQ(pictavo(L"/r").exitCode, 0u);
    ASSERT_EQ(connectedHandlers(), std::vector<std::wstring>{CLASS_TEXT});

    BoxedRun result = pictavo(L"/u");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.boxes, noBoxes());
    EXPECT_EQ(entriesShape(), L"none");
    EXPECT_EQ(wiaCalls(), (std::vector<WiaCall>{handlerCall(1, m_app.path()), handlerCall(2, m_app.path())}));
    EXPECT_EQ(connectedHandlers(), std::vector<std::wstring>());

    // Nothing left to delete: no box, and the WIA removal is still made.
    result = pictavo(L"/u");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.boxes, noBoxes());
    EXPECT_EQ(wiaCalls().size(), 3u);
    EXPECT_EQ(wiaCalls().back(), handlerCall(2, m_app.path()));
}

// Only the byte after the slash of the first argument decides.
TEST_F(PictavoRegistration, OptionIsReadByItsFirstLetter)
{
    struct Row {
        wchar_t const* arguments;
        DWORD flags;
    } const rows[] = {{L"/rx", 1}, {L"/register", 1}, {L"/uninstall", 2}, {L"/u /r", 2}};
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.arguments)));
        clearWiaRecords();
        BoxedRun const result = pictavo(row.arguments);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0u);
        EXPECT_EQ(result.boxes, noBoxes());
        EXPECT_EQ(wiaCalls(), std::vector<WiaCall>{handlerCall(row.flags, m_app.path())});
        EXPECT_EQ(entriesShape(), row.flags == 1 ? std::wstring(COMPLETE_ENTRIES) : std::wstring(L"none"));
    }
}

TEST_F(PictavoRegistration, RegisterWithoutTheMainApplicationEndsAtGetAppPath)
{
    vxtest::removeAppPaths();
    BoxedRun const result = pictavo(L"/r");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(L"getAppPath", ERROR_FILE_NOT_FOUND)});
    expectCompleteEntries(pictavoPath());
    EXPECT_EQ(wiaCalls(), std::vector<WiaCall>());
}

TEST_F(PictavoRegistration, UnregisterWithoutTheMainApplicationKeepsTheWiaRegistration)
{
    ASSERT_EQ(pictavo(L"/r").exitCode, 0u);
    vxtest::removeAppPaths();
    BoxedRun const result = pictavo(L"/u");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(L"getAppPath", ERROR_FILE_NOT_FOUND)});
    EXPECT_EQ(entriesShape(), L"none");
    EXPECT_EQ(wiaCalls().size(), 1u);
    EXPECT_EQ(connectedHandlers(), std::vector<std::wstring>{CLASS_TEXT});
}

// The program finds itself by the name "Pictavo.exe" and never registers a path cut short: each
// failure is a warning, the subkey stays empty, no WIA registration is made and /r exits 0.
TEST_F(PictavoRegistration, OwnPathFailureLeavesTheServerKeyEmpty)
{
    // A module path of 259 characters, the longest that fits with its terminator. (A longer one
    // cannot be started through CreateProcessW at all; the registry-failure rows below show how
    // it is refused.)
    std::wstring const longRoot = L"C:\\pictavo-long";
    std::wstring const longProgram =
        longRoot + L"\\" + std::wstring(MAX_PATH - 1 - longRoot.size() - 1 - 12, L'p') + L"\\Pictavo.exe";

    struct Row {
        std::wstring program;
        DWORD error;  // 0: registers
    } const rows[] = {
        {m_app.folder() + L"\\Camera.exe", ERROR_MOD_NOT_FOUND},
        {longProgram, 0},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.program) + " (" + std::to_string(row.program.size()) + ")");
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY);
        clearWiaRecords();
        ASSERT_TRUE(vxtest::copyFileTo(pictavoPath(), row.program)) << GetLastError();
        BoxedRun const result = pictavo(L"/r", row.program);
        ASSERT_TRUE(result.started) << GetLastError();
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0u);
        if (row.error != 0) {
            EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(L"getHelperPath", row.error)});
            EXPECT_EQ(entriesShape(), L"class{@} server{}");
            EXPECT_EQ(wiaCalls(), std::vector<WiaCall>());
        } else {
            EXPECT_EQ(result.boxes, noBoxes());
            expectCompleteEntries(row.program);
            EXPECT_EQ(wiaCalls(), std::vector<WiaCall>{handlerCall(1, m_app.path())});
        }
        DeleteFileW(row.program.c_str());
        RemoveDirectoryW(row.program.substr(0, row.program.find_last_of(L'\\')).c_str());
    }
    RemoveDirectoryW(longRoot.c_str());
}

// The longest main application path that getAppPath delivers, 259 characters, fills the icon
// text's buffer: the path, ",0" and the terminator.
TEST_F(PictavoRegistration, LongestMainApplicationPathGivesTheWholeIcon)
{
    std::wstring const appPath = L"C:\\" + std::wstring(MAX_PATH - 1 - 3 - 11, L'z') + L"\\Zorvim.exe";
    ASSERT_EQ(appPath.size(), static_cast<size_t>(MAX_PATH - 1));
    ASSERT_TRUE(vxtest::setAppPaths(appPath));
    BoxedRun const result = pictavo(L"/r");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.boxes, noBoxes());
    EXPECT_EQ(wiaCalls(), std::vector<WiaCall>{handlerCall(1, appPath)});
}

TEST_F(PictavoRegistration, DeviceManagerThatCannotBeCreatedIsFatal)
{
    ASSERT_EQ(pictavo(L"/r").exitCode, 0u);
    clearWiaRecords();
    // COM cannot start a device manager whose program is missing.
    std::optional<vxtest::RegValue> const server =
        vxtest::readValue(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_SERVER_KEY, nullptr);
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE(vxtest::writeString(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_SERVER_KEY, nullptr,
                                    L"C:\\missing\\NoDeviceManager.exe"));

    BoxedRun const result = pictavo(L"/u");
    vxtest::writeString(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_SERVER_KEY, nullptr, vxtest::asText(*server));

    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(result.exitCode))) << std::hex << result.exitCode;
    EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(L"CoCreateInstance", result.exitCode)});
    // The class key was deleted before the device manager was asked for.
    EXPECT_EQ(entriesShape(), L"none");
    EXPECT_EQ(wiaCalls(), std::vector<WiaCall>());
}

TEST_F(PictavoRegistration, RefusedWiaRegistrationIsFatal)
{
    forceWiaResult(E_ACCESSDENIED);
    BoxedRun const result = pictavo(L"/r");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(E_ACCESSDENIED)) << std::hex << result.exitCode;
    EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(L"RegisterEventCallbackCLSID", E_ACCESSDENIED)});
    expectCompleteEntries(pictavoPath());
    EXPECT_EQ(wiaCalls(), std::vector<WiaCall>{handlerCall(1, m_app.path())});
    EXPECT_EQ(connectedHandlers(), std::vector<std::wstring>());
}

// ---- Registry calls that fail inside the process ------------------------------------------
// A child of this executable, copied under the name Pictavo.exe so that it finds itself, runs
// registerHelper or unregisterHelper with one registry call of its import table made to fail.

wchar_t const FAIL_VARIABLE[] = L"VX_PICTAVO_FAILING_CALL";  // "<function> <call number> <code>"

struct FailingCall {
    int call = 0;
    LONG code = 0;
    int seen = 0;
    void* real = nullptr;
    bool now() { return ++seen == call; }
} failing;

LONG WINAPI failingRegCreateKeyExA(HKEY root, LPCSTR path, DWORD reserved, LPSTR keyClass, DWORD options,
                                   REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY key, LPDWORD disposition)
{
    if (failing.now())
        return failing.code;
    return reinterpret_cast<decltype(&RegCreateKeyExA)>(failing.real)(root, path, reserved, keyClass, options,
                                                                      access, security, key, disposition);
}

LONG WINAPI failingRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD size)
{
    if (failing.now())
        return failing.code;
    return reinterpret_cast<decltype(&RegSetValueExA)>(failing.real)(key, name, reserved, type, data, size);
}

LONG WINAPI failingRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD size)
{
    if (failing.now())
        return failing.code;
    return reinterpret_cast<decltype(&RegSetValueExW)>(failing.real)(key, name, reserved, type, data, size);
}

LONG WINAPI failingRegCloseKey(HKEY key)
{
    if (failing.now())
        return failing.code;
    return reinterpret_cast<decltype(&RegCloseKey)>(failing.real)(key);
}

// As the platform answers for a module path longer than the buffer: the path cut to fit,
// terminated, and the buffer's full size returned.
DWORD WINAPI failingGetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size)
{
    if (failing.now()) {
        std::wstring const longPath = L"C:\\" + std::wstring(MAX_PATH, L'p') + L"\\Pictavo.exe";
        if (size > 0) {
            size_t const copied = std::min<size_t>(size - 1, longPath.size());
            std::wmemcpy(buffer, longPath.c_str(), copied);
            buffer[copied] = L'\0';
        }
        SetLastError(static_cast<DWORD>(failing.code));
        return size;
    }
    return reinterpret_cast<decltype(&GetModuleFileNameW)>(failing.real)(module, buffer, size);
}

LPWSTR* WINAPI failingCommandLineToArgvW(LPCWSTR commandLine, int* count)
{
    if (failing.now()) {
        SetLastError(static_cast<DWORD>(failing.code));
        return nullptr;
    }
    return reinterpret_cast<decltype(&CommandLineToArgvW)>(failing.real)(commandLine, count);
}

int WINAPI failingWideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH text, int length, LPSTR buffer, int size,
                                      LPCCH defaultChar, LPBOOL usedDefault)
{
    if (failing.now()) {
        SetLastError(static_cast<DWORD>(failing.code));
        return 0;
    }
    return reinterpret_cast<decltype(&WideCharToMultiByte)>(failing.real)(codePage, flags, text, length, buffer,
                                                                          size, defaultChar, usedDefault);
}

DWORD WINAPI failingSHDeleteKeyA(HKEY root, LPCSTR path)
{
    if (failing.now())
        return static_cast<DWORD>(failing.code);
    return reinterpret_cast<decltype(&SHDeleteKeyA)>(failing.real)(root, path);
}

struct Replacement {
    char const* function;
    char const* dll;
    void* replacement;
} const REPLACEMENTS[] = {
    {"RegCreateKeyExA", "advapi32.dll", reinterpret_cast<void*>(&failingRegCreateKeyExA)},
    {"RegSetValueExA", "advapi32.dll", reinterpret_cast<void*>(&failingRegSetValueExA)},
    {"RegSetValueExW", "advapi32.dll", reinterpret_cast<void*>(&failingRegSetValueExW)},
    {"RegCloseKey", "advapi32.dll", reinterpret_cast<void*>(&failingRegCloseKey)},
    {"SHDeleteKeyA", "shlwapi.dll", reinterpret_cast<void*>(&failingSHDeleteKeyA)},
    {"GetModuleFileNameW", "kernel32.dll", reinterpret_cast<void*>(&failingGetModuleFileNameW)},
    {"CommandLineToArgvW", "shell32.dll", reinterpret_cast<void*>(&failingCommandLineToArgvW)},
    {"WideCharToMultiByte", "kernel32.dll", reinterpret_cast<void*>(&failingWideCharToMultiByte)},
};

constexpr int PATCH_NOT_APPLIED = 99;

int runWithFailingCall(void (*operation)())
{
    char function[64] = {};
    char const* const setting = std::getenv("VX_PICTAVO_FAILING_CALL");
    if (!setting || std::sscanf(setting, "%63s %d %ld", function, &failing.call, &failing.code) != 3)
        return PATCH_NOT_APPLIED;
    // As WinMain has it before the options are read.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return PATCH_NOT_APPLIED;
    std::optional<vxtest::ImportPatch> patch;
    for (Replacement const& replacement : REPLACEMENTS) {
        if (std::strcmp(replacement.function, function) == 0)
            patch.emplace(GetModuleHandleW(nullptr), replacement.dll, replacement.function, replacement.replacement);
    }
    if (!patch || !patch->active())
        return PATCH_NOT_APPLIED;
    failing.real = patch->previous();
    operation();
    return 0;
}

// Every value written, as "<function> <value name, @ for the default> <type> <byte count>".
void* realSetValueA;
void* realSetValueW;

LONG WINAPI recordingRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD size)
{
    std::printf("RegSetValueExA %s %lu %lu\n", name && *name ? name : "@", type, size);
    return reinterpret_cast<decltype(&RegSetValueExA)>(realSetValueA)(key, name, reserved, type, data, size);
}

LONG WINAPI recordingRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD size)
{
    std::printf("RegSetValueExW %ls %lu %lu\n", name && *name ? name : L"@", type, size);
    return reinterpret_cast<decltype(&RegSetValueExW)>(realSetValueW)(key, name, reserved, type, data, size);
}

VX_CHILD_SCENARIO(register_recording_values)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return PATCH_NOT_APPLIED;
    HMODULE const self = GetModuleHandleW(nullptr);
    vxtest::ImportPatch narrow(self, "advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(&recordingRegSetValueExA));
    vxtest::ImportPatch wide(self, "advapi32.dll", "RegSetValueExW", reinterpret_cast<void*>(&recordingRegSetValueExW));
    if (!narrow.active() || !wide.active())
        return PATCH_NOT_APPLIED;
    realSetValueA = narrow.previous();
    realSetValueW = wide.previous();
    registerHelper();
    std::fflush(stdout);
    return 0;
}

VX_CHILD_SCENARIO(register_with_failing_call)
{
    return runWithFailingCall(registerHelper);
}

VX_CHILD_SCENARIO(unregister_with_failing_call)
{
    return runWithFailingCall(unregisterHelper);
}

VX_CHILD_SCENARIO(options_with_failing_call)
{
    return runWithFailingCall(parseOptions);
}

class PictavoRegistryFailure : public PictavoRegistration {
protected:
    void SetUp() override
    {
        PictavoRegistration::SetUp();
        ASSERT_TRUE(vxtest::copyFileTo(vxtest::ownPath(), m_copy)) << GetLastError();
    }
    void TearDown() override
    {
        SetEnvironmentVariableW(FAIL_VARIABLE, nullptr);
        DeleteFileW(m_copy.c_str());
        RemoveDirectoryW(m_copy.substr(0, m_copy.find_last_of(L'\\')).c_str());
        PictavoRegistration::TearDown();
    }

    BoxedRun runFailing(char const* scenario, std::wstring const& failingCall)
    {
        SetEnvironmentVariableW(FAIL_VARIABLE, failingCall.c_str());
        std::wstring const commandLine = vxtest::childScenarioCommandLine(scenario);
        // The scenario's command line with this executable replaced by the copy.
        return runDismissingBoxes(quoted(m_copy) + commandLine.substr(commandLine.find(L"\" ") + 1));
    }

    std::wstring const m_copy = vxtest::binDir() + L"\\registry-failure\\Pictavo.exe";
};

TEST_F(PictavoRegistryFailure, RegisterStepsThatFail)
{
    struct Row {
        wchar_t const* failingCall;  // function, which of its calls, the code it returns
        DWORD exitCode;
        wchar_t const* box;  // operation of the one box, nullptr for none
        wchar_t const* entries;
    } const rows[] = {
        // Creating the class key, then its subkey: fatal.
        {L"RegCreateKeyExA 1 5", 5, L"RegCreateKeyEx", L"none"},
        {L"RegCreateKeyExA 2 5", 5, L"RegCreateKeyEx", L"class{@}"},
        // The class name refused: a warning, and the class key is closed without a subkey.
        {L"RegSetValueExA 1 5", 0, L"RegSetValueEx", L"class{}"},
        // Closing the class key after its name: fatal.
        {L"RegCloseKey 1 6", 6, L"RegCloseKey", L"class{@}"},
        // The program's path, then the threading model refused: warnings; entry 3 follows entry 2 only.
        {L"RegSetValueExW 1 5", 0, L"RegSetValueEx", L"class{@} server{}"},
        {L"RegSetValueExA 2 1021", 0, L"RegSetValueEx", L"class{@} server{@}"},
        // A module path too long for the buffer is refused, never registered cut short.
        {L"GetModuleFileNameW 1 122", 0, L"getHelperPath", L"class{@} server{}"},
        // The last close failing shows nothing, yet no WIA registration follows.
        {L"RegCloseKey 2 6", 0, nullptr, COMPLETE_ENTRIES},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.failingCall)));
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY);
        clearWiaRecords();
        BoxedRun const result = runFailing("register_with_failing_call", row.failingCall);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, row.exitCode);
        DWORD const code = static_cast<DWORD>(std::wcstoul(std::wcsrchr(row.failingCall, L' ') + 1, nullptr, 10));
        EXPECT_EQ(result.boxes,
                  row.box ? std::vector<std::wstring>{failedText(row.box, code)} : std::vector<std::wstring>());
        EXPECT_EQ(entriesShape(), row.entries);
        EXPECT_EQ(wiaCalls(), std::vector<WiaCall>());
    }

    // The same child with no call failing (a call number never reached) registers completely.
    vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY);
    BoxedRun const control = runFailing("register_with_failing_call", L"RegCloseKey 100 6");
    ASSERT_TRUE(control.finished);
    EXPECT_EQ(control.exitCode, 0u);
    EXPECT_EQ(control.boxes, noBoxes());
    expectCompleteEntries(m_copy);
    EXPECT_EQ(wiaCalls(), std::vector<WiaCall>{handlerCall(1, m_app.path())});
}

// The registry adds a terminator that a byte count left out, so the counts are read at the call.
TEST_F(PictavoRegistryFailure, EveryByteCountIncludesTheTerminator)
{
    BoxedRun const result = runFailing("register_recording_values", L"");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.boxes, noBoxes());
    std::string const pathBytes = std::to_string((m_copy.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(result.out, "RegSetValueExA @ 1 32\r\n"
                          "RegSetValueExW @ 1 " + pathBytes + "\r\n"
                          "RegSetValueExA ThreadingModel 1 5\r\n");
    expectCompleteEntries(m_copy);
}

// The command line that cannot be split or converted ends the run with the code.
TEST_F(PictavoRegistryFailure, UnreadableCommandLineIsFatal)
{
    struct Row {
        wchar_t const* failingCall;
        wchar_t const* box;
        DWORD code;
    } const rows[] = {
        {L"CommandLineToArgvW 1 8", L"CommandLineToArgvW", ERROR_NOT_ENOUGH_MEMORY},
        // The second argument: the first one was converted.
        {L"WideCharToMultiByte 2 122", L"WideCharToMultiByte", ERROR_INSUFFICIENT_BUFFER},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.failingCall)));
        BoxedRun const result = runFailing("options_with_failing_call", row.failingCall);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, row.code);
        EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(row.box, row.code)});
    }
    // Nothing failing: the child's argument is no option, so parseOptions returns.
    BoxedRun const control = runFailing("options_with_failing_call", L"WideCharToMultiByte 100 122");
    ASSERT_TRUE(control.finished);
    EXPECT_EQ(control.exitCode, 0u);
    EXPECT_EQ(control.boxes, noBoxes());
}

TEST_F(PictavoRegistryFailure, UnregisterGoesOnAfterAFailedDelete)
{
    ASSERT_EQ(pictavo(L"/r").exitCode, 0u);
    BoxedRun const result = runFailing("unregister_with_failing_call", L"SHDeleteKeyA 1 5");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.boxes, std::vector<std::wstring>{failedText(L"SHDeleteKey", ERROR_ACCESS_DENIED)});
    EXPECT_EQ(entriesShape(), COMPLETE_ENTRIES);
    EXPECT_EQ(wiaCalls(), (std::vector<WiaCall>{handlerCall(1, m_app.path()), handlerCall(2, m_app.path())}));
    EXPECT_EQ(connectedHandlers(), std::vector<std::wstring>());
}

// ---- The camera road ----------------------------------------------------------------------

// Installed beside the main application (a folder with a space), registered with /r; a camera
// connection makes COM start Pictavo from its LocalServer32 entry, Pictavo starts the main
// application with "/c" and the device identifier, and ends with status 0 once WIA lets go.
TEST_F(PictavoRegistration, CameraRoadStartsTheMainApplication)
{
    std::wstring const installed = m_app.folder() + L"\\Pictavo.exe";
    ASSERT_TRUE(vxtest::copyFileTo(pictavoPath(), installed));
    BoxedRun const registration = pictavo(L"/r", installed);
    ASSERT_EQ(registration.exitCode, 0u);
    ASSERT_EQ(registration.boxes, noBoxes());
    ASSERT_EQ(connectedHandlers(), std::vector<std::wstring>{CLASS_TEXT});

    // Play the WIA service: create the class registered for the event, call it, let it go.
    std::vector<DWORD> const before = vxtest::processIdsNamed(L"Pictavo.exe");
    IWiaEventCallback* callback = reinterpret_cast<IWiaEventCallback*>(0xdeadbeef);
    HRESULT hr = CoCreateInstance(CLASS_ID, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaEventCallback,
                                  reinterpret_cast<void**>(&callback));
    ASSERT_EQ(hr, S_OK) << std::hex << hr;
    std::vector<DWORD> started;
    for (DWORD id : vxtest::processIdsNamed(L"Pictavo.exe")) {
        if (std::find(before.begin(), before.end(), id) == before.end())
            started.push_back(id);
    }
    ASSERT_EQ(started.size(), 1u) << "Pictavo processes started by COM";
    HANDLE server = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started[0]);
    ASSERT_NE(server, nullptr) << GetLastError();

    std::wstring const deviceId = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";
    BSTR const eventDescription = SysAllocString(L"Device Connected");
    BSTR const device = SysAllocString(deviceId.c_str());
    BSTR const deviceDescription = SysAllocString(L"Camera");
    BSTR const itemName = SysAllocString(L"");
    ULONG eventType = 0;
    hr = callback->ImageEventCallback(&WIA_EVENT_DEVICE_CONNECTED, eventDescription, device, deviceDescription, 2,
                                      itemName, &eventType, 0);
    SysFreeString(eventDescription);
    SysFreeString(device);
    SysFreeString(deviceDescription);
    SysFreeString(itemName);
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    std::vector<vxtest::Launch> launches = m_app.launches(1);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, quoted(m_app.path()) + L" /c " + deviceId);
    EXPECT_EQ(launches[0].workingDirectory, m_app.folder());

    callback->Release();
    EXPECT_EQ(WaitForSingleObject(server, 10000), WAIT_OBJECT_0) << "Pictavo still runs after the release";
    DWORD exitCode = 0xdeadbeef;
    GetExitCodeProcess(server, &exitCode);
    EXPECT_EQ(exitCode, 0u);
    CloseHandle(server);

    // The same road through the stand-in WIA service that the demo uses.
    vxtest::ProcessResult const camera =
        vxtest::runProcess(quoted(vxtest::builtFile(L"SimulateCamera.exe")) + L" \"USB Camera 2\"");
    EXPECT_EQ(camera.exitCode, 0u) << camera.out << camera.err;
    EXPECT_NE(camera.out.find("0x00000000"), std::string::npos) << camera.out;
    launches = m_app.launches(2);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].commandLine, quoted(m_app.path()) + L" /c USB Camera 2");

    BoxedRun const removal = pictavo(L"/u", installed);
    EXPECT_EQ(removal.exitCode, 0u);
    EXPECT_EQ(removal.boxes, noBoxes());
    EXPECT_EQ(entriesShape(), L"none");
    EXPECT_EQ(connectedHandlers(), std::vector<std::wstring>());
    EXPECT_EQ(m_app.launches().size(), 2u);

    for (int attempt = 0; attempt < 50 && !DeleteFileW(installed.c_str()); ++attempt)
        Sleep(20);
}

}  // namespace
