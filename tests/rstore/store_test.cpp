// Handle, pages, record numbers, scratch buffers and insertion.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

using namespace rstore::internal;

namespace {

using rstore_support::HookSession;

// Fixture that gives each test a new store whose memory goes through counting hooks. Tests call
// the public functions and then read the store's own fields and page bytes, so they pin the exact
// layout as well as the return codes.
class StoreTest : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body, but googletest still runs TearDown, which is why
    // TearDown tests store for null.
    void SetUp() override {
        store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
    }
    // The order matters: integrity can only be checked while the store is alive, and the hooks can
    // only report every block released once it is destroyed. A test that destroys the store itself
    // must set store to null, or it would be destroyed twice.
    void TearDown() override {
        if (store != nullptr) {
            EXPECT_EQ(rstore_checkIntegrity(store), "");
            EXPECT_EQ(rstore_destroy(store), 0);
        }
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }

    // Checks integrity after every attempt, whether it succeeded or was refused, and returns the
    // code so that callers can expect a failure.
    std::int32_t insert(const std::string& bytes) {
        std::int32_t rc =
            rstore_insert(store, static_cast<std::int32_t>(bytes.size()), bytes.data());
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        return rc;
    }
    // For tests that care about sizes only; the length must not be negative, since it becomes the
    // size of a string.
    std::int32_t insertLength(std::int32_t length, char fill = 'x') {
        return insert(std::string(static_cast<std::size_t>(length), fill));
    }
    // Reads the slot table directly with no range check. The record number must be below
    // slotCount, and the result is null for a deleted record.
    RecordBlock* block(std::int32_t record) const { return store->slots[record]; }
    // The record must be live, because its block is used to find the page.
    std::int32_t offsetOf(std::int32_t record) const {
        return offsetInPage(pageOf(store, block(record)), block(record));
    }
    // The page's free list as (offset, size) pairs.
    static std::vector<std::pair<int, int>> freeList(StorePage* page) {
        std::vector<std::pair<int, int>> list;
        // Links are offsets from the start of the page, and 0 ends the list. No free block can sit
        // at 0, because the first one of a fresh page starts at 12.
        for (std::int32_t at = page->firstFree; at != 0; at = freeBlockAt(page, at)->next) {
            list.emplace_back(at, freeBlockAt(page, at)->size);
        }
        return list;
    }

    // Constructed together with the fixture, so the hooks are in place before SetUp makes the
    // store and still there when TearDown asks for the report.
    HookSession hooks;
    RecStore* store = nullptr;
};

// Later tests build on these defaults: 8192-byte pages, slot table steps of 250, and room for
// index numbers 0 and 1.
TEST_F(StoreTest, NewStoreIsEmptyWithDefaults) {
    EXPECT_EQ(store->magic, RSTORE_MAGIC);
    EXPECT_EQ(store->pageSize, 8192);
    EXPECT_EQ(store->slotGrowth, 250);
    EXPECT_EQ(store->indexSlots, 2);
    EXPECT_EQ(store->slotCount, 0);
    EXPECT_EQ(store->pages, nullptr);
    EXPECT_EQ(store->indexes, nullptr);
    EXPECT_EQ(store->validator, nullptr);
    EXPECT_EQ(store->scratch, nullptr);
    // Page, slot and index tables are not allocated until something needs them.
    EXPECT_EQ(hooks.liveBlocks(), 1u);  // the handle alone
}

