/*
 * Puts a copy of the built library into a fixed folder whose path holds a space, loads that copy
 * afresh for a test, and removes what registration wrote to the registry. LoadedDravolo looks up
 * the four exports once, right after LoadLibraryW, and calls them later through the stored
 * pointers. factory() and dropTarget() build on DllGetClassObject, so they need a successful load
 * first.
 */
#include "Dravolo.h"

#include "ShellData.h"

namespace vxdrop {

std::wstring installFolder()
{
    return L"C:\\Program Files\\Dravolo Test";
}

std::wstring installedPath()
{
    return installFolder() + L"\\" + DLL_NAME;
}

bool install(std::wstring const& path)
{
    return vxtest::copyFileTo(vxtest::builtFile(DLL_NAME), path);
}

namespace {

// GetProcAddress gives a generic function pointer; the export's own type is known here.
template <typename Function>
Function exported(HMODULE module, char const* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

LoadedDravolo::LoadedDravolo(std::wstring const& path)
{
    // Checked before loading: if a module of this name were already in the process, LoadLibraryW
    // would only add a reference to it, and its cached state would carry over into this test.
    if (GetModuleHandleW(DLL_NAME)) {
        ADD_FAILURE() << "Dravolo.dll is still loaded from an earlier test";
        return;
    }
    m_module = LoadLibraryW(path.c_str());
    if (!m_module) {
        ADD_FAILURE() << "LoadLibrary failed with error " << GetLastError();
        return;
    }
    // A missing export leaves its pointer null; ready() then reports false instead of the
    // constructor stopping.
    m_getClassObject = exported<GetClassObject>(m_module, "DllGetClassObject");
    m_canUnloadNow = exported<NoArguments>(m_module, "DllCanUnloadNow");
    m_register = exported<NoArguments>(m_module, "DllRegisterServer");
    m_unregister = exported<NoArguments>(m_module, "DllUnregisterServer");
    if (!ready())
        ADD_FAILURE() << "an export is missing";
}

LoadedDravolo::~LoadedDravolo()
{
    if (!m_module)
        return;
    FreeLibrary(m_module);
    // FreeLibrary has dropped this object's reference, so a module still found by name means
    // something else still holds the library.
    if (GetModuleHandleW(DLL_NAME))
        ADD_FAILURE() << "Dravolo.dll stays loaded after FreeLibrary";
}

IClassFactory* LoadedDravolo::factory() const
{
    IClassFactory* factory = nullptr;
    // On failure, factory stays null and the test is marked failed, so callers must check for
    // null.
    HRESULT const hr = getClassObject(AP_CLSID, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    EXPECT_EQ(hr, S_OK) << vxtest::hex(hr);
    return factory;
}

IDropTarget* LoadedDravolo::dropTarget() const
{
    IClassFactory* const maker = factory();
    if (!maker)
        return nullptr;
    IDropTarget* target = nullptr;
    HRESULT const hr = maker->CreateInstance(nullptr, IID_IDropTarget, reinterpret_cast<void**>(&target));
    EXPECT_EQ(hr, S_OK) << vxtest::hex(hr);
    // The factory reference from factory() is released here, so the caller owns only the returned
    // drop target.
    maker->Release();
    return target;
}

void removeRegistration()
{
    vxtest::deleteTree(HKEY_CLASSES_ROOT, AP_PROGID);
    vxtest::deleteTree(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + AP_CLSID_TEXT).c_str());
    vxtest::deleteTree(HKEY_LOCAL_MACHINE, HANDLER_KEY);
    HKEY key;
    // The event key is only opened to delete one value, so the key itself and its other values
    // stay. A missing key is skipped.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EVENT_KEY, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, AP_PROGID);
        RegCloseKey(key);
    }
}

}  // namespace vxdrop
