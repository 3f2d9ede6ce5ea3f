#include "importer.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>
#include <new>

#include "App.h"
#include "ModulePath.h"
#include "ScopedWideArray.h"
#include "UI.h"

GUID const VX_AP_GUID = {0xA3CC6653, 0xE3C3, 0x46A7, {0x9B, 0x6E, 0x75, 0xC7, 0xEC, 0x24, 0x2E, 0xE6}};

LONG volatile VX_DLLRefCount::m_refCount = 0;

namespace {

// ---- Names ----------------------------------------------------------------------------------
// Each text has one name, shared by registration and removal.
#define VX_AP_PROGID_TEXT "Vantorimeks.Zorvim.DriveImport"
#define VX_AP_CLSID_TEXT "{A3CC6653-E3C3-46A7-9B6E-75C7EC242EE6}"
#define VX_AUTOPLAY_KEY_TEXT "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers\\"

char const VX_AP_PROGID[] = VX_AP_PROGID_TEXT;
char const VX_AP_CLSID[] = VX_AP_CLSID_TEXT;
char const VX_APP_NAME[] = "Zorvim";
wchar_t const VX_DLL_NAME[] = L"Dravolo.dll";

char const VX_PROGID_VERB_KEY[] = VX_AP_PROGID_TEXT "\\shell\\open\\DropTarget";
char const VX_CLSID_KEY[] = "SOFTWARE\\Classes\\CLSID\\" VX_AP_CLSID_TEXT;
char const VX_SERVER_KEY[] = "SOFTWARE\\Classes\\CLSID\\" VX_AP_CLSID_TEXT "\\InprocServer32";
char const VX_EVENT_KEY[] = VX_AUTOPLAY_KEY_TEXT "EventHandlers\\ShowPicturesOnArrival";
char const VX_HANDLER_KEY[] = VX_AUTOPLAY_KEY_TEXT "Handlers\\" VX_AP_PROGID_TEXT;

char const VX_CLSID_VALUE[] = "CLSID";
char const VX_THREADING_MODEL_VALUE[] = "ThreadingModel";
char const VX_APARTMENT[] = "Apartment";
char const VX_ACTION_VALUE[] = "Action";
char const VX_ACTION[] = "Copy pictures to a folder on my computer";
wchar_t const VX_DEFAULT_ICON_VALUE[] = L"DefaultIcon";
wchar_t const VX_FIRST_ICON[] = L",0";
char const VX_INVOKE_PROGID_VALUE[] = "InvokeProgID";
char const VX_INVOKE_VERB_VALUE[] = "InvokeVerb";
char const VX_OPEN_VERB[] = "open";
char const VX_PROVIDER_VALUE[] = "Provider";

wchar_t const VX_DROP_ARGUMENT[] = L"/d ";
constexpr size_t VX_DROP_ARGUMENT_CHARS = sizeof(VX_DROP_ARGUMENT) / sizeof(wchar_t) - 1;

wchar_t const VX_LOAD_STRING_FAILED[] = L"LoadString failed (error %d)";
constexpr int VX_STRING_CHARS = 512;
wchar_t wStringBuf[VX_STRING_CHARS];

wchar_t wDLLPath[MAX_PATH];

// ---- Results --------------------------------------------------------------------------------
// Every nonzero Win32 code is a failure at the COM boundary, also one whose low 16 bits are 0.
HRESULT resultOf(DWORD code)
{
    return code == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

bool writable(void* p)
{
    return !IsBadWritePtr(p, sizeof(void*));
}

// ---- Registry -------------------------------------------------------------------------------
DWORD createKey(HKEY root, char const* path, HKEY* key)
{
    return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key, nullptr);
}

DWORD setText(HKEY key, char const* name, char const* text)
{
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
}

DWORD setText(HKEY key, wchar_t const* name, wchar_t const* text)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(text),
                          static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
}

// Closes a key once its values are written. A failed write is the result and the close's own
// result is then of no interest; otherwise the close can still fail the step.
DWORD closeAfter(HKEY key, DWORD written)
{
    if (written != ERROR_SUCCESS) {
        RegCloseKey(key);
        return written;
    }
    return RegCloseKey(key);
}

DWORD writeProgIdVerb()
{
    HKEY key;
    DWORD const created = createKey(HKEY_CLASSES_ROOT, VX_PROGID_VERB_KEY, &key);
    if (created != ERROR_SUCCESS)
        return created;
    return closeAfter(key, setText(key, VX_CLSID_VALUE, VX_AP_CLSID));
}

