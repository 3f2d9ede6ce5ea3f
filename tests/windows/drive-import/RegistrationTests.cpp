// Self-registration: through Wine's regsvr32 on the installed library, and the failure rules
// through faults placed in the library's own registry imports.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Dravolo.h"
#include "ShellData.h"

using vxtest::hex;
using vxtest::narrow;
using vxdrop::LoadedDravolo;

namespace {

// Tests the library's self-registration in two ways: Wine's regsvr32 runs on the installed library
// in a separate process, or the register and unregister entry points are called on a copy loaded
// here, and then the registry is read back. KEYS and expectedValues list keys and values in the
// order registration makes them, so a fault test can say how far registration got as a count into
// each list. ImportPatch swaps the loaded library's registry imports for the functions below,
// which share settings and counts with the tests through g_faults, g_written and g_removal.
std::wstring const VERB_KEY = std::wstring(vxdrop::AP_PROGID) + L"\\shell\\open\\DropTarget";
std::wstring const CLSID_KEY = std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + vxdrop::AP_CLSID_TEXT;
std::wstring const SERVER_KEY = CLSID_KEY + L"\\InprocServer32";
wchar_t const OTHER_HANDLER[] = L"Other.Handler";
wchar_t const REGSVR32[] = L"C:\\windows\\system32\\regsvr32.exe";

// The keys in the order registration makes them.
struct KeyPlace {
    HKEY root;
    std::wstring path;
};
// Fault cases count the keys made as a prefix of this list: keysMade 3 means the verb, class and
// server keys exist and the event and handler keys do not.
std::vector<KeyPlace> const KEYS = {
    {HKEY_CLASSES_ROOT, VERB_KEY},
    {HKEY_LOCAL_MACHINE, CLSID_KEY},
    {HKEY_LOCAL_MACHINE, SERVER_KEY},
    {HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY},
    {HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY},
};

// The values in the order registration writes them; `key` indexes KEYS.
struct Value {
    // Index into KEYS of the key that holds this value.
    size_t key;
    std::wstring name;  // empty: the default value
    std::wstring text;
    bool noData;        // a REG_SZ of zero bytes
};
// The list order is the write order, which the order test checks call by call and the fault tests
// use as a prefix count; dllPath fills the server default, and appPath fills the icon with ",0"
// appended.
std::vector<Value> expectedValues(std::wstring const& dllPath, std::wstring const& appPath)
{
    return {
        {0, L"CLSID", vxdrop::AP_CLSID_TEXT, false},
        {1, L"", vxdrop::AP_PROGID, false},
        {2, L"", dllPath, false},
        {2, L"ThreadingModel", L"Apartment", false},
        {3, vxdrop::AP_PROGID, L"", true},
        {4, L"Action", L"Copy pictures to a folder on my computer", false},
        {4, L"DefaultIcon", appPath + L",0", false},
        {4, L"InvokeProgID", vxdrop::AP_PROGID, false},
        {4, L"InvokeVerb", L"open", false},
        {4, L"Provider", L"Zorvim", false},
    };
}

// Every value is a REG_SZ whose data is the text with its terminator, and nothing more.
void expectValue(Value const& value)
{
    KeyPlace const& place = KEYS[value.key];
    SCOPED_TRACE(narrow(place.path + L" : " + value.name));
    std::optional<vxtest::RegValue> const found = vxtest::readValue(place.root, place.path.c_str(), value.name.c_str());
    ASSERT_TRUE(found.has_value()) << "value missing";
    EXPECT_EQ(found->type, static_cast<DWORD>(REG_SZ));
    std::vector<BYTE> expected;
    if (!value.noData) {
        auto const* bytes = reinterpret_cast<BYTE const*>(value.text.c_str());
        // The expected bytes are the UTF-16 text plus its terminator, so "open" gives (4 + 1) * 2
        // = 10 bytes; a noData value leaves the vector empty, so the stored value must have no
        // bytes at all.
        expected.assign(bytes, bytes + (value.text.size() + 1) * sizeof(wchar_t));
    }
    EXPECT_EQ(found->data.size(), expected.size());
    EXPECT_EQ(vxtest::asText(*found), value.text);
    EXPECT_TRUE(found->data == expected) << "data differs from the text and its terminator";
}

// Checks only that the value cannot be read; whether its key exists is left to the caller.
void expectAbsent(Value const& value)
{
    KeyPlace const& place = KEYS[value.key];
    EXPECT_FALSE(vxtest::readValue(place.root, place.path.c_str(), value.name.c_str()).has_value())
        << narrow(place.path + L" : " + value.name) << " should not be written";
}

// Takes its argument by value, so sorting leaves the caller's list as it was.
std::vector<std::wstring> sorted(std::vector<std::wstring> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Compares the names after sorting both lists, so the order in which the registry enumerates them
// does not matter; a missing key ends only this helper through ASSERT_TRUE, and the caller goes
// on.
void expectNames(std::optional<std::vector<std::wstring>> const& found, std::vector<std::wstring> const& expected,
                 std::wstring const& where)
{
    ASSERT_TRUE(found.has_value()) << narrow(where) << " missing";
    EXPECT_EQ(sorted(*found), sorted(expected)) << narrow(where);
}

// The ten values with their data, and no other value or key on the way.
void expectFullRegistration(std::wstring const& dllPath, std::wstring const& appPath)
{
    for (Value const& value : expectedValues(dllPath, appPath))
        expectValue(value);
    std::wstring const progId = vxdrop::AP_PROGID;
    // Walks down the ProgID tree one level at a time and checks that each key holds only the next
    // key on the path and no values, so a stray key or value anywhere on the way fails.
    expectNames(vxtest::subkeyNames(HKEY_CLASSES_ROOT, progId.c_str()), {L"shell"}, progId);
    expectNames(vxtest::valueNames(HKEY_CLASSES_ROOT, progId.c_str()), {}, progId);
    expectNames(vxtest::subkeyNames(HKEY_CLASSES_ROOT, (progId + L"\\shell").c_str()), {L"open"}, L"shell");
    expectNames(vxtest::valueNames(HKEY_CLASSES_ROOT, (progId + L"\\shell").c_str()), {}, L"shell");
    expectNames(vxtest::subkeyNames(HKEY_CLASSES_ROOT, (progId + L"\\shell\\open").c_str()), {L"DropTarget"}, L"open");
    expectNames(vxtest::valueNames(HKEY_CLASSES_ROOT, (progId + L"\\shell\\open").c_str()), {}, L"open");
    expectNames(vxtest::subkeyNames(HKEY_CLASSES_ROOT, VERB_KEY.c_str()), {}, VERB_KEY);
    expectNames(vxtest::valueNames(HKEY_CLASSES_ROOT, VERB_KEY.c_str()), {L"CLSID"}, VERB_KEY);
    expectNames(vxtest::subkeyNames(HKEY_LOCAL_MACHINE, CLSID_KEY.c_str()), {L"InprocServer32"}, CLSID_KEY);
    // The class key's only value is its default, named by the empty string.
    expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, CLSID_KEY.c_str()), {L""}, CLSID_KEY);
    expectNames(vxtest::subkeyNames(HKEY_LOCAL_MACHINE, SERVER_KEY.c_str()), {}, SERVER_KEY);
    expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, SERVER_KEY.c_str()), {L"", L"ThreadingModel"}, SERVER_KEY);
    expectNames(vxtest::subkeyNames(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY), {}, vxdrop::HANDLER_KEY);
    expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY),
                {L"Action", L"DefaultIcon", L"InvokeProgID", L"InvokeVerb", L"Provider"}, vxdrop::HANDLER_KEY);
}

