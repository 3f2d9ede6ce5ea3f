#pragma once
#include <windows.h>

// Finds the full path of the loaded module named `fileName` (each component finds itself by its
// installed file name) and keeps it in `cache` once found. Sets *out to the cache and returns 0,
// or returns a Win32 code and leaves *out untouched. A path that does not fit is refused with
// ERROR_INSUFFICIENT_BUFFER: the registry must never get a path cut short.
DWORD getModulePath(wchar_t const* fileName, wchar_t (&cache)[MAX_PATH], wchar_t const** out);
