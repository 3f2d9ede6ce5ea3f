// Pictavo's command line, seen from outside: the bytes it writes to standard error, its exit
// status, and whether it goes on to serve COM.
#include <gtest/gtest.h>

#include <objbase.h>

#include "PictavoTesting.h"
#include "TestSupport.h"

using namespace pictavotest;

namespace {

// Standard error is a text-mode stream: the line feed reaches the pipe as CR LF.
std::string illegalOptionLine(std::string const& name, std::string const& option)
{
    return name + ": '" + option + "': illegal option\r\n";
}

class PictavoOptions : public testing::Test {
protected:
    // No class key: a server that is not reached fails the connection instead of COM starting
    // another copy from the registry.
    void SetUp() override { vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY); }
    void TearDown() override { vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY); }
};

struct IllegalOption {
    wchar_t const* arguments;
    std::string option;  // the one byte between the apostrophes
};

TEST_F(PictavoOptions, IllegalOptionIsRefusedOnStandardError)
{
    IllegalOption const cases[] = {
        {L"/x", "x"},
        {L"/R", "R"},                    // options are case-sensitive
        {L"/U", "U"},
        {L"/xr /r", "x"},                // only the byte after the slash of the first argument counts
        {L"/", std::string(1, '\0')},    // the terminator itself
        {L"\"/\" /u", std::string(1, '\0')},
        {L"/\u00e9", "\xc3"},            // the first byte of the UTF-8 form only
        {L"/\u20acu", "\xe2"},
    };
    for (IllegalOption const& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.arguments)));
        vxtest::ProcessResult const run = vxtest::runProcess(quoted(pictavoPath()) + L" " + row.arguments, 10000);
        ASSERT_TRUE(run.started);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.err, illegalOptionLine("Pictavo.exe", row.option));
        EXPECT_EQ(run.out, "");
    }
}

// The program name in the line is the first word of the command line after its last backslash,
// in UTF-8.
TEST_F(PictavoOptions, IllegalOptionLineNamesTheProgramAsStarted)
{
    std::wstring const unicodeFolder = vxtest::binDir() + L"\\\u00fcn\u00efcode";
    std::wstring const unicodeProgram = unicodeFolder + L"\\Pict\u00e4vo \u0416.exe";
    ASSERT_TRUE(vxtest::copyFileTo(pictavoPath(), unicodeProgram));

    std::wstring forwardPath = pictavoPath();
    for (wchar_t& c : forwardPath) {
        if (c == L'\\')
            c = L'/';
    }
    std::string forwardName(forwardPath.begin(), forwardPath.end());  // ASCII: the build folder

    struct Row {
        std::wstring commandLine;
        std::string name;
    } const rows[] = {
        // A bare file name: found in the folder of the program that starts it (the test's).
        {L"Pictavo.exe /x", "Pictavo.exe"},
        // A forward slash does not separate, so the whole word is the name.
        {forwardPath + L" /x", forwardName},
        {quoted(unicodeProgram) + L" /x", "Pict\xc3\xa4vo \xd0\x96.exe"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.commandLine));
        vxtest::ProcessResult const run = vxtest::runProcess(row.commandLine, 10000);
        ASSERT_TRUE(run.started) << "error " << GetLastError();
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(run.err, illegalOptionLine(row.name, "x"));
    }

    DeleteFileW(unicodeProgram.c_str());
    RemoveDirectoryW(unicodeFolder.c_str());
}

// Without a "/" option the program publishes its class object and waits for a client; it ends,
// with status 0, once the one event object a client made has been released.
TEST_F(PictavoOptions, ServesWhenTheFirstArgumentIsNoOption)
{
    vxtest::ComApartment com(COINIT_MULTITHREADED);  // as WIA's service calls
    ASSERT_EQ(com.result(), S_OK) << std::hex << com.result();

    wchar_t const* const cases[] = {L"", L" -r", L" r", L" x /r", L" \"\"", L" -Embedding /r"};
    for (wchar_t const* arguments : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(arguments)));
        vxtest::ChildProcess server;
        ASSERT_TRUE(server.start(quoted(pictavoPath()) + arguments));
        // It starts in well under this time, then waits for ever without a client.
        ASSERT_FALSE(server.wait(1500)) << "ended without serving";

        IUnknown* object = reinterpret_cast<IUnknown*>(0xdeadbeef);
        HRESULT const hr = CoCreateInstance(CLASS_ID, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                            reinterpret_cast<void**>(&object));
        ASSERT_EQ(hr, S_OK) << std::hex << hr;
        object->Release();

        DWORD exitCode = 0xdeadbeef;
        EXPECT_TRUE(server.wait(10000, &exitCode)) << "still serving after its object was released";
        EXPECT_EQ(exitCode, 0u);
        EXPECT_EQ(server.err(), "");
    }
}

}  // namespace
