// Clearing the store and its indexes, suspending, resuming and rebuilding indexes, changing the
// number of index slots, and the allocation faults of those operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rstore/update_support.h"

using namespace rstore::internal;

namespace update_test {
namespace {

// Shared helpers for these tests. The tests also use the fixture's list loose: it names the
// indexes that have been resumed but not yet rebuilt and so still differ from the records. A test
// sets it before such a state is checked and clears it after a rebuild that succeeds.
class IndexControlTest : public StoreTest {
  protected:
    // EXPECT is used because ASSERT needs a function returning void. The -1 start is a count no
    // index can have, so a call that writes nothing also fails the caller's comparison.
    std::int32_t count(std::int32_t order) {
        std::int32_t n = -1;
        EXPECT_EQ(rstore_count(store, order, &n), 0);
        return n;
    }
    // Goes through the record order, not an index, so the deletion does not depend on whether any
    // index still holds the record. A failed ASSERT leaves this helper but not the calling test.
    void deletePhysical(std::int32_t record) {
        select(record);
        ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
        expectConsistent();
    }
    // The -100 start lies outside the positions these tests expect, so an unwritten result cannot
    // pass for a real cursor.
    std::int32_t position(std::int32_t order) {
        std::int32_t at = -100;
        EXPECT_EQ(rstore_getPosition(store, order, &at), 0);
        return at;
    }
};

// ---- Suspension, resumption and rebuilding --------------------------------------------------

TEST_F(IndexControlTest, SuspendedIndexMarksDeletionsUntilRebuilt) {
    // Records 0 to 4 get these keys in turn, so the index order by key is 1, 3, 0, 4, 2.
    insertKeys({30, 10, 50, 20, 40});
    const std::int32_t index = addIndex(intKey(0));
    ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    EXPECT_TRUE(indexSuspended(store->indexes[index]));
    deletePhysical(4);  // key 40, position 3
    deletePhysical(1);  // key 10, position 0
    // A suspended index keeps a deleted record's place and marks it -1, so the count stays at 5
    // although three records are left.
    EXPECT_EQ(count(index), 5);
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{-1, 3, 0, -1, 2}));
    std::int32_t length = 0;
    void* bytes = nullptr;
    // Position 3 held record 4 and is now marked. The move reports the empty slot but still puts
    // the cursor there, which is why the next step starts from 3 and reaches record 2, key 50.
    EXPECT_EQ(rstore_moveTo(store, index, 3, &length, &bytes), RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(index), 3);
    ASSERT_EQ(rstore_next(store, index, &length, &bytes), 0) << "steps over the marked entry";
    EXPECT_EQ(readInt(bytes, 0), 50);

    ASSERT_EQ(rstore_resumeIndex(store, index), 0);
    EXPECT_FALSE(indexSuspended(store->indexes[index]));
    EXPECT_EQ(count(index), 5) << "resuming rebuilds nothing";
    // The resumed index still has two marked entries among its five, while the store has three
    // records, so the strict check must wait for the rebuild.
    loose = {index};
    expectConsistent();
    ASSERT_EQ(rstore_rebuildIndex(store, index), 0);
    loose.clear();
    expectConsistent();
    EXPECT_EQ(count(index), 3);
    // The marks are gone and the remaining keys 20, 30 and 50 belong to records 3, 0 and 2.
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{3, 0, 2}));
    // The cursor ends on the entry of the highest-numbered record entered (3, key 20).
    EXPECT_EQ(position(index), 0);
}

