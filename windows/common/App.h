#pragma once
// The main application: where it is installed, and starting it.
#include <windows.h>

// The main application's App Paths entry, read from HKEY_LOCAL_MACHINE.
extern char const VX_APP_PATHS_KEY[];

// Sets *out to the main application's path (cached once read non-empty). Returns 0 or a Win32 code.
DWORD getAppPath(wchar_t const** out);

// Copies a path of at most MAX_PATH - 1 characters into `quoted`, wrapped in double quotes when it
// holds a space, so that a command line names that program and no shorter path ending at a space.
// Returns the length of the text written.
size_t quoteSpaces(wchar_t const* path, wchar_t (&quoted)[MAX_PATH + 2]);

// Starts the main application with `arguments` after its (quoted) path, without waiting for it.
// Returns 0, or a Win32 code after showing the failure. Lets std::bad_alloc through.
DWORD launchApp(wchar_t const* arguments);
