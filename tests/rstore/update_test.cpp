// Updates: in place within the record's block, moving past it (same record number), through the
// record's own bytes, index re-sorting and refusals, suspended indexes, and allocation faults.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rstore/update_support.h"

using namespace rstore::internal;

namespace update_test {
namespace {

class UpdateTest : public StoreTest {
  protected:
    std::int32_t update(std::int32_t order, const Bytes& bytes) {
        return rstore_update(store, order, static_cast<std::int32_t>(bytes.size()), bytes.data());
    }
    // Keys of the index's entries in its order.
    std::vector<std::int32_t> keysOf(std::int32_t index) const {
        std::vector<std::int32_t> keys;
        for (std::int32_t record : entries(index)) {
            keys.push_back(readInt(recordData(block(record)), 0));
        }
        return keys;
    }
    std::int32_t cursorOf(std::int32_t index) const {
        return rstore::internal::cursorOf(store->indexes[index]);
    }
};

// ---- Block size: in place or moved --------------------------------------------------------

struct ResizeCase {
    const char* name;
    std::size_t before;
    std::size_t after;
    bool inPlace;
};

class UpdateResize : public UpdateTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(UpdateResize, KeepsTheBlockWhileTheRecordFits) {
    const ResizeCase& c = GetParam();
    const std::int32_t record = insert(makeRecord(1, 1, c.before));
    const std::int32_t other = insert(makeRecord(2, 2, 24));
    select(other);
    RecordBlock* oldBlock = block(record);
    const std::int16_t oldBlockSize = oldBlock->blockSize;
    StorePage* page = store->pageTable[0];
    const auto freeBefore = freeList(page);
    const std::int16_t largestBefore = page->largestFree;

    // A record is moved by its current order's cursor: physical order here.
    select(record);
    const Bytes replacement = makeRecord(9, 9, c.after);
    ASSERT_EQ(update(RSTORE_NO_INDEX, replacement), 0);
    expectConsistent();

    EXPECT_EQ(stored(record), replacement);
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(stored(other), makeRecord(2, 2, 24));
    if (c.inPlace) {
        EXPECT_EQ(block(record), oldBlock);
        EXPECT_EQ(block(record)->blockSize, oldBlockSize) << "blocks never shrink";
        EXPECT_EQ(freeList(page), freeBefore);
        EXPECT_EQ(page->largestFree, largestBefore);
    } else {
        EXPECT_NE(block(record), oldBlock);
        // A new block of its own size, or the whole free block when less than a free block's
        // header would remain.
        const std::int32_t needed = blockSizeFor(static_cast<std::int32_t>(c.after));
        EXPECT_GE(block(record)->blockSize, needed);
        EXPECT_LE(block(record)->blockSize, needed + 6);
        EXPECT_EQ(store->currentRecord, record);
        EXPECT_EQ(store->slotCount, 2) << "the record keeps its number";
        EXPECT_EQ(store->freeSlotCount, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateResize,
    ::testing::Values(ResizeCase{"Shorter", 40, 20, true}, ResizeCase{"ToZero", 40, 0, true},
                      ResizeCase{"SameLength", 40, 40, true},
                      // 17 bytes take a 32-byte block: up to 20 still fit it.
                      ResizeCase{"IntoSlack", 17, 20, true}, ResizeCase{"PastSlack", 17, 21, false},
                      ResizeCase{"FromZeroIntoSlack", 0, 4, true},
                      ResizeCase{"FromZeroPastSlack", 0, 5, false},
                      ResizeCase{"Longer", 20, 300, false},
                      ResizeCase{"LargestRecord", 8, 8164, false}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, ShrunkRecordGrowsBackInItsOwnBlock) {
    const std::int32_t record = insert(makeRecord(1, 1, 200));
    RecordBlock* original = block(record);
    select(record);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(1, 2, 8)), 0);
    expectConsistent();
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(1, 3, 200)), 0);
    expectConsistent();
    EXPECT_EQ(block(record), original);
    EXPECT_EQ(stored(record), makeRecord(1, 3, 200));
}

TEST_F(UpdateTest, MovedRecordLeavesItsOldSpaceFree) {
    insertKeys({1, 2, 3}, 20);  // 32-byte blocks carved from the top: 8160, 8128, 8096
    select(1);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(2, 7, 100)), 0);
    expectConsistent();
    StorePage* page = store->pageTable[0];
    EXPECT_EQ(offsetInPage(page, block(1)), 8096 - 112);
    EXPECT_EQ(freeList(page),
              (std::vector<std::pair<int, int>>{{12, 8096 - 112 - 12}, {8128, 32}}));
}

