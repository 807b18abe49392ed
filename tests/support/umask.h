// A process umask for one scope; programs started meanwhile inherit it.
#pragma once

#include <sys/stat.h>

namespace nutrova::testing {

class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

}  // namespace nutrova::testing
