// The camera road's cost: Pictavo.exe against the benchmark's bare server, in one run.
//   camera_road_bench.exe [rounds]
// Each road: activation of the class, one qualifying ImageEventCallback (which starts the stand-in
// main application), the release, and the end of the server process. Measured twice: activated
// by COM from its LocalServer32 entry (what WIA does; under Wine this includes COM's fixed wait
// before it looks for a started server's class object), and with the server started by the
// benchmark and its class object polled for (the servers' own cost). Then Pictavo.exe's
// processor time while it waits uncontacted for 5 s.
#include <windows.h>

#include <wia.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BareServer.h"
#include "BenchTiming.h"
#include "Server.h"
#include "ServerProcesses.h"
#include "TestSupport.h"

namespace {

using vxtest::median;
using vxtest::nowMs;

wchar_t const INSTALL_FOLDER[] = L"C:\\Zorvim Camera Bench";
wchar_t const CLASSES_KEY[] = L"SOFTWARE\\Classes\\CLSID\\";

struct Subject {
    char const* label;
    wchar_t const* builtFile;
    wchar_t const* installedFile;
    CLSID clsid;
    std::vector<double> viaCom;
    std::vector<double> direct;

    std::wstring path() const { return std::wstring(INSTALL_FOLDER) + L"\\" + installedFile; }
    std::wstring classKey() const
    {
        wchar_t text[40];
        StringFromGUID2(clsid, text, 40);
        return std::wstring(CLASSES_KEY) + text;
    }
    void registerServer() const { vxtest::writeString(HKEY_LOCAL_MACHINE, (classKey() + L"\\LocalServer32").c_str(), nullptr, path()); }
    void unregisterServer() const { vxtest::deleteTree(HKEY_LOCAL_MACHINE, classKey().c_str()); }
};

bool fireEvent(IWiaEventCallback* callback, int round)
{
    BSTR const id = SysAllocString((L"bench camera " + std::to_wstring(round)).c_str());
    ULONG eventType = 0;
    HRESULT const hr =
        callback->ImageEventCallback(&WIA_EVENT_DEVICE_CONNECTED, nullptr, id, nullptr, 2, nullptr, &eventType, 0);
    SysFreeString(id);
    return hr == S_OK;
}

// The road as WIA takes it: COM starts the server from its registration.
bool roadViaCom(Subject& subject, int round)
{
    vxtest::ProcessSpotter spotter(subject.installedFile);
    double const start = nowMs();
    IWiaEventCallback* callback = nullptr;
    HRESULT const hr = CoCreateInstance(subject.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaEventCallback,
                                        reinterpret_cast<void**>(&callback));
    if (hr != S_OK) {
        std::fprintf(stderr, "%s: activation failed with 0x%08lx\n", subject.label, static_cast<unsigned long>(hr));
        return false;
    }
    if (spotter.waitForNew(1, 5000) != 1) {
        std::fprintf(stderr, "%s: server process not found\n", subject.label);
        callback->Release();
        return false;
    }
    bool const fired = fireEvent(callback, round);
    callback->Release();
    std::vector<DWORD> codes;
    bool const ended = spotter.waitAll(15000, &codes) && codes[0] == 0;
    subject.viaCom.push_back(nowMs() - start);
    return fired && ended;
}

// The same road with the server started here: COM's fixed wait left out. The class key is set
// aside meanwhile, so that a poll that misses does not make COM start a server of its own.
bool roadDirect(Subject& subject, int round)
{
    subject.unregisterServer();
    std::wstring commandLine = L"\"" + subject.path() + L"\" -Embedding";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    double const start = nowMs();
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &process)) {
        subject.registerServer();
        return false;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = E_FAIL;
    while ((hr = CoGetClassObject(subject.clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory))) != S_OK &&
           nowMs() - start < 10000)
        Sleep(1);
    bool ok = false;
    if (hr == S_OK) {
        IWiaEventCallback* callback = nullptr;
        hr = factory->CreateInstance(nullptr, IID_IWiaEventCallback, reinterpret_cast<void**>(&callback));
        factory->Release();
        if (hr == S_OK) {
            ok = fireEvent(callback, round);
            callback->Release();
        }
    }
    DWORD code = STILL_ACTIVE;
    ok = WaitForSingleObject(process.hProcess, 15000) == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code) &&
         code == 0 && ok;
    subject.direct.push_back(nowMs() - start);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    subject.registerServer();
    if (!ok)
        std::fprintf(stderr, "%s: direct road failed (0x%08lx, exit %lu)\n", subject.label,
                     static_cast<unsigned long>(hr), code);
    return ok;
}

