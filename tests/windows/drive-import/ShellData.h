#pragma once
// Shell data objects built the way the Shell builds them for a drop: from the parent folder's
// IShellFolder and the parsed child items (SHCreateDataObject is not available under Wine).
#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

namespace vxdrop {

// The AutoPlay handler as the Shell finds it for the "ShowPicturesOnArrival" event.
extern wchar_t const HANDLER_NAME[];  // Vantorimeks.Zorvim.DriveImport
extern wchar_t const EVENT_KEY[];     // HKLM: the event's list of handlers
extern wchar_t const HANDLER_KEY[];   // HKLM: the handler's own key

struct RegisteredHandler {
    std::wstring progId;
    std::wstring verb;
    std::wstring dropTarget;  // the CLSID text of the verb's DropTarget
};
// Follows the registry from the event's handler list to the verb's DropTarget CLSID, as the
// Shell does when the user picks the handler. Returns 0 or the Win32 code of the step that failed;
// `step` then names it.
DWORD readRegisteredHandler(RegisteredHandler* handler, std::wstring* step);

// The names of the files (not folders) directly in `folder`, sorted.
std::vector<std::wstring> filesIn(std::wstring const& folder);

// A data object offering "Shell IDList Array" for the children `names` of `folder`, in that order.
HRESULT makeShellDataObject(std::wstring const& folder, std::vector<std::wstring> const& names, IDataObject** out);

// The data object for one folder itself, as an item of its parent folder.
HRESULT makeFolderItemDataObject(std::wstring const& folder, IDataObject** out);

}  // namespace vxdrop
