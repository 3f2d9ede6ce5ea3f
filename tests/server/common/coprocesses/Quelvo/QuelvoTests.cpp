// Quelvo does nothing: whatever its command line and standard handles, it ends at once with
// status 0 and writes nothing.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Generous for a loaded machine, far below the harness's kill time: a program that waits for
// input or for anything else is caught by the kill, one that dawdles by this.
DWORD const PROMPT_MS = 5000;
// Used as the wait limit both by runProcess and by runWithHandles; when it passes, the child is
// terminated and the test fails as timed out.
DWORD const KILL_MS = 10000;

// The path is quoted because the build folder may contain spaces, and CreateProcessW would
// otherwise split the command line at the first one.
std::wstring quelvo()
{
    return L"\"" + vxtest::builtFile(L"Quelvo.exe") + L"\"";
}

// Builds " arg0 arg1 … arg499", with each argument carrying its own leading space so that the
// string can be appended straight after the quoted path.
std::wstring manyArguments()
{
    std::wstring arguments;
    for (int i = 0; i < 500; ++i)
        arguments += L" arg" + std::to_wstring(i);
    return arguments;
}

struct ArgumentCase {
    char const* name;
    std::wstring arguments;  // appended to the quoted program path
};

// Not a static table: std::wstring members would be built before main().
std::vector<ArgumentCase> argumentCases()
{
    // Each entry is empty or starts with a space, since it is appended directly to the quoted
    // path. CreateProcessW accepts at most 32767 characters including the path, so the
    // 32000-character case depends on the path being short.
    return {
        {"none", L""},
        {"many", manyArguments()},
        {"near_command_line_limit", L" " + std::wstring(32000, L'x')},
        {"options_of_the_other_programs", L" /r /u -Embedding /? --help /c \\\\?\\usb#vid_04a9 /d E:\\DCIM"},
        {"quotes_and_backslashes", L" \"a b\" \"c\\\"d\" e\\\\ \"\" \\\\server\\share\\"},
        {"outside_ascii",
         L" Caf\u00e9 \u03a6\u03c9\u03c4\u03bf\u03b3\u03c1\u03b1\u03c6\u03af\u03b5\u03c2 \u5199\u771f "
         L"\u0635\u0648\u0631 e\u0301 \U0001F4F7 \"C:\\Fotos \u00e4\u00f6\u00fc\\\u65e5\u672c\""},
        {"empty_and_blank_arguments", L" \"\" \"   \" \t "},
    };
}

struct HandleCase {
    char const* name;
    vxtest::StdHandles handles;
};

// Captured gives the child pipes that the runner drains. None starts it detached, with null
// handles and no console.
HandleCase const HANDLE_CASES[] = {
    {"pipes", vxtest::StdHandles::Captured},
    {"no_handles_no_console", vxtest::StdHandles::None},
};

