// The helper family both COM servers link: failure boxes, ending the process, the main
// application's path and its start.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Allocations.h"
#include "App.h"
#include "TestSupport.h"
#include "UI.h"

namespace {

using vxtest::MessageBoxInfo;

using vxtest::failedText;
using vxtest::hex;
using vxtest::narrow;
using vxtest::systemText;

// Shows the box for one operation on this thread and returns what appeared on the screen.
std::vector<MessageBoxInfo> warnAndWatch(wchar_t const* operation, unsigned long code, int line, int* shown)
{
    // Made before VX_warn because the box opens inside that call and the call returns only once
    // the box is gone.
    vxtest::MessageBoxWatcher watcher;
    *shown = VX_warn(operation, code, line);
    return watcher.boxes(1, 5000);
}

// ---- Failure boxes ------------------------------------------------------------------------

TEST(FailureBox, OperationFormsCarryCodeInSignedDecimalAndTheSystemText)
{
    unsigned long const NO_TEXT_CODE = 0x2000ABCD;  // a customer code: the system has no text for it
    // The Custom case below expects the message to end right after the colon, which holds only
    // while the system has no text for this code.
    ASSERT_EQ(systemText(NO_TEXT_CODE), L"");
    ASSERT_GE(systemText(ERROR_FILE_NOT_FOUND).size(), 2u);
    ASSERT_EQ(systemText(ERROR_FILE_NOT_FOUND).substr(systemText(ERROR_FILE_NOT_FOUND).size() - 2), L"\r\n")
        << "the system text should end in a line break, to show it is passed on untrimmed";

    // A line of 0 leaves out the "(line N)" part, and any other value, negative too, puts it in.
    // The code is printed as a signed 32-bit decimal: 0x80004005 becomes -2147467259, while
    // 0x2000ABCD stays positive as 536914893.
    struct Case {
        wchar_t const* operation;
        unsigned long code;
        int line;
        std::wstring expected;
    } const cases[] = {
        {L"Open key", ERROR_FILE_NOT_FOUND, 0, L"Open key failed (error 2): " + systemText(ERROR_FILE_NOT_FOUND)},
        {L"Write value", ERROR_ACCESS_DENIED, 17,
         L"Write value (line 17) failed (error 5): " + systemText(ERROR_ACCESS_DENIED)},
        {L"Step", ERROR_ACCESS_DENIED, -3, L"Step (line -3) failed (error 5): " + systemText(ERROR_ACCESS_DENIED)},
        {L"CoCreateInstance", 0x80004005, 0, L"CoCreateInstance failed (error -2147467259): " + systemText(0x80004005)},
        {L"Custom", NO_TEXT_CODE, 0, L"Custom failed (error 536914893): "},
        {L"", 0, 0, L" failed (error 0): " + systemText(0)},
    };
    for (Case const& c : cases) {
        int shown = 0;
        std::vector<MessageBoxInfo> boxes = warnAndWatch(c.operation, c.code, c.line, &shown);
        ASSERT_EQ(boxes.size(), 1u) << narrow(c.operation);
        EXPECT_EQ(boxes[0].text, c.expected) << narrow(c.operation) << " code " << hex(c.code);
        // "#32770" is the dialog window class that message boxes use, and a null owner means the
        // box has no parent window.
        EXPECT_EQ(boxes[0].windowClass, L"#32770");
        EXPECT_EQ(boxes[0].owner, nullptr);
        EXPECT_EQ(shown, IDOK) << "VX_warn returns what MessageBoxW returned";
    }
}

// Each operation is sized so the whole message is exactly `total` characters. The 510 and 511
// cases must show in full, and the 512 and 900 cases only their first 511 characters.
TEST(FailureBox, MessageIsCutAfter511Characters)
{
    std::wstring const tail = L" failed (error 5): " + systemText(ERROR_ACCESS_DENIED);
    for (size_t total : {510u, 511u, 512u, 900u}) {
        // tail must be shorter than 510 characters, since total - tail.size() is unsigned.
        std::wstring operation(total - tail.size(), L'x');
        operation[0] = L'A';
        std::wstring const full = operation + tail;
        int shown = 0;
        std::vector<MessageBoxInfo> boxes = warnAndWatch(operation.c_str(), ERROR_ACCESS_DENIED, 0, &shown);
        ASSERT_EQ(boxes.size(), 1u) << "message of " << total << " characters";
        EXPECT_EQ(boxes[0].text, full.substr(0, 511)) << "message of " << total << " characters, shown "
                                                      << boxes[0].text.size();
    }
}

TEST(FailureBox, TextFormShowsTheTextWithTheDefaultCaption)
{
    vxtest::MessageBoxWatcher watcher;
    // The percent sign must come through as written.
    int const shown = VX_warn(L"Camera import: something went wrong (100%)");
    std::vector<MessageBoxInfo> boxes = watcher.boxes(1, 5000);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Camera import: something went wrong (100%)");
    EXPECT_EQ(boxes[0].caption, L"Error");
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(shown, IDOK);
}

// ---- Ending the process -------------------------------------------------------------------

VX_CHILD_SCENARIO(fatalWithCode)
{
    // Each scenario runs in its own child process, because the process ends once its box is
    // closed.
    VX_fatal(L"Open file", ERROR_ACCESS_DENIED, 0);
}

VX_CHILD_SCENARIO(fatalWithHresult)
{
    VX_fatal(L"Create ClassFactory", static_cast<unsigned long>(E_OUTOFMEMORY), 0);
}

VX_CHILD_SCENARIO(fatalWithText)
{
    VX_fatal(L"Nothing more to do");
}

// This executable carries no string resources, so loading any id fails.
unsigned int const MISSING_STRING_ID = 4711;

VX_CHILD_SCENARIO(fatalWithMissingString)
{
    VX_fatal(MISSING_STRING_ID);
}

// The test expects this child to end as well, with the failed load's code as its status, so the
// return below is not reached.
VX_CHILD_SCENARIO(warnWithMissingString)
{
    VX_warn(MISSING_STRING_ID);
    return 0;
}

TEST(FatalBox, ProcessEndsWithItsStatusOnlyAfterTheBoxIsClosed)
{
    struct Case {
        char const* scenario;
        std::wstring text;      // empty: the box for the failed string load, whose code is the status
        DWORD status;
    } const cases[] = {
        {"fatalWithCode", failedText(L"Open file", ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED},
        {"fatalWithHresult", failedText(L"Create ClassFactory", E_OUTOFMEMORY), 0x8007000E},
        {"fatalWithText", L"Nothing more to do", 1},
        {"fatalWithMissingString", L"", 0},
        {"warnWithMissingString", L"", 0},
    };
    // For each child: take its box without closing it, check the child is still running, then
    // close the box and read the exit status.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scenario);
        vxtest::ChildProcess child;
        ASSERT_TRUE(child.start(vxtest::childScenarioCommandLine(c.scenario)));
        std::optional<MessageBoxInfo> box = vxtest::takeMessageBox(child.pid(), 10000, false);
        ASSERT_TRUE(box.has_value()) << "no box; the child " << (child.running() ? "still runs" : "has ended");
        // wait(500) returning false means the child was still running half a second after its box
        // appeared.
        EXPECT_FALSE(child.wait(500)) << "the process ended while its box was still open";
        ASSERT_TRUE(vxtest::takeMessageBox(child.pid(), 5000, true).has_value());
        DWORD status = 0xdeadbeef;
        ASSERT_TRUE(child.wait(10000, &status));
        // The failed load's code is not known beforehand, so the status is read back, must be
        // nonzero, and must be the code shown in the box.
        if (c.text.empty()) {
            EXPECT_NE(status, 0u);
            EXPECT_EQ(box->text, failedText(L"Load string resource", static_cast<long>(status)))
                << "status " << status;
        } else {
            EXPECT_EQ(box->text, c.text);
            EXPECT_EQ(status, c.status) << hex(status);
        }
    }
}

// ---- The main application's path ----------------------------------------------------------
// getAppPath keeps the first path it reads for the life of the process, so each scenario below
// runs in a fresh child and writes a transcript of what it saw to its standard output.

void say(std::string const& line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Writes the key's default value (null name) with a raw type and byte count, so it can hold
// lengths and terminators that a normal string write would not produce.
bool setRawAppPath(DWORD type, void const* data, DWORD bytes)
{
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, vxtest::APP_PATHS_KEY, nullptr, type, data, bytes) == ERROR_SUCCESS;
}

// Grows "C:\" with 'd' until it is length - 11 characters, then adds "\Zorvim.exe" (11
// characters). For 259: 'd' is appended until the string is 248 characters, and 248 + 11 = 259.
std::wstring longPath(size_t length)
{
    std::wstring path = L"C:\\";
    while (path.size() < length - 11)
        path += L"d";
    path += L"\\Zorvim.exe";
    return path;
}

// A marker address, never read as text: if getAppPath leaves the out-pointer as it was,
// reportAppPath prints <untouched> instead of reading it.
wchar_t const* const UNTOUCHED = reinterpret_cast<wchar_t const*>(static_cast<uintptr_t>(0xdeadbeef));

void reportAppPath(char const* step)
{
    wchar_t const* path = UNTOUCHED;
    DWORD const result = getAppPath(&path);
    say(std::string(step) + ": " + std::to_string(result) + " " +
        (path == UNTOUCHED ? std::string("<untouched>") : "'" + narrow(path) + "'"));
}

VX_CHILD_SCENARIO(appPathCache)
{
    vxtest::removeAppPaths();
    reportAppPath("missing key");
    std::wstring const tooLong(300, L'x');
    setRawAppPath(REG_SZ, tooLong.c_str(), static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t)));
    // 300 characters plus the terminator is 602 bytes, more than MAX_PATH (260) characters. The
    // expected result is 234, ERROR_MORE_DATA, and the out-pointer is left alone.
    reportAppPath("value of 602 bytes");
    std::wstring const unterminated(MAX_PATH, L'y');
    // 260 characters with no terminator fill 520 bytes, which leaves no room to add one, so this
    // is also expected to fail with 234.
    setRawAppPath(REG_SZ, unterminated.data(), MAX_PATH * sizeof(wchar_t));
    reportAppPath("520 bytes without terminator");
    setRawAppPath(REG_SZ, L"", 0);
    reportAppPath("value of 0 bytes");
    setRawAppPath(REG_SZ, L"", sizeof(wchar_t));
    // Both empty cases are expected to succeed with '' and yet not be kept: the 259-character path
    // read after them is what later calls return.
    reportAppPath("empty value");
    std::wstring const full = longPath(MAX_PATH - 1);
    // 259 characters plus the terminator take exactly 520 bytes, the longest value expected to
    // succeed, and this is the first path that is kept.
    setRawAppPath(REG_SZ, full.c_str(), MAX_PATH * sizeof(wchar_t));
    reportAppPath("259 characters");
    wchar_t const* first = nullptr;
    getAppPath(&first);
    vxtest::setAppPaths(L"C:\\Other\\Zorvim.exe");
    reportAppPath("value changed");
    vxtest::removeAppPaths();
    reportAppPath("key removed");
    wchar_t const* again = nullptr;
    getAppPath(&again);
    // Also checks that the kept path is handed out from one buffer, not copied for each caller.
    say(std::string("same buffer: ") + (first == again ? "yes" : "no"));
    return 0;
}

