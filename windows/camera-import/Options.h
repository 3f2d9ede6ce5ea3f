#pragma once

// Reads the program's command line. Returns only when the run is to serve COM: "/r" registers,
// "/u" unregisters and any other "/" option is refused, and each of these ends the process.
void parseOptions();

// Converts a zero-terminated UTF-16 string into `buffer` (`size` bytes) as UTF-8, terminator
// included. Returns false when the conversion failed; GetLastError then gives the reason.
bool toUtf8(wchar_t const* text, char* buffer, int size);
