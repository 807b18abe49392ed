// The store's inner structures at their edges: an index's entry tree as its leaves split and
// merge, positions on leaf boundaries, and the pages found by free space; the page count past
// what 16-bit page numbers could name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

using namespace rstore::internal;

namespace {

using rstore_support::HookSession;

// A store with one index on a 32-bit key at offset 0 (duplicates allowed) and a mirror of what
// that index must hold: record numbers sorted by key, a new equal key in front of the equal
// entry the binary search meets, found with the same search over the mirror.
class TreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        KeyDef key{};
        std::int32_t image = 0;
        ASSERT_EQ(rstore_defineKey(&key, 0, 1, &image, &image, 0, RSTORE_TYPE_INT32), 0);
        ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        EXPECT_EQ(rstore_destroy(store), 0);
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }

    RecIndex* index() const { return store->indexes[0]; }
    // The first leaf, down the left edge of the tree.
    const TreeLeaf* firstLeaf() const {
        const TreeNode* node = index()->root;
        while (node->isLeaf == 0) {
            node = static_cast<const TreeBranch*>(node)->children[0];
        }
        return static_cast<const TreeLeaf*>(node);
    }

    std::int32_t insertKey(std::int32_t key) {
        std::int32_t lo = 0;
        std::int32_t hi = static_cast<std::int32_t>(mirror.size()) - 1;
        std::int32_t at = -1;
        while (lo <= hi && at < 0) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            const std::int32_t k =
                keys[static_cast<std::size_t>(mirror[static_cast<std::size_t>(mid)])];
            if (k > key) {
                hi = mid - 1;
            } else if (k < key) {
                lo = mid + 1;
            } else {
                at = mid;
            }
        }
        if (at < 0) {
            at = lo;
        }
        const std::int32_t rc = rstore_insert(store, 4, &key);
        if (rc == 0) {
            const std::int32_t record = store->currentRecord;
            if (static_cast<std::size_t>(record) >= keys.size()) {
                keys.resize(static_cast<std::size_t>(record) + 1);
            }
            keys[static_cast<std::size_t>(record)] = key;
            mirror.insert(mirror.begin() + at, record);
        }
        return rc;
    }
    // Deletes the entry at position through the index.
    void deleteAt(std::int32_t position) {
        std::int32_t length = 0;
        ASSERT_EQ(rstore_moveTo(store, 0, position, &length, nullptr), 0);
        ASSERT_EQ(rstore_delete(store, 0), 0);
        mirror.erase(mirror.begin() + position);
    }
    // The index agrees with the mirror, entry by entry and position by position.
    void expectMirrored() {
        ASSERT_EQ(rstore_checkIntegrity(store), "");
        ASSERT_EQ(treeEntries(index()), mirror);
        for (std::size_t p = 0; p < mirror.size(); ++p) {
            std::int32_t at = -1;
            ASSERT_EQ(rstore_translatePosition(store, -1, mirror[p], 0, &at), 0);
            ASSERT_EQ(at, static_cast<std::int32_t>(p));
        }
    }

    HookSession hooks;
    RecStore* store = nullptr;
    std::vector<std::int32_t> keys;    // by record number
    std::vector<std::int32_t> mirror;  // record numbers in index order
};

// A leaf holds kLeafEntries entries; one more splits it into halves, and the tree grows a level
// each time its root fills. Keys arrive in a scattered order so every leaf is split somewhere.
TEST_F(TreeTest, LeavesAndBranchesSplitAsTheyFill) {
    struct Case {
        std::int32_t entries;
        std::int32_t height;
    };
    const Case cases[] = {
        {1, 1},
        {kLeafEntries, 1},
        {kLeafEntries + 1, 2},
        {kLeafEntries * kBranchChildren / 2 + 1, 2},
        {kLeafEntries * kBranchChildren + 1, 3},
    };
    std::int32_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        for (; made < c.entries; ++made) {
            ASSERT_EQ(insertKey((made * 7919) % 100003), 0);
        }
        EXPECT_EQ(index()->height, c.height);
        EXPECT_EQ(index()->count, c.entries);
        expectMirrored();
    }
}