TEST(StoreCreate, FailsCleanlyWithoutMemory) {
    HookSession hooks;
    // The count starts from this call, so 1 makes the very next allocation fail.
    hooks.failAt(1);
    // A non-null marker that is never dereferenced. Starting from null would hide a failed create
    // that writes null to the caller's variable.
    RecStore* untouched = reinterpret_cast<RecStore*>(&hooks);
    RecStore* store = untouched;
    EXPECT_EQ(rstore_create(&store, rstore_support::hookAlloc, rstore_support::hookRealloc,
                            rstore_support::hookFree),
              RSTORE_E_NO_MEMORY);
    EXPECT_EQ(store, untouched);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

// This store bypasses the counting hooks, so no HookSession is used. The 600 records have lengths
// 0 to 299, which takes several pages and more than one step of the slot table.
TEST(StoreCreate, NullHooksSelectTheRuntimeHeap) {
    RecStore* store = nullptr;
    ASSERT_EQ(rstore_create(&store, nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < 600; ++i) {
        std::string bytes(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
        ASSERT_EQ(rstore_insert(store, static_cast<std::int32_t>(bytes.size()), bytes.data()), 0);
    }
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 1, nullptr, nullptr, 0, 8), 0);
    // Added after the inserts, so the index is created on a store that already holds 600 records,
    // and at number 1 while number 0 stays empty.
    ASSERT_EQ(rstore_addIndexAt(store, 1, &key, "\0\0\0\0\0\0\0\0"), 0);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    EXPECT_EQ(rstore_destroy(store), 0);  // the leak checker sees anything left behind
}

// Records are carved from the top of a fresh page downwards; the free block at 12 shrinks.
TEST_F(StoreTest, BlocksAreCarvedFromTheTopOfAPage) {
    struct Case {
        std::int32_t length;
        std::int32_t blockSize;
        std::int32_t offset;
        std::int32_t freeAfter;
    };
    // The block size is the length plus 12, rounded up to a multiple of 8. Length 4 gives exactly
    // 16, and 5 gives 17, so 24; 12 and 13 sit on either side of the next step. Length 0 gives 12,
    // so 16.
    const Case cases[] = {
        {4, 16, 8176, 8164},  {0, 16, 8160, 8148},  {5, 24, 8136, 8124},
        {12, 24, 8112, 8100}, {13, 32, 8080, 8068}, {20, 32, 8048, 8036},
    };
    std::int32_t record = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(insertLength(c.length), 0);
        EXPECT_EQ(store->currentRecord, record);
        EXPECT_EQ(block(record)->length, c.length);
        EXPECT_EQ(block(record)->blockSize, c.blockSize);
        EXPECT_EQ(offsetOf(record), c.offset);
        // The free block keeps its start at 12 and ends where the newest record begins, so its
        // size is that record's offset minus 12: 8176 - 12 = 8164 after the first insert, 8160 -
        // 12 = 8148 after the second.
        EXPECT_EQ(freeList(store->pages), (std::vector<std::pair<int, int>>{{12, c.freeAfter}}));
        EXPECT_EQ(store->pages->largestFree, c.freeAfter);
        ++record;
    }
    EXPECT_EQ(store->pageCount, 1);
    EXPECT_EQ(store->slotCount, 6);
}

TEST_F(StoreTest, RecordBytesAreCopied) {
    // The explicit length 15 keeps the zero byte and the tail. Without it the string would end at
    // the zero, and a copy that stops there would go unnoticed.
    std::string bytes("group name\0tail", 15);
    ASSERT_EQ(insert(bytes), 0);
    bytes[0] = 'G';  // the caller may reuse its buffer at once
    EXPECT_EQ(std::string(reinterpret_cast<char*>(recordData(block(0))), 15),
              std::string("group name\0tail", 15));
}

// A fresh page has 8192 - 12 = 8180 bytes to give. Length 8165 needs 8177, rounded up to 8184,
// which is too much. Length 8164 needs 8176 and fits; the 4 bytes left over are too few to split
// off, so the block becomes 8180.
TEST_F(StoreTest, LargestRecordTakesTheWholeFreeBlock) {
    std::int64_t allocationsBefore = hooks.allocations();
    EXPECT_EQ(insertLength(8165), RSTORE_E_TOO_BIG);
    EXPECT_EQ(hooks.allocations(), allocationsBefore);  // refused before any allocation
    EXPECT_EQ(store->pageCount, 0);

    ASSERT_EQ(insertLength(8164), 0);
    EXPECT_EQ(block(0)->blockSize, 8180);
    EXPECT_EQ(offsetOf(0), 12);
    // An offset of 0 means the page has no free block, and largestFree must drop to 0 with it.
    EXPECT_EQ(store->pages->firstFree, 0);
    EXPECT_EQ(store->pages->largestFree, 0);

    ASSERT_EQ(insertLength(1), 0);  // needs a second page
    EXPECT_EQ(store->pageCount, 2);
    // store->pages is the newest page and leads on to older ones, while pageTable is ordered by
    // page number, so the first page made stays at entry 0.
    EXPECT_EQ(pageOf(store, block(1)), store->pages);
    EXPECT_EQ(olderPage(store, store->pages), store->pageTable[0]);  // links to page 0
}

