// A file size limit for one scope, to make writes fail as on a full disk.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace nutrova::testing {

// While it lives, no write may take a file of this process beyond bytes: such a write fails (or
// falls short) instead of raising the signal that would end the process. The old limit and signal
// handling come back when it ends, also when a test fails inside its scope.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
            return;
        }
        rlimit small = saved_;
        small.rlim_cur = bytes;
        previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        active_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!active_) {
            std::signal(SIGXFSZ, previousSignal_);
        }
    }
    ~FileSizeLimit() {
        if (active_) {
            setrlimit(RLIMIT_FSIZE, &saved_);
            std::signal(SIGXFSZ, previousSignal_);
        }
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force.
    bool active() const { return active_; }

  private:
    rlimit saved_{};
    void (*previousSignal_)(int) = SIG_DFL;
    bool active_ = false;
};

}  // namespace nutrova::testing
