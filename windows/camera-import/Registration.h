#pragma once
// The server's two registrations: its COM class in the registry, and with the WIA device manager
// as the class to start when any device is connected.
#include <windows.h>

// The COM class key and its local-server subkey, under HKEY_LOCAL_MACHINE.
extern char const VX_WIA_CLSID_KEY[];
extern char const VX_WIA_LOCAL_SERVER_KEY[];
// The class key's default value. No ProgID key is made for it.
extern char const* const VX_WIA_CLASS_NAME;

// Writes the class's registry entries, then (when all were written) registers the class with
// WIA. Warnings leave it returning; a fatal failure ends the process with its code.
void registerHelper();
// Deletes the class key tree, then removes the WIA registration.
void unregisterHelper();
// Registers (true) or removes (false) the class as WIA's device-connected handler. Returns only
// when that succeeded; every failure ends the process.
void registerWiaHandler(bool add);

// Sets *out to the program's full path (found by its file name, cached once found) and returns
// 0, or returns a Win32 code and leaves *out alone. A path that does not fit MAX_PATH characters
// fails with ERROR_INSUFFICIENT_BUFFER rather than being cut.
DWORD getHelperPath(wchar_t const** out);
