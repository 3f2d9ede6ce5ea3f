// Pictavo.exe as COM starts it: a client activates the class across processes, plays WIA's calls,
// and watches the stand-in main application and the server process.
#include <gtest/gtest.h>

#include <wia.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CameraTestSupport.h"
#include "ServerProcesses.h"
#include "Server.h"
#include "TestSupport.h"

namespace {

using vxtest::hex;
using vxtest::narrow;

// The whole class key is deleted in set-up and tear-down, so no value from an earlier run
// survives.
wchar_t const CLASS_KEY[] = L"SOFTWARE\\Classes\\CLSID\\{E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}";
// The default value of this key names the server's path. That is what COM starts for a
// local-server activation.
wchar_t const SERVER_KEY[] = L"SOFTWARE\\Classes\\CLSID\\{E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}\\LocalServer32";
wchar_t const SERVER_FOLDER[] = L"C:\\Zorvim Camera";
wchar_t const SERVER_FILE[] = L"Pictavo.exe";

// This is how long the server processes may take to end after their last object is released.
DWORD const EXIT_TIMEOUT_MS = 15000;

// This GUID is none of WIA's events, and it must be ignored without an error.
GUID const OTHER_EVENT = {0x12345678, 0x9abc, 0xdef0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

class CameraServer : public testing::Test {
protected:
    // The server is a copy in a folder of the prefix, registered as the class's local server.
    static void SetUpTestSuite()
    {
        std::wstring const path = std::wstring(SERVER_FOLDER) + L"\\" + SERVER_FILE;
        ASSERT_TRUE(vxtest::copyFileTo(vxtest::builtFile(SERVER_FILE), path)) << "error " << GetLastError();
        // The key is deleted before the path is written, so the server entry is the only value
        // under the class.
        vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY);
        ASSERT_TRUE(vxtest::writeString(HKEY_LOCAL_MACHINE, SERVER_KEY, nullptr, path));
    }

    static void TearDownTestSuite() { vxtest::deleteTree(HKEY_LOCAL_MACHINE, CLASS_KEY); }

    // Each test joins the multithreaded apartment. S_OK, rather than S_FALSE, means that the
    // thread was not already joined.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

HRESULT fireEvent(IWiaEventCallback* callback, GUID const& event, wchar_t const* deviceId, DWORD deviceType)
{
    // The BSTRs live only for the call and are freed whatever it returns. The callback's HRESULT
    // is passed back unchanged.
    BSTR const description = SysAllocString(L"Device connected");
    BSTR const id = SysAllocString(deviceId);
    BSTR const deviceDescription = SysAllocString(L"Test camera");
    BSTR const item = SysAllocString(L"");
    ULONG eventType = 0;
    HRESULT const hr =
        callback->ImageEventCallback(&event, description, id, deviceDescription, deviceType, item, &eventType, 0);
    SysFreeString(description);
    SysFreeString(id);
    SysFreeString(deviceDescription);
    SysFreeString(item);
    return hr;
}

IWiaEventCallback* activate(HRESULT* result)
{
    IWiaEventCallback* callback = nullptr;
    *result = CoCreateInstance(VX_WIA_GUID, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaEventCallback,
                               reinterpret_cast<void**>(&callback));
    return callback;
}

// Waits for the spotted servers to end and expects status 0 from each.
void expectAllEndedWithStatus0(vxtest::ProcessSpotter& spotter)
{
    std::vector<DWORD> codes;
    EXPECT_TRUE(spotter.waitAll(EXIT_TIMEOUT_MS, &codes)) << "a server process is still running";
    // Each collected status is reported with the pid of the spotted process at the same index.
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i], 0u) << "server " << spotter.spotted()[i].pid << " ended with " << hex(codes[i]);
}

