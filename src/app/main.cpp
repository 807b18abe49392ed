#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/atomic_file.h"
#include "platform/fatal.h"

int main(int argc, char** argv) {
    // Before any file is written: a signal that ends the run takes the temporary file with it,
    // and a write past the file size limit fails instead of ending the process.
    nutrova::installSignalHandling();
    int status = 0;
    try {
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        status = runCommandLine(args);
    } catch (const std::bad_alloc&) {
        fatalError("Out of memory in %s", "NutrovaDb");
    }
    // Messages that could not be written are a failure of the run, like a fatal error.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return 3;
    }
    return status;
}