// A full leaf hands entries to a neighbour with room, or through a full neighbour to the leaf
// beyond, before it splits, so leaves stay fuller than the halves a split leaves: nearly full when
// keys arrive in order either way, and over 85% full when they arrive scattered (splits alone
// leave about two thirds).
TEST_F(TreeTest, FullLeavesSpillToANeighbourBeforeSplitting) {
    struct Case {
        const char* name;
        std::int32_t (*key)(std::int32_t);
        double leastFill;  // of the leaves' capacity
    };
    const Case cases[] = {
        {"ascending", [](std::int32_t i) { return i; }, 0.95},
        {"descending", [](std::int32_t i) { return -i; }, 0.95},
        {"scattered",
         [](std::int32_t i) {
             // A bijection of 32-bit values: distinct keys in an order unrelated to i.
             auto x = static_cast<std::uint32_t>(i) * 0x9e3779b1u;
             x ^= x >> 15;
             x *= 0x85ebca77u;
             x ^= x >> 13;
             return static_cast<std::int32_t>(x);
         },
         0.85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rstore_clear(store, 0), 0);
        keys.clear();
        mirror.clear();
        for (std::int32_t i = 0; i < 100 * kLeafEntries; ++i) {
            ASSERT_EQ(insertKey(c.key(i)), 0);
        }
        std::int32_t leaves = 0;
        for (const TreeLeaf* leaf = firstLeaf(); leaf != nullptr; leaf = leaf->next) {
            ++leaves;
        }
        EXPECT_GE(index()->count, c.leastFill * leaves * kLeafEntries) << leaves << " leaves";
        expectMirrored();
    }
}

// Deleting entries until leaves fall below a quarter makes them take entries from a neighbour
// or merge with it, down to an empty index, whose every node is then released or spare.
TEST_F(TreeTest, LeavesMergeAsTheyEmpty) {
    const std::int32_t n = 3 * kLeafEntries;
    for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(insertKey(i), 0);
    }
    ASSERT_EQ(index()->height, 2);
    struct Case {
        const char* name;
        std::int32_t keepAbove;  // delete from the front while more entries than this remain
    };
    const Case cases[] = {
        {"first leaf below a quarter", n - kLeafEntries / 2},
        {"several merges", kLeafEntries + 1},
        {"back to a single leaf", kLeafEntries / 2},
        {"empty", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (static_cast<std::int32_t>(mirror.size()) > c.keepAbove) {
            deleteAt(static_cast<std::int32_t>(mirror.size()) / 3);
        }
        expectMirrored();
    }
    EXPECT_EQ(index()->root, nullptr);
    EXPECT_EQ(index()->height, 0);
    EXPECT_EQ(index()->nodes, 0);
    EXPECT_LE(index()->spareCount, kTreeSpareLimit);
}

// Cursor moves and positions on each side of every leaf boundary of a two-level tree.
// The leaf a search by images ended in serves the reads and changes that follow while the tree
// keeps its shape: an insertion after such a search lands where a descent from the root puts it,
// before every entry, on leaf boundaries and after every entry alike, whichever leaf the search
// ended in. The insertions search with the images off, so that the last search's leaf is the
// one they are handed.
TEST_F(TreeTest, TheLeafOfASearchByImagesServesTheInsertionsThatFollow) {
    for (std::int32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(insertKey(i * 4 + 2), 0);  // ascending
    }
    // The ends of the first two leaves: a key just below the entry there goes on the boundary.
    const std::int32_t boundary = firstLeaf()->count;
    const std::int32_t second = boundary + firstLeaf()->next->count;
    const std::int32_t searchedKeys[] = {2, 1998, 3998};  // in the first, a middle, the last leaf
    const std::int32_t insertedKeys[] = {-5, boundary * 4 + 1, second * 4 + 1, 9000};
    for (const std::int32_t searched : searchedKeys) {
        for (const std::int32_t inserted : insertedKeys) {
            SCOPED_TRACE(std::to_string(searched) + " then " + std::to_string(inserted));
            std::int32_t position = -1;
            ASSERT_EQ(indexSearch(index(), &searched, &position, RSTORE_MATCH_FIRST), 1);
            ASSERT_NE(index()->hintLeaf, nullptr);
            setKeyImagesEnabled(false);
            const std::int32_t rc = insertKey(inserted);
            setKeyImagesEnabled(true);
            ASSERT_EQ(rc, 0);
            expectMirrored();
        }
    }
}

