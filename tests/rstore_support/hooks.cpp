/*
 * Gives the store an allocator that counts calls, keeps a ledger of live blocks and refuses chosen
 * requests. The three hooks share one static state: hookAlloc enters a block, hookRealloc replaces
 * its entry and hookFree erases it, while HookSession resets and reads that state. A session must
 * begin before its store is made and outlast it, or the store's blocks are unknown to the ledger
 * and their release counts as misuse. The state has no lock, so calls must come from one thread at
 * a time.
 */
#include "rstore_support/hooks.h"

#include <cstdlib>
#include <sstream>
#include <unordered_map>

namespace rstore_support {
namespace {

struct HookState {
    std::int64_t allocations = 0;
    std::int64_t reallocations = 0;
    std::int64_t releases = 0;
    std::int64_t failed = 0;
    // This counter and the next restart with each failAt, while the totals above run for the whole
    // session.
    std::int64_t callsSinceArmed = 0;
    std::int64_t failedSinceArmed = 0;
    std::int64_t failAt = 0;  // 0 = disarmed
    bool persistent = false;
    std::int64_t errors = 0;
    std::string firstError;
    MisuseHandler onMisuse = nullptr;
    std::unordered_map<const void*, std::size_t> live;  // block -> size
    // Kept equal to the sum of the sizes in live. These are the requested sizes, so a zero-byte
    // block adds 0 although one byte is allocated for it.
    std::size_t liveBytes = 0;
};

// A local static is built on first use, so the hooks work even when called while other globals are
// being initialized.
HookState& state() {
    static HookState s;
    return s;
}

void misuse(const std::string& what) {
    HookState& s = state();
    if (s.errors++ == 0) {
        s.firstError = what;
    }
    // Called after the misuse is recorded, so a handler that aborts or asks for a report already
    // finds it counted.
    if (s.onMisuse != nullptr) {
        s.onMisuse(what);
    }
}

// Counts one allocation-or-reallocation call; true when it must fail.
bool armedFailure() {
    HookState& s = state();
    ++s.callsSinceArmed;
    if (s.failAt <= 0) {
        return false;
    }
    // With failAt 3, the third call alone fails, or the third and all later ones when persistent.
    bool fail = s.persistent ? s.callsSinceArmed >= s.failAt : s.callsSinceArmed == s.failAt;
    if (fail) {
        ++s.failed;
        ++s.failedSinceArmed;
    }
    return fail;
}

std::string pointerText(const void* block) {
    std::ostringstream out;
    out << block;
    return out.str();
}

}  // namespace

void* hookAlloc(std::int32_t size) {
    HookState& s = state();
    ++s.allocations;
    // A negative size returns before armedFailure, so it does not use up a place in the countdown
    // to the failing call.
    if (size < 0) {
        misuse("allocation of negative size " + std::to_string(size));
        return nullptr;
    }
    if (armedFailure()) {
        return nullptr;
    }
    // Never hand out null for a valid request: a zero-byte request still gets a distinct block.
    void* block = std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1);
    if (block != nullptr) {
        s.live[block] = static_cast<std::size_t>(size);
        s.liveBytes += static_cast<std::size_t>(size);
    }
    return block;
}

void* hookRealloc(void* block, std::int32_t size) {
    HookState& s = state();
    ++s.reallocations;
    if (block == nullptr) {
        misuse("reallocation of null (the first block must come from the allocation hook)");
        return nullptr;
    }
    auto it = s.live.find(block);
    if (it == s.live.end()) {
        misuse("reallocation of a block that is not live: " + pointerText(block));
        return nullptr;
    }
    if (size < 0) {
        misuse("reallocation to negative size " + std::to_string(size));
        return nullptr;
    }
    if (armedFailure()) {
        return nullptr;  // the old block stays intact and live
    }
    // When realloc itself fails, the old block remains valid, so its ledger entry must stay as it
    // is.
    void* moved = std::realloc(block, size > 0 ? static_cast<std::size_t>(size) : 1);
    if (moved == nullptr) {
        return nullptr;
    }
    // The old entry goes before the new one is written, because realloc may return the same
    // address and erasing afterwards would lose the block. Growing 16 bytes to 24 takes 16 off
    // liveBytes and adds 24.
    s.liveBytes -= it->second;
    s.live.erase(it);
    s.live[moved] = static_cast<std::size_t>(size);
    s.liveBytes += static_cast<std::size_t>(size);
    return moved;
}

void hookFree(void* block) {
    if (block == nullptr) {
        return;
    }
    HookState& s = state();
    ++s.releases;
    auto it = s.live.find(block);
    if (it == s.live.end()) {
        // Not handed to free(): a double release would crash, a foreign block is not ours.
        misuse("release of a block that is not live: " + pointerText(block));
        return;
    }
    s.liveBytes -= it->second;
    s.live.erase(it);
    std::free(block);
}

HookSession::HookSession(MisuseHandler onMisuse) {
    // The reset also clears the handler, so the handler is set after it.
    state() = HookState{};
    state().onMisuse = onMisuse;
}

HookSession::~HookSession() {
    // Live blocks are the test's problem (it reports them through allReleased); forget them
    // without freeing, since a store may still be using them.
    state() = HookState{};
}

// The session's total of failed calls survives, but failedSinceArmed starts again, also through
// disarm. Ask for it before disarming.
void HookSession::failAt(std::int64_t n, bool persistent) {
    HookState& s = state();
    s.failAt = n > 0 ? n : 0;
    s.persistent = persistent;
    s.callsSinceArmed = 0;
    s.failedSinceArmed = 0;
}

std::int64_t HookSession::allocations() const {
    return state().allocations;
}
std::int64_t HookSession::reallocations() const {
    return state().reallocations;
}
std::int64_t HookSession::releases() const {
    return state().releases;
}
std::int64_t HookSession::failedCalls() const {
    return state().failed;
}
std::int64_t HookSession::callsSinceArmed() const {
    return state().callsSinceArmed;
}
bool HookSession::failedSinceArmed() const {
    return state().failedSinceArmed > 0;
}
std::size_t HookSession::liveBlocks() const {
    return state().live.size();
}
std::size_t HookSession::liveBytes() const {
    return state().liveBytes;
}
bool HookSession::isLive(const void* block) const {
    return state().live.count(block) != 0;
}
std::int64_t HookSession::errors() const {
    return state().errors;
}
bool HookSession::allReleased() const {
    // An empty ledger is not enough: a double release leaves no live block but has raised errors.
    return state().live.empty() && state().errors == 0;
}

std::string HookSession::report() const {
    const HookState& s = state();
    std::ostringstream out;
    out << "allocations " << s.allocations << ", reallocations " << s.reallocations << ", releases "
        << s.releases << ", failed " << s.failed << ", live blocks " << s.live.size() << " ("
        << s.liveBytes << " bytes), misuse " << s.errors;
    if (s.errors > 0) {
        out << " (first: " << s.firstError << ")";
    }
    return out.str();
}

void StoreDeleter::operator()(RecStore* store) const {
    if (store != nullptr) {
        rstore_destroy(store);
    }
}

RecStore* makeStore() {
    RecStore* store = nullptr;
    if (rstore_create(&store, hookAlloc, hookRealloc, hookFree) != 0) {
        return nullptr;
    }
    return store;
}

}  // namespace rstore_support
