#include "Options.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>

#include "Registration.h"
#include "UI.h"

namespace {

wchar_t const VX_OP_SPLIT_COMMAND_LINE[] = L"CommandLineToArgvW";
wchar_t const VX_OP_CONVERT_ARGUMENT[] = L"WideCharToMultiByte";

char const VX_ILLEGAL_OPTION_OPEN[] = ": '";
char const VX_ILLEGAL_OPTION_CLOSE[] = "': illegal option\n";

constexpr char VX_OPTION_PREFIX = '/';
constexpr char VX_OPTION_REGISTER = 'r';
constexpr char VX_OPTION_UNREGISTER = 'u';

// UTF-8 needs at most three bytes for one UTF-16 code unit (a surrogate pair takes four for two).
constexpr size_t VX_UTF8_BYTES_PER_UNIT = 3;

// The program's file name: what follows the last backslash of the path it was started by.
char const* programName(char const* path)
{
    char const* const lastBackslash = std::strrchr(path, '\\');
    return lastBackslash ? lastBackslash + 1 : path;
}

}  // namespace

bool toUtf8(wchar_t const* text, char* buffer, int size)
{
    return WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, size, nullptr, nullptr) != 0;
}

void parseOptions()
{
    int count = 0;
    wchar_t** const wideArguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wideArguments)
        VX_fatal(VX_OP_SPLIT_COMMAND_LINE, GetLastError(), 0);

    // Running out of memory here throws, and the process ends before any copy is used.
    char** const arguments = new char*[count + 1];
    for (int i = 0; i < count; ++i) {
        size_t const size = std::wcslen(wideArguments[i]) * VX_UTF8_BYTES_PER_UNIT + 1;
        arguments[i] = new char[size];
        if (!toUtf8(wideArguments[i], arguments[i], static_cast<int>(size)))
            VX_fatal(VX_OP_CONVERT_ARGUMENT, GetLastError(), 0);
    }
    arguments[count] = nullptr;
    LocalFree(wideArguments);

    char const* const name = programName(arguments[0]);

    // Only the byte after the slash of the first argument decides; nothing after it is read.
    if (count > 1 && arguments[1][0] == VX_OPTION_PREFIX) {
        char const option = arguments[1][1];
        if (option == VX_OPTION_REGISTER) {
            registerHelper();
            std::exit(0);
        }
        if (option == VX_OPTION_UNREGISTER) {
            unregisterHelper();
            std::exit(0);
        }
        // std::cerr is unit-buffered, so each piece is handed on as it is inserted; the option is
        // exactly one byte, the zero byte included.
        std::cerr << name << VX_ILLEGAL_OPTION_OPEN << option << VX_ILLEGAL_OPTION_CLOSE;
        std::exit(1);
    }

    for (int i = 0; i < count; ++i)
        delete[] arguments[i];
    delete[] arguments;
}