// Records inserted during a suspension are missing from the index until it has been resumed and
// then rebuilt; the order of those two calls matters, as the middle part shows.
TEST_F(IndexControlTest, SuspendedIndexTakesNoNewRecords) {
    insertKeys({30, 10});
    const std::int32_t index = addIndex(intKey(0));
    ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    insert(makeRecord(20, 2));
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{1, 0}));
    std::int32_t at = -1;
    // Record 2 exists in the store but has no entry in the index, so its number has no position to
    // translate to.
    EXPECT_EQ(rstore_translatePosition(store, RSTORE_NO_INDEX, 2, index, &at), RSTORE_E_NOT_FOUND);

    // Rebuilding a suspended index leaves it empty: it ignores every insertion.
    ASSERT_EQ(rstore_rebuildIndex(store, index), 0);
    expectConsistent();
    EXPECT_EQ(count(index), 0);
    EXPECT_EQ(cursorOf(store->indexes[index]), 0);

    // Resuming first lets the rebuild enter records again. Keys 10, 20, 30 give records 1, 2, 0,
    // and the cursor ends at position 1, on record 2, the last one entered.
    ASSERT_EQ(rstore_resumeIndex(store, index), 0);
    ASSERT_EQ(rstore_rebuildIndex(store, index), 0);
    expectConsistent();
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{1, 2, 0}));
    EXPECT_EQ(position(index), 1);
}

