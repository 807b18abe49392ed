/*
 * Turns a failed NUTROVA_ASSERT into one file:line message, then aborts.
 */
#include "platform/invariant.h"

#include <cstdlib>
#include <iostream>

void nutrova::invariantFailed(const char* condition, const char* file, int line) {
    std::cerr << file << ':' << line << ": invariant failed: " << condition << std::endl;
    // Runs no destructors or atexit handlers, so the message goes first.
    std::abort();
}
