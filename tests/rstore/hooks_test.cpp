#include <gtest/gtest.h>

#include "rstore/test_hooks.h"

namespace {

using rstore_test::HookSession;
using rstore_test::testAlloc;
using rstore_test::testFree;
using rstore_test::testRealloc;

TEST(TestHooks, CountsCallsAndLiveBlocks) {
    HookSession hooks;
    void* a = testAlloc(10);
    void* b = testAlloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a = testRealloc(a, 40);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hooks.liveBlocks(), 2u);
    EXPECT_EQ(hooks.liveBytes(), 40u);
    EXPECT_FALSE(hooks.allReleased());
    testFree(a);
    testFree(b);
    testFree(nullptr);
    EXPECT_EQ(hooks.allocations(), 2);
    EXPECT_EQ(hooks.reallocations(), 1);
    EXPECT_EQ(hooks.releases(), 2);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

TEST(TestHooks, ReportsDoubleAndForeignReleases) {
    HookSession hooks;
    void* a = testAlloc(8);
    testFree(a);
    testFree(a);
    int foreign = 0;
    EXPECT_EQ(testRealloc(&foreign, 4), nullptr);
    EXPECT_EQ(testRealloc(nullptr, 4), nullptr);
    EXPECT_EQ(hooks.errors(), 3);
    EXPECT_FALSE(hooks.allReleased());
}

TEST(TestHooks, FailsTheArmedCallOnly) {
    HookSession hooks;
    hooks.failAt(2);
    void* a = testAlloc(8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(testRealloc(a, 16), nullptr);  // second call: fails, a stays live
    EXPECT_TRUE(hooks.isLive(a));
    void* b = testAlloc(8);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(hooks.failedCalls(), 1);
    EXPECT_EQ(hooks.callsSinceArmed(), 3);
    testFree(a);
    testFree(b);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

TEST(TestHooks, PersistentFailureFailsEveryLaterCall) {
    HookSession hooks;
    hooks.failAt(1, true);
    EXPECT_EQ(testAlloc(8), nullptr);
    EXPECT_EQ(testAlloc(8), nullptr);
    hooks.disarm();
    void* a = testAlloc(8);
    EXPECT_NE(a, nullptr);
    testFree(a);
    EXPECT_EQ(hooks.failedCalls(), 2);
    EXPECT_TRUE(hooks.allReleased());
}

}  // namespace
