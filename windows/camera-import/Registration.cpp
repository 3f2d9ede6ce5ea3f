#include "Registration.h"

#include <objbase.h>
#include <oleauto.h>
#include <shlwapi.h>
#include <wia.h>

#include <cstring>
#include <cwchar>

#include "App.h"
#include "ModulePath.h"
#include "Server.h"
#include "UI.h"

// VX_WIA_GUID as registry text.
#define VX_WIA_CLSID_TEXT "{E63C5296-745B-4BAB-B5EB-A350D2D4EDD1}"

char const VX_WIA_CLSID_KEY[] = "SOFTWARE\\Classes\\CLSID\\" VX_WIA_CLSID_TEXT;
char const VX_WIA_LOCAL_SERVER_KEY[] = "SOFTWARE\\Classes\\CLSID\\" VX_WIA_CLSID_TEXT "\\LocalServer32";
char const* const VX_WIA_CLASS_NAME = "Vantorimeks.Zorvim.CameraImport";

namespace {

// The flags of IWiaDevMgr::RegisterEventCallbackCLSID.
constexpr LONG VX_WIA_REGISTER_EVENT_CALLBACK = 1;
constexpr LONG VX_WIA_UNREGISTER_EVENT_CALLBACK = 2;

char const VX_THREADING_MODEL[] = "ThreadingModel";
char const VX_THREADING_MODEL_FREE[] = "Free";

// The program finds itself by its installed file name.
wchar_t const VX_HELPER_FILE_NAME[] = L"Pictavo.exe";

// What WIA shows for the handler: the main application's name, a description and its first icon.
wchar_t const VX_APP_NAME[] = L"Zorvim";
wchar_t const VX_WIA_DESCRIPTION[] = L"Import photos from camera";
wchar_t const VX_FIRST_ICON[] = L",0";

wchar_t const VX_OP_CREATE_KEY[] = L"RegCreateKeyEx";
wchar_t const VX_OP_SET_VALUE[] = L"RegSetValueEx";
wchar_t const VX_OP_CLOSE_KEY[] = L"RegCloseKey";
wchar_t const VX_OP_DELETE_KEY[] = L"SHDeleteKey";
wchar_t const VX_OP_GET_HELPER_PATH[] = L"getHelperPath";
wchar_t const VX_OP_GET_APP_PATH[] = L"getAppPath";
wchar_t const VX_OP_CREATE_INSTANCE[] = L"CoCreateInstance";
wchar_t const VX_OP_REGISTER_EVENT[] = L"RegisterEventCallbackCLSID";

wchar_t wHelperPath[MAX_PATH];

HKEY createKey(char const* path)
{
    HKEY key;
    LONG const result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS)
        VX_fatal(VX_OP_CREATE_KEY, result, 0);
    return key;
}

LONG setString(HKEY key, char const* name, char const* text)
{
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
}

// COM runs this value as a command line, so a path with a space is quoted: unquoted, Windows
// would try every shorter path that ends at a space ("C:\Program.exe") first.
LONG setServerPath(HKEY key, wchar_t const* path)
{
    wchar_t commandLine[MAX_PATH + 2];
    size_t const length = quoteSpaces(path, commandLine);
    return RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<BYTE const*>(commandLine),
                          static_cast<DWORD>((length + 1) * sizeof(wchar_t)));
}

// The local-server entries: the program's path, then its threading model. Returns the code of
// the first failure (after its warning), or 0.
DWORD writeLocalServer(HKEY key)
{
    wchar_t const* helperPath;
    DWORD const found = getHelperPath(&helperPath);
    if (found != ERROR_SUCCESS) {
        VX_warn(VX_OP_GET_HELPER_PATH, found, 0);
        return found;
    }
    LONG result = setServerPath(key, helperPath);
    if (result == ERROR_SUCCESS)
        result = setString(key, VX_THREADING_MODEL, VX_THREADING_MODEL_FREE);
    if (result != ERROR_SUCCESS)
        VX_warn(VX_OP_SET_VALUE, result, 0);
    return result;
}

}  // namespace

DWORD getHelperPath(wchar_t const** out)
{
    return getModulePath(VX_HELPER_FILE_NAME, wHelperPath, out);
}

void registerHelper()
{
    DWORD recorded = ERROR_SUCCESS;
    HKEY key = createKey(VX_WIA_CLSID_KEY);
    LONG result = setString(key, nullptr, VX_WIA_CLASS_NAME);
    if (result != ERROR_SUCCESS) {
        VX_warn(VX_OP_SET_VALUE, result, 0);
        recorded = result;
    } else {
        result = RegCloseKey(key);
        if (result != ERROR_SUCCESS)
            VX_fatal(VX_OP_CLOSE_KEY, result, 0);
        key = createKey(VX_WIA_LOCAL_SERVER_KEY);
        recorded = writeLocalServer(key);
    }

    // A failed close shows nothing, but a class that may not be fully registered is not handed
    // to WIA.
    result = RegCloseKey(key);
    if (recorded == ERROR_SUCCESS)
        recorded = result;
    if (recorded == ERROR_SUCCESS)
        registerWiaHandler(true);
}

void unregisterHelper()
{
    DWORD const result = SHDeleteKeyA(HKEY_LOCAL_MACHINE, VX_WIA_CLSID_KEY);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        VX_warn(VX_OP_DELETE_KEY, result, 0);
    registerWiaHandler(false);
}

void registerWiaHandler(bool add)
{
    IWiaDevMgr* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr))
        VX_fatal(VX_OP_CREATE_INSTANCE, hr, 0);

    wchar_t const* appPath;
    DWORD const found = getAppPath(&appPath);
    if (found != ERROR_SUCCESS)
        VX_fatal(VX_OP_GET_APP_PATH, found, 0);

    // getAppPath delivers at most MAX_PATH - 1 characters, so the icon location always fits.
    wchar_t icon[MAX_PATH + 2];
    std::wcscpy(icon, appPath);
    std::wcscat(icon, VX_FIRST_ICON);

    BSTR const name = SysAllocString(VX_APP_NAME);
    BSTR const description = SysAllocString(VX_WIA_DESCRIPTION);
    BSTR const iconLocation = SysAllocString(icon);
    hr = manager->RegisterEventCallbackCLSID(add ? VX_WIA_REGISTER_EVENT_CALLBACK : VX_WIA_UNREGISTER_EVENT_CALLBACK,
                                             nullptr, &WIA_EVENT_DEVICE_CONNECTED, &VX_WIA_GUID, name, description,
                                             iconLocation);
    SysFreeString(name);
    SysFreeString(description);
    SysFreeString(iconLocation);
    manager->Release();
    if (FAILED(hr))
        VX_fatal(VX_OP_REGISTER_EVENT, hr, 0);
}