// The ProgID, class and handler are checked as keys, but the event key is checked only for the
// library's value, since other handlers share that key and it may stay.
void expectNothingRegistered()
{
    EXPECT_FALSE(vxtest::keyExists(HKEY_CLASSES_ROOT, vxdrop::AP_PROGID));
    EXPECT_FALSE(vxtest::keyExists(HKEY_LOCAL_MACHINE, CLSID_KEY.c_str()));
    EXPECT_FALSE(vxtest::keyExists(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY));
    EXPECT_FALSE(vxtest::readValue(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY, vxdrop::AP_PROGID).has_value());
}

vxtest::ProcessResult regsvr32(wchar_t const* options, std::wstring const& dll)
{
    // The library path is quoted because it may contain spaces, as the renamed copy does.
    return vxtest::runProcess(std::wstring(REGSVR32) + L" " + options + L" \"" + dll + L"\"");
}

class DravoloRegistration : public testing::Test {
protected:
    void SetUp() override
    {
        // A failed install ends the test before any registry work; the removal and the deletion
        // then clear whatever an earlier test or run left behind.
        ASSERT_TRUE(vxdrop::install());
        vxdrop::removeRegistration();
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY);
    }
    void TearDown() override
    {
        vxdrop::removeRegistration();
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY);
    }
};

