// Runs a program as a child process and captures what it printed.
#pragma once

#include <string>
#include <vector>

namespace nutrova::testing {

struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or -1 when the process did not exit normally
};

// Runs program with args in directory workDir (the current directory when empty), with no
// standard input.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir = "");

}  // namespace nutrova::testing