TEST_F(CameraServer, StartsTheMainApplicationForCamerasOnlyThenExits0)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    // An unquoted "C:\Program Files\Zorvim Test\Zorvim.exe" would be resolved to this decoy first.
    vxtest::StandInApp decoy(L"C:\\Program Files", false);  // found first if the path went unquoted
    vxtest::ProcessSpotter spotter(SERVER_FILE);
    HRESULT hr = E_FAIL;
    IWiaEventCallback* callback = activate(&hr);
    ASSERT_EQ(hr, S_OK) << hex(hr);
    // Exactly one new server process must appear for this activation.
    ASSERT_EQ(spotter.waitForNew(1, 5000), 1u);

    struct Case {
        GUID const& event;
        wchar_t const* deviceId;
        DWORD deviceType;
        // Only DEVICE_CONNECTED with type 0 or 2 starts the application, and an empty device id
        // still does. Types 1 and 3, values with higher bits set, other events and disconnection
        // start nothing. Every case must still return S_OK.
        bool launches;
    } const cases[] = {
        {WIA_EVENT_DEVICE_CONNECTED, L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001", 2, true},
        {WIA_EVENT_DEVICE_CONNECTED, L"Canon EOS 5D (USB)  #2", 0, true},
        {WIA_EVENT_DEVICE_CONNECTED, L"", 2, true},
        {WIA_EVENT_DEVICE_CONNECTED, L"scanner", 1, false},
        {WIA_EVENT_DEVICE_CONNECTED, L"video", 3, false},
        {WIA_EVENT_DEVICE_CONNECTED, L"camera in the high half", 0x00020000, false},
        {WIA_EVENT_DEVICE_CONNECTED, L"all bits", 0xFFFFFFFF, false},
        {WIA_EVENT_DEVICE_DISCONNECTED, L"disconnected", 2, false},
        {OTHER_EVENT, L"other event", 0, false},
    };
    std::vector<std::wstring> expected;
    for (auto const& c : cases) {
        hr = fireEvent(callback, c.event, c.deviceId, c.deviceType);
        EXPECT_EQ(hr, S_OK) << narrow(c.deviceId) << ": " << hex(hr);
        if (c.launches)
            expected.push_back(L"\"" + app.path() + L"\" /c " + c.deviceId);
    }
    // Release returning 0 means this was the last reference, after which the server must end.
    EXPECT_EQ(callback->Release(), 0u);
    expectAllEndedWithStatus0(spotter);

    // Every start was made before the server ended; waiting for one more shows any extra start.
    // The stand-ins record in the order they run, which need not be the order of the starts.
    std::vector<std::wstring> commandLines;
    // Three starts are expected, so this waits up to a second for a fourth. Any fourth one shows
    // up as a mismatch.
    for (vxtest::Launch const& launch : app.launches(expected.size() + 1, 1000)) {
        commandLines.push_back(launch.commandLine);
        EXPECT_EQ(launch.workingDirectory, app.folder());
    }
    std::sort(commandLines.begin(), commandLines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(commandLines, expected);
    // A timeout of 0 only reads the decoy's records, because the server has already ended.
    EXPECT_TRUE(decoy.launches(1, 0).empty());
}

TEST_F(CameraServer, FailedLaunchIsShownAndReturnedAsHresult)
{
    // Without the App Paths key, the server cannot find the application and must report it.
    vxtest::removeAppPaths();
    vxtest::ProcessSpotter spotter(SERVER_FILE);
    HRESULT hr = E_FAIL;
    IWiaEventCallback* callback = activate(&hr);
    ASSERT_EQ(hr, S_OK) << hex(hr);
    ASSERT_EQ(spotter.waitForNew(1, 5000), 1u);
    // The watcher follows the server's pid. Dismissing the box lets the blocked event call return
    // to this client.
    vxtest::MessageBoxWatcher watcher(spotter.spotted()[0].pid);

    hr = fireEvent(callback, WIA_EVENT_DEVICE_CONNECTED, L"usb camera", 2);
    // ERROR_FILE_NOT_FOUND is 2, so the expected HRESULT is 0x80070002.
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << hex(hr);
    std::vector<vxtest::MessageBoxInfo> boxes = watcher.boxes(1, 5000);
    ASSERT_EQ(boxes.size(), 1u);
    // The box must read "Get application path failed (error 2): " followed by the system's text
    // for code 2.
    EXPECT_EQ(boxes[0].text, vxtest::failedText(L"Get application path", ERROR_FILE_NOT_FOUND));

    callback->Release();
    expectAllEndedWithStatus0(spotter);
}

TEST_F(CameraServer, LivesUntilItsLastEventObjectGoesWhateverTheFactoryHolds)
{
    vxtest::ProcessSpotter spotter(SERVER_FILE);
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(VX_WIA_GUID, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    ASSERT_EQ(spotter.waitForNew(1, 5000), 1u);
    HANDLE const server = spotter.spotted()[0].process;

    // Holding the factory alone ends nothing. (Wine's proxy answers LockServer itself with
    // E_NOTIMPL, so the in-process tests cover LockServer.)
    factory->AddRef();
    factory->Release();
    EXPECT_EQ(WaitForSingleObject(server, 500), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended before any object";

    IWiaEventCallback* first = nullptr;
    IUnknown* second = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IWiaEventCallback, reinterpret_cast<void**>(&first));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&second));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    first->Release();
    // The first object is gone but the second still lives, so the server must keep running.
    EXPECT_EQ(WaitForSingleObject(server, 500), static_cast<DWORD>(WAIT_TIMEOUT))
        << "ended while the second object was alive";
    second->Release();
    expectAllEndedWithStatus0(spotter);
    // The factory is still held while the server ends. It is released only afterwards.
    factory->Release();
}