TEST_F(StoreTest, LargestRecordFollowsThePageSize) {
    // The limit follows the current page size. With 512 there are 500 bytes to give: 485 + 12 =
    // 497 rounds up to 504 and is refused, while 484 + 12 = 496 fits and takes all 500. With 32000
    // there are 31988, and the same step lies between 31972 and 31973.
    store->pageSize = 512;
    EXPECT_EQ(insertLength(485), RSTORE_E_TOO_BIG);
    EXPECT_EQ(insertLength(484), 0);
    EXPECT_EQ(block(0)->blockSize, 500);
    store->pageSize = 32000;
    EXPECT_EQ(insertLength(31973), RSTORE_E_TOO_BIG);
    EXPECT_EQ(insertLength(31972), 0);
    EXPECT_EQ(block(1)->blockSize, 31988);
    EXPECT_EQ(store->pages->size, 32000);
    EXPECT_EQ(store->pageTable[0]->size, 512);  // made before, keeps its size
}

// What is left of the chosen free block decides: 6 bytes or less cannot hold a free block
// header, so the record takes the whole block; more, and the block is split.
TEST_F(StoreTest, SplitOnlyWhenMoreThanSixBytesRemain) {
    ASSERT_EQ(insertLength(4), 0);  // free block at 12: 8164 bytes
    // 8164 - 8152 = 12 left: split.
    ASSERT_EQ(insertLength(8140), 0);
    // 8140 + 12 = 8152. The record goes to the top of the free block, at 12 + 12 = 24, and the 12
    // bytes below it stay free.
    EXPECT_EQ(block(1)->blockSize, 8152);
    EXPECT_EQ(offsetOf(1), 24);
    EXPECT_EQ(freeList(store->pages), (std::vector<std::pair<int, int>>{{12, 12}}));
    // 12 - 8 would leave 4, never a valid block: a 0-byte record (16) does not fit, a new page.
    ASSERT_EQ(insertLength(0), 0);
    EXPECT_EQ(store->pageCount, 2);

    // The new page has 8164 bytes free at 12; a block of 8160 would leave 4: taken whole.
    ASSERT_EQ(insertLength(8148), 0);
    // The zero-length record took 16 of the new page's 8180 bytes, leaving 8164. Length 8148 needs
    // 8160, so it still fits this page and no third one is made.
    ASSERT_EQ(store->pageCount, 2);
    EXPECT_EQ(block(3)->blockSize, 8164);
    EXPECT_EQ(offsetOf(3), 12);
    EXPECT_EQ(freeList(store->pages), (std::vector<std::pair<int, int>>{}));
    EXPECT_EQ(store->pages->largestFree, 0);
}

// A free block between records, left by a deletion: a block of its exact size takes it whole,
// one 8 bytes smaller splits it and sits at its top.
TEST_F(StoreTest, FreeBlockBetweenRecordsIsTakenWholeOrSplit) {
    ASSERT_EQ(insertLength(4), 0);     // 16 bytes at 8176
    ASSERT_EQ(insertLength(36), 0);    // 48 bytes at 8128
    ASSERT_EQ(insertLength(8100), 0);  // 8112 of the 8116 left: takes all 8116 at 12
    ASSERT_EQ(block(2)->blockSize, 8116);
    ASSERT_EQ(freeList(store->pages), (std::vector<std::pair<int, int>>{}));

    // Without an index the position is the record number, so this puts the cursor on the middle
    // record. Both neighbours are in use, so the freed 48 bytes cannot merge with other free
    // space.
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 1, nullptr, nullptr), 0);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    ASSERT_EQ(freeList(store->pages), (std::vector<std::pair<int, int>>{{8128, 48}}));
    // The insert reuses the freed record number as well as the space, which is why record 1 is the
    // one examined afterwards.
    ASSERT_EQ(insertLength(36), 0);  // nothing left over
    EXPECT_EQ(offsetOf(1), 8128);
    EXPECT_EQ(block(1)->blockSize, 48);
    EXPECT_EQ(store->pages->firstFree, 0);

    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);  // the cursor is still on record 1
    ASSERT_EQ(insertLength(28), 0);                       // 40 bytes: 8 left, split
    // 28 + 12 = 40 bytes out of 48. The record takes the upper part, at 8128 + 8 = 8136, and the
    // lower 8 bytes remain as a free block.
    EXPECT_EQ(offsetOf(1), 8136);
    EXPECT_EQ(block(1)->blockSize, 40);
    EXPECT_EQ(freeList(store->pages), (std::vector<std::pair<int, int>>{{8128, 8}}));
    EXPECT_EQ(store->pages->largestFree, 8);
}