TEST(AppPath, ErrorsEmptyValueAndTheCacheOfTheFirstPath)
{
    vxtest::ProcessResult const run = vxtest::runChildScenario("appPathCache");
    // Removed before the asserts, so a failing run still leaves no key behind for later tests.
    vxtest::removeAppPaths();
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    std::string const path259 = narrow(longPath(MAX_PATH - 1));
    EXPECT_EQ(run.out,
              "missing key: 2 <untouched>\n"
              "value of 602 bytes: 234 <untouched>\n"
              "520 bytes without terminator: 234 <untouched>\n"
              "value of 0 bytes: 0 ''\n"
              "empty value: 0 ''\n"
              "259 characters: 0 '" + path259 + "'\n"
              "value changed: 0 '" + path259 + "'\n"
              "key removed: 0 '" + path259 + "'\n"
              "same buffer: yes\n");
}

VX_CHILD_SCENARIO(appPathFirstFillAtOnce)
{
    std::wstring const expected = longPath(MAX_PATH - 1);
    vxtest::setAppPaths(expected);
    // Manual-reset, so the single SetEvent releases every waiting thread at once and all of them
    // race on the first fill.
    HANDLE const go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int const THREADS = 16;
    std::vector<std::thread> threads;
    std::vector<int> good(THREADS, 0);
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            WaitForSingleObject(go, INFINITE);
            wchar_t const* path = nullptr;
            // Each thread writes only its own slot, and join makes the writes visible before they
            // are summed.
            good[i] = getAppPath(&path) == 0 && expected == path;
        });
    }
    SetEvent(go);
    int count = 0;
    for (int i = 0; i < THREADS; ++i) {
        threads[i].join();
        count += good[i];
    }
    say(std::to_string(count) + " of " + std::to_string(THREADS) + " callers saw the whole path");
    return 0;
}

