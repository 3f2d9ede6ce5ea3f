// SimulateDrop <folder>: plays the Shell's part when the user picks "Copy pictures to a folder on
// my computer" for a drive with pictures. Finds the registered AutoPlay handler's drop target,
// creates it through COM in this process, builds a Shell data object of the folder's files and
// calls DragEnter and Drop. Exit status 0 when Drop returned S_OK, 1 when it failed, 2 when the
// drop could not be set up.
#include <windows.h>
#include <ole2.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ShellData.h"

namespace {

int fail(char const* what, HRESULT hr)
{
    std::printf("%s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
    return 2;
}

int simulateDrop(std::wstring const& folder)
{
    vxdrop::RegisteredHandler handler;
    std::wstring step;
    DWORD const found = vxdrop::readRegisteredHandler(&handler, &step);
    if (found != ERROR_SUCCESS) {
        std::printf("AutoPlay handler %ls not registered: %ls not found (error %lu)\n", vxdrop::HANDLER_NAME,
                    step.c_str(), found);
        return 2;
    }
    std::printf("Handler: %ls, verb \"%ls\" of %ls, DropTarget %ls\n", vxdrop::HANDLER_NAME, handler.verb.c_str(),
                handler.progId.c_str(), handler.dropTarget.c_str());

    CLSID clsid;
    HRESULT hr = CLSIDFromString(handler.dropTarget.c_str(), &clsid);
    if (FAILED(hr))
        return fail("CLSIDFromString", hr);

    std::vector<std::wstring> const names = vxdrop::filesIn(folder);
    if (names.empty()) {
        std::printf("No files in %ls\n", folder.c_str());
        return 2;
    }
    IDataObject* data = nullptr;
    hr = vxdrop::makeShellDataObject(folder, names, &data);
    if (FAILED(hr))
        return fail("Building the Shell data object", hr);
    std::printf("Items: %u, first: %ls\\%ls\n", static_cast<unsigned>(names.size()), folder.c_str(),
                names.front().c_str());

    IDropTarget* target = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDropTarget, reinterpret_cast<void**>(&target));
    if (FAILED(hr)) {
        data->Release();
        return fail("CoCreateInstance", hr);
    }

    POINTL const point = {0, 0};
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
    hr = target->DragEnter(data, 0, point, &effect);
    std::printf("DragEnter: 0x%08lx, effect %lu\n", static_cast<unsigned long>(hr), effect);
    int status = 1;
    if (SUCCEEDED(hr)) {
        hr = target->Drop(data, 0, point, &effect);
        std::printf("Drop: 0x%08lx\n", static_cast<unsigned long>(hr));
        status = hr == S_OK ? 0 : 1;
    }
    target->Release();
    data->Release();
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::printf("usage: SimulateDrop <folder>\n");
        return 2;
    }
    wchar_t folder[MAX_PATH];
    DWORD const length = GetFullPathNameW(argv[1], MAX_PATH, folder, nullptr);
    if (length == 0 || length >= MAX_PATH) {
        std::printf("Folder path unusable: %ls\n", argv[1]);
        return 2;
    }
    HRESULT const hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr))
        return fail("CoInitializeEx", hr);
    int const status = simulateDrop(folder);
    CoUninitialize();
    std::fflush(stdout);
    return status;
}
