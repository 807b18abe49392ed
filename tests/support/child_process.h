// The built program as a child process that a test can limit, signal and wait for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nutrova::testing {

struct ChildOptions {
    std::string workDir;               // the current directory when empty
    std::string outputPath;            // standard output and standard error; /dev/null when empty
    int outputDescriptor = -1;         // when not negative: standard output instead of outputPath
    std::string errorPath;             // standard error apart from standard output, when not empty
    long long fileSizeLimit = -1;      // RLIMIT_FSIZE in bytes for the child; none when negative
    long long addressSpaceLimit = -1;  // RLIMIT_AS in bytes for the child; none when negative
    bool oneCore = false;  // the child runs on the first processor it may use, as `taskset -c`
};

class ChildProcess {
  public:
    // Starts program with args (no standard input). Throws std::runtime_error when it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const ChildOptions& options = {});
    // Kills (SIGKILL) and reaps a child that was not waited for.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Sends signal to the child.
    void signal(int signal) const;
    // Waits for the child to end and returns its wait status (see WIFEXITED, WTERMSIG).
    int wait();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A description of a wait status for test messages: "exit 3", "signal 15".
std::string describeStatus(int status);

}  // namespace nutrova::testing