// The parameter is a pair of indexes, one into argumentCases() and one into HANDLE_CASES; each
// test rebuilds the argument table and picks its row.
class QuelvoRun : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(QuelvoRun, EndsAtOnceWithStatusZeroAndWritesNothing)
{
    // Copied rather than referenced, because argumentCases() returns a temporary vector.
    ArgumentCase const arguments = argumentCases()[std::get<0>(GetParam())];
    HandleCase const& handles = HANDLE_CASES[std::get<1>(GetParam())];
    vxtest::ProcessResult result = vxtest::runProcess(quelvo() + arguments.arguments, KILL_MS, handles.handles);
    // ASSERT stops the test here, since none of the later checks mean anything when no process
    // ran.
    ASSERT_TRUE(result.started) << "CreateProcessW failed: error " << GetLastError();
    EXPECT_FALSE(result.timedOut) << "still running after " << KILL_MS << " ms";
    // The status is printed in hex, so an abnormal end shows as a full status code.
    EXPECT_EQ(result.exitCode, 0u) << std::hex << "exit status 0x" << result.exitCode;
    // elapsedMs covers both creation and the wait, so this check catches a program that lingers
    // but still ends before KILL_MS.
    EXPECT_LT(result.elapsedMs, PROMPT_MS);
    // With StdHandles::None there are no pipes and both strings stay empty, so these two checks
    // only take effect in the pipes case.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// testing::Combine crosses the 7 argument cases with the 2 handle cases, giving 14 tests. Range(0,
// 2) must match the size of HANDLE_CASES.
INSTANTIATE_TEST_SUITE_P(
    Table, QuelvoRun, testing::Combine(testing::Range<size_t>(0, argumentCases().size()), testing::Range<size_t>(0, 2)),
    [](testing::TestParamInfo<QuelvoRun::ParamType> const& info) {
        // Test names such as "many_pipes" join one name from each table; they must be unique and
        // made only of letters, digits and underscores, as these are.
        return std::string(argumentCases()[std::get<0>(info.param)].name) + "_" +
               HANDLE_CASES[std::get<1>(info.param)].name;
    });

// Standard handles that are files, or that name nothing: the runner's pipes do not show these.
struct HandleSet {
    HANDLE input;
    HANDLE output;
    HANDLE error;
};

// Starts Quelvo with the given handles directly, because runProcess offers only pipes or no
// handles. Returns the exit status, or a nonzero value when creation fails. elapsedMs is set only
// when the process started.
DWORD runWithHandles(HandleSet const& handles, DWORD* elapsedMs)
{
    std::wstring commandLine = quelvo() + L" one two";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles.input;
    startup.hStdOutput = handles.output;
    startup.hStdError = handles.error;
    PROCESS_INFORMATION process = {};
    ULONGLONG start = GetTickCount64();
    // Inheritance is on so that the file handles from SetUp reach the child. CREATE_NO_WINDOW
    // keeps a console program from opening a window.
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed: error " << GetLastError();
        return 0xdeadbeef;
    }
    DWORD exitCode = 0xdeadbeef;
    // After a timeout the process is terminated and waited for again, so that GetExitCodeProcess
    // reads a final status rather than STILL_ACTIVE.
    if (WaitForSingleObject(process.hProcess, KILL_MS) == WAIT_TIMEOUT) {
        ADD_FAILURE() << "still running after " << KILL_MS << " ms";
        TerminateProcess(process.hProcess, vxtest::KILLED_EXIT_CODE);
        WaitForSingleObject(process.hProcess, 5000);
    }
    *elapsedMs = static_cast<DWORD>(GetTickCount64() - start);
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exitCode;
}

class QuelvoHandles : public testing::Test {
protected:
    void SetUp() override
    {
        wchar_t folder[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
        m_outputPath = std::wstring(folder) + L"quelvo-output.txt";
        // The handles are inheritable so that a child created with bInheritHandles TRUE receives
        // them.
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        // CREATE_ALWAYS truncates any file left by an earlier run, so a size of 0 afterwards means
        // the child wrote nothing.
        m_output = CreateFileW(m_outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(m_output, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        // NUL as input gives end-of-file on every read, so a program that reads its input cannot
        // hang on it.
        m_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                              0, nullptr);
        ASSERT_NE(m_input, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    }

    void TearDown() override
    {
        if (m_output != INVALID_HANDLE_VALUE)
            CloseHandle(m_output);
        if (m_input != INVALID_HANDLE_VALUE)
            CloseHandle(m_input);
        DeleteFileW(m_outputPath.c_str());
    }

    // Reads the size through the test's own handle; the child wrote to the same file, so any
    // output it produced shows here.
    LONGLONG outputSize()
    {
        LARGE_INTEGER size = {};
        GetFileSizeEx(m_output, &size);
        return size.QuadPart;
    }

    std::wstring m_outputPath;
    HANDLE m_output = INVALID_HANDLE_VALUE;
    HANDLE m_input = INVALID_HANDLE_VALUE;
};

TEST_F(QuelvoHandles, RedirectedToFilesWritesNothing)
{
    DWORD elapsedMs = 0;
    // Output and error share one handle, as a shell redirect of both streams into one file would.
    DWORD exitCode = runWithHandles({m_input, m_output, m_output}, &elapsedMs);
    EXPECT_EQ(exitCode, 0u) << std::hex << "exit status 0x" << exitCode;
    EXPECT_LT(elapsedMs, PROMPT_MS);
    EXPECT_EQ(outputSize(), 0);
}

TEST_F(QuelvoHandles, HandlesThatNameNothingAreNeverTouched)
{
    DWORD elapsedMs = 0;
    // All three slots hold INVALID_HANDLE_VALUE. A program that used them would only see its calls
    // fail, so just the status and the time are checked.
    DWORD exitCode = runWithHandles({INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE}, &elapsedMs);
    EXPECT_EQ(exitCode, 0u) << std::hex << "exit status 0x" << exitCode;
    EXPECT_LT(elapsedMs, PROMPT_MS);
}

}  // namespace