TEST_F(UpdateTest, RecordTooBigForAPage) {
    const std::int32_t record = insert(makeRecord(1, 1));
    select(record);
    EXPECT_EQ(update(RSTORE_NO_INDEX, Bytes(8165, 1)), RSTORE_E_TOO_BIG);
    EXPECT_EQ(update(RSTORE_NO_INDEX, Bytes(40000, 1)), RSTORE_E_TOO_BIG);
    EXPECT_EQ(stored(record), makeRecord(1, 1));
    EXPECT_EQ(store->pageCount, 1);
}

// The longest record an insertion takes (8164 bytes, a block of 8176) leaves less than a free
// block's header of a fresh page, so its block is the whole 8180 bytes: in place the record can
// grow to 8168 bytes, beyond what any insertion or move takes.
TEST_F(UpdateTest, ARecordInAWholePageBlockGrowsPastTheLongestInsertion) {
    const std::int32_t record = insert(Bytes(8164, 1));
    ASSERT_EQ(block(record)->blockSize, 8192 - RSTORE_PAGE_HEADER);
    select(record);
    ASSERT_EQ(update(RSTORE_NO_INDEX, Bytes(8168, 2)), 0);
    expectConsistent();
    EXPECT_EQ(stored(record), Bytes(8168, 2));
    std::int32_t length = 0;
    std::vector<std::uint8_t> buffer(8168);
    ASSERT_EQ(rstore_currentCopy(store, RSTORE_NO_INDEX, &length, buffer.data()), 0);
    EXPECT_EQ(length, 8168);
    EXPECT_EQ(update(RSTORE_NO_INDEX, Bytes(8169, 3)), RSTORE_E_TOO_BIG);
    EXPECT_EQ(rstore_insert(store, 8165, Bytes(8165, 4).data()), RSTORE_E_TOO_BIG);
}

// ---- Through the record's own bytes ---------------------------------------------------------

TEST_F(UpdateTest, OwnBytesReSortTheIndexesWithoutCopying) {
    insertKeys({10, 20, 30});
    const std::int32_t index = addIndex(intKey(0));
    std::int32_t length = 0;
    void* bytes = nullptr;
    ASSERT_EQ(rstore_moveTo(store, index, 0, &length, &bytes), 0);
    writeInt(bytes, 0, 25);
    ASSERT_EQ(rstore_update(store, index, length, bytes), 0);
    expectConsistent();
    EXPECT_EQ(keysOf(index), (std::vector<std::int32_t>{20, 25, 30}));
    EXPECT_EQ(cursorOf(index), 1);
    EXPECT_EQ(recordData(block(0)), bytes);

    // Shorter through the own bytes: still in place.
    ASSERT_EQ(rstore_update(store, index, 6, bytes), 0);
    expectConsistent();
    EXPECT_EQ(block(0)->length, 6);
    EXPECT_EQ(recordData(block(0)), bytes);
}

TEST_F(UpdateTest, OwnBytesCannotGrowPastTheBlock) {
    const Bytes original = makeRecord(1, 1, 20);
    const std::int32_t record = insert(original);  // 32-byte block
    std::int32_t length = 0;
    void* bytes = nullptr;
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, record, &length, &bytes), 0);
    RecordBlock* before = block(record);
    EXPECT_EQ(rstore_update(store, RSTORE_NO_INDEX, 21, bytes), RSTORE_E_TOO_BIG);
    // Data that overlaps the record's bytes would be released before it is copied.
    EXPECT_EQ(rstore_update(store, RSTORE_NO_INDEX, 21, static_cast<std::uint8_t*>(bytes) + 4),
              RSTORE_E_TOO_BIG);
    EXPECT_EQ(block(record), before);
    EXPECT_EQ(stored(record), original);
    // In place, data inside the record's own bytes is moved, not copied over itself.
    ASSERT_EQ(rstore_update(store, RSTORE_NO_INDEX, 16, static_cast<std::uint8_t*>(bytes) + 4), 0);
    EXPECT_EQ(stored(record), Bytes(original.begin() + 4, original.end()));
}

