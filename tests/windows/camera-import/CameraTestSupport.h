#pragma once
// Small helpers shared by the camera server's tests.
#include <windows.h>

#include <string>

namespace vxtest {

// Writes one line to standard output, unconverted, for a child scenario's transcript.
inline void say(std::string const& line)
{
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace vxtest