// Pictavo.exe started by hand and left alone: the processor time it uses while it waits.
bool idleProcessorTime(Subject const& pictavo, double* startupMs, double* idleMs)
{
    vxtest::ChildProcess server;
    if (!server.start(L"\"" + pictavo.path() + L"\" -Embedding", vxtest::StdHandles::None))
        return false;
    Sleep(500);
    std::optional<ULONGLONG> const before = vxtest::processorTime(server.pid());
    Sleep(5000);
    std::optional<ULONGLONG> const after = vxtest::processorTime(server.pid());
    bool const waited = server.running();
    // End it the normal way: one client, one object.
    IWiaEventCallback* callback = nullptr;
    if (CoCreateInstance(pictavo.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaEventCallback,
                         reinterpret_cast<void**>(&callback)) == S_OK)
        callback->Release();
    DWORD code = STILL_ACTIVE;
    bool const ended = server.wait(15000, &code) && code == 0;
    if (!before || !after)
        return false;
    *startupMs = static_cast<double>(*before) / 10000.0;
    *idleMs = static_cast<double>(*after - *before) / 10000.0;
    return waited && ended;
}

}  // namespace

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 2;

    Subject pictavo = {"Pictavo.exe", L"Pictavo.exe", L"Pictavo.exe", VX_WIA_GUID, {}, {}};
    Subject bare = {"bare server", L"camera_bare_server.exe", L"BareServer.exe", BARE_SERVER_CLSID, {}, {}};
    Subject* subjects[] = {&pictavo, &bare};
    for (Subject* s : subjects) {
        if (!vxtest::copyFileTo(vxtest::builtFile(s->builtFile), s->path())) {
            std::fprintf(stderr, "cannot install %s\n", s->label);
            return 2;
        }
        s->unregisterServer();
        s->registerServer();
    }
    int failures = 0;
    size_t expectedLaunches = 0;
    {
        vxtest::StandInApp app;
        if (!app.ready())
            return 2;
        // One warm-up road each, not counted: the first start of a program in a prefix is slower.
        for (Subject* s : subjects) {
            failures += !roadViaCom(*s, 0);
            s->viaCom.clear();
        }
        expectedLaunches += 2;
        for (int round = 1; round <= rounds; ++round) {
            // Alternate the order, so that neither subject always follows the other.
            for (int k = 0; k < 2; ++k) {
                Subject& s = *subjects[(round + k) % 2];
                failures += !roadViaCom(s, round);
                app.launches(++expectedLaunches);  // let the stand-in finish outside the timing
                failures += !roadDirect(s, round);
                app.launches(++expectedLaunches);
            }
        }
        size_t const launched = app.launches(expectedLaunches + 1, 1000).size();
        if (launched != expectedLaunches) {
            std::fprintf(stderr, "the stand-in was started %zu times, expected %zu\n", launched, expectedLaunches);
            ++failures;
        }
    }
    double startupMs = 0, idleMs = 0;
    bool const idleMeasured = idleProcessorTime(pictavo, &startupMs, &idleMs);
    failures += !idleMeasured;
    for (Subject* s : subjects)
        s->unregisterServer();

    double const comRatio = median(pictavo.viaCom) / median(bare.viaCom);
    double const directRatio = median(pictavo.direct) / median(bare.direct);
    std::printf("camera road, %d rounds each (median ms: activation, one qualifying event, release, server exit)\n",
                rounds);
    std::printf("  %-34s %12s %12s %8s\n", "", "Pictavo.exe", "bare server", "ratio");
    std::printf("  %-34s %12.1f %12.1f %8.3f\n", "activated by COM", median(pictavo.viaCom), median(bare.viaCom),
                comRatio);
    std::printf("  %-34s %12.1f %12.1f %8.3f\n", "started here, class object polled", median(pictavo.direct),
                median(bare.direct), directRatio);
    std::printf("  goal: ratio within 1.1 -> %s (activated by COM), %s (started here)\n",
                comRatio <= 1.1 ? "met" : "MISSED", directRatio <= 1.1 ? "met" : "MISSED");
    if (idleMeasured)
        std::printf("Pictavo.exe uncontacted for 5 s: %.1f ms of processor time (goal 0 -> %s); start-up used %.1f ms\n",
                    idleMs, idleMs == 0 ? "met" : "MISSED", startupMs);
    else
        std::printf("Pictavo.exe idle processor time: not measured\n");
    if (failures)
        std::printf("%d road(s) failed; see the standard error\n", failures);
    CoUninitialize();
    return failures ? 1 : 0;
}
