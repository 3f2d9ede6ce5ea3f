/*
 * Turns codes and wide text into the strings that checks print and compare: hexadecimal codes,
 * ASCII-only text, the system's message for a code, and the expected text of a failure box built
 * from that message.
 */
#include "TestSupport.h"

#include <cstdio>

namespace vxtest {

std::string hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", value);
    return text;
}

std::string narrow(std::wstring const& text)
{
    std::string result;
    for (wchar_t c : text)
        result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return result;
}

std::wstring systemText(unsigned long code)
{
    wchar_t* text = nullptr;
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                        LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = length != 0 && text ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    return result;
}

std::wstring failedText(std::wstring const& operation, long code)
{
    // A negative code keeps its sign in the decimal part, but its message is looked up by the same
    // bits read as unsigned.
    return operation + L" failed (error " + std::to_wstring(code) +
           L"): " + systemText(static_cast<unsigned long>(code));
}

}  // namespace vxtest
