// The harness catches what the tests rely on it to catch.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The in-process box test and the child box test both compare what they read against this one
// string.
wchar_t const BOX_TEXT[] = L"Opening the camera failed (error 5): Access denied.";

// ---- Processes and child scenarios --------------------------------------------------------

// More than any pipe buffer on both streams, so a runner that reads one stream after the other
// deadlocks.
VX_CHILD_SCENARIO(floodBothStreams)
{
    // There are 16 rounds of 65536 bytes, which is 1 MiB per stream, and standard error gets one
    // extra 'e' each round. The writes alternate between the streams, so the child blocks on
    // whichever pipe the runner leaves undrained.
    std::string block(64 * 1024, 'o');
    for (int i = 0; i < 16; ++i) {
        fwrite(block.data(), 1, block.size(), stdout);
        fputs("e", stderr);
        fwrite(block.data(), 1, block.size(), stderr);
    }
    fflush(stdout);
    return 42;
}

VX_CHILD_SCENARIO(readInput)
{
    char buffer[16];
    // The captured standard input stays open and empty, so this read never returns. The scenario
    // ends only when the runner kills it.
    return static_cast<int>(fread(buffer, 1, sizeof buffer, stdin));
}

// 0 when the process has no standard handles.
VX_CHILD_SCENARIO(reportHandles)
{
    // Each valid handle appends a decimal 1. All three handles give 111, and none at all gives 0.
    int present = 0;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            present = present * 10 + 1;
    }
    return present;
}

VX_CHILD_SCENARIO(showBox)
{
    // The pressed button becomes the exit status, which is IDOK once the box is dismissed.
    return MessageBoxW(nullptr, BOX_TEXT, L"Zorvim", MB_OK | MB_ICONERROR);
}

TEST(Runner, ReadsBothStreamsAtOnceAndReturnsTheStatus)
{
    vxtest::ProcessResult result = vxtest::runChildScenario("floodBothStreams");
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 42u);
    EXPECT_EQ(result.out.size(), 16u * 64 * 1024);
    // 16 rounds of 65536 + 1 bytes make 1,048,592 bytes. Any loss shows up as a smaller count.
    EXPECT_EQ(result.err.size(), 16u * (64 * 1024 + 1));
}

TEST(Runner, KillsAProcessThatWaitsForInput)
{
    // The limit is 1000 ms. The bound of 8000 ms below shows that the kill came near the limit and
    // not only after some later wait.
    vxtest::ProcessResult result = vxtest::runChildScenario("readInput", 1000);
    ASSERT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut) << "exit status " << result.exitCode;
    EXPECT_EQ(result.exitCode, vxtest::KILLED_EXIT_CODE) << std::hex << result.exitCode;
    EXPECT_LT(result.elapsedMs, 8000u);
}

TEST(Runner, NoStandardHandlesMeansNone)
{
    // The same scenario runs both ways: without handles it must return 0, and with captured
    // handles it must return 111.
    vxtest::ProcessResult none =
        vxtest::runProcess(vxtest::childScenarioCommandLine("reportHandles"), 20000, vxtest::StdHandles::None);
    EXPECT_EQ(none.exitCode, 0u);
    vxtest::ProcessResult captured = vxtest::runChildScenario("reportHandles");
    EXPECT_EQ(captured.exitCode, 111u);
}

// ---- Message boxes --------------------------------------------------------------------------

TEST(MessageBoxes, WatcherReadsAndDismissesABoxOfThisProcess)
{
    // The watcher starts before the box, so its thread dismisses the box while MessageBoxW blocks
    // this thread. Without it, the call would not return.
    vxtest::MessageBoxWatcher watcher;
    int answer = MessageBoxW(nullptr, BOX_TEXT, nullptr, MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
    EXPECT_EQ(answer, IDOK);
    std::vector<vxtest::MessageBoxInfo> boxes = watcher.boxes(1, 1000);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].windowClass, L"#32770");
    // A null caption makes the system title the box "Error".
    EXPECT_EQ(boxes[0].caption, L"Error");
    EXPECT_EQ(boxes[0].text, BOX_TEXT);
    EXPECT_EQ(boxes[0].pid, GetCurrentProcessId());
    EXPECT_EQ(boxes[0].owner, nullptr);
    // Each box is taken once, however long it stays on screen after the click.
    EXPECT_EQ(MessageBoxW(nullptr, L"second", nullptr, MB_OK), IDOK);
    // The count includes the first box. Exactly two boxes means that the first was not taken
    // again.
    EXPECT_EQ(watcher.boxes(2, 1000).size(), 2u);
}

TEST(MessageBoxes, TakesTheBoxOfAnotherProcess)
{
    vxtest::ChildProcess child;
    ASSERT_TRUE(child.start(vxtest::childScenarioCommandLine("showBox")));
    // Taking the box also dismisses it with IDOK. That ends the child's MessageBoxW, and so the
    // child exits with IDOK.
    std::optional<vxtest::MessageBoxInfo> box = vxtest::takeMessageBox(child.pid(), 10000);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->caption, L"Zorvim");
    EXPECT_EQ(box->text, BOX_TEXT);
    // The preset value shows up if wait never writes the exit status.
    DWORD exitCode = 0xdeadbeef;
    ASSERT_TRUE(child.wait(10000, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(IDOK));
    // The child has ended, so a short look must find no box left behind.
    EXPECT_FALSE(vxtest::takeMessageBox(child.pid(), 100).has_value());
}

// ---- Registry ---------------------------------------------------------------------------------

