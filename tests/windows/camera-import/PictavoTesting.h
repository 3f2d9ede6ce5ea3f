#pragma once
// What the camera server's tests share: where Pictavo is, the texts it shows, its class.
#include <windows.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace pictavotest {

// The class that Pictavo registers and publishes, written out here rather than taken from the
// product so that a wrong constant there shows.
wchar_t const CLASS_TEXT[] = L"{E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}";
CLSID const CLASS_ID = {0xe63c5296, 0x745b, 0x4bab, {0xb5, 0xeb, 0xa3, 0x50, 0xd2, 0xd4, 0xed, 0xd1}};
wchar_t const CLASS_KEY[] = L"SOFTWARE\\Classes\\CLSID\\{E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}";
wchar_t const SERVER_KEY[] = L"SOFTWARE\\Classes\\CLSID\\{E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}\\LocalServer32";

inline std::wstring pictavoPath()
{
    return vxtest::builtFile(L"Pictavo.exe");
}

inline std::wstring quoted(std::wstring const& text)
{
    return L"\"" + text + L"\"";
}

// One run of a program to its end, with every box it showed (each dismissed with OK).
struct BoxedRun {
    bool started = false;
    bool finished = false;
    DWORD exitCode = 0xdeadbeef;
    std::string out;
    std::string err;
    std::vector<std::wstring> boxes;
};

inline BoxedRun runDismissingBoxes(std::wstring const& commandLine, DWORD timeoutMs = 30000)
{
    BoxedRun run;
    vxtest::ChildProcess child;
    run.started = child.start(commandLine);
    if (!run.started)
        return run;
    vxtest::MessageBoxWatcher watcher(child.pid());
    run.finished = child.wait(timeoutMs, &run.exitCode);
    for (vxtest::MessageBoxInfo const& box : watcher.boxes())
        run.boxes.push_back(box.text);
    run.out = child.out();
    run.err = child.err();
    return run;
}

}  // namespace pictavotest
