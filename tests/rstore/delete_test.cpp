// Deletion: returning a record's block to its page (merging free neighbours), record numbers,
// cursors after a deletion, and deletions that find no memory for the free-slot stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rstore/update_support.h"

using namespace rstore::internal;

namespace update_test {
namespace {

// ---- Free-list merging on one page --------------------------------------------------------

struct Segment {
    int offset;
    int size;
    bool free;
};

struct MergeCase {
    const char* name;
    std::vector<Segment> layout;  // from offset 12 on; a record fills the rest of the page
    int deleteAt;                 // offset of the record block deleted
    std::vector<std::pair<int, int>> freeAfter;
};

void PrintTo(const MergeCase& c, std::ostream* out) {
    *out << c.name;
}

class FreeListMerge : public StoreTest, public ::testing::WithParamInterface<MergeCase> {
  protected:
    // The byte every record lays at data position i, so that a record damaged by a deletion
    // shows.
    static std::uint8_t pattern(int offset, int i) {
        return static_cast<std::uint8_t>(offset / 4 + i * 13);
    }

    // Lays out page 0 of the store exactly as `segments` say (record blocks fully used), with a
    // record block after the last segment up to the end of the page. Returns record numbers by
    // block offset.
    std::map<int, std::int32_t> layOut(std::vector<Segment> segments) {
        int end = segments.back().offset + segments.back().size;
        if (end < RSTORE_DEFAULT_PAGE_SIZE) {
            segments.push_back({end, RSTORE_DEFAULT_PAGE_SIZE - end, false});
        }
        const auto records = std::count_if(segments.begin(), segments.end(),
                                           [](const Segment& s) { return !s.free; });
        for (int i = 0; i < records; ++i) {
            insert({});  // slots for the records; their blocks are replaced below
        }
        EXPECT_EQ(store->pageCount, 1);
        StorePage* page = store->pageTable[0];
        std::map<int, std::int32_t> numbers;
        std::int32_t record = 0;
        int previousFree = 0;
        page->firstFree = 0;
        page->largestFree = 0;
        for (const Segment& s : segments) {
            if (s.free) {
                FreeBlock* block = freeBlockAt(page, s.offset);
                block->next = 0;
                block->prev = static_cast<std::int16_t>(previousFree);
                block->size = static_cast<std::int16_t>(s.size);
                if (previousFree == 0) {
                    page->firstFree = static_cast<std::int16_t>(s.offset);
                } else {
                    freeBlockAt(page, previousFree)->next = static_cast<std::int16_t>(s.offset);
                }
                page->largestFree = std::max<std::int16_t>(page->largestFree, block->size);
                previousFree = s.offset;
                continue;
            }
            auto* block = reinterpret_cast<RecordBlock*>(pageBytes(page) + s.offset);
            block->length = static_cast<std::int16_t>(s.size - 12);
            block->blockSize = static_cast<std::int16_t>(s.size);
            block->page = 0;
            for (int i = 0; i < block->length; ++i) {
                recordData(block)[i] = pattern(s.offset, i);
            }
            store->slots[record] = block;
            numbers[s.offset] = record++;
        }
        recomputeLargestFree(store, page);  // the store's page structure learns the new layout
        return numbers;
    }