TEST(Registry, WritesReadsListsAndDeletes)
{
    wchar_t const root[] = L"Software\\Zorvim Tests\\Harness";
    wchar_t const child[] = L"Software\\Zorvim Tests\\Harness\\Child";
    // Leftovers from an earlier run are removed first, so the absent-value check starts from
    // nothing.
    vxtest::deleteTree(HKEY_CURRENT_USER, root);
    EXPECT_FALSE(vxtest::readValue(HKEY_CURRENT_USER, root, nullptr).has_value());
    ASSERT_TRUE(vxtest::writeString(HKEY_CURRENT_USER, root, nullptr, L"default \u00e9"));
    ASSERT_TRUE(vxtest::writeString(HKEY_CURRENT_USER, root, L"Named", L""));
    ASSERT_TRUE(vxtest::writeString(HKEY_CURRENT_USER, child, L"Deep", L"x"));

    // An empty name reads the default value, the same one written with a null name above.
    std::optional<vxtest::RegValue> value = vxtest::readValue(HKEY_CURRENT_USER, root, L"");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    // The text has 9 characters plus the terminator, which is 10 wchar_t or 20 bytes.
    EXPECT_EQ(value->data.size(), sizeof L"default \u00e9");  // the terminator is stored
    EXPECT_EQ(vxtest::asText(*value), L"default \u00e9");
    EXPECT_EQ(vxtest::asText(*vxtest::readValue(HKEY_CURRENT_USER, root, L"Named")), L"");
    EXPECT_EQ(vxtest::valueNames(HKEY_CURRENT_USER, root), (std::vector<std::wstring>{L"", L"Named"}));
    EXPECT_EQ(vxtest::subkeyNames(HKEY_CURRENT_USER, root), std::vector<std::wstring>{L"Child"});

    vxtest::deleteTree(HKEY_CURRENT_USER, root);
    EXPECT_FALSE(vxtest::keyExists(HKEY_CURRENT_USER, root));
    EXPECT_FALSE(vxtest::valueNames(HKEY_CURRENT_USER, root).has_value());
}

// ---- The stand-in main application ---------------------------------------------------------

bool startDetached(std::wstring commandLine, wchar_t const* workingDirectory)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, workingDirectory, &startup,
                        &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

TEST(StandIn, RecordsEachStartInOrder)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    EXPECT_EQ(app.path(), L"C:\\Program Files\\Zorvim Test\\Zorvim.exe");
    std::optional<vxtest::RegValue> registered = vxtest::readValue(HKEY_LOCAL_MACHINE, vxtest::APP_PATHS_KEY, nullptr);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(vxtest::asText(*registered), app.path());

    // The folder has a space, a double space and a non-ASCII letter, which checks that the
    // recorded command line is kept verbatim.
    std::wstring first = L"\"" + app.path() + L"\" /d E:\\DCIM\\100 CANON\\  \u00e9";
    std::wstring second = L"\"" + app.path() + L"\" /c {6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001";
    ASSERT_TRUE(startDetached(first, L"C:\\windows"));
    // The first record is awaited before the second start, so the order of the records is fixed.
    ASSERT_EQ(app.launches(1).size(), 1u);
    ASSERT_TRUE(startDetached(second, app.folder().c_str()));
    std::vector<vxtest::Launch> launches = app.launches(2);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].commandLine, first);
    EXPECT_EQ(launches[0].workingDirectory, L"C:\\windows");
    EXPECT_EQ(launches[1].commandLine, second);
    EXPECT_EQ(launches[1].workingDirectory, app.folder());

    app.clearLaunches();
    // With a count of 0, launches returns at once with whatever is recorded.
    EXPECT_TRUE(app.launches().empty());
}

TEST(StandIn, DestructorRemovesTheAppPathsKeyAndTheCopy)
{
    std::wstring path;
    {
        vxtest::StandInApp app;
        path = app.path();
    }
    EXPECT_FALSE(vxtest::keyExists(HKEY_LOCAL_MACHINE, vxtest::APP_PATHS_KEY));
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---- Import patching --------------------------------------------------------------------------

DWORD WINAPI failingGetCurrentDirectory(DWORD, LPWSTR)
{
    // The replacement has GetCurrentDirectoryW's signature and WINAPI convention, so it can be
    // called through the patched slot.
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

// Out of line, so that each call reads the import table afresh: an optimiser may otherwise keep
// the imported address in a register across the patch, as it may for any constant it has loaded.
__attribute__((noinline)) DWORD currentDirectory(wchar_t* folder)
{
    return GetCurrentDirectoryW(MAX_PATH, folder);
}

TEST(ImportPatch, DivertsTheCallUntilRestored)
{
    HMODULE self = GetModuleHandleW(nullptr);
    wchar_t folder[MAX_PATH];
    {
        // The mixed-case DLL name checks that the name is compared without regard to case.
        vxtest::ImportPatch patch(self, "kernel32.DLL", "GetCurrentDirectoryW",
                                  reinterpret_cast<void*>(failingGetCurrentDirectory));
        ASSERT_TRUE(patch.active());
        // The preset last error proves that the replacement, not the real function, set
        // ERROR_ACCESS_DENIED.
        SetLastError(0xdeadbeef);
        EXPECT_EQ(currentDirectory(folder), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // The patch went out of scope, so the real function runs again and returns a nonzero length.
    EXPECT_NE(currentDirectory(folder), 0u);
    // An unknown function or DLL finds no slot, returns null and changes nothing.
    EXPECT_EQ(vxtest::patchImport(self, "kernel32.dll", "NoSuchFunction", nullptr), nullptr);
    EXPECT_EQ(vxtest::patchImport(self, "nosuch.dll", "GetCurrentDirectoryW", nullptr), nullptr);
}

}  // namespace