TEST(AppPath, CallersRacingForTheFirstFillEachSeeTheWholePath)
{
    vxtest::ProcessResult const run = vxtest::runChildScenario("appPathFirstFillAtOnce");
    vxtest::removeAppPaths();
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.out, "16 of 16 callers saw the whole path\n");
}

// ---- Starting the main application --------------------------------------------------------

wchar_t const LAUNCH_ARGUMENTS[] = L"/c usb#vid_04a9  \"pid\" 3218";

VX_CHILD_SCENARIO(launch)
{
    return static_cast<int>(launchApp(LAUNCH_ARGUMENTS));
}

// The command line's array holds exactly the quoted path, a space, the arguments and the
// terminator: an allocation of exactly that size is refused, and launchApp lets the failure out.
VX_CHILD_SCENARIO(launchOutOfMemory)
{
    // The value launchApp will read, so the exact size of its command-line buffer can be worked
    // out.
    std::optional<vxtest::RegValue> value = vxtest::readValue(HKEY_LOCAL_MACHINE, vxtest::APP_PATHS_KEY, nullptr);
    if (!value)
        return 10;
    std::wstring const quoted = L"\"" + vxtest::asText(*value) + L"\"";
    // LAUNCH_ARGUMENTS is 27 characters. For a path of 17 characters with a space: quoted 19, plus
    // space 1, plus 27, plus terminator 1, makes 48 characters, which is 96 bytes.
    size_t const bytes = (quoted.size() + 1 + wcslen(LAUNCH_ARGUMENTS) + 1) * sizeof(wchar_t);
    // Every allocation of this size on this thread fails while the guard lives. The expected "1
    // refused allocation" says launchApp makes only one allocation of that size.
    vxtest::FailAllocationsOfSize failing(bytes);
    try {
        DWORD const result = launchApp(LAUNCH_ARGUMENTS);
        say("returned " + std::to_string(result));
    } catch (std::bad_alloc const&) {
        say("std::bad_alloc after " + std::to_string(failing.refused()) + " refused allocation");
    }
    return 0;
}

