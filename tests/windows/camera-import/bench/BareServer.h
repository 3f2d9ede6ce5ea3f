#pragma once
#include <windows.h>

// The class of the benchmark's bare local server: the same road as Pictavo.exe's class, written
// as plainly as it can be, to measure Pictavo.exe against.
// {9F1E5C2A-7B3D-4E8A-A1C4-5D6E7F809A1B}
CLSID const BARE_SERVER_CLSID = {0x9F1E5C2A, 0x7B3D, 0x4E8A, {0xA1, 0xC4, 0x5D, 0x6E, 0x7F, 0x80, 0x9A, 0x1B}};
