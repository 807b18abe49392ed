/*
 * Wraps malloc, realloc and free so that a block handed out stays in one global set until it is
 * released, and fail() is called for a block outside it. The set and the failure countdown live in
 * a State that exists only while a HookSession does, so a session must be open before the
 * allocating hooks run.
 */
#include "rstore_hooks.h"

#include <cstdlib>
#include <string>
#include <unordered_set>

#include "fuzz_support.h"

namespace fuzz {
namespace {

struct State {
    std::unordered_set<void*> live;
    std::int64_t countdown = 0;  // calls until the failing one; 0: none armed
    bool failed = false;
};

State* gState = nullptr;

State& state() {
    if (gState == nullptr) {
        fail("record store hook called outside a HookSession");
    }
    return *gState;
}

// True when this call is the one armed to fail.
bool failsNow() {
    // After failAt(2) the first call lowers the countdown to 1 and passes, the second reaches 0
    // and fails; at 0 it stays put, so one arming gives one failure.
    State& s = state();
    if (s.countdown > 0 && --s.countdown == 0) {
        s.failed = true;
        return true;
    }
    return false;
}

}  // namespace

void* hookAlloc(std::int32_t size) {
    if (size < 0) {
        fail("allocation of a negative size " + std::to_string(size));
    }
    if (failsNow()) {
        return nullptr;
    }
    // malloc(0) may return null, which the check below would report as out of memory.
    void* block = std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
    if (block == nullptr) {
        fail("out of memory");
    }
    state().live.insert(block);
    return block;
}

void* hookRealloc(void* block, std::int32_t size) {
    if (size < 0) {
        fail("reallocation to a negative size " + std::to_string(size));
    }
    if (block != nullptr && state().live.count(block) == 0) {
        fail("reallocation of a block the store does not own");
    }
    // Tested before realloc, so an armed failure leaves the old block valid and still in the live
    // set.
    if (failsNow()) {
        return nullptr;
    }
    void* grown = std::realloc(block, size == 0 ? 1 : static_cast<std::size_t>(size));
    if (grown == nullptr) {
        fail("out of memory");
    }
    state().live.erase(block);
    state().live.insert(grown);
    return grown;
}

void hookFree(void* block) {
    if (block == nullptr) {
        return;
    }
    if (state().live.erase(block) == 0) {
        fail("release of a block the store does not own (or released twice)");
    }
    std::free(block);
}

HookSession::HookSession() {
    if (gState != nullptr) {
        fail("two hook sessions at once");
    }
    gState = new State;
}

HookSession::~HookSession() {
    delete gState;
    gState = nullptr;
}

void HookSession::failAt(std::int64_t n) {
    state().countdown = n > 0 ? n : 0;
    state().failed = false;
}

bool HookSession::failed() const {
    return state().failed;
}

std::size_t HookSession::live() const {
    return state().live.size();
}

}  // namespace fuzz