// A refused update through the own bytes cannot undo the caller's edit; it leaves the record
// at its old length and its index entries where they stood, so writing the old bytes back gives
// a consistent store again.
TEST_F(UpdateTest, RefusedOwnBytesUpdateChangesNothing) {
    insertKeys({10, 20, 30});
    const std::int32_t index = addIndex(intKey(1));
    std::int32_t length = 0;
    void* bytes = nullptr;
    ASSERT_EQ(rstore_moveTo(store, index, 1, &length, &bytes), 0);
    writeInt(bytes, 0, 30);
    EXPECT_EQ(rstore_update(store, index, length, bytes), RSTORE_E_DUPLICATE);
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(cursorOf(index), 1);
    writeInt(bytes, 0, 20);
    expectConsistent();
}

// ---- Indexes ------------------------------------------------------------------------------

struct ResortCase {
    const char* name;
    std::size_t length;  // of the new contents: 8 stays in place, 100 moves
    std::int32_t newKey;
    std::vector<std::int32_t> keysAfter;
    std::int32_t cursorAfter;
};

class UpdateResort : public UpdateTest, public ::testing::WithParamInterface<ResortCase> {};

// The record with key 20 changes its key; every maintained index re-sorts it and its cursor
// follows the new entry.
TEST_P(UpdateResort, EntryMovesToItsNewPlace) {
    const ResortCase& c = GetParam();
    insertKeys({30, 10, 20, 40});
    const std::int32_t ascending = addIndex(intKey(0));
    const std::int32_t descending = addIndex(intKey(0, 0, RSTORE_FLAG_DESCENDING));
    std::int32_t length = 0;
    ASSERT_EQ(rstore_moveTo(store, ascending, 1, &length, nullptr), 0);
    ASSERT_EQ(update(ascending, makeRecord(c.newKey, 2, c.length)), 0);
    expectConsistent();
    EXPECT_EQ(keysOf(ascending), c.keysAfter);
    EXPECT_EQ(keysOf(descending),
              std::vector<std::int32_t>(c.keysAfter.rbegin(), c.keysAfter.rend()));
    EXPECT_EQ(cursorOf(ascending), c.cursorAfter);
    EXPECT_EQ(cursorOf(descending), 3 - c.cursorAfter);
    EXPECT_EQ(stored(2), makeRecord(c.newKey, 2, c.length));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateResort,
    ::testing::Values(ResortCase{"InPlaceToFront", 8, 5, {5, 10, 30, 40}, 0},
                      ResortCase{"InPlaceToBack", 8, 50, {10, 30, 40, 50}, 3},
                      ResortCase{"InPlaceSameKey", 8, 20, {10, 20, 30, 40}, 1},
                      ResortCase{"MovedToFront", 100, 5, {5, 10, 30, 40}, 0},
                      ResortCase{"MovedBetween", 100, 35, {10, 30, 35, 40}, 2}),
    [](const ::testing::TestParamInfo<ResortCase>& info) { return std::string(info.param.name); });

// A unique index takes a record whose key stays the same, in place and when it moves.
TEST_F(UpdateTest, UniqueIndexKeepsTheSameKey) {
    insertKeys({10, 20, 30});
    const std::int32_t index = addIndex(intKey(1));
    for (std::size_t length : {8u, 12u, 200u}) {
        SCOPED_TRACE(length);
        select(1);
        ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(20, 99, length)), 0);
        expectConsistent();
        EXPECT_EQ(keysOf(index), (std::vector<std::int32_t>{10, 20, 30}));
    }
}