// The boundary on a page laid out by hand, with free blocks of any size on the page's 4-byte
// grid: 4 bytes more than the record's block are taken whole, 8 more are split off.
TEST_F(StoreTest, SplitBoundaryOnAHandMadePage) {
    for (std::int32_t extra : {4, 8}) {
        SCOPED_TRACE(extra);
        // Each round lays out its own store, so the layout of one round cannot affect the next. It
        // must be destroyed at the end of the round, because TearDown expects every hooked block
        // to be released.
        RecStore* s = rstore_support::makeStore();
        ASSERT_NE(s, nullptr);
        StorePage* page = nullptr;
        ASSERT_EQ(newPage(s, &page), 0);
        // One free block at 12 of 16 + extra bytes; the rest of the page a free block too, far
        // enough away not to touch it.
        FreeBlock* first = freeBlockAt(page, 12);
        // Only the size and the next link are rewritten; the page keeps this block at 12 as the
        // head of its list.
        first->size = static_cast<std::int16_t>(16 + extra);
        first->next = 64;
        FreeBlock* second = freeBlockAt(page, 64);
        second->prev = 12;
        second->next = 0;
        // Runs to the end of the page: 8192 - 64 = 8128 bytes.
        second->size = static_cast<std::int16_t>(page->size - 64);
        // The gap between them holds a record block of a record inserted by hand.
        std::int32_t gapAt = 12 + 16 + extra;
        // In a new store this is record 0, so the insert below becomes record 1. The filler needs
        // a slot as well as a block, so that the space between the free blocks belongs to a
        // record.
        std::int32_t r = 0;
        bool popped = false;
        ASSERT_EQ(allocSlot(s, &r, &popped), 0);
        auto* filler = reinterpret_cast<RecordBlock*>(pageBytes(page) + gapAt);
        filler->length = 0;
        // Fills the gap exactly up to 64. With extra 4 it is 32 bytes at 32; with extra 8 it is 28
        // bytes at 36.
        filler->blockSize = static_cast<std::int16_t>(64 - gapAt);
        filler->page = page->number;
        ASSERT_EQ(setSlot(s, r, filler), 0);
        // The page stores its largest free size, which the hand-written sizes have made stale. The
        // integrity check then confirms the layout before the insert relies on it.
        recomputeLargestFree(s, page);
        ASSERT_EQ(rstore_checkIntegrity(s), "");

        ASSERT_EQ(rstore_insert(s, 4, "abcd"), 0);  // block 16: first fit is the block at 12
        RecordBlock* placed = s->slots[1];
        EXPECT_EQ(pageOf(s, placed), page);
        // With extra 4 the free block has 20 bytes and the record needs 16. The 4 left over go to
        // the record, and the block at 64 becomes the head of the list, so its prev must turn to
        // 0. With extra 8 the record sits at 20 and the block at 12 stays, cut to 8 bytes.
        if (extra == 4) {
            EXPECT_EQ(offsetInPage(page, placed), 12);
            EXPECT_EQ(placed->blockSize, 20);
            EXPECT_EQ(page->firstFree, 64);
            EXPECT_EQ(freeBlockAt(page, 64)->prev, 0);
        } else {
            EXPECT_EQ(offsetInPage(page, placed), 12 + extra);
            EXPECT_EQ(placed->blockSize, 16);
            EXPECT_EQ(freeBlockAt(page, 12)->size, extra);
            EXPECT_EQ(page->firstFree, 12);
        }
        EXPECT_EQ(rstore_checkIntegrity(s), "");
        EXPECT_EQ(rstore_destroy(s), 0);
    }
}