struct LaunchRun {
    // Stays at this value when the child cannot be started, so a run that never happened is not
    // mistaken for status 0.
    DWORD status = 0xdeadbeef;
    std::vector<MessageBoxInfo> boxes;
    std::string out;
};

LaunchRun runLaunch(char const* scenario)
{
    LaunchRun run;
    vxtest::ChildProcess child;
    if (!child.start(vxtest::childScenarioCommandLine(scenario))) {
        ADD_FAILURE() << "cannot start the child: " << GetLastError();
        return run;
    }
    // Watches only the child's boxes. Once the child has ended, boxes() gives everything recorded.
    vxtest::MessageBoxWatcher watcher(child.pid());
    if (!child.wait(20000, &run.status))
        ADD_FAILURE() << "the child did not end";
    run.boxes = watcher.boxes();
    run.out = child.out();
    return run;
}

TEST(LaunchApp, QuotesOnlyAPathWithSpacesAndNeverTheArguments)
{
    std::wstring const spaced = vxtest::StandInApp::defaultFolder();
    ASSERT_NE(spaced.find(L' '), std::wstring::npos);
    // Started without quotes, a spaced path would find one of these decoys first.
    vxtest::StandInApp decoy(L"C:\\Program Files", false);
    vxtest::StandInApp longDecoy(L"C:", false);
    // The longest path the App Paths value can hold (259 characters), with a space in it.
    std::wstring const longSpaced = L"C:\\Zorvim Long\\" + std::wstring(259 - 26, L'y');
    struct Case {
        std::wstring folder;
        std::wstring shownPath;
    } const cases[] = {
        {spaced, L"\"" + spaced + L"\\Zorvim.exe\""},
        {L"C:\\ZorvimTest", L"C:\\ZorvimTest\\Zorvim.exe"},
        {longSpaced, L"\"" + longSpaced + L"\\Zorvim.exe\""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(narrow(c.folder));
        vxtest::StandInApp app(c.folder);
        ASSERT_TRUE(app.ready());
        LaunchRun const run = runLaunch("launch");
        EXPECT_EQ(run.status, 0u);
        EXPECT_TRUE(run.boxes.empty()) << narrow(run.boxes.empty() ? L"" : run.boxes[0].text);
        std::vector<vxtest::Launch> const launches = app.launches(1);
        ASSERT_EQ(launches.size(), 1u);
        // The path is quoted only when it contains a space, then one space follows, then the
        // arguments, unchanged, double space and quotes included.
        EXPECT_EQ(launches[0].commandLine, c.shownPath + L" " + LAUNCH_ARGUMENTS);
        EXPECT_EQ(launches[0].workingDirectory, c.folder);
    }
    // Checked after all cases have run, each decoy given 300 ms to report a start.
    EXPECT_TRUE(decoy.launches(1, 300).empty()) << "the spaced path was started unquoted";
    EXPECT_TRUE(longDecoy.launches(1, 300).empty()) << "the long spaced path was started unquoted";
}

TEST(LaunchApp, FailuresAreShownAndTheirCodeReturned)
{
    vxtest::StandInApp app(L"C:\\ZorvimTest", false);  // records any start at all
    ASSERT_TRUE(app.ready());
    struct Case {
        char const* name;
        std::optional<std::wstring> appPath;  // nothing: no App Paths key
        wchar_t const* operation;
        DWORD status;  // 0: any nonzero code, which must match the box
    } const cases[] = {
        {"no App Paths key", std::nullopt, L"Get application path", ERROR_FILE_NOT_FOUND},
        {"no program at the path", L"C:\\ZorvimTest\\Missing.exe", L"CreateProcess", ERROR_FILE_NOT_FOUND},
        {"empty path", L"", L"CreateProcess", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::removeAppPaths();
        if (c.appPath) {
            ASSERT_TRUE(vxtest::setAppPaths(*c.appPath));
        }
        LaunchRun const run = runLaunch("launch");
        if (c.status != 0) {
            EXPECT_EQ(run.status, c.status);
        }
        EXPECT_NE(run.status, 0u);
        ASSERT_EQ(run.boxes.size(), 1u);
        EXPECT_EQ(run.boxes[0].text, failedText(c.operation, static_cast<long>(run.status)));
    }
    // Leaves no key for later tests, then checks that no case started the program.
    vxtest::removeAppPaths();
    EXPECT_TRUE(app.launches(1, 500).empty());
}

TEST(LaunchApp, OutOfMemoryForTheCommandLineLeavesLaunchApp)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    LaunchRun const run = runLaunch("launchOutOfMemory");
    // Status 0 because the scenario catches std::bad_alloc itself. The transcript shows the
    // exception left launchApp and no failure box was shown.
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.out, "std::bad_alloc after 1 refused allocation\n");
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(app.launches(1, 500).empty());
}

}  // namespace
