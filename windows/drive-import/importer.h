#pragma once
// Dravolo: the in-process COM server behind the AutoPlay handler "Copy pictures to a folder on my
// computer". The Shell creates its drop target and drops the arriving drive's item list on it.
#include <windows.h>
#include <ole2.h>

// The one class this library serves: {A3CC6653-E3C3-46A7-9B6E-75C7EC242EE6}.
extern GUID const VX_AP_GUID;

// Counts the live class factories and drop targets of the process for DllCanUnloadNow. Objects of
// several apartments can come and go at once, so the count changes only through interlocked calls.
class VX_DLLRefCount {
public:
    VX_DLLRefCount() { InterlockedIncrement(&m_refCount); }
    ~VX_DLLRefCount() { InterlockedDecrement(&m_refCount); }
    VX_DLLRefCount(VX_DLLRefCount const&) = delete;
    VX_DLLRefCount& operator=(VX_DLLRefCount const&) = delete;

    static LONG volatile m_refCount;
};

// Hands out drop targets. Apartment-threaded: its own count is used by one thread only.
class VX_ClassFactory final : public IClassFactory, public VX_DLLRefCount {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
    LONG m_count = 0;
};

// Takes the first item of the dropped list and starts the main application with its path.
class VX_AutoplayHandler final : public IDropTarget, public VX_DLLRefCount {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* pDataObj, DWORD grfKeyState, POINTL pt,
                                        DWORD* pdwEffect) override;
    HRESULT STDMETHODCALLTYPE DragOver(DWORD grfKeyState, POINTL pt, DWORD* pdwEffect) override;
    HRESULT STDMETHODCALLTYPE DragLeave() override;
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* pDataObj, DWORD grfKeyState, POINTL pt, DWORD* pdwEffect) override;

private:
    LONG m_count = 0;
};

// Sets *out to this library's full path (cached once found). Returns 0 or a Win32 code; a path
// that does not fit MAX_PATH is refused with ERROR_INSUFFICIENT_BUFFER rather than cut.
DWORD getDLLPath(wchar_t const** out);

// The exports, each also under its stdcall-decorated name (see the .def files).
extern "C" {
BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);
HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT WINAPI DllCanUnloadNow();
HRESULT WINAPI DllRegisterServer();
HRESULT WINAPI DllUnregisterServer();
}
