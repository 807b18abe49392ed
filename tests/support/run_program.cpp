/*
 * Runs the program to its end through ChildProcess, its two output streams going to separate files
 * in a TempDir that are read once wait() has returned.
 */
#include "support/run_program.h"

#include <sys/wait.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nutrova::testing {

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir) {
    TempDir capture;
    ChildOptions options;
    options.workDir = workDir;
    options.outputPath = capture.file("stdout");
    options.errorPath = capture.file("stderr");
    ChildProcess child(program, args, options);
    const int wstatus = child.wait();
    RunResult result;
    result.out = readFile(options.outputPath);
    result.err = readFile(options.errorPath);
    // exit(3) gives 3; a child ended by a signal gives -1.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

}  // namespace nutrova::testing
