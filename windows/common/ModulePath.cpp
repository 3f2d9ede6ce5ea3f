#include "ModulePath.h"

#include <cwchar>

DWORD getModulePath(wchar_t const* fileName, wchar_t (&cache)[MAX_PATH], wchar_t const** out)
{
    if (cache[0] == L'\0') {
        HMODULE const module = GetModuleHandleW(fileName);
        if (!module)
            return GetLastError();
        // Found into a local buffer, so a failed lookup leaves the cache empty for the next try.
        wchar_t path[MAX_PATH];
        DWORD const length = GetModuleFileNameW(module, path, MAX_PATH);
        if (length == 0)
            return GetLastError();
        if (length >= MAX_PATH)
            return ERROR_INSUFFICIENT_BUFFER;
        std::wmemcpy(cache, path, length + 1);
    }
    *out = cache;
    return ERROR_SUCCESS;
}
