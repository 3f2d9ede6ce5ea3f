#include "EventCallback.h"

#include <cwchar>
#include <new>

#include "App.h"
#include "ScopedWideArray.h"

namespace {

// Device types that mean a camera: the default type and a digital camera, as whole values.
constexpr DWORD VX_DEVICE_TYPE_DEFAULT = 0;
constexpr DWORD VX_DEVICE_TYPE_DIGITAL_CAMERA = 2;

// The main application's argument for a camera: "/c", a space, the WIA device identifier.
wchar_t const VX_CAMERA_OPTION[] = L"/c";
wchar_t const VX_ARGUMENT_SEPARATOR[] = L" ";

}  // namespace

HRESULT VX_WiaEventCallback::QueryInterface(REFIID riid, void** ppvObject)
{
    if (IsBadWritePtr(ppvObject, sizeof(void*)))
        return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IWiaEventCallback)) {
        *ppvObject = static_cast<IWiaEventCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG VX_WiaEventCallback::AddRef()
{
    return InterlockedIncrement(&m_refCount);
}

ULONG VX_WiaEventCallback::Release()
{
    LONG const count = InterlockedDecrement(&m_refCount);
    if (count == 0)
        delete this;
    return count;
}

HRESULT VX_WiaEventCallback::ImageEventCallback(GUID const* pEventGUID, BSTR, BSTR bstrDeviceID, BSTR, DWORD dwDeviceType,
                                                BSTR, ULONG*, ULONG)
{
    if (pEventGUID == nullptr || !IsEqualGUID(*pEventGUID, WIA_EVENT_DEVICE_CONNECTED))
        return S_OK;
    if (dwDeviceType != VX_DEVICE_TYPE_DEFAULT && dwDeviceType != VX_DEVICE_TYPE_DIGITAL_CAMERA)
        return S_OK;

    // A null BSTR is the empty string.
    wchar_t const* const deviceId = bstrDeviceID != nullptr ? bstrDeviceID : L"";
    size_t const optionLength = std::wcslen(VX_CAMERA_OPTION);
    size_t const separatorLength = std::wcslen(VX_ARGUMENT_SEPARATOR);
    size_t const idLength = std::wcslen(deviceId);
    ScopedWideArray arguments(new (std::nothrow) wchar_t[optionLength + separatorLength + idLength + 1]);
    if (arguments.get() == nullptr)
        return E_OUTOFMEMORY;
    wchar_t* const end = std::wmemcpy(arguments.get(), VX_CAMERA_OPTION, optionLength) + optionLength;
    std::wmemcpy(end, VX_ARGUMENT_SEPARATOR, separatorLength);
    std::wmemcpy(end + separatorLength, deviceId, idLength + 1);

    // The caller of a COM method gets a failure as an HRESULT, never as an exception or as a bare
    // Win32 code that reads as success.
    DWORD launched;
    try {
        launched = launchApp(arguments.get());
    } catch (std::bad_alloc const&) {
        return E_OUTOFMEMORY;
    }
    return HRESULT_FROM_WIN32(launched);
}