TEST_F(DravoloRegistration, Regsvr32RegistersTwiceAndRemovesOnlyItsOwnEntries)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    // Another handler of the same event, which removal must leave in place.
    ASSERT_TRUE(vxtest::writeString(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY, OTHER_HANDLER, L""));

    // Running twice shows that registering over an existing registration leaves the same exact
    // keys and values, with no extra value in the event key.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run == 1 ? "first registration" : "second registration");
        // /s keeps regsvr32 from showing its result box; a box would leave the process waiting,
        // which would show up as timedOut.
        vxtest::ProcessResult const result = regsvr32(L"/s", vxdrop::installedPath());
        ASSERT_TRUE(result.started);
        EXPECT_FALSE(result.timedOut) << "regsvr32 hangs (a message box?)";
        EXPECT_EQ(result.exitCode, 0u);
        expectFullRegistration(vxdrop::installedPath(), app.path());
        expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY), {OTHER_HANDLER, vxdrop::AP_PROGID},
                    vxdrop::EVENT_KEY);
    }

    // Removal must take only the library's own value out of the shared event key, and keep
    // OTHER_HANDLER and the key itself.
    vxtest::ProcessResult const removed = regsvr32(L"/u /s", vxdrop::installedPath());
    EXPECT_FALSE(removed.timedOut);
    EXPECT_EQ(removed.exitCode, 0u);
    expectNothingRegistered();
    expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY), {OTHER_HANDLER}, vxdrop::EVENT_KEY);
}

TEST_F(DravoloRegistration, RemovalSucceedsWithNothingRegistered)
{
    // Not even the event key.
    ASSERT_FALSE(vxtest::keyExists(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY));
    // With no event key at all, removal still reports exit code 0.
    vxtest::ProcessResult result = regsvr32(L"/u /s", vxdrop::installedPath());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);

    // The event key without our value.
    ASSERT_TRUE(vxtest::writeString(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY, OTHER_HANDLER, L""));
    result = regsvr32(L"/u /s", vxdrop::installedPath());
    EXPECT_EQ(result.exitCode, 0u);
    expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY), {OTHER_HANDLER}, vxdrop::EVENT_KEY);
}

TEST_F(DravoloRegistration, WithoutTheMainApplicationTheHandlerKeyHoldsOnlyItsAction)
{
    // With the App Paths entry gone, the expected icon path is empty and registration is expected
    // to stop at the icon and return 0x80070002.
    vxtest::removeAppPaths();
    vxtest::MessageBoxWatcher boxes;
    {
        LoadedDravolo dravolo;
        ASSERT_TRUE(dravolo.ready());
        HRESULT hr = dravolo.registerServer();
        EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002)) << hex(hr);
        std::vector<Value> const values = expectedValues(vxdrop::installedPath(), L"");
        for (size_t i = 0; i < values.size(); ++i) {
            // Indexes 0 to 5 run up to and including the Action value, the last one before the
            // icon; DefaultIcon and the three values after it must not be written.
            if (i <= 5)
                expectValue(values[i]);
            else
                expectAbsent(values[i]);
        }
        expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY), {L"Action"}, vxdrop::HANDLER_KEY);

        // What the stopped registration wrote goes again.
        hr = dravolo.unregisterServer();
        EXPECT_EQ(hr, S_OK) << hex(hr);
        expectNothingRegistered();
    }
    EXPECT_TRUE(boxes.boxes(0, 500).empty()) << "registration shows no box";
}

