#pragma once
// Dravolo.dll as the tests use it: installed into a folder whose path holds a space, and loaded
// anew for each test, so that what a load caches (the paths, the clipboard format) starts empty.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace vxdrop {

// The class the library serves, written down independently of the library's source.
inline constexpr CLSID AP_CLSID = {0xA3CC6653, 0xE3C3, 0x46A7, {0x9B, 0x6E, 0x75, 0xC7, 0xEC, 0x24, 0x2E, 0xE6}};
inline constexpr wchar_t AP_CLSID_TEXT[] = L"{A3CC6653-E3C3-46A7-9B6E-75C7EC242EE6}";
inline constexpr wchar_t AP_PROGID[] = L"Vantorimeks.Zorvim.DriveImport";
inline constexpr wchar_t DLL_NAME[] = L"Dravolo.dll";

// Where the tests install the library.
std::wstring installFolder();  // C:\Program Files\Dravolo Test
std::wstring installedPath();  // installFolder() + \Dravolo.dll
// Copies the built library to `path` (creating folders). False on failure.
bool install(std::wstring const& path = installedPath());

// The exports, called through GetProcAddress on a fresh load of the library.
class LoadedDravolo {
public:
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    using NoArguments = HRESULT(WINAPI*)();

    // Loads `path` and fails the test when a module named Dravolo.dll is already loaded
    // (its cached state would carry over).
    explicit LoadedDravolo(std::wstring const& path = installedPath());
    // Frees the library and fails the test when it stays loaded.
    ~LoadedDravolo();
    LoadedDravolo(LoadedDravolo const&) = delete;
    LoadedDravolo& operator=(LoadedDravolo const&) = delete;

    bool ready() const { return m_getClassObject && m_canUnloadNow && m_register && m_unregister; }
    HMODULE module() const { return m_module; }

    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out) const { return m_getClassObject(clsid, iid, out); }
    HRESULT canUnloadNow() const { return m_canUnloadNow(); }
    HRESULT registerServer() const { return m_register(); }
    HRESULT unregisterServer() const { return m_unregister(); }

    // A class factory (S_OK expected) and a drop target made through it.
    IClassFactory* factory() const;
    IDropTarget* dropTarget() const;

private:
    HMODULE m_module = nullptr;
    GetClassObject m_getClassObject = nullptr;
    NoArguments m_canUnloadNow = nullptr;
    NoArguments m_register = nullptr;
    NoArguments m_unregister = nullptr;
};

// Removes every entry that registration writes, keeping other values of the event key.
void removeRegistration();

}  // namespace vxdrop
