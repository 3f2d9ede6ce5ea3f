#pragma once

// Reads the program's command line; returns only when the run is to serve COM.
void parseOptions();