TEST_F(DravoloRegistration, LongestApplicationPathGivesTheLongestIcon)
{
    // 259 characters: the most that the App Paths value can give.
    std::wstring appPath = L"C:\\Zorvim\\";
    // "C:\\Zorvim\\" is 10 characters, so 259 - 10 - 4 = 245 'p's plus ".exe" make 259.
    appPath += std::wstring(259 - appPath.size() - 4, L'p') + L".exe";
    ASSERT_EQ(appPath.size(), 259u);
    ASSERT_TRUE(vxtest::setAppPaths(appPath));
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    HRESULT const hr = dravolo.registerServer();
    EXPECT_EQ(hr, S_OK) << hex(hr);
    std::optional<vxtest::RegValue> const icon =
        vxtest::readValue(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY, L"DefaultIcon");
    ASSERT_TRUE(icon.has_value());
    // The icon is the path plus ",0" and a terminator, (259 + 2 + 1) * 2 = 524 bytes, so no part
    // of the path was cut.
    EXPECT_EQ(icon->data.size(), 524u);
    EXPECT_EQ(vxtest::asText(*icon), appPath + L",0");
    // Clears the App Paths value this test set, since the fixture's TearDown does not.
    vxtest::removeAppPaths();
}

TEST_F(DravoloRegistration, LibraryUnderAnotherNameStopsAtTheServerKey)
{
    vxtest::StandInApp app;
    std::wstring const renamed = vxdrop::installFolder() + L"\\Dravolo Copy.dll";
    ASSERT_TRUE(vxdrop::install(renamed));
    LoadedDravolo dravolo(renamed);
    ASSERT_TRUE(dravolo.ready());
    HRESULT const hr = dravolo.registerServer();
    // Registration fails with ERROR_MOD_NOT_FOUND in the 0x8007 form after it creates the server
    // key and before it writes any value there, so the event and handler keys are never made.
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070000 | ERROR_MOD_NOT_FOUND)) << hex(hr);
    std::vector<Value> const values = expectedValues(renamed, app.path());
    expectValue(values[0]);
    expectValue(values[1]);
    EXPECT_TRUE(vxtest::keyExists(HKEY_LOCAL_MACHINE, SERVER_KEY.c_str()));
    expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, SERVER_KEY.c_str()), {}, SERVER_KEY);
    EXPECT_FALSE(vxtest::keyExists(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY));
    EXPECT_FALSE(vxtest::keyExists(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY));
}

