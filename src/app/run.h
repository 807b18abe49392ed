// The command line of the program.
#pragma once

#include <string>
#include <vector>

constexpr const char* NUTROVADB_VERSION = "1.0.1";

// Runs the program on args (the arguments after the program name) and returns the exit status.
// Fewer than two arguments print the version and usage text. Otherwise the arguments are walked
// as switch pairs in order: "-i" imports, "-e" exports, anything else ends the run through
// fatalError, as does a last switch with no file after it.
int runCommandLine(const std::vector<std::string>& args);