TEST_F(StoreTest, FirstFitPrefersTheNewestPage) {
    // Block sizes decide the page each time: 8000 takes 8016 and leaves 164, so 200, which takes
    // 216, needs a new page. Length 50 takes 64 and would fit either page.
    ASSERT_EQ(insertLength(8000), 0);  // page 0: 164 bytes free at 12
    ASSERT_EQ(insertLength(200), 0);   // does not fit page 0: page 1
    ASSERT_EQ(store->pageCount, 2);
    ASSERT_EQ(insertLength(50), 0);  // fits both: the newest page wins
    EXPECT_EQ(pageOf(store, block(2)), store->pageTable[1]);
    ASSERT_EQ(insertLength(7800), 0);  // page 1 now has 8180 - 216 - 64 - 7816 = 84 free
    ASSERT_EQ(store->pageCount, 2);
    // Takes 136 bytes: more than the 84 on page 1, less than the 164 on page 0. The search must go
    // on to older pages before it makes a new one.
    ASSERT_EQ(insertLength(120), 0);  // too big for page 1's free block, fits page 0's
    EXPECT_EQ(pageOf(store, block(4)), store->pageTable[0]);
    EXPECT_EQ(store->pageCount, 2);
}

TEST_F(StoreTest, RecordNumbersAndSlotTableGrowth) {
    for (std::int32_t i = 0; i < 251; ++i) {
        ASSERT_EQ(rstore_insert(store, 4, &i), 0);
        ASSERT_EQ(store->currentRecord, i);
        ASSERT_EQ(store->slotCount, i + 1);
    }
    // The first 250 records fill the first step of the slot table, and record 250 forces the
    // second, giving 500. Growth moves the table, so the loop below reads every record back
    // through it.
    EXPECT_EQ(store->slotCapacity, 500);
    EXPECT_EQ(hooks.reallocations(), 1);  // the slot table, once
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    for (std::int32_t i = 0; i < 251; ++i) {
        std::int32_t stored = 0;
        std::memcpy(&stored, recordData(block(i)), 4);
        ASSERT_EQ(stored, i);
    }
}

TEST_F(StoreTest, PageTableGrowsInSteps) {
    for (std::int32_t i = 0; i < RSTORE_PAGE_TABLE_GROWTH + 1; ++i) {
        // A block of 5016 leaves 3164 of a page's 8180 bytes, too few for another, so each insert
        // makes a page and the last one goes past the first step of the page table.
        ASSERT_EQ(insertLength(5000), 0);  // one page each
    }
    EXPECT_EQ(store->pageCount, RSTORE_PAGE_TABLE_GROWTH + 1);
    EXPECT_EQ(store->pageCapacity, 2 * RSTORE_PAGE_TABLE_GROWTH);
}

TEST_F(StoreTest, ZeroLengthRecordsAreAccepted) {
    // Null bytes are accepted only together with length 0; a positive length with null is refused
    // in the next test.
    ASSERT_EQ(rstore_insert(store, 0, nullptr), 0);
    ASSERT_EQ(insertLength(0), 0);
    EXPECT_EQ(block(0)->blockSize, 16);
    EXPECT_EQ(block(0)->length, 0);
}

TEST_F(StoreTest, MalformedLengthsChangeNothing) {
    // The validator captures nothing, so its count has to be static. It is set to 0 here because a
    // static keeps its value if the test is repeated in one process.
    static int calls = 0;
    calls = 0;
    ASSERT_EQ(rstore_setValidator(store,
                                  [](std::int32_t, const void*) {
                                      ++calls;
                                      return 0;
                                  }),
              0);
    EXPECT_EQ(rstore_insert(store, -1, "x"), RSTORE_E_BAD_POSITION);
    EXPECT_EQ(rstore_insert(store, -70000, "x"), RSTORE_E_BAD_POSITION);
    EXPECT_EQ(rstore_insert(store, 3, nullptr), RSTORE_E_BAD_POSITION);
    // The validator runs after the checks for a negative length and null bytes but before the size
    // check, so it is called once in these four inserts. Cut to 16 bits, 70000 would be 4464 and
    // would fit a page, so the limit must be applied to the full value.
    EXPECT_EQ(rstore_insert(store, 70000, "x"), RSTORE_E_TOO_BIG);  // the validator saw it
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->slotCount, 0);
    EXPECT_EQ(store->pageCount, 0);
}

