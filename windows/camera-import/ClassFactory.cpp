#include "ClassFactory.h"

#include <new>

#include "EventCallback.h"

HRESULT VX_ClassFactory::QueryInterface(REFIID riid, void** ppvObject)
{
    if (IsBadWritePtr(ppvObject, sizeof(void*)))
        return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
        *ppvObject = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG VX_ClassFactory::AddRef()
{
    return InterlockedIncrement(&m_refCount);
}

ULONG VX_ClassFactory::Release()
{
    LONG const count = InterlockedDecrement(&m_refCount);
    if (count == 0)
        delete this;
    return count;
}

HRESULT VX_ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject)
{
    if (IsBadWritePtr(ppvObject, sizeof(void*)))
        return E_POINTER;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    VX_WiaEventCallback* const callback = new (std::nothrow) VX_WiaEventCallback;
    if (callback == nullptr)
        return E_OUTOFMEMORY;
    *ppvObject = nullptr;
    HRESULT const result = callback->QueryInterface(riid, ppvObject);
    // An object nobody holds is destroyed at once; if it was the only live one, the server ends.
    if (FAILED(result))
        delete callback;
    return result;
}

HRESULT VX_ClassFactory::LockServer(BOOL fLock)
{
    // Holds the factory like a reference but never frees it: the server's life is the live count's.
    if (fLock)
        InterlockedIncrement(&m_refCount);
    else
        InterlockedDecrement(&m_refCount);
    return S_OK;
}
