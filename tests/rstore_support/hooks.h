// Allocation hooks for record store tests and fuzz targets: they count every call, keep the set
// of live blocks, report any release or reallocation of a block they did not hand out, and can
// be told to fail the n-th allocation-or-reallocation so that every failure path of an operation
// can be driven. They depend on no test framework: misuse is counted and described, and a
// session can also hand it at once to a function of its own (a fuzz target aborts there, so that
// the input is kept).
//
// The hooks are plain functions (the store's hook type carries no context), so their state is
// global: one HookSession at a time owns it. A typical fault-injection loop:
//
//     for (int n = 1;; ++n) {
//         rstore_support::HookSession hooks;
//         RecStore* store = rstore_support::makeStore();
//         hooks.failAt(n);                  // counted from here on
//         int rc = someOperation(store);
//         bool hit = hooks.failedCalls() > 0;
//         EXPECT_EQ(rstore_checkIntegrity(store), "");
//         rstore_destroy(store);
//         EXPECT_TRUE(hooks.allReleased()) << hooks.report();
//         if (!hit) break;                  // the operation made fewer than n calls
//     }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rstore/rstore.h"

namespace rstore_support {

// The hooks themselves, to hand to rstore_create or rstore_load.
void* hookAlloc(std::int32_t size);
void* hookRealloc(void* block, std::int32_t size);
void hookFree(void* block);

// Called with a description of each misuse as it happens.
using MisuseHandler = void (*)(const std::string& what);

// Owns the hooks' global state for its lifetime: counters and the live set start empty and no
// failure is armed. The destructor does not check anything (call allReleased() in the test);
// blocks still live when it ends are forgotten, not released.
class HookSession {
  public:
    explicit HookSession(MisuseHandler onMisuse = nullptr);
    ~HookSession();
    HookSession(const HookSession&) = delete;
    HookSession& operator=(const HookSession&) = delete;

    // Makes the n-th allocation-or-reallocation call from now on (1 = the very next one) return
    // null; with persistent, every call from the n-th on fails. n <= 0 disarms.
    void failAt(std::int64_t n, bool persistent = false);
    void disarm() { failAt(0); }

    // Calls made through the hooks since the session began (failed calls included).
    std::int64_t allocations() const;    // hookAlloc calls
    std::int64_t reallocations() const;  // hookRealloc calls
    std::int64_t releases() const;       // hookFree calls with a non-null block
    std::int64_t failedCalls() const;    // calls that returned null because a failure was armed
    // Allocation-or-reallocation calls made since the last failAt (or the session's start).
    std::int64_t callsSinceArmed() const;
    // Whether the armed failure has happened since the last failAt.
    bool failedSinceArmed() const;

    std::size_t liveBlocks() const;  // blocks handed out and not yet released
    std::size_t liveBytes() const;
    bool isLive(const void* block) const;

    // Misuse seen so far: releasing or reallocating a block that is not live (a double release,
    // or memory the hooks never handed out), reallocating null, or a negative size.
    std::int64_t errors() const;
    // True when no block is live and no misuse was seen.
    bool allReleased() const;
    // A one-line description of the counters and the first misuse, for failure messages.
    std::string report() const;
};

// Destroys a store through rstore_destroy.
struct StoreDeleter {
    void operator()(RecStore* store) const;
};
using StorePtr = std::unique_ptr<RecStore, StoreDeleter>;

// A new store using the test hooks, or null when its creation failed.
RecStore* makeStore();

}  // namespace rstore_support