DWORD writeClass()
{
    HKEY key;
    DWORD const created = createKey(HKEY_LOCAL_MACHINE, VX_CLSID_KEY, &key);
    if (created != ERROR_SUCCESS)
        return created;
    return closeAfter(key, setText(key, "", VX_AP_PROGID));
}

DWORD writeServer()
{
    HKEY key;
    DWORD const created = createKey(HKEY_LOCAL_MACHINE, VX_SERVER_KEY, &key);
    if (created != ERROR_SUCCESS)
        return created;
    wchar_t const* dllPath;
    DWORD written = getDLLPath(&dllPath);
    if (written == ERROR_SUCCESS)
        written = setText(key, L"", dllPath);
    if (written == ERROR_SUCCESS)
        written = setText(key, VX_THREADING_MODEL_VALUE, VX_APARTMENT);
    return closeAfter(key, written);
}

DWORD writeEventHandler()
{
    HKEY key;
    DWORD const created = createKey(HKEY_LOCAL_MACHINE, VX_EVENT_KEY, &key);
    if (created != ERROR_SUCCESS)
        return created;
    // The handler list wants the name only: an empty REG_SZ.
    return closeAfter(key, RegSetValueExA(key, VX_AP_PROGID, 0, REG_SZ, nullptr, 0));
}

DWORD writeHandler()
{
    HKEY key;
    DWORD const created = createKey(HKEY_LOCAL_MACHINE, VX_HANDLER_KEY, &key);
    if (created != ERROR_SUCCESS)
        return created;
    DWORD written = setText(key, VX_ACTION_VALUE, VX_ACTION);
    wchar_t const* appPath = nullptr;
    if (written == ERROR_SUCCESS)
        written = getAppPath(&appPath);
    if (written == ERROR_SUCCESS) {
        // getAppPath gives at most 259 characters, so the path and ",0" always fit.
        wchar_t icon[MAX_PATH + 2];
        std::wcscpy(icon, appPath);
        std::wcscat(icon, VX_FIRST_ICON);
        written = setText(key, VX_DEFAULT_ICON_VALUE, icon);
    }
    if (written == ERROR_SUCCESS)
        written = setText(key, VX_INVOKE_PROGID_VALUE, VX_AP_PROGID);
    if (written == ERROR_SUCCESS)
        written = setText(key, VX_INVOKE_VERB_VALUE, VX_OPEN_VERB);
    if (written == ERROR_SUCCESS)
        written = setText(key, VX_PROVIDER_VALUE, VX_APP_NAME);
    return closeAfter(key, written);
}

// Removal of something that is not there counts as done.
bool removalFailed(DWORD code)
{
    return code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND;
}

DWORD removeEventHandler()
{
    HKEY key;
    DWORD const opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, VX_EVENT_KEY, 0, KEY_ALL_ACCESS, &key);
    if (opened != ERROR_SUCCESS)
        return opened;
    // The event key is shared with the other handlers of the event: only our value goes.
    DWORD const deleted = RegDeleteValueA(key, VX_AP_PROGID);
    RegCloseKey(key);
    return deleted;
}

// ---- Drop -----------------------------------------------------------------------------------
constexpr LONG VX_FORMAT_UNREGISTERED = -1;

// The "Shell IDList Array" format, registered by the first Drop after loading and then kept, also
// when registration failed (0). Apartments racing on the first Drop get the same identifier.
CLIPFORMAT shellIdListFormat()
{
    static LONG volatile clipFormat = VX_FORMAT_UNREGISTERED;
    LONG format = clipFormat;
    if (format == VX_FORMAT_UNREGISTERED) {
        format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_SHELLIDLIST));
        InterlockedExchange(&clipFormat, format);
    }
    return static_cast<CLIPFORMAT>(format);
}

// The data object comes from outside: an item list counts only when it ends inside the block.
bool itemListInside(BYTE const* block, SIZE_T size, UINT offset)
{
    SIZE_T at = offset;
    for (;;) {
        USHORT itemBytes;
        if (at > size || size - at < sizeof(itemBytes))
            return false;
        std::memcpy(&itemBytes, block + at, sizeof(itemBytes));
        if (itemBytes == 0)
            return true;
        if (itemBytes < sizeof(itemBytes))
            return false;
        at += itemBytes;
    }
}