// GetModuleFileNameW as it answers for a path longer than the buffer: cut, and the buffer's size.
DWORD WINAPI cutModuleFileName(HMODULE, LPWSTR buffer, DWORD size)
{
    // Fills all but the last character and puts the terminator there, then returns the full size
    // with ERROR_INSUFFICIENT_BUFFER, which is how GetModuleFileNameW answers when the path is
    // cut.
    for (DWORD i = 0; i + 1 < size; ++i)
        buffer[i] = L'x';
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

TEST_F(DravoloRegistration, LibraryPathTooLongIsRefusedAndNotKept)
{
    vxtest::StandInApp app;
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    {
        vxtest::ImportPatch patch(dravolo.module(), "kernel32.dll", "GetModuleFileNameW",
                                  reinterpret_cast<void*>(cutModuleFileName));
        ASSERT_TRUE(patch.active());
        HRESULT const hr = dravolo.registerServer();
        // 0x7A is ERROR_INSUFFICIENT_BUFFER, the error the patch sets, in the 0x8007 form; the
        // server key is left without a default value, so the cut path is never written.
        EXPECT_EQ(hr, static_cast<HRESULT>(0x8007007A)) << hex(hr);
        expectNames(vxtest::valueNames(HKEY_LOCAL_MACHINE, SERVER_KEY.c_str()), {}, SERVER_KEY);
    }
    // The cut path was not kept: the next registration finds the real one.
    HRESULT const hr = dravolo.registerServer();
    EXPECT_EQ(hr, S_OK) << hex(hr);
    expectFullRegistration(vxdrop::installedPath(), app.path());
}

// ---- Faults in the library's registry calls -----------------------------------------------------
enum class Call { CreateKey, SetValueA, SetValueW, CloseKey };

struct Fault {
    Call call;
    int nth;  // the nth call of that kind; for CloseKey, the close of the nth created key
    LONG code;
};

struct FaultState {
    // A value-initialized Fault names CreateKey with nth 0, and a counter is at least 1 after its
    // increment, so an unset fault never fires.
    Fault fault{};
    int creates = 0;
    int setsA = 0;
    int setsW = 0;
    std::vector<HKEY> created;  // keys the library made, in order; null once closed
} g_faults;

LONG WINAPI faultyCreateKey(HKEY root, LPCSTR path, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                            LPSECURITY_ATTRIBUTES security, PHKEY key, LPDWORD disposition)
{
    // The counter moves only for calls of the faulted kind, because && stops early, so nth counts
    // calls of that kind alone; a faulted create returns before anything is made and is not
    // recorded.
    if (g_faults.fault.call == Call::CreateKey && ++g_faults.creates == g_faults.fault.nth)
        return g_faults.fault.code;
    LONG const result = RegCreateKeyExA(root, path, reserved, keyClass, options, access, security, key, disposition);
    if (result == ERROR_SUCCESS)
        g_faults.created.push_back(*key);
    return result;
}

LONG WINAPI faultySetValueA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD bytes)
{
    if (g_faults.fault.call == Call::SetValueA && ++g_faults.setsA == g_faults.fault.nth)
        return g_faults.fault.code;
    return RegSetValueExA(key, name, reserved, type, data, bytes);
}

LONG WINAPI faultySetValueW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD bytes)
{
    if (g_faults.fault.call == Call::SetValueW && ++g_faults.setsW == g_faults.fault.nth)
        return g_faults.fault.code;
    return RegSetValueExW(key, name, reserved, type, data, bytes);
}

LONG WINAPI faultyCloseKey(HKEY key)
{
    // The real close runs first, so even a faulted close leaves no handle open; the key's entry is
    // nulled, and its position counted from 1 is its creation order.
    LONG const result = RegCloseKey(key);
    auto const made = std::find(g_faults.created.begin(), g_faults.created.end(), key);
    // Handles that were not created through the patch pass through unchanged.
    if (made == g_faults.created.end())
        return result;
    *made = nullptr;
    if (g_faults.fault.call == Call::CloseKey && made - g_faults.created.begin() + 1 == g_faults.fault.nth)
        return g_faults.fault.code;
    return result;
}

