// Invariant checks for debug builds.
//
// NUTROVA_ASSERT(condition) evaluates condition in builds without NDEBUG (Debug, and so the
// sanitizer builds) and, when it is false, prints the condition and where it failed on standard
// error and aborts. In builds with NDEBUG it evaluates nothing and costs nothing: the condition is
// only named inside sizeof, so it still has to compile and its names count as used.
#pragma once

namespace nutrova {

// Reports a failed invariant on standard error (a developer's diagnostic of a debug build, not a
// message of the program) and aborts.
[[noreturn]] void invariantFailed(const char* condition, const char* file, int line);

}  // namespace nutrova

// The condition is taken as __VA_ARGS__, so that commas inside braces need no extra parentheses.
#ifdef NDEBUG
#define NUTROVA_ASSERT(...) static_cast<void>(sizeof(static_cast<bool>(__VA_ARGS__)))
#else
#define NUTROVA_ASSERT(...)               \
    ((__VA_ARGS__) ? static_cast<void>(0) \
                   : ::nutrova::invariantFailed(#__VA_ARGS__, __FILE__, __LINE__))
#endif