// Copies the name into path, refusing one that does not fit rather than cutting it (a cut path
// names another file). The name is measured itself: what StrRetToBufW does with a long name
// differs between systems.
HRESULT copyName(STRRET* name, PCUITEMID_CHILD child, wchar_t (&path)[MAX_PATH])
{
    wchar_t* text = nullptr;
    HRESULT hr = StrRetToStrW(name, child, &text);
    if (SUCCEEDED(hr) && text) {
        size_t const length = std::wcslen(text);
        if (length < MAX_PATH)
            std::wmemcpy(path, text, length + 1);
        else
            hr = resultOf(ERROR_FILENAME_EXCED_RANGE);
    }
    CoTaskMemFree(text);
    return hr;
}

// Reads the parsing name of the first item of a locked "Shell IDList Array" block into path.
// Returns the result of the last Shell call made, or dataResult when none was made.
HRESULT nameOfFirstItem(BYTE const* block, SIZE_T size, HRESULT dataResult, wchar_t (&path)[MAX_PATH])
{
    UINT count;
    if (size < sizeof(count))
        return resultOf(ERROR_INVALID_DATA);
    std::memcpy(&count, block, sizeof(count));
    if (count == 0)
        return dataResult;

    // The folder's absolute list, then the first item's list relative to it.
    UINT offsets[2];
    if (size < sizeof(count) + sizeof(offsets))
        return resultOf(ERROR_INVALID_DATA);
    std::memcpy(offsets, block + sizeof(count), sizeof(offsets));
    if (!itemListInside(block, size, offsets[0]) || !itemListInside(block, size, offsets[1]))
        return resultOf(ERROR_INVALID_DATA);

    PIDLIST_ABSOLUTE const item = ILCombine(reinterpret_cast<PCIDLIST_ABSOLUTE>(block + offsets[0]),
                                            reinterpret_cast<PCUIDLIST_RELATIVE>(block + offsets[1]));
    if (!item)
        return dataResult;

    IShellFolder* folder;
    PCUITEMID_CHILD child;
    HRESULT hr = SHBindToParent(item, IID_IShellFolder, reinterpret_cast<void**>(&folder), &child);
    if (SUCCEEDED(hr)) {
        STRRET name;
        hr = folder->GetDisplayNameOf(child, SHGDN_FORPARSING, &name);
        if (SUCCEEDED(hr))
            hr = copyName(&name, child, path);
        folder->Release();
    }
    ILFree(item);
    return hr;
}

