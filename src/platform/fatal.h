// The program's one way of failing hard.
//
// fatalError prints a printf-style message on standard output (no line end is added), flushes
// standard output, writes "\r\nabnormal program termination\r\n" on standard error and ends the
// process with exit status 3 at once: no exit handlers run and nothing held in memory is written.
// The temporary files of output files still being written are removed first (AtomicFile), so a
// fatal end leaves none behind.
//
// Tests and fuzzers that must survive a fatal end install a handler with setFatalHandler; the
// handler receives the formatted message instead and must not return (it typically throws). Work
// running beside the thread that reports in order catches its fatal errors with
// CapturedFatalErrors, to raise them again in their place on that thread.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nutrova {

// Receives the formatted message of a fatal error. Must not return normally.
using FatalHandler = void (*)(const std::string& message);

// Installs handler (or restores the default process end when null) and returns the previous one.
FatalHandler setFatalHandler(FatalHandler handler);

// Exception thrown by throwingFatalHandler; what() is the formatted message.
class FatalErrorException : public std::exception {
  public:
    explicit FatalErrorException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

// A ready-made handler for tests: throws FatalErrorException with the message.
[[noreturn]] void throwingFatalHandler(const std::string& message);

// Work that has to be done before any fatal end: fatalError calls it on its own thread first,
// before the message is printed or handed to a handler. It must not call fatalError. The
// ordered publisher (platform/publisher.h) uses it to complete the files before the failing one.
using FatalPrelude = void (*)();

// Installs prelude (null: none) and returns the previous one.
FatalPrelude setFatalPrelude(FatalPrelude prelude);

// While one lives on a thread, a fatal error on that thread ends nothing: fatalError runs no
// prelude, prints nothing and throws FatalErrorException with the message (or std::bad_alloc when
// there is no memory to hold it), on that thread only; every other thread keeps its handling. For
// work that runs beside the thread that reports its results in order: the failure is caught and
// raised again on that thread, in its place. Nests; the thread's handling before it comes back
// when it goes.
class CapturedFatalErrors {
  public:
    CapturedFatalErrors();
    ~CapturedFatalErrors();
    CapturedFatalErrors(const CapturedFatalErrors&) = delete;
    CapturedFatalErrors& operator=(const CapturedFatalErrors&) = delete;

  private:
    bool previous_;
};

}  // namespace nutrova

// Requires a printf-style format. Never returns.
[[noreturn]] void fatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace nutrova {

// The check of a caller's precondition, in every build: when condition is false, ends the run
// through fatalError with "Internal error: " and rule, which names the broken rule. A violated
// precondition is a defect of the program, never of its input.
inline void checkPrecondition(bool condition, const char* rule) {
    if (!condition) {
        fatalError("Internal error: %s", rule);
    }
}

}  // namespace nutrova
