// The server run in a process of its own: start-up order, shutdown, and each fatal step. Calls
// into COM's class table are replaced in the child's import table, so that no child leaves a
// class object behind in the prefix's table of running servers.
#include <gtest/gtest.h>

#include <string>

#include "Allocations.h"
#include "CameraTestSupport.h"
#include "ClassFactory.h"
#include "EventCallback.h"
#include "Server.h"
#include "TestSupport.h"

namespace {

DWORD const FAKE_COOKIE = 0x5eed;

// Shared by the fake class-table functions, which are reached through plain function pointers and
// so cannot be given context. Each scenario runs in a child process of its own, so these fields
// start from their defaults there.
struct FakeClassTable {
    bool playClient = true;        // make and release one event object at registration, as WIA would
    HRESULT revokeResult = S_OK;
    bool registeredAsSpecified = false;
    IUnknown* registered = nullptr;
    bool revoked = false;
} table;

HRESULT WINAPI fakeRegister(REFCLSID clsid, IUnknown* object, DWORD context, DWORD flags, DWORD* cookie)
{
    // Records whether the server registered the expected class as a single-use local server, and
    // whether its semaphore existed by then. This checks that the semaphore is created before
    // registration.
    table.registeredAsSpecified = IsEqualCLSID(clsid, VX_WIA_GUID) && context == CLSCTX_LOCAL_SERVER &&
                                  flags == REGCLS_SINGLEUSE && helperSemaphore != nullptr;
    // The reference taken here is dropped by fakeRevoke, so the object outlives its registration
    // as it would in COM's own table.
    object->AddRef();
    table.registered = object;
    *cookie = FAKE_COOKIE;
    // Creating and releasing one event object gives the server the release it waits for;
    // serverWaitFails turns this off because its wait fails at once.
    if (table.playClient) {
        IClassFactory* factory = nullptr;
        IUnknown* callback = nullptr;
        if (object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
            if (factory->CreateInstance(nullptr, IID_IWiaEventCallback, reinterpret_cast<void**>(&callback)) == S_OK)
                callback->Release();
            factory->Release();
        }
    }
    return S_OK;
}

HRESULT WINAPI fakeRevoke(DWORD cookie)
{
    // Only the cookie handed out at registration counts as a revoke.
    table.revoked = cookie == FAKE_COOKIE;
    if (table.registered)
        table.registered->Release();
    table.registered = nullptr;
    // The result is set per scenario: serverRevokeFails sets RPC_E_DISCONNECTED, which the failure
    // test expects as both the box code and the exit status.
    return table.revokeResult;
}

HRESULT WINAPI refusedRegister(REFCLSID, IUnknown*, DWORD, DWORD, DWORD*)
{
    return CO_E_WRONG_SERVER_IDENTITY;
}

HANDLE WINAPI failingCreateSemaphore(SECURITY_ATTRIBUTES*, LONG, LONG, wchar_t const*)
{
    // The last error is set because the expected box and exit status carry ERROR_NOT_ENOUGH_MEMORY
    // for this step.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

using WaitFunction = DWORD(WINAPI*)(HANDLE, DWORD);
WaitFunction realWait = nullptr;

DWORD WINAPI failingWaitForTheSemaphore(HANDLE handle, DWORD timeout)
{
    // Only a wait on the server's semaphore fails; every other wait made through this module's
    // imports goes to the real function.
    if (handle != nullptr && handle == helperSemaphore) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return realWait(handle, timeout);
}

HMODULE self()
{
    // The executable's own module: the patches replace entries in its import table, so only the
    // calls it makes itself are redirected.
    return GetModuleHandleW(nullptr);
}

// The class table of COM replaced; returns what runEventServer returned and what it did.
int serveWithFakeClassTable()
{
    vxtest::ImportPatch registerPatch(self(), "ole32.dll", "CoRegisterClassObject",
                                      reinterpret_cast<void*>(fakeRegister));
    vxtest::ImportPatch revokePatch(self(), "ole32.dll", "CoRevokeClassObject", reinterpret_cast<void*>(fakeRevoke));
    // 20 marks a patch that could not be put in place, a code apart from those the server's
    // failing steps end with.
    if (!registerPatch.active() || !revokePatch.active())
        return 20;
    int const status = runEventServer();
    // This summary line is what the shutdown test compares; "semaphore closed" means
    // runEventServer set helperSemaphore back to null.
    vxtest::say("returned " + std::to_string(status) + "; registered " +
                (table.registeredAsSpecified ? "as specified" : "otherwise") + "; " +
                (table.revoked ? "revoked" : "not revoked") + "; semaphore " +
                (helperSemaphore == nullptr ? "closed" : "left"));
    return status;
}

VX_CHILD_SCENARIO(serverServesOneClient)
{
    return serveWithFakeClassTable();
}

VX_CHILD_SCENARIO(serverInAnApartmentAlreadyJoined)
{
    HRESULT const hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // 21 marks that the scenario could not join its apartment before the server ran.
    if (hr != S_OK)
        return 21;
    return serveWithFakeClassTable();  // its own CoInitializeEx now gives S_FALSE
}

VX_CHILD_SCENARIO(serverInASingleThreadedApartment)
{
    // Joining a single-threaded apartment first makes the server's own multithreaded
    // CoInitializeEx fail with RPC_E_CHANGED_MODE, the code the failure test expects.
    if (CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK)
        return 21;
    return serveWithFakeClassTable();
}

VX_CHILD_SCENARIO(serverWithoutMemoryForTheFactory)
{
    // Allocations of exactly the factory's size fail, so the server meets E_OUTOFMEMORY when it
    // creates its class factory.
    vxtest::FailAllocationsOfSize failing(sizeof(VX_ClassFactory));
    return serveWithFakeClassTable();
}

VX_CHILD_SCENARIO(serverWithoutASemaphore)
{
    vxtest::ImportPatch patch(self(), "kernel32.dll", "CreateSemaphoreW",
                              reinterpret_cast<void*>(failingCreateSemaphore));
    if (!patch.active())
        return 20;
    return serveWithFakeClassTable();
}

VX_CHILD_SCENARIO(serverRegistrationRefused)
{
    // Only registration is replaced: the run is expected to stop at this step, before any revoke,
    // and print nothing.
    vxtest::ImportPatch patch(self(), "ole32.dll", "CoRegisterClassObject",
                              reinterpret_cast<void*>(refusedRegister));
    if (!patch.active())
        return 20;
    return runEventServer();
}

VX_CHILD_SCENARIO(serverWaitFails)
{
    table.playClient = false;
    vxtest::ImportPatch patch(self(), "kernel32.dll", "WaitForSingleObject",
                              reinterpret_cast<void*>(failingWaitForTheSemaphore));
    // Taken before the active check, so that the replacement can pass on every wait that is not on
    // the semaphore.
    realWait = reinterpret_cast<WaitFunction>(patch.previous());
    if (!patch.active())
        return 20;
    return serveWithFakeClassTable();
}

VX_CHILD_SCENARIO(serverRevokeFails)
{
    table.revokeResult = RPC_E_DISCONNECTED;
    return serveWithFakeClassTable();
}

TEST(ServerRun, ServesUntilTheLiveCountFallsThenShutsDownWithStatus0)
{
    // A fresh start and a start in an apartment already joined must both shut down with status 0,
    // the full summary line and no box.
    for (char const* scenario : {"serverServesOneClient", "serverInAnApartmentAlreadyJoined"}) {
        SCOPED_TRACE(scenario);
        vxtest::ChildProcess child;
        ASSERT_TRUE(child.start(vxtest::childScenarioCommandLine(scenario)));
        vxtest::MessageBoxWatcher watcher(child.pid());
        DWORD status = 0xdeadbeef;
        ASSERT_TRUE(child.wait(10000, &status));
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(child.out(), "returned 0; registered as specified; revoked; semaphore closed\n") << child.err();
        EXPECT_TRUE(watcher.boxes().empty());
    }
}

TEST(ServerRun, EachFailingStepShowsItsBoxAndEndsWithItsCode)
{
    struct Case {
        char const* scenario;
        wchar_t const* operation;
        DWORD code;
    } const cases[] = {
        {"serverInASingleThreadedApartment", L"CoInitializeEx", static_cast<DWORD>(RPC_E_CHANGED_MODE)},
        {"serverWithoutMemoryForTheFactory", L"Create ClassFactory", static_cast<DWORD>(E_OUTOFMEMORY)},
        {"serverWithoutASemaphore", L"CreateSemaphore", ERROR_NOT_ENOUGH_MEMORY},
        {"serverRegistrationRefused", L"CoRegisterClassObject", static_cast<DWORD>(CO_E_WRONG_SERVER_IDENTITY)},
        {"serverWaitFails", L"WaitForSingleObject", ERROR_INVALID_HANDLE},
        {"serverRevokeFails", L"CoRevokeClassObject", static_cast<DWORD>(RPC_E_DISCONNECTED)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scenario);
        vxtest::ChildProcess child;
        ASSERT_TRUE(child.start(vxtest::childScenarioCommandLine(c.scenario)));
        // Finds the box but leaves it open, so the next check can show that the process stays
        // blocked on it instead of ending.
        std::optional<vxtest::MessageBoxInfo> box = vxtest::takeMessageBox(child.pid(), 10000, false);
        EXPECT_FALSE(child.wait(300)) << "the process ended while its box was open";
        if (box)
            vxtest::takeMessageBox(child.pid(), 5000, true);
        DWORD status = 0xdeadbeef;
        ASSERT_TRUE(child.wait(10000, &status));
        ASSERT_TRUE(box.has_value()) << "no box; status " << vxtest::hex(status) << "; output: " << child.out();
        EXPECT_EQ(box->text, vxtest::failedText(c.operation, c.code));
        // The exit status is the failing step's code itself: an HRESULT for the COM steps, a Win32
        // error for the others.
        EXPECT_EQ(status, c.code) << vxtest::hex(status);
        // Empty output shows that the process never came back from runEventServer to print the
        // summary after the failing step.
        EXPECT_EQ(child.out(), "") << "the run went on after the failure";
    }
}

}  // namespace