// A removal that leaves every leaf in place keeps the leaf of the last search by images for the
// reads and the insertion that follow, with its positions one lower past the removed entry,
// whether that entry stood before the leaf, in it or after it (each position read through it
// holds the entry the mirror has there); removals that take a leaf below its least fill take the
// leaf away. The removals and insertions read records (images off), so that only the searches
// leave a leaf behind.
TEST_F(TreeTest, TheLeafOfASearchByImagesOutlivesRemovalsThatKeepEveryLeaf) {
    for (std::int32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(insertKey(i * 4 + 2), 0);  // ascending
    }
    const std::int32_t searchedKeys[] = {402, 1998, 3598};
    for (const std::int32_t searched : searchedKeys) {
        // The removed entry stands well before the searched leaf, in it, or well after it.
        for (const std::int32_t where : {-1, 0, 1}) {
            SCOPED_TRACE(std::to_string(searched) + ", removed at " + std::to_string(where));
            std::int32_t position = -1;
            ASSERT_EQ(indexSearch(index(), &searched, &position, RSTORE_MATCH_FIRST), 1);
            const std::int32_t start = index()->hintStart;
            const std::int32_t inLeaf = position == start ? start + 1 : start;
            setKeyImagesEnabled(false);
            deleteAt(where == 0 ? inLeaf : position + 100 * where);
            const bool kept = index()->hintLeaf != nullptr;
            for (std::int32_t p = start - 2; p < start + kLeafEntries; ++p) {
                ASSERT_EQ(treeEntryAt(index(), p), mirror[static_cast<std::size_t>(p)]) << p;
            }
            const std::int32_t rc = insertKey(searched + 1 + where);
            setKeyImagesEnabled(true);
            EXPECT_TRUE(kept);
            ASSERT_EQ(rc, 0);
            expectMirrored();
        }
    }
    const std::int32_t last = 3998;
    std::int32_t position = -1;
    ASSERT_EQ(indexSearch(index(), &last, &position, RSTORE_MATCH_FIRST), 1);
    setKeyImagesEnabled(false);
    // The first leaf falls below a quarter of its capacity on the way.
    const std::int32_t removals = firstLeaf()->count - kLeafEntries / 4 + 1;
    for (std::int32_t i = 0; i < removals; ++i) {
        deleteAt(0);
    }
    const bool kept = index()->hintLeaf != nullptr;
    const std::int32_t rc = insertKey(last + 1);
    setKeyImagesEnabled(true);
    EXPECT_FALSE(kept);
    ASSERT_EQ(rc, 0);
    expectMirrored();
}

TEST_F(TreeTest, PositionsOnLeafBoundaries) {
    for (std::int32_t i = 0; i < 4 * kLeafEntries; ++i) {
        ASSERT_EQ(insertKey(i * 2), 0);  // ascending
    }
    std::vector<std::int32_t> boundaries;
    std::int32_t start = 0;
    for (const TreeLeaf* leaf = firstLeaf(); leaf != nullptr; leaf = leaf->next) {
        boundaries.push_back(start);
        start += leaf->count;
    }
    ASSERT_GE(boundaries.size(), 4u);
    for (std::int32_t b : boundaries) {
        for (std::int32_t p : {b - 1, b}) {
            if (p < 0) {
                continue;
            }
            SCOPED_TRACE(p);
            std::int32_t length = 0;
            void* bytes = nullptr;
            ASSERT_EQ(rstore_moveTo(store, 0, p, &length, &bytes), 0);
            std::int32_t key = 0;
            std::memcpy(&key, bytes, 4);
            EXPECT_EQ(key, 2 * p);
            std::int32_t position = -1;
            ASSERT_EQ(rstore_getPosition(store, 0, &position), 0);
            EXPECT_EQ(position, p);
            if (p + 1 < static_cast<std::int32_t>(mirror.size())) {
                ASSERT_EQ(rstore_next(store, 0, &length, &bytes), 0);
                std::memcpy(&key, bytes, 4);
                EXPECT_EQ(key, 2 * (p + 1));
                ASSERT_EQ(rstore_previous(store, 0, &length, &bytes), 0);
            }
            std::int32_t found = 2 * p;
            void* probe = &found;
            ASSERT_EQ(rstore_findEqual(store, 0, &length, &probe), 0);
            ASSERT_EQ(rstore_getPosition(store, 0, &position), 0);
            EXPECT_EQ(position, p);
            std::int32_t between = 2 * p + 1;  // absent: at or before lands on p
            probe = &between;
            ASSERT_EQ(rstore_findAtOrBefore(store, 0, &length, &probe), 0);
            ASSERT_EQ(rstore_getPosition(store, 0, &position), 0);
            EXPECT_EQ(position, p);
        }
    }
    expectMirrored();
}

// Equal keys across leaf boundaries: the first and last of a run are found in any leaf.
TEST_F(TreeTest, RunsOfEqualKeysSpanLeaves) {
    for (std::int32_t i = 0; i < 3 * kLeafEntries; ++i) {
        ASSERT_EQ(insertKey(i < kLeafEntries / 2 ? 1 : (i < 2 * kLeafEntries + 10 ? 5 : 9)), 0);
    }
    expectMirrored();
    const auto first = std::find_if(mirror.begin(), mirror.end(), [&](std::int32_t r) {
        return keys[static_cast<std::size_t>(r)] == 5;
    });
    const auto last = std::find_if(mirror.rbegin(), mirror.rend(), [&](std::int32_t r) {
        return keys[static_cast<std::size_t>(r)] == 5;
    });
    std::int32_t key = 5;
    void* probe = &key;
    std::int32_t length = 0;
    std::int32_t position = -1;
    ASSERT_EQ(rstore_findEqual(store, 0, &length, &probe), 0);
    ASSERT_EQ(rstore_getPosition(store, 0, &position), 0);
    EXPECT_EQ(position, first - mirror.begin());
    probe = &key;
    ASSERT_EQ(rstore_findAtOrAfter(store, 0, &length, &probe), 0);
    ASSERT_EQ(rstore_getPosition(store, 0, &position), 0);
    EXPECT_EQ(position, static_cast<std::int32_t>(mirror.rend() - last) - 1);
}

