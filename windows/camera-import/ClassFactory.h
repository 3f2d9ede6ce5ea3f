#pragma once
// The class object of the event server: makes event-callback objects for COM's clients.
#include <windows.h>

#include <unknwn.h>

// Starts with reference count 0; COM takes the first references when the object is registered.
// Neither its count nor LockServer keeps the server running.
class VX_ClassFactory final : public IClassFactory {
public:
    VX_ClassFactory() : m_refCount(0) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

private:
    LONG volatile m_refCount;
};
