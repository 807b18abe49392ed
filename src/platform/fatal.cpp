#include "platform/fatal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/atomic_file.h"

namespace nutrova {
namespace {
FatalHandler gHandler = nullptr;
std::atomic<FatalPrelude> gPrelude{nullptr};
thread_local bool tCapturing = false;  // a CapturedFatalErrors lives on this thread

// The message format makes with args, as std::printf would print it; args stay unread for the
// caller to end. Throws std::bad_alloc when there is no room for it.
std::string formatted(const char* format, std::va_list args) {
    std::va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    va_copy(copy, args);
    std::vsnprintf(text.data(), text.size() + 1, format, copy);
    va_end(copy);
    return text;
}
}  // namespace

CapturedFatalErrors::CapturedFatalErrors() : previous_(tCapturing) {
    tCapturing = true;
}

CapturedFatalErrors::~CapturedFatalErrors() {
    tCapturing = previous_;
}

FatalPrelude setFatalPrelude(FatalPrelude prelude) {
    return gPrelude.exchange(prelude);
}

FatalHandler setFatalHandler(FatalHandler handler) {
    FatalHandler previous = gHandler;
    gHandler = handler;
    return previous;
}

void throwingFatalHandler(const std::string& message) {
    throw FatalErrorException(message);
}

}  // namespace nutrova

void fatalError(const char* format, ...) {
    if (nutrova::tCapturing) {
        std::va_list args;
        va_start(args, format);
        std::string text;
        try {
            text = nutrova::formatted(format, args);
        } catch (...) {
            va_end(args);
            throw;  // std::bad_alloc: no room for the message
        }
        va_end(args);
        throw nutrova::FatalErrorException(std::move(text));
    }
    if (const nutrova::FatalPrelude prelude = nutrova::gPrelude.load()) {
        prelude();
    }
    std::va_list args;
    va_start(args, format);
    if (nutrova::gHandler != nullptr) {
        const std::string text = nutrova::formatted(format, args);
        va_end(args);
        nutrova::gHandler(text);
        // A handler that returns leaves no way to go on: end the process as usual.
    } else {
        std::vprintf(format, args);
        va_end(args);
    }
    // The output files being written are dropped: none is left half written under any name.
    nutrova::removeTemporaryFiles();
    std::fflush(stdout);
    std::fputs("\r\nabnormal program termination\r\n", stderr);
    std::fflush(stderr);
    std::_Exit(3);
}
