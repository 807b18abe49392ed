// Memory hooks for the record store targets: they keep the set of live blocks, so that a block
// the store leaves behind or releases twice is reported, and can make one chosen allocation (or
// reallocation) fail, so that the store's failure paths are driven by the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

void* hookAlloc(std::int32_t size);
void* hookRealloc(void* block, std::int32_t size);
void hookFree(void* block);

// Owns the hooks' global state: no block live and no failure armed when it starts. The hooks
// fail the process on a release of a block they did not hand out.
class HookSession {
  public:
    HookSession();
    ~HookSession();
    HookSession(const HookSession&) = delete;
    HookSession& operator=(const HookSession&) = delete;

    // Makes the n-th allocation or reallocation from now on (1: the very next) return null;
    // n <= 0 disarms.
    void failAt(std::int64_t n);
    // Whether the armed failure has happened since failAt.
    bool failed() const;

    std::size_t live() const;
};

}  // namespace fuzz