TEST_F(DravoloRegistration, AFailureStopsRegistrationAndClosesTheOpenKey)
{
    vxtest::StandInApp app;
    // The counts follow the write order: for "writing the provider", the eighth narrow write
    // fails, after CLSID, class default, threading model, event value, Action, InvokeProgID and
    // InvokeVerb, so 9 of the 10 values, the wide library path and icon among them, are written.
    struct Case {
        char const* what;
        Fault fault;
        size_t keysMade;       // KEYS made, in order
        size_t valuesWritten;  // values written, in order
    } const cases[] = {
        {"creating the ProgID verb key", {Call::CreateKey, 1, ERROR_ACCESS_DENIED}, 0, 0},
        {"a code with low 16 bits 0", {Call::CreateKey, 1, 0x20000}, 0, 0},
        {"writing its CLSID", {Call::SetValueA, 1, ERROR_WRITE_FAULT}, 1, 0},
        {"closing it", {Call::CloseKey, 1, ERROR_WRITE_FAULT}, 1, 1},
        {"creating the CLSID key", {Call::CreateKey, 2, ERROR_ACCESS_DENIED}, 1, 1},
        {"closing the CLSID key", {Call::CloseKey, 2, ERROR_KEY_DELETED}, 2, 2},
        {"creating the server key", {Call::CreateKey, 3, ERROR_ACCESS_DENIED}, 2, 2},
        {"writing the library path", {Call::SetValueW, 1, ERROR_WRITE_FAULT}, 3, 2},
        {"writing the threading model", {Call::SetValueA, 3, ERROR_WRITE_FAULT}, 3, 3},
        {"writing the event value", {Call::SetValueA, 4, ERROR_WRITE_FAULT}, 4, 4},
        {"closing the event key", {Call::CloseKey, 4, ERROR_KEY_DELETED}, 4, 5},
        {"creating the handler key", {Call::CreateKey, 5, ERROR_ACCESS_DENIED}, 4, 5},
        {"writing the action", {Call::SetValueA, 5, ERROR_WRITE_FAULT}, 5, 5},
        {"writing the icon", {Call::SetValueW, 2, ERROR_WRITE_FAULT}, 5, 6},
        {"writing the provider", {Call::SetValueA, 8, ERROR_WRITE_FAULT}, 5, 9},
        {"closing the handler key after every write", {Call::CloseKey, 5, ERROR_KEY_DELETED}, 5, 10},
    };
    std::vector<Value> const values = expectedValues(vxdrop::installedPath(), app.path());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no registration and no event key, because the key check below
        // expects the event key to exist only when this case made it.
        vxdrop::removeRegistration();
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY);
        // Resetting the counts and the created list keeps one case's calls from shifting the next
        // case's nth.
        g_faults = FaultState{};
        g_faults.fault = c.fault;
        LoadedDravolo dravolo;
        ASSERT_TRUE(dravolo.ready());
        HRESULT hr;
        {
            HMODULE const library = dravolo.module();
            vxtest::ImportPatch create(library, "advapi32.dll", "RegCreateKeyExA", reinterpret_cast<void*>(faultyCreateKey));
            vxtest::ImportPatch setA(library, "advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(faultySetValueA));
            vxtest::ImportPatch setW(library, "advapi32.dll", "RegSetValueExW", reinterpret_cast<void*>(faultySetValueW));
            vxtest::ImportPatch close(library, "advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(faultyCloseKey));
            ASSERT_TRUE(create.active() && setA.active() && setW.active() && close.active());
            hr = dravolo.registerServer();
        }
        // The expected result is the fault code's low 16 bits in the 0x8007 form:
        // ERROR_ACCESS_DENIED (5) gives 0x80070005, and 0x20000 gives 0x80070000, which is still a
        // failure and not S_OK.
        HRESULT const expected = static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(c.fault.code) & 0xFFFFu));
        EXPECT_EQ(hr, expected) << hex(hr);
        // Only successful creates are recorded, so this counts the keys made before the fault.
        EXPECT_EQ(g_faults.created.size(), c.keysMade);
        // Every recorded handle must have been nulled by a close, on the failing path as well.
        EXPECT_EQ(std::count(g_faults.created.begin(), g_faults.created.end(), nullptr),
                  static_cast<std::ptrdiff_t>(g_faults.created.size()))
            << "a key was left open";
        for (size_t k = 0; k < KEYS.size(); ++k)
            EXPECT_EQ(vxtest::keyExists(KEYS[k].root, KEYS[k].path.c_str()), k < c.keysMade) << narrow(KEYS[k].path);
        for (size_t v = 0; v < values.size(); ++v) {
            if (v < c.valuesWritten)
                expectValue(values[v]);
            else if (values[v].key < c.keysMade)
                expectAbsent(values[v]);
        }
    }
}

// ---- The calls themselves -------------------------------------------------------------------------
// The registry adds a missing terminator when the byte after the data happens to be 0, so the
// stored values cannot show a count without it: the counts are read at the call.
struct WrittenValue {
    bool wide;
    std::wstring name;
    DWORD type;
    // The byte count passed at the call, which the test compares with the text's length including
    // its terminator.
    DWORD bytes;
    // True when the call passed no data pointer.
    bool noData;
};
std::vector<WrittenValue> g_written;

