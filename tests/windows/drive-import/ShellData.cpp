/*
 * Reads the registered handler chain back from the registry and builds shell data objects for
 * files in a folder. readRegisteredHandler follows the chain in order: the event value, then
 * InvokeProgID and InvokeVerb in the handler key, then the CLSID under the verb's DropTarget key,
 * with step naming the lookup that failed. filesIn lists a folder's files. makeShellDataObject
 * turns a folder and item names into an IDataObject through the desktop folder, and
 * makeFolderItemDataObject uses it to wrap a folder as an item of its parent.
 */
#include "ShellData.h"

#include <shlobj.h>

#include <algorithm>

namespace vxdrop {

wchar_t const HANDLER_NAME[] = L"Vantorimeks.Zorvim.DriveImport";
wchar_t const EVENT_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers\\EventHandlers\\ShowPicturesOnArrival";
wchar_t const HANDLER_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AutoplayHandlers\\Handlers\\Vantorimeks.Zorvim.DriveImport";

namespace {

DWORD readText(HKEY root, std::wstring const& path, wchar_t const* name, std::wstring* text)
{
    wchar_t buffer[1024];
    // One wchar_t is held back so the terminator always fits: at most 2046 bytes are read, which
    // puts the terminator at index 1023.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    LONG const result = RegGetValueW(root, path.c_str(), name, RRF_RT_ANY, &type, buffer, &bytes);
    if (result != ERROR_SUCCESS)
        return result;
    // Any other type is refused, even a string type that would read as text.
    if (type != REG_SZ)
        return ERROR_INVALID_DATA;
    buffer[bytes / sizeof(wchar_t)] = L'\0';
    *text = buffer;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD readRegisteredHandler(RegisteredHandler* handler, std::wstring* step)
{
    // The event lists its handlers as value names.
    *step = L"the event's handler list";
    // With no buffer, the call only checks that the value exists, whatever its type or data.
    DWORD result = RegGetValueW(HKEY_LOCAL_MACHINE, EVENT_KEY, HANDLER_NAME, RRF_RT_ANY, nullptr, nullptr, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    *step = L"InvokeProgID";
    result = readText(HKEY_LOCAL_MACHINE, HANDLER_KEY, L"InvokeProgID", &handler->progId);
    if (result != ERROR_SUCCESS)
        return result;
    *step = L"InvokeVerb";
    result = readText(HKEY_LOCAL_MACHINE, HANDLER_KEY, L"InvokeVerb", &handler->verb);
    if (result != ERROR_SUCCESS)
        return result;
    *step = L"the verb's DropTarget";
    // The verb key is built from the two texts just read, so it follows what the handler key
    // names.
    std::wstring const verbKey = handler->progId + L"\\shell\\" + handler->verb + L"\\DropTarget";
    return readText(HKEY_CLASSES_ROOT, verbKey, L"CLSID", &handler->dropTarget);
}

std::vector<std::wstring> filesIn(std::wstring const& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE const search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        // Directories, . and .. among them, are skipped; the names are sorted, and a folder that
        // cannot be searched gives an empty list.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

HRESULT makeShellDataObject(std::wstring const& folder, std::vector<std::wstring> const& names, IDataObject** out)
{
    *out = nullptr;
    IShellFolder* desktop = nullptr;
    HRESULT hr = SHGetDesktopFolder(&desktop);
    if (FAILED(hr))
        return hr;
    PIDLIST_ABSOLUTE folderItem = nullptr;
    hr = SHParseDisplayName(folder.c_str(), nullptr, &folderItem, 0, nullptr);
    IShellFolder* parent = nullptr;
    if (SUCCEEDED(hr))
        hr = desktop->BindToObject(folderItem, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&parent));
    std::vector<PITEMID_CHILD> children;
    // Each step runs only while hr succeeds, so the first failure skips the rest, while the
    // cleanup below still runs and frees the children parsed so far.
    for (size_t i = 0; SUCCEEDED(hr) && i < names.size(); ++i) {
        PIDLIST_RELATIVE child = nullptr;
        hr = parent->ParseDisplayName(nullptr, nullptr, const_cast<wchar_t*>(names[i].c_str()), nullptr, &child,
                                      nullptr);
        if (SUCCEEDED(hr))
            children.push_back(static_cast<PITEMID_CHILD>(child));
    }
    if (SUCCEEDED(hr))
        hr = parent->GetUIObjectOf(nullptr, static_cast<UINT>(children.size()),
                                   const_cast<PCUITEMID_CHILD_ARRAY>(children.data()), IID_IDataObject, nullptr,
                                   reinterpret_cast<void**>(out));
    for (PITEMID_CHILD child : children)
        ILFree(child);
    if (parent)
        parent->Release();
    ILFree(folderItem);
    desktop->Release();
    return hr;
}

HRESULT makeFolderItemDataObject(std::wstring const& folder, IDataObject** out)
{
    // For example, "C:\\Pics" gives the parent "C:\\" and the item "Pics".
    size_t const slash = folder.find_last_of(L'\\');
    std::wstring parent = folder.substr(0, slash);
    if (parent.size() == 2)  // "C:" alone names the drive's current folder
        parent += L'\\';
    return makeShellDataObject(parent, {folder.substr(slash + 1)}, out);
}

}  // namespace vxdrop
