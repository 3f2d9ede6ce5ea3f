// A stand-in for the WIA device manager: a COM local server for CLSID_WiaDevMgr that records each
// RegisterEventCallbackCLSID call and keeps the registrations in force, as the WIA service would,
// in the registry (see FakeWia.h). Every other method answers E_NOTIMPL.
//
//   FakeWiaDevMgr.exe /install     names this program as the device manager's local server in the
//                                  prefix (setting Wine's service registration aside)
//   FakeWiaDevMgr.exe /uninstall   puts Wine's registration back
//   FakeWiaDevMgr.exe -Embedding   serves one client (COM starts it so), then exits
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wia.h>

#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

#include "FakeWia.h"

namespace {

// A server that no client reaches still ends, revoking its class object the normal way (a killed
// server would leave a dead entry in Wine's table of running classes). A fake that outlives its
// test also holds the test runner's output pipe open: Wine hands every process it starts the
// Unix standard streams of its starter.
constexpr DWORD IDLE_LIMIT_MS = 60000;

// Manual-reset event, set when the last DeviceManager is destroyed; serve waits on it.
HANDLE doneEvent;
// Counts DeviceManager objects alive; changed with interlocked calls because the multithreaded
// apartment can run calls on several threads.
LONG volatile liveObjects;

std::wstring guidText(GUID const& guid)
{
    wchar_t text[40];
    // StringFromGUID2 returns 0 when the buffer is too small; the braced form needs 39 characters,
    // so 40 fits it and failure yields an empty string.
    if (StringFromGUID2(guid, text, 40) == 0)
        return L"";
    return text;
}

LONG setText(HKEY key, wchar_t const* name, wchar_t const* text)
{
    // The byte size includes the terminating null, as REG_SZ data is stored with it.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(text),
                          static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
}

// A null BSTR is recorded as an absent value, so a test can tell it from an empty string.
void setOptionalText(HKEY key, wchar_t const* name, BSTR text)
{
    if (text)
        setText(key, name, text);
}

// Opens the key if it exists and creates it otherwise; a null result is the only failure signal
// callers check.
HKEY createKey(HKEY root, std::wstring const& path)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

void recordCall(LONG flags, BSTR deviceId, GUID const& event, GUID const& clsid, BSTR name, BSTR description,
                BSTR icon)
{
    // Recording is best effort: if the key cannot be made the call is simply not recorded and
    // RegisterEventCallbackCLSID still goes on.
    HKEY calls = createKey(HKEY_CURRENT_USER, fakewia::CALLS_KEY);
    if (!calls)
        return;
    DWORD count = 0;
    RegQueryInfoKeyW(calls, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    wchar_t number[16];
    // The next number is the current subkey count plus one, zero-padded: with no calls recorded
    // the first key is 0001, after nine it is 0010, so the names sort in call order.
    std::swprintf(number, 16, L"%04lu", count + 1);
    HKEY call = createKey(calls, number);
    RegCloseKey(calls);
    if (!call)
        return;
    DWORD const flagsValue = static_cast<DWORD>(flags);
    RegSetValueExW(call, fakewia::FLAGS_VALUE, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&flagsValue),
                   sizeof(flagsValue));
    setText(call, fakewia::EVENT_VALUE, guidText(event).c_str());
    setText(call, fakewia::CLSID_VALUE, guidText(clsid).c_str());
    setOptionalText(call, fakewia::DEVICE_ID_VALUE, deviceId);
    setOptionalText(call, fakewia::NAME_VALUE, name);
    setOptionalText(call, fakewia::DESCRIPTION_VALUE, description);
    setOptionalText(call, fakewia::ICON_VALUE, icon);
    RegCloseKey(call);
}

// The result a test asked for, if any.
bool forcedResult(HRESULT* result)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    // Only a REG_DWORD value counts; the stored unsigned bits are taken as the HRESULT, so a
    // failure code is written as its 32-bit pattern.
    if (RegGetValueW(HKEY_CURRENT_USER, fakewia::FAKE_WIA_KEY, fakewia::RESULT_VALUE, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
        return false;
    *result = static_cast<HRESULT>(value);
    return true;
}

// Each instance raises liveObjects on construction and lowers it on destruction; the last
// destruction sets doneEvent, which lets serve end.
class DeviceManager : public IWiaDevMgr {
public:
    DeviceManager() { InterlockedIncrement(&liveObjects); }
    virtual ~DeviceManager()
    {
        if (InterlockedDecrement(&liveObjects) == 0)
            SetEvent(doneEvent);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWiaDevMgr)) {
            *object = static_cast<IWiaDevMgr*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_count); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Returns the local copy, since the members are gone once the object deletes itself.
        LONG const count = InterlockedDecrement(&m_count);
        if (count == 0)
            delete this;
        return count;
    }

