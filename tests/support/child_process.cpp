/*
 * Forks, prepares the child's streams, folder, limits and signals, then replaces it with the
 * program through execv. The constructor returns in the parent while the child may still be
 * running, so a step that fails after the fork throws nothing there: it shows up as exit status
 * 127 from wait. The process id and the reaped flag link wait and the destructor, so that a child
 * wait has collected is not killed or waited for again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace nutrova::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // These pointers lead into argvStore, which must be complete before the first is taken: a
    // later push_back could move the strings. execv needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string output = options.outputPath.empty() ? "/dev/null" : options.outputPath;

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sharing one descriptor means sharing one file offset, so output and errors sent to the
        // same file follow each other instead of overwriting.
        const int err = options.errorPath.empty()
                            ? out
                            : open(options.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 ||
            dup2(options.outputDescriptor >= 0 ? options.outputDescriptor : out, 1) < 0) {
            // _exit skips the exit handlers and stdio buffers copied from the parent, which exit
            // would run and flush a second time.
            _exit(127);
        }
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) {
            _exit(127);
        }
        if (options.fileSizeLimit >= 0) {
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            // Lowers the soft limit alone; the hard limit stays as inherited, and a value above it
            // makes setrlimit fail.
            limit.rlim_cur = static_cast<rlim_t>(options.fileSizeLimit);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(127);
            }
        }
        if (options.oneCore) {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
                _exit(127);
            }
            // With processors 2 and 3 allowed, the loop stops at 2 and the new mask holds just
            // that one.
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) {
                ++first;
            }
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                _exit(127);
            }
        }
        if (options.addressSpaceLimit >= 0) {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = static_cast<rlim_t>(options.addressSpaceLimit);
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(127);
            }
        }
        // The child starts with the default handling of every signal the tests send.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
            // An ignored signal stays ignored across execv, so a SIGXFSZ ignored in the parent
            // would otherwise stay ignored in the program.
            std::signal(s, SIG_DFL);
        }
        // The signal mask also survives execv; a signal blocked in the parent would never reach
        // the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

void ChildProcess::signal(int signal) const {
    kill(pid_, signal);
}

int ChildProcess::wait() {
    // A child can be reaped once, so later calls return the stored status.
    if (!reaped_) {
        if (waitpid(pid_, &status_, 0) != pid_) {
            throw std::runtime_error("waitpid failed");
        }
        reaped_ = true;
    }
    return status_;
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

}  // namespace nutrova::testing