LONG WINAPI recordSetValueA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD bytes)
{
    // A null name is recorded as empty, the default value; each narrow byte becomes one wchar_t so
    // the name compares with the expected wide names.
    std::string const text = name ? name : "";
    g_written.push_back({false, std::wstring(text.begin(), text.end()), type, bytes, data == nullptr});
    return RegSetValueExA(key, name, reserved, type, data, bytes);
}

LONG WINAPI recordSetValueW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, BYTE const* data, DWORD bytes)
{
    g_written.push_back({true, name ? name : L"", type, bytes, data == nullptr});
    return RegSetValueExW(key, name, reserved, type, data, bytes);
}

TEST_F(DravoloRegistration, ValuesAreWrittenInOrderWithTheirWidthAndTerminator)
{
    vxtest::StandInApp app;
    LoadedDravolo dravolo;
    ASSERT_TRUE(dravolo.ready());
    g_written.clear();
    HRESULT hr;
    {
        vxtest::ImportPatch setA(dravolo.module(), "advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(recordSetValueA));
        vxtest::ImportPatch setW(dravolo.module(), "advapi32.dll", "RegSetValueExW", reinterpret_cast<void*>(recordSetValueW));
        ASSERT_TRUE(setA.active() && setW.active());
        hr = dravolo.registerServer();
    }
    EXPECT_EQ(hr, S_OK) << hex(hr);

    // Paths and the icon are wide; every fixed text is narrow, one byte a character.
    std::vector<Value> const values = expectedValues(vxdrop::installedPath(), app.path());
    // Only the library path (index 2) and the icon (index 6) are written wide.
    std::vector<bool> const wide = {false, false, true, false, false, false, true, false, false, false};
    ASSERT_EQ(g_written.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(narrow(values[i].name));
        EXPECT_EQ(g_written[i].name, values[i].name);
        EXPECT_EQ(g_written[i].wide, wide[i]);
        EXPECT_EQ(g_written[i].type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(g_written[i].noData, values[i].noData);
        size_t const characters = values[i].noData ? 0 : values[i].text.size() + 1;
        // For example, "Apartment" written narrow must pass 9 + 1 = 10 bytes, and the event value,
        // written with no data, 0 bytes.
        EXPECT_EQ(g_written[i].bytes, characters * (wide[i] ? sizeof(wchar_t) : 1));
    }
}

// ---- Faults in removal ---------------------------------------------------------------------------
struct RemovalFaults {
    char const* deleteKeyPath;  // SHDeleteKeyA fails for this path
    LONG deleteKeyCode;
    // A second path with its own code, so two deletions can fail in one case.
    char const* deleteKeyPath2;
    LONG deleteKeyCode2;
    LONG openEventCode;         // RegOpenKeyExA of the event key fails with this (0: no fault)
    LONG deleteValueCode;       // RegDeleteValueA fails with this (0: no fault)
} g_removal;

LONG WINAPI faultyDeleteKey(HKEY root, LPCSTR path)
{
    // Paths are matched as exact narrow strings, so a fault fires only when the library passes
    // that same text.
    if (g_removal.deleteKeyPath && std::strcmp(path, g_removal.deleteKeyPath) == 0)
        return g_removal.deleteKeyCode;
    if (g_removal.deleteKeyPath2 && std::strcmp(path, g_removal.deleteKeyPath2) == 0)
        return g_removal.deleteKeyCode2;
    return SHDeleteKeyA(root, path);
}

LONG WINAPI faultyOpenKey(HKEY root, LPCSTR path, DWORD options, REGSAM access, PHKEY key)
{
    // While the code is nonzero, every RegOpenKeyExA call the library makes fails, not only the
    // open of the event key.
    if (g_removal.openEventCode != 0)
        return g_removal.openEventCode;
    return RegOpenKeyExA(root, path, options, access, key);
}

LONG WINAPI faultyDeleteValue(HKEY key, LPCSTR name)
{
    if (g_removal.deleteValueCode != 0)
        return g_removal.deleteValueCode;
    return RegDeleteValueA(key, name);
}

TEST_F(DravoloRegistration, RemovalRunsEveryStepAndReportsTheFirstError)
{
    vxtest::StandInApp app;
    // These strings live until the test ends, because the cases keep only pointers to their text.
    std::string const clsidKey = narrow(CLSID_KEY);
    std::string const handlerKey = narrow(vxdrop::HANDLER_KEY);
    std::string const progId = narrow(vxdrop::AP_PROGID);
    // In the second case the class key fails first with access denied and the handler key fails
    // later with a write fault; 0x80070005 from the first failure is returned, while the other
    // steps still run. A ProgID that is already missing counts as success.
    struct Case {
        char const* what;
        RemovalFaults faults;
        HRESULT expected;
        bool progIdGone, classGone, eventValueGone, handlerGone;
    } const cases[] = {
        {"the class key cannot go",
         {clsidKey.c_str(), ERROR_ACCESS_DENIED, nullptr, 0, 0, 0}, static_cast<HRESULT>(0x80070005),
         true, false, true, true},
        {"the class key and later the handler key cannot go",
         {clsidKey.c_str(), ERROR_ACCESS_DENIED, handlerKey.c_str(), ERROR_WRITE_FAULT, 0, 0},
         static_cast<HRESULT>(0x80070005), true, false, true, false},
        {"the ProgID is already gone", {progId.c_str(), ERROR_FILE_NOT_FOUND, nullptr, 0, 0, 0}, S_OK,
         false, true, true, true},
        {"the event key cannot be opened", {nullptr, 0, nullptr, 0, ERROR_ACCESS_DENIED, 0},
         static_cast<HRESULT>(0x80070005), true, true, false, true},
        {"the event value cannot go", {nullptr, 0, nullptr, 0, 0, ERROR_WRITE_FAULT},
         static_cast<HRESULT>(0x8007001D), true, true, false, true},
        {"the event value and the handler key cannot go",
         {handlerKey.c_str(), ERROR_ACCESS_DENIED, nullptr, 0, 0, ERROR_WRITE_FAULT},
         static_cast<HRESULT>(0x8007001D), true, true, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case registers afresh, so every entry exists before removal runs with its faults.
        vxdrop::removeRegistration();
        LoadedDravolo dravolo;
        ASSERT_TRUE(dravolo.ready());
        HRESULT hr = dravolo.registerServer();
        ASSERT_EQ(hr, S_OK) << hex(hr);
        // The faults are set only after the unpatched registration, so they affect removal alone.
        g_removal = c.faults;
        {
            HMODULE const library = dravolo.module();
            vxtest::ImportPatch deleteKey(library, "shlwapi.dll", "SHDeleteKeyA", reinterpret_cast<void*>(faultyDeleteKey));
            vxtest::ImportPatch openKey(library, "advapi32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(faultyOpenKey));
            vxtest::ImportPatch deleteValue(library, "advapi32.dll", "RegDeleteValueA",
                                            reinterpret_cast<void*>(faultyDeleteValue));
            ASSERT_TRUE(deleteKey.active() && openKey.active() && deleteValue.active());
            hr = dravolo.unregisterServer();
        }
        EXPECT_EQ(hr, c.expected) << hex(hr);
        EXPECT_EQ(!vxtest::keyExists(HKEY_CLASSES_ROOT, vxdrop::AP_PROGID), c.progIdGone);
        EXPECT_EQ(!vxtest::keyExists(HKEY_LOCAL_MACHINE, CLSID_KEY.c_str()), c.classGone);
        EXPECT_EQ(!vxtest::readValue(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY, vxdrop::AP_PROGID).has_value(),
                  c.eventValueGone);
        // In every case the shared event key itself is kept, whatever step fails.
        EXPECT_TRUE(vxtest::keyExists(HKEY_LOCAL_MACHINE, vxdrop::EVENT_KEY)) << "the event key itself stays";
        EXPECT_EQ(!vxtest::keyExists(HKEY_LOCAL_MACHINE, vxdrop::HANDLER_KEY), c.handlerGone);
    }
}

}  // namespace
