// Plays the WIA service when a camera is connected: creates, through COM, each class registered
// with the stand-in device manager for WIA_EVENT_DEVICE_CONNECTED and calls its
// ImageEventCallback with the given device identifier and device type 2 (a camera).
//
//   SimulateCamera.exe "<device id>"
// Prints each call's HRESULT; exits 0 when every call returned S_OK, 1 otherwise (also when no
// class is registered), 2 on a usage error.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <wia.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeWia.h"

namespace {

constexpr DWORD CAMERA_DEVICE_TYPE = 2;
wchar_t const EVENT_DESCRIPTION[] = L"Device Connected";
wchar_t const DEVICE_DESCRIPTION[] = L"Simulated camera";

std::wstring guidText(GUID const& guid)
{
    // 40 characters hold the 38 of a braced GUID plus its terminator; on failure the text is
    // empty.
    wchar_t text[40];
    if (StringFromGUID2(guid, text, 40) == 0)
        return L"";
    return text;
}

std::vector<std::wstring> registeredClasses()
{
    std::vector<std::wstring> classes;
    // Each subkey under the device-connected event's key names one registered class; a missing key
    // yields an empty list.
    std::wstring const path = std::wstring(fakewia::HANDLERS_KEY) + L"\\" + guidText(WIA_EVENT_DEVICE_CONNECTED);
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return classes;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // Reset each round because RegEnumKeyExW overwrites it with the length of the name it
        // copied.
        DWORD length = 256;
        // Any result other than success, including the end of the list, stops the enumeration.
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The returned length is used, so the stored text ends where the name ends.
        classes.emplace_back(name, length);
    }
    RegCloseKey(key);
    return classes;
}

HRESULT fire(std::wstring const& classText, wchar_t const* deviceId)
{
    CLSID clsid;
    // A name that is not a class text is returned as a failure without a line being printed.
    HRESULT result = CLSIDFromString(classText.c_str(), &clsid);
    if (FAILED(result))
        return result;
    IWiaEventCallback* callback = nullptr;
    // Local server only, so the handler is reached in a separate process.
    result = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaEventCallback,
                              reinterpret_cast<void**>(&callback));
    if (FAILED(result)) {
        std::printf("CoCreateInstance %ls: 0x%08lx\n", classText.c_str(), static_cast<unsigned long>(result));
        return result;
    }
    BSTR const eventDescription = SysAllocString(EVENT_DESCRIPTION);
    BSTR const device = SysAllocString(deviceId);
    BSTR const deviceDescription = SysAllocString(DEVICE_DESCRIPTION);
    BSTR const fullItemName = SysAllocString(L"");
    ULONG eventType = 0;
    result = callback->ImageEventCallback(&WIA_EVENT_DEVICE_CONNECTED, eventDescription, device, deviceDescription,
                                          CAMERA_DEVICE_TYPE, fullItemName, &eventType, 0);
    SysFreeString(eventDescription);
    SysFreeString(device);
    SysFreeString(deviceDescription);
    SysFreeString(fullItemName);
    // Released right after the call, so no event object is held once this returns.
    callback->Release();
    std::printf("ImageEventCallback %ls: 0x%08lx\n", classText.c_str(), static_cast<unsigned long>(result));
    return result;
}

}  // namespace

int main()
{
    int count = 0;
    wchar_t** const arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    // Exactly one argument beyond the program name is accepted; a quoted device identifier with
    // spaces stays one argument.
    if (!arguments || count != 2) {
        std::fprintf(stderr, "usage: SimulateCamera.exe \"<device id>\"\n");
        return 2;
    }
    std::wstring const deviceId = arguments[1];
    LocalFree(arguments);

    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    std::vector<std::wstring> const classes = registeredClasses();
    if (classes.empty())
        std::printf("no class is registered for the device-connected event\n");
    // Starts false when nothing is registered, so an empty list ends with 1; every class is still
    // fired after one of them fails.
    bool allSucceeded = !classes.empty();
    for (std::wstring const& classText : classes) {
        if (fire(classText, deviceId.c_str()) != S_OK)
            allSucceeded = false;
    }
    CoUninitialize();
    // Flushed so that every printed result is written out before the process ends.
    std::fflush(stdout);
    return allSucceeded ? 0 : 1;
}