// An update that keeps a unique key puts the index's cursor on the record's entry; the cursor
// keeps that position when a deletion before it shifts the entries, as a cursor always does.
TEST_F(UpdateTest, KeptUniqueKeyLeavesTheCursorAtTheEntrysPosition) {
    insertKeys({10, 20, 30, 40});
    const std::int32_t index = addIndex(intKey(1));
    std::int32_t length = 0;
    ASSERT_EQ(rstore_moveTo(store, index, 0, &length, nullptr), 0);
    select(2);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 99)), 0);
    std::int32_t position = -1;
    ASSERT_EQ(rstore_getPosition(store, index, &position), 0);
    EXPECT_EQ(position, 2);
    select(0);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    ASSERT_EQ(rstore_getPosition(store, index, &position), 0);
    EXPECT_EQ(position, 2);
    Bytes found(8);
    ASSERT_EQ(rstore_previousCopy(store, index, &length, found.data()), 0);
    EXPECT_EQ(found, makeRecord(30, 99));
    expectConsistent();
}

// An index that stores equal keys but holds none keeps the entry of a record whose key an update
// keeps where it stands, cursor on it; once it holds two equal keys, such an update puts the
// entry where the binary search over the other entries meets its key, as for any changed key.
TEST_F(UpdateTest, KeptKeyOfAnIndexWithoutEqualKeys) {
    insertKeys({10, 20, 30, 40});
    const std::int32_t index = addIndex(intKey(0));
    EXPECT_TRUE(store->indexes[index]->keysDistinct);
    select(2);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 99)), 0);
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(cursorOf(index), 2);
    EXPECT_TRUE(store->indexes[index]->keysDistinct);
    expectConsistent();
    // Record 4 has key 30 too: the search meets record 2's entry at position 2 and puts the new
    // one there.
    insertKeys({30});
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1, 4, 2, 3}));
    EXPECT_FALSE(store->indexes[index]->keysDistinct);
    // With record 2's entry set aside, the search meets record 4's at position 2: record 2's
    // entry goes in front of it.
    select(2);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 98)), 0);
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1, 2, 4, 3}));
    EXPECT_EQ(cursorOf(index), 2);
    // A removal does not bring equal keys back together, so the index still records some until
    // it is empty.
    select(4);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    EXPECT_FALSE(store->indexes[index]->keysDistinct);
    expectConsistent();
    for (std::int32_t record : {0, 1, 2, 3}) {
        select(record);
        ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    }
    EXPECT_TRUE(store->indexes[index]->keysDistinct);
    expectConsistent();
}

struct RefusalCase {
    const char* name;
    std::size_t length;
    std::int32_t newKey;
    std::int32_t newTag;
    std::int32_t expected;
};

class UpdateRefused : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