    bool intact(int offset, std::int32_t record) const {
        RecordBlock* b = block(record);
        if (b == nullptr || offsetInPage(store->pageTable[0], b) != offset) {
            return false;
        }
        for (int i = 0; i < b->length; ++i) {
            if (recordData(b)[i] != pattern(offset, i)) {
                return false;
            }
        }
        return true;
    }
};

TEST_P(FreeListMerge, ReleasedBlockJoinsItsNeighbours) {
    const MergeCase& c = GetParam();
    std::map<int, std::int32_t> numbers = layOut(c.layout);
    ASSERT_EQ(rstore_checkIntegrity(store), "") << "the laid-out page itself";
    ASSERT_EQ(numbers.count(c.deleteAt), 1u);

    select(numbers[c.deleteAt]);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    expectConsistent();

    StorePage* page = store->pageTable[0];
    EXPECT_EQ(freeList(page), c.freeAfter);
    int previous = 0;
    int largest = 0;
    for (const auto& [offset, size] : c.freeAfter) {
        EXPECT_EQ(freeBlockAt(page, offset)->prev, previous) << "block at " << offset;
        previous = offset;
        largest = std::max(largest, size);
    }
    EXPECT_EQ(page->largestFree, largest);
    EXPECT_EQ(store->pageCount, 1);
    EXPECT_EQ(block(numbers[c.deleteAt]), nullptr);
    for (const auto& [offset, record] : numbers) {
        if (offset != c.deleteAt) {
            EXPECT_TRUE(intact(offset, record)) << "record block at " << offset;
        }
    }
}

// R = record block, F = free block; the record block after the last segment listed runs to the
// end of the 8192-byte page.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeListMerge,
    ::testing::Values(
        // F100 R140 F300: the record joins both.
        MergeCase{"BothNeighbours",
                  {{12, 88, false}, {100, 40, true}, {140, 160, false}, {300, 64, true}},
                  140,
                  {{100, 264}}},
        // F100 R140 R180 F300: the record at 180 joins only the block after it.
        MergeCase{"FollowingOnly",
                  {{12, 88, false},
                   {100, 40, true},
                   {140, 40, false},
                   {180, 120, false},
                   {300, 64, true}},
                  180,
                  {{100, 40}, {180, 184}}},
        // Same page, the record at 140 joins only the block before it.
        MergeCase{"PrecedingOnly",
                  {{12, 88, false},
                   {100, 40, true},
                   {140, 40, false},
                   {180, 120, false},
                   {300, 64, true}},
                  140,
                  {{100, 80}, {300, 64}}},
        // The record becomes the first free block, absorbing the one that was first.
        MergeCase{"FollowingFirstBlock",
                  {{12, 88, false}, {100, 40, false}, {140, 160, true}},
                  100,
                  {{100, 200}}},
        // The last free block of the list grows over the record at the page's end.
        MergeCase{"PrecedingAtPageEnd", {{12, 8000, true}, {8012, 180, false}}, 8012, {{12, 8180}}},
        MergeCase{"FirstBlockOfPage", {{12, 88, false}, {100, 40, true}}, 12, {{12, 128}}},
        // Touching no free block: linked in before, between or after the others.
        MergeCase{"BeforeAllOthers",
                  {{12, 88, false}, {100, 40, false}, {140, 160, false}, {300, 64, true}},
                  100,
                  {{100, 40}, {300, 64}}},
        MergeCase{"BetweenTwo",
                  {{12, 88, false},
                   {100, 40, true},
                   {140, 40, false},
                   {180, 40, false},
                   {220, 80, false},
                   {300, 64, true}},
                  180,
                  {{100, 40}, {180, 40}, {300, 64}}},
        MergeCase{"AfterAllOthers",
                  {{12, 88, false},
                   {100, 40, true},
                   {140, 160, false},
                   {300, 64, true},
                   {364, 100, false}},
                  464,
                  {{100, 40}, {300, 64}, {464, 7728}}},
        // An empty free list: the record's block becomes the only free block.
        MergeCase{"EmptyList", {{12, 88, false}, {100, 40, false}}, 100, {{100, 40}}},
        MergeCase{"OnlyRecordOfPage", {{12, 8180, false}}, 12, {{12, 8180}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// ---- Deleting through the interface --------------------------------------------------------

class DeleteTest : public StoreTest {};

// Deleting every record of a page, in any order, leaves one free block from offset 12 to the end
// of the page, and the page stays.
TEST_F(DeleteTest, EmptiedPageIsOneFreeBlockAndStays) {
    const std::vector<std::size_t> lengths = {4, 40, 17, 100, 8, 250, 33, 0, 64, 9};
    const std::vector<std::vector<std::int32_t>> orders = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
        {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
        {0, 2, 4, 6, 8, 1, 3, 5, 7, 9},
        {5, 3, 8, 0, 9, 1, 6, 2, 7, 4},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        ASSERT_EQ(rstore_clear(store, 1), 0);
        for (std::size_t length : lengths) {
            insert(Bytes(length, 0x5a));
        }
        ASSERT_EQ(store->pageCount, 1);
        StorePage* page = store->pageTable[0];
        for (std::int32_t record : order) {
            select(record);
            ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
            expectConsistent();
        }
        EXPECT_EQ(records(), 0);
        EXPECT_EQ(store->pageCount, 1);
        EXPECT_EQ(store->pageTable[0], page);
        EXPECT_TRUE(hooks.isLive(page));
        EXPECT_EQ(freeList(page), (std::vector<std::pair<int, int>>{{12, 8180}}));
        EXPECT_EQ(page->largestFree, 8180);
    }
}

TEST_F(DeleteTest, FreedNumbersAreReusedLastInFirstOut) {
    insertKeys({10, 20, 30, 40, 50});
    for (std::int32_t record : {3, 1}) {
        select(record);
        ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
        expectConsistent();
    }
    EXPECT_EQ(records(), 3);
    EXPECT_EQ(store->slotCount, 5);
    EXPECT_EQ(insert(makeRecord(60, 0)), 1);
    EXPECT_EQ(insert(makeRecord(70, 0)), 3);
    EXPECT_EQ(insert(makeRecord(80, 0)), 5);
}

TEST_F(DeleteTest, PhysicalCursorStaysOnTheEmptiedNumber) {
    insertKeys({10, 20, 30});
    select(1);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    expectConsistent();
    std::int32_t position = -1;
    std::int32_t length = 0;
    void* bytes = nullptr;
    EXPECT_EQ(rstore_getPosition(store, RSTORE_NO_INDEX, &position), 0);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(rstore_current(store, RSTORE_NO_INDEX, &length, &bytes), RSTORE_E_EMPTY_SLOT);
    // Deleting the same record again finds nothing under the cursor.
    EXPECT_EQ(rstore_delete(store, RSTORE_NO_INDEX), RSTORE_E_BAD_POSITION);
    EXPECT_EQ(records(), 2);
    ASSERT_EQ(rstore_next(store, RSTORE_NO_INDEX, &length, &bytes), 0);
    EXPECT_EQ(readInt(bytes, 0), 30);
}

TEST_F(DeleteTest, IndexCursorDesignatesTheFollowingRecord) {
    insertKeys({40, 10, 30, 20});  // index order: 10 20 30 40
    std::int32_t index = addIndex(intKey(0));
    std::int32_t length = 0;
    void* bytes = nullptr;
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 2, &length, &bytes), 0);

    ASSERT_EQ(rstore_moveTo(store, index, 1, &length, &bytes), 0);
    ASSERT_EQ(readInt(bytes, 0), 20);
    ASSERT_EQ(rstore_delete(store, index), 0);
    expectConsistent();
    ASSERT_EQ(rstore_current(store, index, &length, &bytes), 0);
    EXPECT_EQ(readInt(bytes, 0), 30);
    EXPECT_EQ(store->currentRecord, 2) << "an index deletion moves no physical cursor";

    // Deleting the last entry leaves the cursor past the end; previous gives the new last.
    ASSERT_EQ(rstore_last(store, index, &length, &bytes), 0);
    ASSERT_EQ(readInt(bytes, 0), 40);
    ASSERT_EQ(rstore_delete(store, index), 0);
    expectConsistent();
    EXPECT_EQ(rstore_current(store, index, &length, &bytes), RSTORE_E_BAD_POSITION);
    EXPECT_EQ(rstore_delete(store, index), RSTORE_E_BAD_POSITION);
    ASSERT_EQ(rstore_previous(store, index, &length, &bytes), 0);
    EXPECT_EQ(readInt(bytes, 0), 30);
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{1, 2}));
}

TEST_F(DeleteTest, DeletionLeavesEveryIndex) {
    insertKeys({10, 20, 30, 40});
    std::int32_t byKey = addIndex(intKey(0));
    std::int32_t byTag = addIndex(intKey(1, 4, RSTORE_FLAG_DESCENDING));
    std::int32_t length = 0;
    ASSERT_EQ(rstore_moveTo(store, byTag, 0, &length, nullptr), 0);  // tag 3: record 3
    ASSERT_EQ(rstore_delete(store, byTag), 0);
    expectConsistent();
    EXPECT_EQ(entries(byKey), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(entries(byTag), (std::vector<std::int32_t>{2, 1, 0}));
}

TEST_F(DeleteTest, NothingUnderTheCursor) {
    std::int32_t length = 0;
    EXPECT_EQ(rstore_delete(store, RSTORE_NO_INDEX), RSTORE_E_BAD_POSITION) << "empty store";
    insertKeys({10, 20});
    std::int32_t index = addIndex(intKey(0));
    KeyDef key = intKey(0);
    ASSERT_EQ(rstore_addIndexAt(store, 1, &key, nullptr), 0);
    ASSERT_EQ(rstore_dropIndex(store, 1), 0);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int32_t order;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"index cursor past the end", [&] { setCursor(store->indexes[index], 2); }, index,
         RSTORE_E_BAD_POSITION},
        {"negative index cursor", [&] { setCursor(store->indexes[index], -1); }, index,
         RSTORE_E_BAD_POSITION},
        {"physical cursor past the end", [&] { store->currentRecord = 2; }, RSTORE_NO_INDEX,
         RSTORE_E_BAD_POSITION},
        {"index number without an index", [] {}, 1, RSTORE_E_NO_SUCH_INDEX},
        {"index number outside the slots", [] {}, 2, RSTORE_E_BAD_INDEX},
        {"order below -1", [] {}, -2, RSTORE_E_BAD_INDEX},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(rstore_delete(store, c.order), c.expected) << c.what;
        EXPECT_EQ(records(), 2) << c.what;
        expectConsistent();
    }
    // A marked entry of a suspended index is no record either.
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 0, &length, nullptr), 0);
    ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    ASSERT_EQ(entries(index), (std::vector<std::int32_t>{-1, 1}));
    setCursor(store->indexes[index], 0);
    EXPECT_EQ(rstore_delete(store, index), RSTORE_E_BAD_POSITION);
    EXPECT_EQ(records(), 1);
}

