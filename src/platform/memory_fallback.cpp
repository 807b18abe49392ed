/*
 * Turns running out of memory, whether thrown as std::bad_alloc or reported as a fatal error, into
 * a return value. A throwing fatal handler is installed while the work runs, so fatal errors
 * unwind to the catch clauses here. The retry runs without that guard.
 */
#include "platform/memory_fallback.h"

#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/fatal.h"

namespace nutrova {

namespace {

// Puts the previous fatal handler back however the scope ends.
class ThrowingFatalHandler {
  public:
    ThrowingFatalHandler() : previous_(setFatalHandler(throwingFatalHandler)) {}
    ~ThrowingFatalHandler() { restore(); }
    ThrowingFatalHandler(const ThrowingFatalHandler&) = delete;
    ThrowingFatalHandler& operator=(const ThrowingFatalHandler&) = delete;

    void restore() {
        if (!restored_) {
            setFatalHandler(previous_);
            restored_ = true;
        }
    }

  private:
    FatalHandler previous_;
    bool restored_ = false;
};

constexpr char kOutOfMemory[] = "Out of memory in ";

}  // namespace

bool isOutOfMemoryMessage(const std::string& message) {
    // Starting at 0, rfind can match only there: "x: Out of memory in y" gives npos.
    return message.rfind(kOutOfMemory, 0) == 0;
}

void OutOfMemory::raise() const {
    if (message.empty()) {
        throw std::bad_alloc();
    }
    fatalError("%s", message.c_str());
}

bool runUnlessOutOfMemory(const std::function<void()>& work, OutOfMemory& failure) {
    ThrowingFatalHandler throwing;
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        // raise() takes an empty message for std::bad_alloc, so an earlier one must go.
        failure.message.clear();
        return false;
    } catch (const FatalErrorException& fatal) {
        // Comes before fatalError below, which would otherwise throw again from this clause
        // instead of reaching the previous handler.
        throwing.restore();
        if (!isOutOfMemoryMessage(fatal.message())) {
            fatalError("%s", fatal.message().c_str());
        }
        failure.message = fatal.message();  // no memory for it: std::bad_alloc goes on
        return false;
    }
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void runWithLeanerRetry(const std::function<void()>& work, const std::function<bool()>& shed) {
    OutOfMemory failure;
    if (runUnlessOutOfMemory(work, failure)) {
        return;
    }
    if (!shed()) {
        failure.raise();
    }
    // Follows shed(), since the allocator can return only memory that is already freed.
    releaseFreeMemory();
    work();
}

}  // namespace nutrova
