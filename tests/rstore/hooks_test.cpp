/*
 * Checks the allocation hooks that the store tests rely on to count blocks and to make chosen
 * calls fail. Each test opens a HookSession, calls the hooks directly and reads the session's
 * counters. A test passes as fully released only when nothing is live and no misuse was recorded.
 */
#include <gtest/gtest.h>

#include "rstore_support/hooks.h"

namespace {

using rstore_support::hookAlloc;
using rstore_support::hookFree;
using rstore_support::hookRealloc;
using rstore_support::HookSession;

TEST(TestHooks, CountsCallsAndLiveBlocks) {
    HookSession hooks;
    // A request for 0 bytes still gives a live block, while hookFree(nullptr) below is not counted
    // as a release.
    void* a = hookAlloc(10);
    void* b = hookAlloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a = hookRealloc(a, 40);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hooks.liveBlocks(), 2u);
    EXPECT_EQ(hooks.liveBytes(), 40u);
    EXPECT_FALSE(hooks.allReleased());
    hookFree(a);
    hookFree(b);
    hookFree(nullptr);
    EXPECT_EQ(hooks.allocations(), 2);
    EXPECT_EQ(hooks.reallocations(), 1);
    EXPECT_EQ(hooks.releases(), 2);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

TEST(TestHooks, ReportsDoubleAndForeignReleases) {
    HookSession hooks;
    void* a = hookAlloc(8);
    hookFree(a);
    hookFree(a);
    int foreign = 0;
    EXPECT_EQ(hookRealloc(&foreign, 4), nullptr);
    EXPECT_EQ(hookRealloc(nullptr, 4), nullptr);
    // The second release and both refused reallocations count, null included.
    EXPECT_EQ(hooks.errors(), 3);
    EXPECT_FALSE(hooks.allReleased());
}

TEST(TestHooks, FailsTheArmedCallOnly) {
    HookSession hooks;
    hooks.failAt(2);
    void* a = hookAlloc(8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hookRealloc(a, 16), nullptr);  // second call: fails, a stays live
    EXPECT_TRUE(hooks.isLive(a));
    void* b = hookAlloc(8);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(hooks.failedCalls(), 1);
    EXPECT_EQ(hooks.callsSinceArmed(), 3);
    hookFree(a);
    hookFree(b);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

TEST(TestHooks, PersistentFailureFailsEveryLaterCall) {
    HookSession hooks;
    hooks.failAt(1, true);
    EXPECT_EQ(hookAlloc(8), nullptr);
    EXPECT_EQ(hookAlloc(8), nullptr);
    // Disarming ends the failures but keeps their count of 2.
    hooks.disarm();
    void* a = hookAlloc(8);
    EXPECT_NE(a, nullptr);
    hookFree(a);
    EXPECT_EQ(hooks.failedCalls(), 2);
    EXPECT_TRUE(hooks.allReleased());
}

}  // namespace