// An index that refuses the new contents leaves the old record stored, every index and cursor as
// before and the pages untouched, whether or not the record would have moved.
TEST_P(UpdateRefused, OldRecordStaysIndexed) {
    const RefusalCase& c = GetParam();
    insertKeys({10, 20, 30});
    const std::int32_t byKey = addIndex(intKey(0));  // takes any key, placed first
    KeyDef tagKey = intKey(1, 4);
    ASSERT_EQ(rstore_addIndexAt(store, 1, &tagKey, nullptr), 0);  // unique tags 0, 1, 2
    std::int32_t length = 0;
    ASSERT_EQ(rstore_moveTo(store, byKey, 2, &length, nullptr), 0);
    ASSERT_EQ(rstore_moveTo(store, 1, 0, &length, nullptr), 0);
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 1, &length, nullptr), 0);
    RecordBlock* oldBlock = block(1);
    const auto freeBefore = freeList(store->pageTable[0]);
    const auto keyEntries = entries(byKey);
    const auto tagEntries = entries(1);
    const std::int64_t callsBefore = hooks.allocations() + hooks.reallocations();

    EXPECT_EQ(update(RSTORE_NO_INDEX, makeRecord(c.newKey, c.newTag, c.length)), c.expected);
    expectConsistent();
    EXPECT_EQ(block(1), oldBlock);
    EXPECT_EQ(stored(1), makeRecord(20, 1));
    EXPECT_EQ(entries(byKey), keyEntries);
    EXPECT_EQ(entries(1), tagEntries);
    EXPECT_EQ(cursorOf(byKey), 2);
    EXPECT_EQ(cursorOf(1), 0);
    EXPECT_EQ(store->currentRecord, 1);
    EXPECT_EQ(freeList(store->pageTable[0]), freeBefore);
    EXPECT_EQ(store->pageCount, 1);
    EXPECT_EQ(store->freeSlotCount, 0);
    EXPECT_EQ(hooks.allocations() + hooks.reallocations() - callsBefore, c.length > 8 ? 1 : 0)
        << "only the free-slot stack of a moving update is prepared";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefused,
    ::testing::Values(RefusalCase{"DuplicateInPlace", 8, 15, 2, RSTORE_E_DUPLICATE},
                      RefusalCase{"DuplicateMoving", 100, 15, 0, RSTORE_E_DUPLICATE},
                      // 6 bytes hold the key but not the tag of the unfiltered tag index.
                      RefusalCase{"ShortInPlace", 6, 15, 0, RSTORE_E_SHORT_RECORD}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, FilterDecidesMembershipAfresh) {
    insertKeys({10, 20, 30});
    Bytes filter = makeRecord(0, 7);  // tag 7; a zero key matches any key
    KeyDef key{};
    std::uint8_t image[8] = {};
    ASSERT_EQ(rstore_defineKey(&key, 0, 2, image, image + 4, 0, RSTORE_TYPE_INT32, image + 0, 0,
                               RSTORE_TYPE_INT32),
              0);
    const std::int32_t index = addIndex(key, filter.data());
    ASSERT_EQ(store->indexes[index]->count, 0);

    select(1);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(20, 7)), 0);  // now matches
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{1}));
    select(2);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 7, 64)), 0);  // matches, moves
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(cursorOf(index), 1);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 8, 64)), 0);  // no longer matches
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{1}));
    // Too short for the key of a filtered index: left out, no error.
    select(1);
    ASSERT_EQ(update(RSTORE_NO_INDEX, Bytes(6, 0)), 0);
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{}));
}

TEST_F(UpdateTest, LeaveOutModeStoresTheDuplicate) {
    insertKeys({10, 20, 30});
    const std::int32_t index = addIndex(intKey(2));
    select(2);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(10, 5)), 0);
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(stored(2), makeRecord(10, 5));
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(40, 5, 50)), 0);  // unique again, moved
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(UpdateTest, SuspendedIndexIsLeftAlone) {
    insertKeys({10, 20, 30});
    const std::int32_t index = addIndex(intKey(0));
    ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    select(0);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(50, 0)), 0);  // in place: entry keeps its place
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, 1, 2}));
    select(1);
    ASSERT_EQ(update(RSTORE_NO_INDEX, makeRecord(5, 1, 80)), 0);  // moved: a marked entry
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{0, -1, 2}));
    EXPECT_EQ(block(1)->length, 80);

    ASSERT_EQ(rstore_resumeIndex(store, index), 0);
    ASSERT_EQ(rstore_rebuildIndex(store, index), 0);
    expectConsistent();
    EXPECT_EQ(keysOf(index), (std::vector<std::int32_t>{5, 30, 50}));
}

