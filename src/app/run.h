// The command line of the program.
#pragma once

#include <string>
#include <vector>

constexpr const char* NUTROVADB_VERSION = "1.0.1";

// Runs the program on args (the arguments after the program name) and returns the exit status.
// Fewer than two arguments print the version and usage text (status 0). Otherwise the arguments
// are walked as switch pairs in order: "-i" imports, "-e" exports, "-t" checks a list, "-c"
// sets the CSV form ("handheld" or "sheet") of the pairs after it; every run starts in
// handheld. Anything else ends the run through fatalError, as do an unknown form and a last
// switch with no file after it. Returns 1 when a pair failed (see the drivers), after every
// pair has run; 0 when every pair did its work.
int runCommandLine(const std::vector<std::string>& args);