    HRESULT STDMETHODCALLTYPE EnumDeviceInfo(LONG, IEnumWIA_DEV_INFO**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDevice(BSTR, IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SelectDeviceDlg(HWND, LONG, LONG, BSTR*, IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SelectDeviceDlgID(HWND, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetImageDlg(HWND, LONG, LONG, LONG, IWiaItem*, BSTR, GUID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEventCallbackProgram(LONG, BSTR, GUID const*, BSTR, BSTR, BSTR, BSTR) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEventCallbackInterface(LONG, BSTR, GUID const*, IWiaEventCallback*,
                                                             IUnknown**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddDeviceDlg(HWND, LONG) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE RegisterEventCallbackCLSID(LONG flags, BSTR deviceId, GUID const* event,
                                                         GUID const* clsid, BSTR name, BSTR description,
                                                         BSTR icon) override
    {
        if (!event || !clsid)
            return E_POINTER;
        // Recording comes before the forced result, so a call is logged even when the test forces
        // its outcome, and then the registrations are left as they were.
        recordCall(flags, deviceId, *event, *clsid, name, description, icon);
        HRESULT result;
        if (forcedResult(&result))
            return result;

        std::wstring const handler =
            std::wstring(fakewia::HANDLERS_KEY) + L"\\" + guidText(*event) + L"\\" + guidText(*clsid);
        // Only the exact flag values are handled: 1 writes the handler key, 2 deletes it, and
        // anything else, such as both bits together, returns E_INVALIDARG after being recorded.
        if (flags == fakewia::REGISTER_EVENT_CALLBACK) {
            HKEY key = createKey(HKEY_CURRENT_USER, handler);
            if (!key)
                return E_FAIL;
            setOptionalText(key, fakewia::NAME_VALUE, name);
            setOptionalText(key, fakewia::DESCRIPTION_VALUE, description);
            setOptionalText(key, fakewia::ICON_VALUE, icon);
            setOptionalText(key, fakewia::DEVICE_ID_VALUE, deviceId);
            RegCloseKey(key);
            return S_OK;
        }
        if (flags == fakewia::UNREGISTER_EVENT_CALLBACK) {
            // The delete result is ignored, so unregistering a handler that is not registered
            // still returns S_OK.
            RegDeleteTreeW(HKEY_CURRENT_USER, handler.c_str());
            return S_OK;
        }
        return E_INVALIDARG;
    }

private:
    LONG volatile m_count = 0;
};

// Lives in static storage for the whole process; AddRef and Release return fixed counts and never
// free it.
class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factory lives as long as the process.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        DeviceManager* const manager = new (std::nothrow) DeviceManager;
        if (!manager)
            return E_OUTOFMEMORY;
        // Count goes 0, 1 with AddRef, 2 if QueryInterface succeeds, back to 1 held by the caller;
        // if QueryInterface fails, the Release takes it to 0, deletes the object and may set
        // doneEvent.
        manager->AddRef();
        HRESULT const result = manager->QueryInterface(riid, object);
        manager->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Walks a process snapshot for this process's entry to find its parent's id, then opens the parent
// with only SYNCHRONIZE, enough to wait on it; returns null if either step fails.
HANDLE openParentProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return nullptr;
    DWORD parent = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent ? OpenProcess(SYNCHRONIZE, FALSE, parent) : nullptr;
}

int serve()
{
    // Created before anything else, since a DeviceManager destroyed during serving sets it.
    doneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(result))
        return static_cast<int>(result);
    static Factory factory;
    DWORD cookie = 0;
    // REGCLS_SINGLEUSE lets the class object serve one connection, so COM starts another server
    // for a later client.
    result = CoRegisterClassObject(CLSID_WiaDevMgr, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie);
    if (FAILED(result))
        return static_cast<int>(result);
    // Wine's COM starts a local server from the client's process. A client that dies holding the
    // device manager (a fatal failure in Pictavo does) never releases it: end with the client.
    HANDLE const client = openParentProcess();
    HANDLE const ends[] = {doneEvent, client};
    // Returns at the first of: last object gone, client process ended, or the idle limit; all
    // three end the server the same way, so the result is not checked.
    WaitForMultipleObjects(client ? 2 : 1, ends, FALSE, IDLE_LIMIT_MS);
    if (client)
        CloseHandle(client);
    // The class object is revoked before COM is uninitialized, as revoking needs COM still
    // running.
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

std::wstring ownPath()
{
    wchar_t path[MAX_PATH * 4];
    DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

// Reports to standard error and returns the error code, or 1 when the code is 0, so a failure
// never exits with status 0.
int fail(wchar_t const* what, LONG code)
{
    std::fwprintf(stderr, L"FakeWiaDevMgr: %ls failed (error %ld)\n", what, code);
    return code ? static_cast<int>(code) : 1;
}

int install()
{
    HKEY manager;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_KEY, 0, KEY_ALL_ACCESS, &manager);
    if (result != ERROR_SUCCESS)
        return fail(L"opening the device manager's class key", result);
    wchar_t appId[64];
    DWORD size = sizeof(appId);
    // An AppID found on the class key is copied to SavedAppID and only then deleted; if the copy
    // fails the value stays in place. A second /install finds no AppID and keeps the first saved
    // one.
    if (RegGetValueW(manager, nullptr, fakewia::APPID_VALUE, RRF_RT_REG_SZ, nullptr, appId, &size) == ERROR_SUCCESS) {
        HKEY state = createKey(HKEY_CURRENT_USER, fakewia::FAKE_WIA_KEY);
        if (!state) {
            RegCloseKey(manager);
            return fail(L"creating the stand-in's key", ERROR_ACCESS_DENIED);
        }
        result = setText(state, fakewia::SAVED_APPID_VALUE, appId);
        RegCloseKey(state);
        if (result == ERROR_SUCCESS)
            result = RegDeleteValueW(manager, fakewia::APPID_VALUE);
        if (result != ERROR_SUCCESS) {
            RegCloseKey(manager);
            return fail(L"setting the AppID value aside", result);
        }
    }
    RegCloseKey(manager);

    HKEY server = createKey(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_SERVER_KEY);
    if (!server)
        return fail(L"creating LocalServer32", ERROR_ACCESS_DENIED);
    // The unnamed default value holds the server command; quoting keeps a path with spaces as one
    // word.
    result = setText(server, nullptr, (L"\"" + ownPath() + L"\"").c_str());
    RegCloseKey(server);
    if (result != ERROR_SUCCESS)
        return fail(L"writing LocalServer32", result);
    return 0;
}

int uninstall()
{
    // A missing LocalServer32 key is not an error, so uninstalling twice succeeds.
    LONG result = RegDeleteTreeW(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_SERVER_KEY);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        return fail(L"deleting LocalServer32", result);
    wchar_t appId[64];
    DWORD size = sizeof(appId);
    // With nothing saved there is no AppID to restore and uninstall ends here.
    if (RegGetValueW(HKEY_CURRENT_USER, fakewia::FAKE_WIA_KEY, fakewia::SAVED_APPID_VALUE, RRF_RT_REG_SZ, nullptr,
                     appId, &size) != ERROR_SUCCESS)
        return 0;
    HKEY manager;
    result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, fakewia::DEVICE_MANAGER_KEY, 0, KEY_ALL_ACCESS, &manager);
    if (result != ERROR_SUCCESS)
        return fail(L"opening the device manager's class key", result);
    result = setText(manager, fakewia::APPID_VALUE, appId);
    RegCloseKey(manager);
    if (result != ERROR_SUCCESS)
        return fail(L"restoring the AppID value", result);
    // Removing the saved value afterwards makes a repeated /uninstall stop at the check above.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, fakewia::FAKE_WIA_KEY, fakewia::SAVED_APPID_VALUE);
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int count = 0;
    wchar_t** const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // Only the first argument is examined; anything other than /install or /uninstall, including
    // -Embedding or no argument, serves.
    std::wstring const option = arguments && count > 1 ? arguments[1] : L"";
    LocalFree(arguments);
    if (option == L"/install")
        return install();
    if (option == L"/uninstall")
        return uninstall();
    return serve();
}