// Asking for a rebuild without naming an index covers both indexes here, each with its own key
// field and direction, and is accepted when there is no index at all.
TEST_F(IndexControlTest, RebuildAllTakesEveryIndexInTurn) {
    EXPECT_EQ(rstore_rebuildIndex(store, RSTORE_NO_INDEX), 0) << "no index table yet";
    insertKeys({30, 10, 20});
    const std::int32_t byKey = addIndex(intKey(0));
    const std::int32_t byTag = addIndex(intKey(1, 4, RSTORE_FLAG_DESCENDING));
    for (std::int32_t index : {byKey, byTag}) {
        ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    }
    // Both indexes are suspended, so each marks its entry for record 0. The next insertion reuses
    // that number with key 5 and tag 9, and neither index learns of it before the rebuild.
    deletePhysical(0);
    insert(makeRecord(5, 9));  // record 0 again
    for (std::int32_t index : {byKey, byTag}) {
        ASSERT_EQ(rstore_resumeIndex(store, index), 0);
    }
    ASSERT_EQ(rstore_rebuildIndex(store, RSTORE_NO_INDEX), 0);
    expectConsistent();
    // Keys are now 5, 10 and 20 for records 0, 1 and 2. In the descending tag index record 0 comes
    // first with its tag 9.
    EXPECT_EQ(entries(byKey), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(entries(byTag), (std::vector<std::int32_t>{0, 2, 1}));
}

// A rebuild stops at the first record the index refuses and returns that refusal; the index
// then holds the records entered before it, and a rebuild of every index leaves the later
// indexes as they were.
TEST_F(IndexControlTest, RebuildStopsAtARefusedRecord) {
    // One way to make a rebuild fail: a record that gets in while the indexes are suspended and
    // that the unique index then refuses.
    struct Case {
        const char* what;
        Bytes late;  // inserted while suspended, as record 0
        std::int32_t expected;
        std::int32_t entered;  // records the unique index holds when the rebuild stops
    };
    // Records are entered in order of their numbers, so the number of the refused record decides
    // how many are already in. The two-byte record is number 0 and shorter than the four-byte key,
    // so nothing goes in before it.
    const std::vector<Case> cases = {
        // Record 0 (key 20) and record 1 (key 10) go in; record 2 (key 20) is refused.
        {"duplicate in a unique index", makeRecord(20, 3), RSTORE_E_DUPLICATE, 2},
        {"too short for the key", Bytes(2, 1), RSTORE_E_SHORT_RECORD, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with an empty store, so that the three records get the numbers 0, 1 and
        // 2 again.
        ASSERT_EQ(rstore_clear(store, 1), 0);
        insertKeys({30, 10, 20});
        KeyDef unique = intKey(1);
        ASSERT_EQ(rstore_addIndexAt(store, 0, &unique, nullptr), 0);
        KeyDef byTag = intKey(0, 4);
        ASSERT_EQ(rstore_addIndexAt(store, 1, &byTag, nullptr), 0);
        // With the unique index active the duplicate would be refused at insertion and the rebuild
        // would never meet it.
        for (std::int32_t index : {0, 1}) {
            ASSERT_EQ(rstore_suspendIndex(store, index), 0);
        }
        deletePhysical(0);
        ASSERT_EQ(rstore_insert(store, static_cast<std::int32_t>(c.late.size()), c.late.data()),
                  0);  // record 0 again, in no index
        // Becomes record 3, a good record after the refused one. It shows that the rebuild stops
        // there and does not skip ahead: it would otherwise raise the count.
        ASSERT_EQ(rstore_insert(store, 8, makeRecord(40, 4).data()), 0);
        // From here both indexes lack records 0 and 3, and index 0 stays incomplete after each
        // refused rebuild, so they remain listed until one succeeds.
        loose = {0, 1};
        for (std::int32_t index : {0, 1}) {
            ASSERT_EQ(rstore_resumeIndex(store, index), 0);
        }
        // Kept for comparison: the rebuild of all indexes fails at index 0 and must not have
        // touched index 1, whose old entries include a mark for the first record 0.
        const auto tagEntries = entries(1);
        EXPECT_EQ(rstore_rebuildIndex(store, RSTORE_NO_INDEX), c.expected);
        EXPECT_EQ(count(0), c.entered);
        EXPECT_EQ(entries(1), tagEntries);
        EXPECT_EQ(rstore_rebuildIndex(store, 0), c.expected);
        EXPECT_EQ(count(0), c.entered);
        expectConsistent();
        // Once the refused record is gone, a rebuild succeeds.
        deletePhysical(0);
        ASSERT_EQ(rstore_rebuildIndex(store, RSTORE_NO_INDEX), 0);
        loose.clear();
        expectConsistent();
        // Records 1, 2 and 3 have the keys 10, 20 and 40.
        EXPECT_EQ(entries(0), (std::vector<std::int32_t>{1, 2, 3}));
        // Clearing the store keeps its indexes, so both must be dropped here before the next case
        // can add its own at 0 and 1.
        ASSERT_EQ(rstore_dropIndex(store, 0), 0);
        ASSERT_EQ(rstore_dropIndex(store, 1), 0);
    }
}

// Tells apart a number within the table that has no index and a number outside the table. The
// store has two slots and one index, so 1 is the first kind and 2 and -2 are the second.
TEST_F(IndexControlTest, IndexNumbersAreChecked) {
    insertKeys({10});
    addIndex(intKey(0));
    const std::vector<std::pair<const char*, std::function<std::int32_t(std::int32_t)>>> ops = {
        {"clearIndex", [&](std::int32_t i) { return rstore_clearIndex(store, i); }},
        {"suspendIndex", [&](std::int32_t i) { return rstore_suspendIndex(store, i); }},
        {"resumeIndex", [&](std::int32_t i) { return rstore_resumeIndex(store, i); }},
        {"rebuildIndex", [&](std::int32_t i) { return rstore_rebuildIndex(store, i); }},
    };
    for (const auto& [name, op] : ops) {
        EXPECT_EQ(op(1), RSTORE_E_NO_SUCH_INDEX) << name;
        EXPECT_EQ(op(2), RSTORE_E_BAD_INDEX) << name;
        EXPECT_EQ(op(-2), RSTORE_E_BAD_INDEX) << name;
    }
    for (const auto& [name, op] : ops) {
        // The rebuild is left out because it accepts -1 as a request for all indexes, while the
        // other three calls need one particular index.
        if (std::string(name) != "rebuildIndex") {
            EXPECT_EQ(op(-1), RSTORE_E_BAD_INDEX) << name;
        }
    }
    // None of the refused calls may have fallen through to the one existing index: it is still
    // active and still has its entry.
    EXPECT_FALSE(indexSuspended(store->indexes[0]));
    EXPECT_EQ(store->indexes[0]->count, 1);
}

// A copy of the handle with its magic cleared shares all pointers with the real store, so each
// call has to refuse it before it frees or changes anything through them. A null handle gets the
// same answer.
TEST_F(IndexControlTest, BadHandle) {
    RecStore copy = *store;
    copy.magic = 0;
    const Bytes bytes = makeRecord(1, 1);
    EXPECT_EQ(rstore_delete(&copy, RSTORE_NO_INDEX), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_clear(&copy, 1), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_clearIndex(&copy, 0), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_suspendIndex(&copy, 0), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_resumeIndex(&copy, 0), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_rebuildIndex(&copy, RSTORE_NO_INDEX), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_setIndexSlots(&copy, 5), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_clear(nullptr, 0), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(store->indexSlots, 2);
}

// ---- Clearing -----------------------------------------------------------------------------

TEST_F(IndexControlTest, ClearIndexKeepsItsDefinition) {
    insertKeys({30, 10, 20});
    const Bytes filter = makeRecord(0, 0);
    KeyDef key = intKey(0, 0, RSTORE_FLAG_DESCENDING);
    const std::int32_t index = addIndex(key, filter.data());
    // Confirms that the filter lets all three records in, so the count of 0 further down comes
    // from the clearing.
    ASSERT_EQ(count(index), 3);
    ASSERT_EQ(rstore_suspendIndex(store, index), 0);
    ASSERT_EQ(rstore_clearIndex(store, index), 0);
    expectConsistent();
    RecIndex* cleared = store->indexes[index];
    // The tree and the locator are given up along with the entries; the key, the filter and the
    // suspended state stay.
    EXPECT_EQ(cleared->count, 0);
    EXPECT_EQ(cursorOf(cleared), 0);
    EXPECT_EQ(cleared->root, nullptr);
    EXPECT_EQ(cleared->nodes, 0);
    EXPECT_EQ(cleared->locator, nullptr);
    EXPECT_TRUE(indexSuspended(cleared));
    KeyDef kept{};
    std::int32_t filterLength = 0;
    const void* filterRecord = nullptr;
    ASSERT_EQ(rstore_getIndexDef(store, index, &kept, &filterLength, &filterRecord), 0);
    EXPECT_EQ(kept.fields[0].flags, RSTORE_FLAG_DESCENDING);
    // The filter record was longer than this; the length reported is that of the four-byte key at
    // offset 0.
    EXPECT_EQ(filterLength, 4);
    EXPECT_NE(filterRecord, nullptr);

    insert(makeRecord(40, 3));  // suspended: stays out
    EXPECT_EQ(count(index), 0);
    // From the resumption to the rebuild the index lacks records 0 to 3.
    loose = {index};
    ASSERT_EQ(rstore_resumeIndex(store, index), 0);
    insert(makeRecord(50, 4));  // later insertions fill it again
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{4}));
    ASSERT_EQ(rstore_rebuildIndex(store, index), 0);
    loose.clear();
    expectConsistent();
    // Descending keys 50, 40, 30, 20, 10 belong to records 4, 3, 0, 2, 1, so the rebuild also
    // picks up record 3, inserted during the suspension.
    EXPECT_EQ(entries(index), (std::vector<std::int32_t>{4, 3, 0, 2, 1}));
}

// The value of release goes straight to rstore_clear: 0 keeps the pages and arrays for reuse, 1
// frees them.
struct ClearCase {
    const char* name;
    std::int32_t release;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the fixture's own.
class ClearTest : public IndexControlTest, public ::testing::WithParamInterface<ClearCase> {};

// Accepts whatever it is given, so the insertion after the clearing succeeds with it installed;
// its address shows that the setting survived.
std::int32_t acceptAll(std::int32_t, const void*) {
    return 0;
}

TEST_P(ClearTest, RemovesEveryRecordAndKeepsTheIndexes) {
    const bool release = GetParam().release != 0;
    // A page filled by one record (no free block left), records in two more pages, some
    // deleted, two indexes (one suspended), a validator.
    insert(makeRecord(-1, -1, 8164));
    // An empty page offers 8180 bytes. The record's 8164 and the 16 left over are all taken up, so
    // the page has no free block for the clearing to extend and must get a new one.
    ASSERT_EQ(store->pageTable[0]->firstFree, 0);
    for (std::int32_t i = 1; i < 40; ++i) {
        insert(makeRecord(i, i, 300));
    }
    // The 39 records of 300 bytes come to 11700, too much for one page of 8180 and little enough
    // for two.
    ASSERT_EQ(store->pageCount, 3);
    const std::int32_t byKey = addIndex(intKey(0));
    const std::int32_t byTag = addIndex(intKey(1, 4));
    ASSERT_EQ(rstore_suspendIndex(store, byTag), 0);
    deletePhysical(7);
    deletePhysical(30);
    ASSERT_EQ(rstore_setValidator(store, acceptAll), 0);
    // Makes the current page size differ from that of the three existing pages, so the checks
    // below can tell an old page from a new one.
    ASSERT_EQ(rstore_setPageSize(store, 1024), 0);
    // Copied because the releasing case frees the page table itself.
    std::vector<StorePage*> pages(store->pageTable, store->pageTable + store->pageCount);
    const std::int32_t slotCapacity = store->slotCapacity;
    const std::int32_t freeSlotCapacity = store->freeSlotCapacity;
    // Clearing must request no memory in either case, so it cannot fail for want of it.
    const std::int64_t callsBefore = hooks.allocations() + hooks.reallocations();

    ASSERT_EQ(rstore_clear(store, GetParam().release), 0);
    expectConsistent();
    EXPECT_EQ(hooks.allocations() + hooks.reallocations(), callsBefore);
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(store->slotCount, 0);
    EXPECT_EQ(store->freeSlotCount, 0);
    // The current record goes back to 0, but with no records left that number is not a position,
    // hence the refusal below.
    EXPECT_EQ(store->currentRecord, 0);
    std::int32_t position = 0;
    EXPECT_EQ(rstore_getPosition(store, RSTORE_NO_INDEX, &position), RSTORE_E_NOT_FOUND);
    for (std::int32_t index : {byKey, byTag}) {
        ASSERT_NE(store->indexes[index], nullptr);
        EXPECT_EQ(count(index), 0);
        EXPECT_EQ(store->indexes[index]->root, nullptr);
    }
    EXPECT_TRUE(indexSuspended(store->indexes[byTag]));
    EXPECT_EQ(store->validator, acceptAll);
    EXPECT_EQ(store->pageSize, 1024);
    EXPECT_EQ(store->indexSlots, 2);
    if (release) {
        EXPECT_EQ(store->pageCount, 0);
        EXPECT_EQ(store->pages, nullptr);
        EXPECT_EQ(store->pageTable, nullptr);
        EXPECT_EQ(store->slots, nullptr);
        EXPECT_EQ(store->slotCapacity, 0);
        EXPECT_EQ(store->freeSlots, nullptr);
        EXPECT_EQ(store->freeSlotCapacity, 0);
        for (StorePage* page : pages) {
            EXPECT_FALSE(hooks.isLive(page));
        }
    } else {
        EXPECT_EQ(store->slotCapacity, slotCapacity);
        EXPECT_EQ(store->freeSlotCapacity, freeSlotCapacity);
        ASSERT_EQ(store->pageCount, 3);
        for (std::int32_t n = 0; n < 3; ++n) {
            StorePage* page = store->pageTable[n];
            EXPECT_EQ(page, pages[static_cast<std::size_t>(n)]);
            EXPECT_EQ(page->size, 8192) << "a page keeps its own size";
            // The free space is one block again, with no trace of the old records or gaps: it
            // starts at 12 and its 8180 bytes reach the page's end at 8192.
            EXPECT_EQ(freeList(page), (std::vector<std::pair<int, int>>{{12, 8180}}));
            EXPECT_EQ(page->largestFree, 8180);
        }
    }

    // Record numbers start again at 0; the record goes into an existing page unless the pages
    // were released.
    EXPECT_EQ(insert(makeRecord(5, 5, 300)), 0);
    // The active index takes the new record. The other is still suspended after the clearing and
    // stays empty.
    EXPECT_EQ(entries(byKey), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(count(byTag), 0);
    if (release) {
        ASSERT_EQ(store->pageCount, 1);
        EXPECT_EQ(store->pageTable[0]->size, 1024) << "a new page of the current size";
    } else {
        EXPECT_EQ(store->pageCount, 3);
        EXPECT_EQ(pageOf(store, block(0)), pages[2]) << "the newest page comes first";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClearTest,
                         ::testing::Values(ClearCase{"KeepMemory", 0}, ClearCase{"Release", 1}),
                         [](const ::testing::TestParamInfo<ClearCase>& info) {
                             // The names go into the test names unchanged, so they must differ and
                             // have no spaces or punctuation.
                             return std::string(info.param.name);
                         });

// ---- Index slots --------------------------------------------------------------------------

TEST_F(IndexControlTest, IndexSlotsGrowAndShrink) {
    std::int32_t slots = 0;
    // Without an index table only the number changes; the first index makes the table.
    ASSERT_EQ(rstore_setIndexSlots(store, 0), 0);
    EXPECT_EQ(store->indexSlots, 0);
    EXPECT_EQ(store->indexes, nullptr);
    std::int32_t number = -1;
    KeyDef key = intKey(0);
    // With no slots there is no free number to give out, so the key never gets as far as making a
    // table.
    EXPECT_EQ(rstore_addIndex(store, &number, &key, nullptr), RSTORE_E_NO_FREE_INDEX);
    ASSERT_EQ(rstore_setIndexSlots(store, 3), 0);
    EXPECT_EQ(store->indexes, nullptr);
    insertKeys({10, 20});
    // Uses the highest of the three numbers, which later makes 3 the smallest size the table can
    // shrink to.
    ASSERT_EQ(rstore_addIndexAt(store, 2, &key, nullptr), 0);
    expectConsistent();

    // From 3 to 5: numbers 3 and 4 exist, with no index yet.
    ASSERT_EQ(rstore_setIndexSlots(store, 5), 0);
    ASSERT_EQ(rstore_getIndexSlots(store, &slots), 0);
    EXPECT_EQ(slots, 5);
    for (std::int32_t i : {0, 1, 3, 4}) {
        EXPECT_EQ(store->indexes[i], nullptr);
        EXPECT_EQ(rstore_clearIndex(store, i), RSTORE_E_NO_SUCH_INDEX);
    }
    EXPECT_EQ(rstore_clearIndex(store, 5), RSTORE_E_BAD_INDEX);
    ASSERT_EQ(rstore_addIndexAt(store, 4, &key, nullptr), 0);
    expectConsistent();

    // Cutting off an existing index is refused and changes nothing.
    for (std::int32_t count : {4, 2, 0, -1}) {
        EXPECT_EQ(rstore_setIndexSlots(store, count), RSTORE_E_BAD_INDEX) << count;
        EXPECT_EQ(store->indexSlots, 5);
    }
    ASSERT_EQ(rstore_dropIndex(store, 4), 0);
    ASSERT_EQ(rstore_setIndexSlots(store, 3), 0);
    EXPECT_EQ(store->indexSlots, 3);
    EXPECT_EQ(store->indexes[2]->count, 2);
    EXPECT_EQ(rstore_addIndexAt(store, 3, &key, nullptr), RSTORE_E_BAD_INDEX);
    expectConsistent();

    // To 0 once no index is left: the table goes.
    ASSERT_EQ(rstore_dropIndex(store, 2), 0);
    ASSERT_EQ(rstore_setIndexSlots(store, 0), 0);
    EXPECT_EQ(store->indexSlots, 0);
    EXPECT_EQ(store->indexes, nullptr);
    expectConsistent();
    // The store must be usable again after its table has gone: a new table is made and numbering
    // starts at 0.
    ASSERT_EQ(rstore_setIndexSlots(store, 2), 0);
    EXPECT_EQ(addIndex(key), 0);
}

TEST_F(IndexControlTest, CutOffIndexNumberIsRefused) {
    addIndex(intKey(0));
    addIndex(intKey(0));
    EXPECT_EQ(rstore_setIndexSlots(store, 1), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(store->indexSlots, 2);
    EXPECT_NE(store->indexes[1], nullptr);
}

// ---- Allocation faults ----------------------------------------------------------------------

// Each reallocation of the index table fails in turn: the number of slots stays as it was.
TEST(IndexControlFaults, IndexTableResizeFailureChangesNothing) {
    // One target grows the table of three slots and the other shrinks it, since both directions
    // ask for memory.
    for (std::int32_t target : {6, 1}) {
        SCOPED_TRACE("to " + std::to_string(target));
        // Round n makes the nth memory request of the resize fail. The first round without a
        // failure has gone past the last request and ends the loop.
        for (std::int64_t n = 1;; ++n) {
            rstore_support::HookSession hooks;
            RecStore* store = rstore_support::makeStore();
            ASSERT_NE(store, nullptr);
            KeyDef key = intKey(0);
            ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
            ASSERT_EQ(rstore_setIndexSlots(store, 3), 0);
            RecIndex** table = store->indexes;
            hooks.failAt(n);
            const std::int32_t rc = rstore_setIndexSlots(store, target);
            const bool hit = hooks.failedCalls() > 0;
            // The checks and the destruction below must run with memory available again.
            hooks.disarm();
            EXPECT_EQ(rstore_checkIntegrity(store), "");
            if (hit) {
                EXPECT_EQ(rc, RSTORE_E_NO_MEMORY);
                EXPECT_EQ(store->indexSlots, 3);
                // The old table must still be the one in use, not merely an equal copy.
                EXPECT_EQ(store->indexes, table);
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(store->indexSlots, target);
                EXPECT_NE(store->indexes[0], nullptr);
            }
            EXPECT_EQ(rstore_destroy(store), 0);
            EXPECT_TRUE(hooks.allReleased()) << hooks.report();
            if (!hit) {
                // Success in round 2 means that the resize makes exactly one request.
                EXPECT_EQ(n, 2);
                break;
            }
        }
    }
}

// A rebuild that needs more tree nodes and gets no memory leaves the index as it was.
TEST(IndexControlFaults, RebuildWithoutMemoryKeepsTheIndex) {
    for (std::int64_t n = 1;; ++n) {
        rstore_support::HookSession hooks;
        RecStore* store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        KeyDef key = intKey(0);
        ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
        for (std::int32_t i = 0; i < 250; ++i) {
            ASSERT_EQ(rstore_insert(store, 8, makeRecord(i, i).data()), 0);
        }
        // The ten records inserted during the suspension stay out of the index, so the rebuild has
        // 260 to enter where the index holds 250.
        ASSERT_EQ(rstore_suspendIndex(store, 0), 0);
        for (std::int32_t i = 250; i < 260; ++i) {
            ASSERT_EQ(rstore_insert(store, 8, makeRecord(i, i).data()), 0);
        }
        ASSERT_EQ(rstore_resumeIndex(store, 0), 0);
        std::int32_t length = 0;
        // Puts the cursor on a position other than the start or the end, so that a rebuild that
        // fails but resets the cursor is noticed.
        ASSERT_EQ(rstore_moveTo(store, 0, 17, &length, nullptr), 0);
        const std::vector<std::int32_t> before = treeEntries(store->indexes[0]);
        ASSERT_EQ(before.size(), 250u);
        hooks.failAt(n);
        const std::int32_t rc = rstore_rebuildIndex(store, RSTORE_NO_INDEX);
        const bool hit = hooks.failedCalls() > 0;
        hooks.disarm();
        if (hit) {
            // Unlike a refused record, which leaves a partly filled index, a lack of memory must
            // leave the old entries and cursor in place.
            EXPECT_EQ(rc, RSTORE_E_NO_MEMORY);
            EXPECT_EQ(treeEntries(store->indexes[0]), before);
            EXPECT_EQ(cursorOf(store->indexes[0]), 17);
            // Index 0 is named as out of step with the records because it still lacks 250 to 259.
            EXPECT_EQ(rstore_checkIntegrity(store, {0}), "");
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(store->indexes[0]->count, 260);
            EXPECT_EQ(rstore_checkIntegrity(store), "");
        }
        EXPECT_EQ(rstore_destroy(store), 0);
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
        if (!hit) {
            EXPECT_GE(n, 2) << "the rebuild needed no memory, so no failure was tried";
            break;
        }
    }
}

}  // namespace
}  // namespace update_test