TEST_F(CameraServer, CreateInstanceForAnUnofferedInterfaceEndsTheServer)
{
    vxtest::ProcessSpotter spotter(SERVER_FILE);
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(VX_WIA_GUID, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    ASSERT_EQ(hr, S_OK) << hex(hr);
    ASSERT_EQ(spotter.waitForNew(1, 5000), 1u);
    // The output is preset to a garbage pointer, so the check proves that the server wrote null.
    IUnknown* object = reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(0xdeadbeef));
    hr = factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&object));
    // The object does not offer IClassFactory. With no object left alive, the server must end
    // although the factory is still held.
    EXPECT_EQ(hr, E_NOINTERFACE) << hex(hr);
    EXPECT_EQ(object, nullptr);
    expectAllEndedWithStatus0(spotter);
    factory->Release();
}

TEST_F(CameraServer, UncontactedServerWaitsWithoutUsingTheProcessor)
{
    // Started as COM starts it; a client then ends it the normal way, so that no dead class
    // object stays in the prefix's table.
    vxtest::ChildProcess server;
    std::wstring const path = std::wstring(SERVER_FOLDER) + L"\\" + SERVER_FILE;
    // "-Embedding" and no standard handles match the way COM starts a local server.
    ASSERT_TRUE(server.start(L"\"" + path + L"\" -Embedding", vxtest::StdHandles::None));
    // One second lets start-up finish before processor time is sampled.
    Sleep(1000);
    std::optional<ULONGLONG> const before = vxtest::processorTime(server.pid());
    Sleep(3000);
    std::optional<ULONGLONG> const after = vxtest::processorTime(server.pid());
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(before && after);
    // Times are in 100 ns units, so any tick in the 3 s of waiting fails the check.
    EXPECT_EQ(*after - *before, 0u) << "processor time in 3 s of waiting, in 100 ns";

    HRESULT hr = E_FAIL;
    // The activation reaches this already-running server. Releasing the object ends it, and the
    // wait below fails if another server answered instead.
    IWiaEventCallback* callback = activate(&hr);
    ASSERT_EQ(hr, S_OK) << hex(hr);
    callback->Release();
    DWORD status = 0xdeadbeef;
    EXPECT_TRUE(server.wait(EXIT_TIMEOUT_MS, &status)) << "the client reached another server";
    EXPECT_EQ(status, 0u) << hex(status);
}

TEST_F(CameraServer, SeveralClientsAtOnceEachGetAServerAndEveryLaunchHappens)
{
    vxtest::StandInApp app;
    ASSERT_TRUE(app.ready());
    vxtest::ProcessSpotter spotter(SERVER_FILE);
    int const CLIENTS = 4;
    std::vector<HRESULT> results(CLIENTS, E_FAIL);
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&, i] {
            // Each client thread joins the multithreaded apartment on its own, as COM requires per
            // thread.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            HRESULT hr = E_FAIL;
            if (IWiaEventCallback* callback = activate(&hr)) {
                hr = fireEvent(callback, WIA_EVENT_DEVICE_CONNECTED, (L"camera " + std::to_wstring(i)).c_str(), 2);
                callback->Release();
            }
            results[i] = hr;
            CoUninitialize();
            ++done;
        });
    }
    // Looking every 10 ms while the clients run catches short-lived servers before they end.
    while (done < CLIENTS) {
        spotter.look();
        Sleep(10);
    }
    for (std::thread& client : clients)
        client.join();
    for (int i = 0; i < CLIENTS; ++i)
        EXPECT_EQ(results[i], S_OK) << "client " << i << ": " << hex(results[i]);

    expectAllEndedWithStatus0(spotter);
    std::vector<std::wstring> commandLines;
    // Four starts are expected, and waiting for five exposes any extra start.
    for (vxtest::Launch const& launch : app.launches(CLIENTS + 1, 1000))
        commandLines.push_back(launch.commandLine);
    std::sort(commandLines.begin(), commandLines.end());
    std::vector<std::wstring> expected;
    for (int i = 0; i < CLIENTS; ++i)
        expected.push_back(L"\"" + app.path() + L"\" /c camera " + std::to_wstring(i));
    EXPECT_EQ(commandLines, expected);
    // Four spotted processes means that each client got a server of its own.
    EXPECT_EQ(spotter.spotted().size(), static_cast<size_t>(CLIENTS)) << "one server process for each client";
}

}  // namespace
