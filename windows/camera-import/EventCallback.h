#pragma once
// The sink that WIA calls when a device is connected: starts the main application for a camera.
#include <windows.h>

#include <wia.h>

#include "Server.h"

// Counted as live from construction to destruction (VX_HelperRefCount); made by VX_ClassFactory
// with reference count 0, freed on its last Release.
class VX_WiaEventCallback final : public IWiaEventCallback, private VX_HelperRefCount {
public:
    VX_WiaEventCallback() : m_refCount(0) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // For the device-connected event on a device of type 0 or 2, starts the main application with
    // "/c <device id>". Returns S_OK, HRESULT_FROM_WIN32 of a failed launch, or E_OUTOFMEMORY.
    HRESULT STDMETHODCALLTYPE ImageEventCallback(GUID const* pEventGUID, BSTR bstrEventDescription,
                                                 BSTR bstrDeviceID, BSTR bstrDeviceDescription, DWORD dwDeviceType,
                                                 BSTR bstrFullItemName, ULONG* pulEventType,
                                                 ULONG ulReserved) override;

private:
    LONG volatile m_refCount;
};
