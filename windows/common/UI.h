#pragma once
// Failure reports for the interactive user: modal error boxes, never a log.
#include <windows.h>

// Shows text in a modal error box (no owner, default caption, on top). Returns MessageBoxW's result.
int VX_warn(wchar_t const* text);
// Shows the string resource `id` of the module (each component loads from its own module).
int VX_warn(unsigned int id);
// Shows "<operation> failed (error <code>): <system text>"; a nonzero line adds " (line <n>)".
int VX_warn(wchar_t const* operation, unsigned long code, int line);

// The same boxes, then the process ends: status 1 for the first two forms, `code` for the third.
[[noreturn]] void VX_fatal(wchar_t const* text);
[[noreturn]] void VX_fatal(unsigned int id);
[[noreturn]] void VX_fatal(wchar_t const* operation, unsigned long code, int line);

// Loads string resource `id` into a process-wide 512-character buffer and returns it.
wchar_t const* VX_loadString(unsigned int id);