TEST_F(UpdateTest, UpdateThroughAMarkedEntry) {
    insertKeys({10, 20});
    const std::int32_t index = addIndex(intKey(0));
    ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    select(0);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    std::int32_t length = 0;
    ASSERT_EQ(rstore_moveTo(store, index, 0, &length, nullptr), RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(update(index, makeRecord(1, 1)), RSTORE_E_EMPTY_SLOT);
    ASSERT_EQ(rstore_moveTo(store, index, 1, &length, nullptr), 0);
    EXPECT_EQ(update(index, makeRecord(1, 1)), 0);
    expectConsistent();
    EXPECT_EQ(stored(1), makeRecord(1, 1));
}

// ---- Positions, arguments and the validator -------------------------------------------------

TEST_F(UpdateTest, NothingToUpdate) {
    const Bytes bytes = makeRecord(1, 1);
    EXPECT_EQ(update(RSTORE_NO_INDEX, bytes), RSTORE_E_BAD_POSITION) << "empty store";
    insertKeys({10, 20});
    const std::int32_t index = addIndex(intKey(0));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int32_t order;
        std::int32_t length;
        const void* data;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"physical cursor on a deleted record",
         [&] {
             select(0);
             ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
         },
         RSTORE_NO_INDEX, 8, bytes.data(), RSTORE_E_BAD_POSITION},
        {"physical cursor past the end", [&] { store->currentRecord = 2; }, RSTORE_NO_INDEX, 8,
         bytes.data(), RSTORE_E_BAD_POSITION},
        {"index cursor past the end", [&] { setCursor(store->indexes[index], 1); }, index, 8,
         bytes.data(), RSTORE_E_BAD_POSITION},
        {"index number without an index", [] {}, 1, 8, bytes.data(), RSTORE_E_NO_SUCH_INDEX},
        {"index number outside the slots", [] {}, 2, 8, bytes.data(), RSTORE_E_BAD_INDEX},
        {"negative length", [&] { select(1); }, RSTORE_NO_INDEX, -1, bytes.data(),
         RSTORE_E_BAD_POSITION},
        {"bytes without an address", [] {}, RSTORE_NO_INDEX, 8, nullptr, RSTORE_E_BAD_POSITION},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(rstore_update(store, c.order, c.length, c.data), c.expected) << c.what;
        EXPECT_EQ(stored(1), makeRecord(20, 1)) << c.what;
        expectConsistent();
    }
}

std::int32_t validatorCalls = 0;
std::int32_t refuseTagFive(std::int32_t length, const void* bytes) {
    ++validatorCalls;
    return length >= 8 && readInt(bytes, 4) == 5 ? 5 : 0;
}

TEST_F(UpdateTest, ValidatorSeesTheNewContentsOnce) {
    insertKeys({10, 20});
    ASSERT_EQ(rstore_setValidator(store, refuseTagFive), 0);
    select(1);
    validatorCalls = 0;
    EXPECT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 5, 100)), 5);
    EXPECT_EQ(stored(1), makeRecord(20, 1));
    EXPECT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 6, 100)), 0);  // moves
    EXPECT_EQ(validatorCalls, 2);
    EXPECT_EQ(stored(1), makeRecord(30, 6, 100));
    // The validator is asked before the cursor is looked at.
    store->currentRecord = 7;
    EXPECT_EQ(update(RSTORE_NO_INDEX, makeRecord(30, 5)), 5);
}