TEST_F(StoreTest, ValidatorRefusalIsReturnedAndChangesNothing) {
    struct Seen {
        std::int32_t length = -1;
        std::string bytes;
    };
    static Seen seen;
    seen = Seen{};
    ASSERT_EQ(insert("keep"), 0);
    ASSERT_EQ(rstore_setValidator(store,
                                  [](std::int32_t length, const void* bytes) {
                                      seen.length = length;
                                      seen.bytes.assign(static_cast<const char*>(bytes),
                                                        static_cast<std::size_t>(length));
                                      return seen.bytes == "bad" ? 5 : 0;
                                  }),
              0);
    std::int64_t allocationsBefore = hooks.allocations();
    // The validator's own non-zero result comes back unchanged as the result of the insert, and
    // the cursor stays on the record inserted before.
    EXPECT_EQ(insert("bad"), 5);
    EXPECT_EQ(seen.length, 3);
    EXPECT_EQ(seen.bytes, "bad");
    EXPECT_EQ(store->slotCount, 1);
    EXPECT_EQ(store->currentRecord, 0);
    EXPECT_EQ(hooks.allocations(), allocationsBefore);
    EXPECT_EQ(insert("fine"), 0);
    ASSERT_EQ(rstore_setValidator(store, nullptr), 0);
    EXPECT_EQ(insert("bad"), 0);
    EXPECT_EQ(store->slotCount, 3);
}