// ---- Deletion without memory for the free-slot stack --------------------------------------

// Every allocation a deletion makes fails in turn: the deletion then reports no memory and the
// record stays stored and indexed.
TEST(DeleteFaults, RecordStaysWhenTheFreeSlotStackCannotGrow) {
    // Stack not yet allocated (first deletion) and stack full (129th deletion).
    for (std::int32_t deletedBefore : {0, 128}) {
        SCOPED_TRACE("deleted before: " + std::to_string(deletedBefore));
        for (std::int64_t n = 1;; ++n) {
            rstore_support::HookSession hooks;
            RecStore* store = rstore_support::makeStore();
            ASSERT_NE(store, nullptr);
            KeyDef key = intKey(1);
            std::int32_t index = -1;
            ASSERT_EQ(rstore_addIndex(store, &index, &key, nullptr), 0);
            for (std::int32_t i = 0; i < deletedBefore + 3; ++i) {
                Bytes bytes = makeRecord(1000 - i, i);
                ASSERT_EQ(rstore_insert(store, 8, bytes.data()), 0);
            }
            std::int32_t length = 0;
            for (std::int32_t i = 0; i < deletedBefore; ++i) {
                ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, i, &length, nullptr), 0);
                ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
            }
            const std::int32_t victim = deletedBefore + 1;
            ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, victim, &length, nullptr), 0);
            RecordBlock* before = store->slots[victim];
            const std::int32_t entriesBefore = store->indexes[index]->count;

            hooks.failAt(n);
            std::int32_t rc = rstore_delete(store, RSTORE_NO_INDEX);
            const bool hit = hooks.failedCalls() > 0;
            hooks.disarm();
            EXPECT_EQ(rstore_checkIntegrity(store), "");
            if (hit) {
                EXPECT_EQ(rc, RSTORE_E_NO_MEMORY);
                EXPECT_EQ(store->slots[victim], before);
                EXPECT_EQ(store->indexes[index]->count, entriesBefore);
                EXPECT_EQ(store->freeSlotCount, deletedBefore);
                Bytes key = makeRecord(1000 - victim, 0);
                void* found = key.data();
                EXPECT_EQ(rstore_findEqual(store, index, &length, &found), 0);
                EXPECT_EQ(found, recordData(before));
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(store->slots[victim], nullptr);
            }
            EXPECT_EQ(rstore_destroy(store), 0);
            EXPECT_TRUE(hooks.allReleased()) << hooks.report();
            if (!hit) {
                EXPECT_EQ(n, 2) << "one allocation (the stack) per deletion here";
                break;
            }
        }
    }
}

}  // namespace
}  // namespace update_test