TEST_F(UpdateTest, BadHandle) {
    insertKeys({10});
    RecStore copy = *store;
    copy.magic = 0;
    const Bytes bytes = makeRecord(1, 1);
    EXPECT_EQ(rstore_update(&copy, RSTORE_NO_INDEX, 8, bytes.data()), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_update(nullptr, RSTORE_NO_INDEX, 8, bytes.data()), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(stored(0), makeRecord(10, 0));
}

// ---- Allocation faults ----------------------------------------------------------------------

// A store in which updating record `kVictim` needs every allocation an update can make: its
// filtered index (250 entries, two levels) has no spare tree nodes and the victim is not in it
// yet, the free-slot stack does not exist yet, and no page has room for a moved record.
constexpr std::int32_t kVictim = 5;

struct FaultScenario {
    const char* name;
    std::size_t newLength;  // 8: in place; 3000: moves to a new page
    std::int32_t allocations;
};

void buildCrowdedStore(RecStore* store) {
    KeyDef byKey = intKey(0);
    KeyDef byTag{};
    std::uint8_t image[8] = {};
    ASSERT_EQ(rstore_defineKey(&byTag, 0, 1, image, image + 4, 0, RSTORE_TYPE_INT32), 0);
    ASSERT_EQ(rstore_addIndexAt(store, 0, &byKey, nullptr), 0);
    const Bytes filter = makeRecord(0, 7);
    ASSERT_EQ(rstore_addIndexAt(store, 1, &byTag, filter.data()), 0);
    for (std::int32_t i = 0; i < 251; ++i) {
        const Bytes bytes = makeRecord(1000 - i, i == kVictim ? 6 : 7);
        ASSERT_EQ(rstore_insert(store, 8, bytes.data()), 0);
    }
    ASSERT_EQ(store->indexes[1]->count, 250);
    treeTrimSpares(store->indexes[1], 0);
    ASSERT_EQ(store->indexes[1]->height, 2);
    ASSERT_EQ(store->pageCount, 1);
    ASSERT_EQ(store->freeSlotCapacity, 0);
}

class UpdateFaults : public ::testing::TestWithParam<FaultScenario> {};

TEST_P(UpdateFaults, FailedAllocationKeepsTheOldRecord) {
    const FaultScenario& s = GetParam();
    const Bytes replacement = makeRecord(2000, 7, s.newLength);
    for (std::int64_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        rstore_support::HookSession hooks;
        RecStore* store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        buildCrowdedStore(store);
        std::int32_t length = 0;
        ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, kVictim, &length, nullptr), 0);
        RecordBlock* oldBlock = store->slots[kVictim];
        const Bytes oldBytes(recordData(oldBlock), recordData(oldBlock) + 8);
        const std::vector<std::int32_t> keyEntries = treeEntries(store->indexes[0]);

        hooks.failAt(n);
        const std::int32_t rc =
            rstore_update(store, RSTORE_NO_INDEX, static_cast<std::int32_t>(replacement.size()),
                          replacement.data());
        const bool hit = hooks.failedCalls() > 0;
        hooks.disarm();
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        RecordBlock* now = store->slots[kVictim];
        ASSERT_NE(now, nullptr);
        const Bytes nowBytes(recordData(now), recordData(now) + now->length);
        if (hit) {
            EXPECT_EQ(rc, RSTORE_E_NO_MEMORY);
            EXPECT_EQ(now, oldBlock);
            EXPECT_EQ(nowBytes, oldBytes);
            EXPECT_EQ(store->indexes[1]->count, 250);
            EXPECT_EQ(treeEntries(store->indexes[0]), keyEntries);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(nowBytes, replacement);
            EXPECT_EQ(store->indexes[1]->count, 251);
            EXPECT_EQ(treeEntryAt(store->indexes[0], 250), kVictim) << "largest key, last entry";
        }
        EXPECT_EQ(store->slotCount - store->freeSlotCount, 251);
        EXPECT_EQ(rstore_destroy(store), 0);
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
        if (!hit) {
            EXPECT_EQ(n, s.allocations + 1);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateFaults,
                         // In place: the filtered index's tree nodes, one per level and one for a
                         // new root. Moving: the free-slot stack, those nodes, the page.
                         ::testing::Values(FaultScenario{"InPlace", 8, 3},
                                           FaultScenario{"Moving", 3000, 5}),
                         [](const ::testing::TestParamInfo<FaultScenario>& info) {
                             return std::string(info.param.name);
                         });

// A moved record that needs a new page when the page table is full: the table's growth fails
// as well as the page's own allocation, each leaving the old record.
TEST(UpdatePageTableFault, FailedTableGrowthKeepsTheOldRecord) {
    for (std::int64_t n = 1;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        rstore_support::HookSession hooks;
        RecStore* store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(rstore_setPageSize(store, 512), 0);
        // Two 200-byte records per 512-byte page, sixteen pages: the page table is full.
        for (std::int32_t i = 0; i < 32; ++i) {
            const Bytes bytes = makeRecord(i, i, 200);
            ASSERT_EQ(rstore_insert(store, 200, bytes.data()), 0);
        }
        // A deletion allocates the free-slot stack beforehand.
        Bytes spare(8, 0);
        ASSERT_EQ(rstore_insert(store, 0, spare.data()), 0);
        std::int32_t length = 0;
        ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 32, &length, nullptr), 0);
        ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
        ASSERT_EQ(store->pageCount, 16);
        ASSERT_EQ(store->pageCapacity, 16);
        ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 3, &length, nullptr), 0);
        RecordBlock* oldBlock = store->slots[3];

        const Bytes replacement = makeRecord(3, 3, 300);
        hooks.failAt(n);
        const std::int32_t rc = rstore_update(store, RSTORE_NO_INDEX, 300, replacement.data());
        const bool hit = hooks.failedCalls() > 0;
        hooks.disarm();
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        if (hit) {
            EXPECT_EQ(rc, RSTORE_E_NO_MEMORY);
            EXPECT_EQ(store->slots[3], oldBlock);
            EXPECT_EQ(store->slots[3]->length, 200);
            EXPECT_EQ(store->pageCount, 16);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(store->slots[3]->length, 300);
            EXPECT_EQ(store->pageCount, 17);
        }
        EXPECT_EQ(rstore_destroy(store), 0);
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
        if (!hit) {
            EXPECT_EQ(n, 4) << "the pages' free-space structure, the page table, then the page";
            break;
        }
    }
}

