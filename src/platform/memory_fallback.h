// Work that can be done a leaner way when memory runs out.
//
// Work spread over threads needs more memory than the same work on one thread: stacks, pieces in
// flight. Where the heap runs out inside such work, the caller gives up what the threads hold and
// does the work again, or the one-thread way, so that a run that fits on one thread never fails
// for the threads.
#pragma once

#include <functional>
#include <string>

namespace nutrova {

// How work ran out of memory.
struct OutOfMemory {
    std::string message;  // the fatal error's message; empty for std::bad_alloc

    // Raises the failure again as it came: throws std::bad_alloc, or calls fatalError.
    [[noreturn]] void raise() const;
};

// Whether message, a fatal error's, tells that memory ran out: it starts "Out of memory in ".
bool isOutOfMemoryMessage(const std::string& message);

// Runs work on this thread. Returns true when it ran to its end; false when it ran out of memory
// (std::bad_alloc, or fatalError with a message starting "Out of memory in "), which work then
// left as RAII leaves an exception, releasing whatever it had made; failure then says how. Any
// other fatal error ends the run (or reaches the installed handler) with its own message, as it
// would have.
bool runUnlessOutOfMemory(const std::function<void()>& work, OutOfMemory& failure);

// Gives the heap's free memory back to the system where the allocator can: after work that ran
// out of memory has released what it made, the address space it took is free for what follows.
void releaseFreeMemory();

// Runs work; when it runs out of memory, calls shed(), which gives up memory held for threads and
// returns whether it freed any. If it did, work runs once more, its failures taking their usual
// course; if not, the failure is raised again as it came.
void runWithLeanerRetry(const std::function<void()>& work, const std::function<bool()>& shed);

}  // namespace nutrova
