#include "UI.h"

#include <shlwapi.h>

namespace {

// The flags of every failure box: an error icon, on top of other windows, in the foreground.
constexpr UINT VX_ERROR_BOX = MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST;
// A message holds at most 511 characters and its terminator.
constexpr int VX_MESSAGE_CHARS = 512;

wchar_t const VX_FAILED_FORMAT[] = L"%ls failed (error %d): %ls";
wchar_t const VX_FAILED_AT_LINE_FORMAT[] = L"%ls (line %d) failed (error %d): %ls";

}  // namespace

int VX_warn(wchar_t const* text)
{
    return MessageBoxW(nullptr, text, nullptr, VX_ERROR_BOX);
}

int VX_warn(wchar_t const* operation, unsigned long code, int line)
{
    wchar_t* systemText = nullptr;
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                        code, LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&systemText), 0,
                                        nullptr);
    wchar_t const* const shownText = length != 0 && systemText ? systemText : L"";

    // wnsprintfW follows wsprintfW's format rules and cuts what does not fit, always terminating.
    wchar_t message[VX_MESSAGE_CHARS];
    int const signedCode = static_cast<int>(code);
    if (line != 0)
        wnsprintfW(message, VX_MESSAGE_CHARS, VX_FAILED_AT_LINE_FORMAT, operation, line, signedCode, shownText);
    else
        wnsprintfW(message, VX_MESSAGE_CHARS, VX_FAILED_FORMAT, operation, signedCode, shownText);
    message[VX_MESSAGE_CHARS - 1] = L'\0';

    LocalFree(systemText);
    return VX_warn(message);
}
