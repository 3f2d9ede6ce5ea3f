// The forms of the message helpers that belong to a whole process: they load strings from the
// program's own module and may end the process. Only the camera import server links them.
#include <cstdlib>

#include "UI.h"

namespace {

constexpr int VX_STRING_CHARS = 512;
wchar_t wStringBuf[VX_STRING_CHARS];

}  // namespace

wchar_t const* VX_loadString(unsigned int id)
{
    if (LoadStringW(GetModuleHandleW(nullptr), id, wStringBuf, VX_STRING_CHARS) == 0)
        VX_fatal(L"Load string resource", GetLastError(), 0);
    return wStringBuf;
}

int VX_warn(unsigned int id)
{
    return VX_warn(VX_loadString(id));
}

void VX_fatal(wchar_t const* text)
{
    VX_warn(text);
    std::exit(1);
}

void VX_fatal(unsigned int id)
{
    VX_warn(id);
    std::exit(1);
}

void VX_fatal(wchar_t const* operation, unsigned long code, int line)
{
    VX_warn(operation, code, line);
    std::exit(static_cast<int>(code));
}