TEST_F(StoreTest, GetSlotResults) {
    ASSERT_EQ(insert("a"), 0);
    ASSERT_EQ(insert("b"), 0);
    RecordBlock* saved = store->slots[1];
    store->slots[1] = nullptr;  // as a deletion leaves it
    struct Case {
        std::int32_t record;
        std::int32_t rc;
    };
    // Slots 0 and 1 exist. The number -1 is answered like an empty slot, while -2 and 2 count as
    // out of range.
    const Case cases[] = {{-1, RSTORE_E_EMPTY_SLOT},
                          {-2, RSTORE_E_BAD_POSITION},
                          {2, RSTORE_E_BAD_POSITION},
                          {1, RSTORE_E_EMPTY_SLOT},
                          {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // Starts non-null, so the check below proves that a failed lookup sets the result to null.
        RecordBlock* found = saved;
        EXPECT_EQ(getSlot(store, c.record, &found), c.rc);
        EXPECT_EQ(found, c.rc == 0 ? store->slots[0] : nullptr);
    }
    // The block was never freed from its page, so the slot must point to it again before TearDown
    // checks integrity.
    store->slots[1] = saved;
}

// Scratch buffers hang on the store in a list, newest first, and the next call that accepts the
// handle frees them all. Here that is three live blocks, the handle and two buffers, down to one.
TEST_F(StoreTest, ScratchBuffersLiveUntilTheNextCall) {
    void* a = scratchAlloc(store, 10);
    void* b = scratchAlloc(store, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(a, 1, 10);
    EXPECT_EQ(hooks.liveBlocks(), 3u);
    EXPECT_EQ(store->scratch->size, 0);  // newest first
    EXPECT_EQ(store->scratch->next->size, 10);
    // A negative size gives null, unlike size 0, and adds nothing to the list: the live count
    // below is still 3.
    EXPECT_EQ(scratchAlloc(store, -1), nullptr);

    std::uint32_t magic = store->magic;
    store->magic = 0x01000ad2bu;
    EXPECT_EQ(rstore_setValidator(store, nullptr), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(hooks.liveBlocks(), 3u);  // a refused handle releases nothing
    store->magic = magic;

    EXPECT_EQ(rstore_setValidator(store, nullptr), 0);
    EXPECT_EQ(hooks.liveBlocks(), 1u);
    EXPECT_EQ(store->scratch, nullptr);

    // A failed allocation must leave the list as it was, here empty.
    hooks.failAt(1);
    EXPECT_EQ(scratchAlloc(store, 8), nullptr);
    EXPECT_EQ(store->scratch, nullptr);
}

TEST_F(StoreTest, DestroyReleasesEverything) {
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 1, nullptr, nullptr, 2, RSTORE_TYPE_STRING), 0);
    ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
    ASSERT_EQ(rstore_addIndexAt(store, 1, &key, "F"), 0);
    // 300 records go past the first 250 slots and fill several pages, and with two indexes and a
    // live scratch buffer destroy has every kind of block to release.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(insertLength(100 + i % 50, static_cast<char>('A' + i % 26)), 0);
    }
    ASSERT_NE(scratchAlloc(store, 40), nullptr);
    EXPECT_GT(store->pageCount, 1);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    EXPECT_EQ(rstore_destroy(store), 0);
    // Keeps TearDown from touching the destroyed store.
    store = nullptr;
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

// Every operation that takes a store refuses a handle whose first word is wrong, or null, and
// changes nothing (the scratch buffer of the previous call stays).
TEST_F(StoreTest, BadHandleOnEveryOperation) {
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 1, nullptr, nullptr, 0, -2), 0);
    ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
    ASSERT_EQ(insert("abcd"), 0);
    char buffer[16] = "abcd";
    void* pointer = buffer;
    std::int32_t n = 0;
    // Each entry calls one function with otherwise usable arguments, so the handle is the only
    // reason to refuse. The calls share their output variables, and several would change the store
    // if they went through.
    const std::vector<std::pair<const char*, std::function<std::int32_t(RecStore*)>>> ops = {
        {"destroy", [](RecStore* s) { return rstore_destroy(s); }},
        {"setValidator", [](RecStore* s) { return rstore_setValidator(s, nullptr); }},
        {"insert", [](RecStore* s) { return rstore_insert(s, 4, "wxyz"); }},
        {"addIndexAt", [&](RecStore* s) { return rstore_addIndexAt(s, 1, &key, nullptr); }},
        {"addIndex", [&](RecStore* s) { return rstore_addIndex(s, &n, &key, nullptr); }},
        {"dropIndex", [](RecStore* s) { return rstore_dropIndex(s, 0); }},
        {"checkRecord", [](RecStore* s) { return rstore_checkRecord(s, 0, 4, "abcd"); }},
        {"current", [&](RecStore* s) { return rstore_current(s, 0, &n, &pointer); }},
        {"currentCopy", [&](RecStore* s) { return rstore_currentCopy(s, 0, &n, buffer); }},
        {"first", [&](RecStore* s) { return rstore_first(s, -1, &n, &pointer); }},
        {"firstCopy", [&](RecStore* s) { return rstore_firstCopy(s, -1, &n, buffer); }},
        {"last", [&](RecStore* s) { return rstore_last(s, -1, &n, &pointer); }},
        {"lastCopy", [&](RecStore* s) { return rstore_lastCopy(s, -1, &n, buffer); }},
        {"next", [&](RecStore* s) { return rstore_next(s, -1, &n, &pointer); }},
        {"nextCopy", [&](RecStore* s) { return rstore_nextCopy(s, -1, &n, buffer); }},
        {"previous", [&](RecStore* s) { return rstore_previous(s, -1, &n, &pointer); }},
        {"previousCopy", [&](RecStore* s) { return rstore_previousCopy(s, -1, &n, buffer); }},
        {"moveTo", [&](RecStore* s) { return rstore_moveTo(s, -1, 0, &n, &pointer); }},
        {"moveToCopy", [&](RecStore* s) { return rstore_moveToCopy(s, -1, 0, &n, buffer); }},
        {"findEqual", [&](RecStore* s) { return rstore_findEqual(s, 0, &n, &pointer); }},
        {"findEqualCopy", [&](RecStore* s) { return rstore_findEqualCopy(s, 0, &n, buffer); }},
        {"findLess", [&](RecStore* s) { return rstore_findLess(s, 0, &n, &pointer); }},
        {"findLessCopy", [&](RecStore* s) { return rstore_findLessCopy(s, 0, &n, buffer); }},
        {"findGreater", [&](RecStore* s) { return rstore_findGreater(s, 0, &n, &pointer); }},
        {"findGreaterCopy", [&](RecStore* s) { return rstore_findGreaterCopy(s, 0, &n, buffer); }},
        {"findAtOrBefore", [&](RecStore* s) { return rstore_findAtOrBefore(s, 0, &n, &pointer); }},
        {"findAtOrBeforeCopy",
         [&](RecStore* s) { return rstore_findAtOrBeforeCopy(s, 0, &n, buffer); }},
        {"findAtOrAfter", [&](RecStore* s) { return rstore_findAtOrAfter(s, 0, &n, &pointer); }},
        {"findAtOrAfterCopy",
         [&](RecStore* s) { return rstore_findAtOrAfterCopy(s, 0, &n, buffer); }},
        {"count", [&](RecStore* s) { return rstore_count(s, -1, &n); }},
        {"getPosition", [&](RecStore* s) { return rstore_getPosition(s, -1, &n); }},
        {"translatePosition",
         [&](RecStore* s) { return rstore_translatePosition(s, -1, 0, 0, &n); }},
        {"getIndexSlots", [&](RecStore* s) { return rstore_getIndexSlots(s, &n); }},
        {"getKeyDef", [&](RecStore* s) { return rstore_getKeyDef(s, 0, &key); }},
        {"getIndexDef",
         [&](RecStore* s) {
             const void* filter = nullptr;
             return rstore_getIndexDef(s, 0, &key, &n, &filter);
         }},
        {"update", [](RecStore* s) { return rstore_update(s, -1, 4, "wxyz"); }},
        {"delete", [](RecStore* s) { return rstore_delete(s, -1); }},
        {"clear", [](RecStore* s) { return rstore_clear(s, 1); }},
        {"clearIndex", [](RecStore* s) { return rstore_clearIndex(s, 0); }},
        {"suspendIndex", [](RecStore* s) { return rstore_suspendIndex(s, 0); }},
        {"resumeIndex", [](RecStore* s) { return rstore_resumeIndex(s, 0); }},
        {"rebuildIndex", [](RecStore* s) { return rstore_rebuildIndex(s, -1); }},
        {"setIndexSlots", [](RecStore* s) { return rstore_setIndexSlots(s, 5); }},
        {"save", [](RecStore* s) { return rstore_save(s, "never-written.store"); }},
        {"getPageSize", [&](RecStore* s) { return rstore_getPageSize(s, &n); }},
        {"setPageSize", [](RecStore* s) { return rstore_setPageSize(s, 1024); }},
    };
    // Allocated after the setup calls, since each of those would have released it. If an operation
    // below released scratch memory before it checked the handle, this buffer would be gone.
    ASSERT_NE(scratchAlloc(store, 8), nullptr);
    // Covers zero, a different word and a word just one off, so that only an exact match passes.
    const std::uint32_t badWords[] = {0, 0x01000dab2u, RSTORE_MAGIC + 1};
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(nullptr), RSTORE_E_BAD_HANDLE);
        for (std::uint32_t word : badWords) {
            store->magic = word;
            EXPECT_EQ(op(store), RSTORE_E_BAD_HANDLE);
            // Restored at once, because the integrity check and the following operations need a
            // valid handle.
            store->magic = RSTORE_MAGIC;
        }
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        EXPECT_NE(store->scratch, nullptr);
        // These values cover what the operations would alter: the record count for insert, delete
        // and clear, index 1 for the two that add an index, and the page size and index slots for
        // their setters.
        EXPECT_EQ(store->slotCount, 1);
        EXPECT_EQ(store->indexes[1], nullptr);
        EXPECT_EQ(store->indexes[0]->count, 1);
        EXPECT_EQ(store->pageSize, 8192);
        EXPECT_EQ(store->indexSlots, 2);
    }
}

}  // namespace