// ---- A long random mix --------------------------------------------------------------------

// Updates of every kind (shrinking, in place, growing, through the own bytes) and deletions in
// physical and index order, checked against a plain map of the expected records.
TEST_F(UpdateTest, RandomMixAgreesWithAModel) {
    std::mt19937 random(20240611);
    const std::int32_t byKey = addIndex(intKey(0));
    const std::int32_t byTag = addIndex(intKey(2, 4, RSTORE_FLAG_DESCENDING));
    std::map<std::int32_t, Bytes> model;
    auto pick = [&](std::int32_t below) {
        return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(below));
    };
    for (int step = 0; step < 3000; ++step) {
        const std::int32_t action = pick(10);
        if (model.empty() || action < 3) {
            Bytes bytes = makeRecord(pick(50), pick(30), 8 + static_cast<std::size_t>(pick(300)));
            ASSERT_EQ(rstore_insert(store, static_cast<std::int32_t>(bytes.size()), bytes.data()),
                      0);
            model[store->currentRecord] = bytes;
        } else {
            auto it = model.begin();
            std::advance(it, pick(static_cast<std::int32_t>(model.size())));
            const std::int32_t record = it->first;
            select(record);
            if (action < 5) {
                ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
                model.erase(it);
            } else if (action < 6) {
                // Delete through the key index.
                std::int32_t at = 0;
                ASSERT_EQ(rstore_translatePosition(store, RSTORE_NO_INDEX, record, byKey, &at), 0);
                std::int32_t length = 0;
                ASSERT_EQ(rstore_moveTo(store, byKey, at, &length, nullptr), 0);
                ASSERT_EQ(rstore_delete(store, byKey), 0);
                model.erase(it);
            } else if (action < 8) {
                Bytes bytes =
                    makeRecord(pick(50), pick(30), 8 + static_cast<std::size_t>(pick(300)));
                ASSERT_EQ(rstore_update(store, RSTORE_NO_INDEX,
                                        static_cast<std::int32_t>(bytes.size()), bytes.data()),
                          0);
                it->second = bytes;
            } else {
                // Through the own bytes: a new key and tag, and any length the block holds.
                std::int32_t length = 0;
                void* bytes = nullptr;
                ASSERT_EQ(rstore_current(store, RSTORE_NO_INDEX, &length, &bytes), 0);
                writeInt(bytes, 0, pick(50));
                writeInt(bytes, 4, pick(30));
                const std::int32_t room = block(record)->blockSize - 12;
                const std::int32_t newLength = 8 + pick(room - 7);
                ASSERT_EQ(rstore_update(store, RSTORE_NO_INDEX, newLength, bytes), 0);
                const auto* data = static_cast<const std::uint8_t*>(bytes);
                it->second.assign(data, data + newLength);
            }
        }
        ASSERT_EQ(rstore_checkIntegrity(store), "") << "step " << step;
        ASSERT_EQ(records(), static_cast<std::int32_t>(model.size()));
        for (const auto& [record, bytes] : model) {
            ASSERT_NE(block(record), nullptr);
            ASSERT_EQ(stored(record), bytes) << "record " << record << ", step " << step;
        }
    }
    EXPECT_EQ(store->indexes[byKey]->count, records());
    EXPECT_GT(store->indexes[byTag]->count, 0);
}

}  // namespace
}  // namespace update_test
