#pragma once
// The main application: where it is installed, and starting it.
#include <windows.h>

// The main application's App Paths entry, read from HKEY_LOCAL_MACHINE.
extern char const VX_APP_PATHS_KEY[];

// Sets *out to the main application's path (cached once read non-empty). Returns 0 or a Win32 code.
DWORD getAppPath(wchar_t const** out);

// Starts the main application with `arguments` after its (quoted) path, without waiting for it.
// Returns 0, or a Win32 code after showing the failure. Lets std::bad_alloc through.
DWORD launchApp(wchar_t const* arguments);