// The pages by free space answer "the newest page with a block of this size" after frees and
// merges, as the walk of the page list newest first would.
TEST(PageStructureTest, NewestPageWithRoomAfterFreesAndMerges) {
    HookSession hooks;
    RecStore* store = rstore_support::makeStore();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(rstore_setPageSize(store, 512), 0);
    // Records of 152-byte blocks: three to a page of 500 bytes of room, 44 bytes left over.
    const std::string record(136, 'r');
    for (std::int32_t i = 0; i < 3 * 20; ++i) {
        ASSERT_EQ(rstore_insert(store, 136, record.data()), 0);
    }
    ASSERT_EQ(store->pageCount, 20);
    auto newestWalk = [&](std::int32_t needed) -> StorePage* {
        for (StorePage* p = store->pages; p != nullptr; p = olderPage(store, p)) {
            if (p->largestFree >= needed) {
                return p;
            }
        }
        return nullptr;
    };
    struct Case {
        const char* name;
        std::vector<std::int32_t> deletions;  // record numbers
        std::vector<std::int32_t> asks;       // block sizes asked for
    };
    const Case cases[] = {
        {"full pages", {}, {44, 45, 152}},
        {"one block freed in an old page", {4}, {152, 153, 196, 197}},
        {"two touching blocks merge", {3, 5}, {304, 348, 349}},
        {"a newer page frees less", {40}, {152, 304, 348}},
        {"a whole page freed", {30, 31, 32}, {500, 348, 152}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::int32_t r : c.deletions) {
            std::int32_t length = 0;
            ASSERT_EQ(rstore_moveTo(store, -1, r, &length, nullptr), 0);
            ASSERT_EQ(rstore_delete(store, -1), 0);
        }
        ASSERT_EQ(rstore_checkIntegrity(store), "");
        for (std::int32_t needed : c.asks) {
            EXPECT_EQ(newestPageWithRoom(store, needed), newestWalk(needed)) << needed;
        }
        std::int32_t largest = 0;
        for (std::int32_t n = 0; n < store->pageCount; ++n) {
            largest = std::max<std::int32_t>(largest, store->pageTable[n]->largestFree);
        }
        EXPECT_EQ(largestFreeOfAllPages(store), largest);
    }
    ASSERT_EQ(rstore_destroy(store), 0);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

// A store of 512-byte pages holding one record each goes past 32,768 pages, the most a 16-bit
// page number could name; every record stays reachable, and space freed in the oldest page is
// still found first fit.
TEST(PageStructureTest, MoreThan32768Pages) {
    HookSession hooks;
    RecStore* store = rstore_support::makeStore();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(rstore_setPageSize(store, 512), 0);
    constexpr std::int32_t kPages = 32768 + 100;
    std::string record(484, '\0');  // block 496, and the 4 bytes left join it: a page each
    for (std::int32_t i = 0; i < kPages; ++i) {
        std::memcpy(record.data(), &i, 4);
        ASSERT_EQ(rstore_insert(store, 484, record.data()), 0) << i;
    }
    EXPECT_EQ(store->pageCount, kPages);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    for (std::int32_t i : {0, 32766, 32767, 32768, kPages - 1}) {
        std::int32_t length = 0;
        void* bytes = nullptr;
        ASSERT_EQ(rstore_moveTo(store, -1, i, &length, &bytes), 0);
        std::int32_t stored = -1;
        std::memcpy(&stored, bytes, 4);
        EXPECT_EQ(stored, i);
        EXPECT_EQ(store->slots[i]->page, i);
    }
    // Free the record of page 0: the next record goes there, not into a new page.
    std::int32_t length = 0;
    ASSERT_EQ(rstore_moveTo(store, -1, 0, &length, nullptr), 0);
    ASSERT_EQ(rstore_delete(store, -1), 0);
    ASSERT_EQ(rstore_insert(store, 484, record.data()), 0);
    EXPECT_EQ(store->slots[0]->page, 0);
    EXPECT_EQ(store->pageCount, kPages);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    ASSERT_EQ(rstore_destroy(store), 0);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

}  // namespace