HRESULT launchForPath(wchar_t const* path)
{
    size_t const pathLength = std::wcslen(path);
    ScopedWideArray arguments(new (std::nothrow) wchar_t[VX_DROP_ARGUMENT_CHARS + pathLength + 1]);
    if (!arguments.get())
        return E_OUTOFMEMORY;
    std::wmemcpy(arguments.get(), VX_DROP_ARGUMENT, VX_DROP_ARGUMENT_CHARS);
    std::wmemcpy(arguments.get() + VX_DROP_ARGUMENT_CHARS, path, pathLength + 1);

    // Drop is called across COM: the out-of-memory exception of launchApp stops here.
    try {
        return resultOf(launchApp(arguments.get()));
    } catch (std::bad_alloc const&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

// ---- String resources -------------------------------------------------------------------------
// This library's own form: it loads from Dravolo.dll, and a failure is shown instead of ending the
// Shell's process.
wchar_t const* VX_loadString(unsigned int id)
{
    if (LoadStringW(GetModuleHandleW(VX_DLL_NAME), id, wStringBuf, VX_STRING_CHARS) == 0)
        wsprintfW(wStringBuf, VX_LOAD_STRING_FAILED, static_cast<int>(GetLastError()));
    return wStringBuf;
}

int VX_warn(unsigned int id)
{
    return VX_warn(VX_loadString(id));
}

// ---- VX_ClassFactory --------------------------------------------------------------------------
HRESULT VX_ClassFactory::QueryInterface(REFIID riid, void** ppvObject)
{
    if (!writable(ppvObject))
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppvObject = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG VX_ClassFactory::AddRef()
{
    return static_cast<ULONG>(++m_count);
}

ULONG VX_ClassFactory::Release()
{
    LONG const count = --m_count;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT VX_ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject)
{
    if (!writable(ppvObject))
        return E_POINTER;
    if (pUnkOuter)
        return CLASS_E_NOAGGREGATION;
    // The Shell asks for the drop target itself; nothing else is handed out from here.
    if (riid != IID_IDropTarget)
        return E_NOINTERFACE;
    VX_AutoplayHandler* const handler = new (std::nothrow) VX_AutoplayHandler;
    if (!handler)
        return E_OUTOFMEMORY;
    return handler->QueryInterface(IID_IDropTarget, ppvObject);
}

// Locks live in the factory's own count; they never destroy it.
HRESULT VX_ClassFactory::LockServer(BOOL fLock)
{
    if (fLock)
        ++m_count;
    else
        --m_count;
    return S_OK;
}

// ---- VX_AutoplayHandler -----------------------------------------------------------------------
HRESULT VX_AutoplayHandler::QueryInterface(REFIID riid, void** ppvObject)
{
    if (!writable(ppvObject))
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDropTarget) {
        *ppvObject = static_cast<IDropTarget*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG VX_AutoplayHandler::AddRef()
{
    return static_cast<ULONG>(++m_count);
}

ULONG VX_AutoplayHandler::Release()
{
    LONG const count = --m_count;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

// AutoPlay always copies: the answer does not depend on the data, the keys or the position.
HRESULT VX_AutoplayHandler::DragEnter(IDataObject*, DWORD, POINTL, DWORD* pdwEffect)
{
    *pdwEffect = DROPEFFECT_COPY;
    return S_OK;
}

HRESULT VX_AutoplayHandler::DragOver(DWORD, POINTL, DWORD* pdwEffect)
{
    *pdwEffect = DROPEFFECT_COPY;
    return S_OK;
}

HRESULT VX_AutoplayHandler::DragLeave()
{
    return S_OK;
}

HRESULT VX_AutoplayHandler::Drop(IDataObject* pDataObj, DWORD, POINTL, DWORD*)
{
    CLIPFORMAT const format = shellIdListFormat();
    if (format == 0)
        return resultOf(GetLastError());

    FORMATETC request = {format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    HRESULT hr = pDataObj->GetData(&request, &medium);
    if (FAILED(hr))
        return hr;
    // A data object may answer in another medium than the one asked for: only a global memory
    // block holds an item list, and any other handle is no block to read.
    if (medium.tymed != TYMED_HGLOBAL) {
        ReleaseStgMedium(&medium);
        return DV_E_TYMED;
    }

    // Everything from the Shell goes back before the main application starts.
    wchar_t path[MAX_PATH] = {};
    if (void const* const block = GlobalLock(medium.hGlobal)) {
        hr = nameOfFirstItem(static_cast<BYTE const*>(block), GlobalSize(medium.hGlobal), hr, path);
        GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);

    if (path[0] == L'\0')
        return hr;
    return launchForPath(path);
}

// ---- getDLLPath -------------------------------------------------------------------------------
DWORD getDLLPath(wchar_t const** out)
{
    return getModulePath(VX_DLL_NAME, wDLLPath, out);
}

// ---- Exports ------------------------------------------------------------------------------------
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (rclsid != VX_AP_GUID)
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!writable(ppv))
        return E_POINTER;
    *ppv = nullptr;
    // A new factory for every call: nothing is cached or shared between callers.
    VX_ClassFactory* const factory = new (std::nothrow) VX_ClassFactory;
    if (!factory)
        return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT const hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

HRESULT WINAPI DllCanUnloadNow()
{
    return VX_DLLRefCount::m_refCount != 0 ? S_FALSE : S_OK;
}

// Writes every entry, each key closed before the next is made. Entries written before a failure
// stay; a later registration completes the set.
HRESULT WINAPI DllRegisterServer()
{
    DWORD (*const steps[])() = {writeProgIdVerb, writeClass, writeServer, writeEventHandler, writeHandler};
    for (auto step : steps) {
        DWORD const result = step();
        if (result != ERROR_SUCCESS)
            return resultOf(result);
    }
    return S_OK;
}

// Runs every step whatever the others did; the first real failure is the result.
HRESULT WINAPI DllUnregisterServer()
{
    DWORD const results[] = {
        static_cast<DWORD>(SHDeleteKeyA(HKEY_CLASSES_ROOT, VX_AP_PROGID)),
        static_cast<DWORD>(SHDeleteKeyA(HKEY_LOCAL_MACHINE, VX_CLSID_KEY)),
        removeEventHandler(),
        static_cast<DWORD>(SHDeleteKeyA(HKEY_LOCAL_MACHINE, VX_HANDLER_KEY)),
    };
    for (DWORD const result : results) {
        if (removalFailed(result))
            return resultOf(result);
    }
    return S_OK;
}
