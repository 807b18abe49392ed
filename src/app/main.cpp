#include <cstdio>
#include <string>
#include <vector>

#include "app/run.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = runCommandLine(args);
    std::fflush(stdout);
    return status;
}
