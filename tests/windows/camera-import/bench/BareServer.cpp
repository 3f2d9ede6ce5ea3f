// A bare local server for the benchmark: the same COM calls as Pictavo.exe (multithreaded
// apartment, single-use class object, a wait until the last event object is released) and the
// same start of the main application, with no message boxes, no checks beyond the essential and
// an event in place of the semaphore.
#include <windows.h>

#include <wia.h>

#include <string>

#include "BareServer.h"

namespace {

// An auto-reset event set when the last Callback is destroyed; WinMain waits on it.
HANDLE done = nullptr;
// The number of Callback objects alive, as opposed to references to them.
LONG live = 0;

void startMainApplication(wchar_t const* deviceId)
{
    wchar_t path[MAX_PATH] = {};
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Zorvim.exe", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    // One character short of the buffer: of 260 characters at most 518 bytes are read, and the
    // last character stays zero, so the text is always terminated.
    DWORD bytes = sizeof path - sizeof(wchar_t);
    LONG const read = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &bytes);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS)
        return;
    std::wstring const file = path;
    // The main application gets "/c" and the device identifier; a null identifier leaves nothing
    // after "/c ".
    std::wstring commandLine = L"\"" + file + L"\" /c " + (deviceId ? deviceId : L"");
    // The folder up to the last backslash becomes the working folder; with no backslash,
    // find_last_of gives npos and the whole path is used.
    std::wstring const folder = file.substr(0, file.find_last_of(L'\\'));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                       CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &startup,
                       &process)) {
        // The handles are closed at once because the server does not wait for the application.
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}

class Callback final : public IWiaEventCallback {
public:
    // live falls to 0 only when the last object is destroyed, and that is what ends WinMain's
    // wait.
    Callback() { InterlockedIncrement(&live); }
    ~Callback()
    {
        if (InterlockedDecrement(&live) == 0)
            SetEvent(done);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWiaEventCallback)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_count); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG const count = InterlockedDecrement(&m_count);
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE ImageEventCallback(GUID const* event, BSTR, BSTR deviceId, BSTR, DWORD type, BSTR,
                                                 ULONG*, ULONG) override
    {
        // Only a device-connected event for device type 0 or 2 starts the application; every call
        // returns S_OK.
        if (IsEqualGUID(*event, WIA_EVENT_DEVICE_CONNECTED) && (type == 0 || type == 2))
            startMainApplication(deviceId);
        return S_OK;
    }

private:
    LONG m_count = 0;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_count); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG const count = InterlockedDecrement(&m_count);
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** out) override
    {
        // The new object starts with no reference: QueryInterface gives it its first, owned by the
        // caller, and an unsupported interface deletes it.
        Callback* callback = new Callback;
        HRESULT const hr = callback->QueryInterface(riid, out);
        if (FAILED(hr))
            delete callback;
        return hr;
    }
    // Locking is ignored; the server's lifetime follows live alone.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    LONG m_count = 0;
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Created before registration, because a Callback's destructor signals it.
    done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD cookie = 0;
    // The factory is handed over with no reference of its own; REGCLS_SINGLEUSE lets only one
    // client activation use this class object.
    if (FAILED(CoRegisterClassObject(BARE_SERVER_CLSID, new Factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie)))
        return 1;
    // Blocks until the last Callback is destroyed; only then is the class object revoked and COM
    // left.
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
