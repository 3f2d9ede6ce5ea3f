#pragma once
// Small helpers shared by the camera server's tests.
#include <windows.h>

#include <cstdio>
#include <string>

namespace vxtest {

inline std::string hex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", value);
    return text;
}

inline std::string narrow(std::wstring const& text)
{
    std::string result;
    for (wchar_t c : text)
        result.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return result;
}

// The system's text for a code, as the prefix gives it.
inline std::wstring systemText(unsigned long code)
{
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                  LANG_USER_DEFAULT, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = length != 0 && text ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    return result;
}

// The box text of a failed operation with line 0.
inline std::wstring failedText(std::wstring const& operation, unsigned long code)
{
    return operation + L" failed (error " + std::to_wstring(static_cast<long>(code)) + L"): " + systemText(code);
}

// Writes one line to standard output, unconverted, for a child scenario's transcript.
inline void say(std::string const& line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace vxtest
