// The integrity checker finds each kind of damage: every case breaks one invariant of a healthy
// store, expects the checker to name it, and repairs the damage again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

using namespace rstore::internal;

namespace {

using Undo = std::function<void()>;

// Enters a record whose bytes block holds at position, with the image they make, as the index's
// own insertion would: for damage that the test puts right again.
void enterAt(RecIndex* index, std::int32_t position, std::int32_t record, RecordBlock* block) {
    // treeInsert takes the position on the caller's word and refuses no equal key, which lets one
    // case plant a duplicate in the unique index. Callers run treeReserve for the record first and
    // stop relying on the position once the tree changes.
    treeInsert(index, position, record, entryImage(index, recordData(block), block->length), false);
}

// Gives each test a store that passes the checker with known contents, and checks on the way out
// that the test left it passing. A test may therefore damage the store only if it undoes the
// damage or rebuilds what it broke.
class CheckTest : public ::testing::Test {
  public:
    // Small pages, so that records spread over several; deletions leave free blocks between
    // records and numbers on the free-slot stack. Index 0: an integer key with duplicates.
    // Index 1: a text key, unique mode 2, filtered to texts beginning with "b".
    void SetUp() override {
        store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(rstore_setPageSize(store, 512), 0);
        KeyDef number{};
        // A key's place is given by two addresses in a sample record. With image twice the integer
        // starts at byte 0; with image and image + 4 the text starts at byte 4, right behind the
        // integer.
        char image[16];
        ASSERT_EQ(rstore_defineKey(&number, 0, 1, image, image, 0, RSTORE_TYPE_INT32), 0);
        ASSERT_EQ(rstore_addIndexAt(store, 0, &number, nullptr), 0);
        KeyDef text{};
        ASSERT_EQ(rstore_defineKey(&text, 2, 1, image, image + 4, 0, RSTORE_TYPE_STRING), 0);
        // The filter is laid out like a record: its 'b' stands at byte 4, where the text key
        // starts, and the zero after it ends the prefix.
        char filter[8] = {0, 0, 0, 0, 'b', 0};
        ASSERT_EQ(rstore_addIndexAt(store, 1, &text, filter), 0);
        const char* names[] = {"bean", "apple", "beet", "bean", "cress", "basil", "bran"};
        // Record i holds the integer i % 7, a name with its zero, and 0 to 55 dots, so block sizes
        // differ. Record 0 takes 4 + 5 + 0 = 9 bytes; record 11 takes 4 + 6 + 55 = 65.
        for (std::int32_t i = 0; i < 40; ++i) {
            std::string record(4, '\0');
            std::int32_t key = i % 7;
            std::memcpy(record.data(), &key, 4);
            record += names[i % 7];
            record.push_back('\0');
            record.append(static_cast<std::size_t>(i * 5 % 60), '.');
            // The insertion returns 0 even where index 1 leaves the record out, either because the
            // filter refuses it (record 1, "apple") or because its text is already there (record
            // 7, a second "bean").
            ASSERT_EQ(rstore_insert(store, static_cast<std::int32_t>(record.size()), record.data()),
                      0);
        }
        // Records 3 and 5 go while 4 stays between them, so their blocks cannot merge into one.
        // Five numbers end up on the free-slot stack and 35 records stay stored; several cases
        // count on both.
        for (std::int32_t r : {3, 5, 11, 12, 30}) {
            ASSERT_EQ(rstore_moveTo(store, -1, r, nullptr, nullptr), 0);
            ASSERT_EQ(rstore_delete(store, -1), 0);
        }
        ASSERT_EQ(rstore_checkIntegrity(store), "");
        // The damage cases use pageTable[2] directly and swap page numbers 0 and 1, so they need
        // at least three pages.
        ASSERT_GE(store->pageCount, 3);
    }
    void TearDown() override {
        // Catches a test that did not put its damage right, before the store is destroyed. Only
        // after the destruction can the hooks tell whether everything was released.
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        EXPECT_EQ(rstore_destroy(store), 0);
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }

    // A page with at least two free blocks.
    StorePage* pageWithTwoFreeBlocks() const {
        // Offsets within a page stand for block addresses, and 0 means there is no block, both for
        // firstFree and for next. The cases that call this rely on SetUp's deletions having left
        // such a page.
        for (std::int32_t n = 0; n < store->pageCount; ++n) {
            StorePage* page = store->pageTable[n];
            if (page->firstFree != 0 && freeBlockAt(page, page->firstFree)->next != 0) {
                return page;
            }
        }
        return nullptr;
    }
    // The first stored record at or after from. The walk has no end of its own, so a stored record
    // must follow: from 0 gives 0, from 1 gives 1, and from 3 gives 4, as 3 was deleted.
    std::int32_t liveRecord(std::int32_t from = 0) const {
        std::int32_t r = from;
        while (store->slots[r] == nullptr) {
            ++r;
        }
        return r;
    }
    // Copies the field's value now and returns an action that writes it back. It must be called
    // before the field is changed, and the action holds a reference, so it must run while the
    // field still exists at the same place.
    template <typename T>
    static Undo keep(T& field) {
        T saved = field;
        return [&field, saved] { field = saved; };
    }

    // As a member it is set up before SetUp makes the store and lives until TearDown has destroyed
    // it, so it spans the store's whole life.
    rstore_support::HookSession hooks;
    RecStore* store = nullptr;
};

// One case of the table: apply does the damage and returns the action that takes it back. The
// message is matched as a substring, so the rest of the report may vary.
struct Damage {
    const char* name;
    const char* message;  // a part of the checker's report
    std::function<Undo(CheckTest&, RecStore*)> apply;
};

// Runs every case against the same store, one after the other. Each damages a field or two while
// keeping the rest consistent where that matters, so that the report names the intended rule.
TEST_F(CheckTest, ReportsEachKindOfDamage) {
    const std::vector<Damage> cases = {
        {"wrong magic", "magic",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->magic);
             s->magic = 0;
             return undo;
         }},
        {"slot count beyond capacity", "slot count",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->slotCount);
             s->slotCount = s->slotCapacity + 1;
             return undo;
         }},
        {"page list starts at an old page", "page list",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->pages);
             // Page 0 exists but is not where a healthy list starts, so the pointer itself is
             // valid and only the order of the list is wrong.
             s->pages = s->pageTable[0];
             return undo;
         }},
        {"page carries another number", "carries number",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->pageTable[2]->number);
             s->pageTable[2]->number = 1;
             return undo;
         }},
        {"largestFree inexact", "largestFree",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->pageTable[0]->largestFree);
             s->pageTable[0]->largestFree =
                 static_cast<std::int16_t>(s->pageTable[0]->largestFree + 4);
             return undo;
         }},
        {"free block links back wrongly", "links back",
         [](CheckTest& t, RecStore*) {
             StorePage* page = t.pageWithTwoFreeBlocks();
             FreeBlock* second = freeBlockAt(page, freeBlockAt(page, page->firstFree)->next);
             Undo undo = CheckTest::keep(second->prev);
             // The right value is page->firstFree, the offset of the block before it; 0 claims
             // that the second block is the first.
             second->prev = 0;
             return undo;
         }},
        {"free blocks touch", "touch",
         [](CheckTest& t, RecStore*) {
             StorePage* page = t.pageWithTwoFreeBlocks();
             FreeBlock* first = freeBlockAt(page, page->firstFree);
             Undo undo = CheckTest::keep(first->size);
             // Stretches the first block to end exactly where the second begins. If they start at
             // offsets 100 and 180, the size becomes 80. Neighbouring free blocks must be one
             // block, so two that meet are an error even without overlap.
             first->size = static_cast<std::int16_t>(first->next - page->firstFree);
             return undo;
         }},
        {"free block runs past the page", "size",
         [](CheckTest&, RecStore* s) {
             StorePage* page = s->pageTable[0];
             // Follows the list to its last block, because a block that has a successor would be
             // reported for running into that one instead.
             std::int32_t last = page->firstFree;
             while (freeBlockAt(page, last)->next != 0) {
                 last = freeBlockAt(page, last)->next;
             }
             Undo undo = CheckTest::keep(freeBlockAt(page, last)->size);
             // The block now ends 8 bytes past the page whatever its offset is: on a page of size
             // 512 with the last block at 400, the size becomes 120 and the end 520.
             freeBlockAt(page, last)->size = static_cast<std::int16_t>(page->size - last + 8);
             return undo;
         }},
        {"free space missing from the list", "gap",
         [](CheckTest& t, RecStore*) {
             StorePage* page = t.pageWithTwoFreeBlocks();
             FreeBlock* first = freeBlockAt(page, page->firstFree);
             FreeBlock* second = freeBlockAt(page, first->next);
             Undo a = CheckTest::keep(first->next);
             Undo b = CheckTest::keep(page->largestFree);
             Undo c = CheckTest::keep(second->prev);
             // Unlink the second block as if it were never free.
             first->next = second->next;
             // If a third block follows, its back link must skip the second one too; otherwise the
             // checker would find a wrong link as well as the gap. That adds a fourth field to
             // restore.
             if (second->next != 0) {
                 Undo d = CheckTest::keep(freeBlockAt(page, second->next)->prev);
                 freeBlockAt(page, second->next)->prev = page->firstFree;
                 recomputeLargestFree(page);
                 return Undo([a, b, c, d] { a(), b(), c(), d(); });
             }
             // The unlinked block may have been the largest. Recomputing keeps largestFree right
             // for the shortened list, so the gap is what remains to be found.
             recomputeLargestFree(page);
             return Undo([a, b, c] { a(), b(), c(); });
         }},
        {"record longer than its block", "block size",
         [](CheckTest& t, RecStore* s) {
             RecordBlock* block = s->slots[t.liveRecord()];
             Undo undo = CheckTest::keep(block->length);
             // The length is derived from the block's own size, so the case works whatever size
             // the record's block was given.
             block->length = static_cast<std::int16_t>(block->blockSize - 11);
             return undo;
         }},
        {"record names a page that does not exist", "names page",
         [](CheckTest& t, RecStore* s) {
             RecordBlock* block = s->slots[t.liveRecord()];
             Undo undo = CheckTest::keep(block->page);
             // Far beyond the table: 40 records of at most 65 bytes each cannot need a hundred
             // pages.
             block->page = 99;
             return undo;
         }},
        {"record names another page", "does not lie in the page",
         [](CheckTest& t, RecStore* s) {
             RecordBlock* block = s->slots[t.liveRecord()];
             Undo undo = CheckTest::keep(block->page);
             // The page named does exist, 1 for a record on page 0 and 0 for any other, so the
             // number passes the range check and only the block's address gives the error away.
             block->page = block->page == 0 ? 1 : 0;
             return undo;
         }},
        {"two slots share a block", "two blocks at offset",
         [](CheckTest& t, RecStore* s) {
             std::int32_t a = t.liveRecord();
             std::int32_t b = t.liveRecord(a + 1);
             Undo undo = CheckTest::keep(s->slots[b]);
             // Slots 0 and 1 both point at record 0's block afterwards. The undo restores the
             // pointer alone, as record 1's block was never touched.
             s->slots[b] = s->slots[a];
             return undo;
         }},
        {"free-slot stack holds a stored record", "which is stored",
         [](CheckTest& t, RecStore* s) {
             Undo undo = CheckTest::keep(s->freeSlots[0]);
             s->freeSlots[0] = t.liveRecord();
             return undo;
         }},
        {"free-slot stack holds a number twice", "twice",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->freeSlots[1]);
             s->freeSlots[1] = s->freeSlots[0];
             return undo;
         }},
        {"free-slot count misses an empty slot", "empty slots",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->freeSlotCount);
             // The stack then lists four numbers while five slots are empty.
             --s->freeSlotCount;
             return undo;
         }},
        {"index entries out of order", "out of order",
         [](CheckTest&, RecStore* s) {
             std::int32_t* first = treeEntrySlot(s->indexes[0], 0);
             std::int32_t* last = treeEntrySlot(s->indexes[0], s->indexes[0]->count - 1);
             // The ends of the index hold the keys 0 and 6, so swapping them is sure to break the
             // order. Neighbouring entries could have equal keys, and then a swap need not show.
             std::swap(*first, *last);
             return Undo([first, last] { std::swap(*first, *last); });
         }},
        {"index lacks a record", "missing",
         [](CheckTest&, RecStore* s) {
             RecIndex* idx = s->indexes[0];
             const std::int32_t last = idx->count - 1;
             const std::int32_t record = treeEntryAt(idx, last);
             // Takes out the last entry, so no other entry's position shifts and the undo can
             // insert at the same position. The record itself stays stored, which is what makes
             // its absence an error.
             treeRemove(idx, last);
             RecordBlock* block = s->slots[record];
             return Undo([idx, last, record, block] {
                 EXPECT_EQ(treeReserve(idx, record), 0);
                 enterAt(idx, last, record, block);
             });
         }},
        {"index holds a deleted record", "not a stored record",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(*treeEntrySlot(s->indexes[0], 0));
             *treeEntrySlot(s->indexes[0], 0) = s->freeSlots[0];
             return undo;
         }},
        {"index holds a record twice", "twice",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(*treeEntrySlot(s->indexes[0], 1));
             *treeEntrySlot(s->indexes[0], 1) = treeEntryAt(s->indexes[0], 0);
             // Position 1 now repeats the record at position 0, and the record that stood there is
             // missing from the index.
             return undo;
         }},
        {"filtered index holds a record its filter refuses", "filter",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(*treeEntrySlot(s->indexes[1], 0));
             *treeEntrySlot(s->indexes[1], 0) = 1;  // "apple"
             return undo;
         }},
        {"index keeps a descent the tree does not give", "descent kept",
         [](CheckTest&, RecStore* s) {
             RecIndex* idx = s->indexes[0];
             idx->descentLeaf = static_cast<TreeLeaf*>(idx->root);
             idx->descentImage = 0;
             idx->descentStart = 0;
             // A descent of count + 1 entries cannot be true of a tree that holds count. Clearing
             // descentLeaf is enough to undo it, since the other fields mean nothing while no leaf
             // is kept.
             idx->descentCount = idx->count + 1;
             return Undo([idx] { idx->descentLeaf = nullptr; });
         }},
        {"index that records no equal keys holds some", "records none",
         [](CheckTest&, RecStore* s) {
             RecIndex* idx = s->indexes[0];
             EXPECT_FALSE(idx->keysDistinct);
             // 35 records share the seven keys 0 to 6, so equal keys are certain.
             idx->keysDistinct = true;
             return Undo([idx] { idx->keysDistinct = false; });
         }},
        {"unique index holds equal keys", "equal keys",
         [](CheckTest&, RecStore* s) {
             // Records 0 and 7 are both "bean"; 7 was left out. Enter it behind 0.
             RecIndex* idx = s->indexes[1];
             // The duplicate goes directly behind its twin, so the entries stay in key order and
             // only the uniqueness is broken.
             const std::int32_t at = treeFind(idx, 0);
             EXPECT_EQ(treeReserve(idx, 7), 0);
             enterAt(idx, at + 1, 7, s->slots[7]);
             return Undo([idx, at] { treeRemove(idx, at + 1); });
         }},
        {"filter length disagrees with the key", "filter length",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->indexes[1]->filterLength);
             ++s->indexes[1]->filterLength;
             return undo;
         }},
        {"index carries another number", "number",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->indexes[1]->number);
             s->indexes[1]->number = 0;
             return undo;
         }},
        {"suspended index whose images are trusted", "suspended, but its images are trusted",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->indexes[0]->state);
             s->indexes[0]->state = IndexState::Suspended;
             return undo;
         }},
        {"ordered index whose images are not trusted", "ordered, but its images are not",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->indexes[1]->imagesTrusted);
             s->indexes[1]->imagesTrusted = false;
             return undo;
         }},
        {"entry whose image its record does not make", "is not the one its bytes make",
         [](CheckTest&, RecStore* s) {
             auto* leaf = static_cast<TreeLeaf*>(s->indexes[1]->root);
             Undo undo = CheckTest::keep(leaf->keys[0]);
             // Lowers the image of the first entry, which keeps the images in ascending order, so
             // the mismatch with the record's bytes is what is left to find.
             --leaf->keys[0];
             return undo;
         }},
        {"cursor held on a record the index lacks", "has no entry",
         [](CheckTest&, RecStore* s) {
             // Record 7 ("bean" again) was left out of the unique index.
             Undo undo = CheckTest::keep(s->indexes[1]->cursorRecord);
             // The undo puts back cursorRecord, the field the cursor's record is kept in.
             setCursorToRecord(s->indexes[1], 7);
             return undo;
         }},
        {"node table names a spare node at the root's number", "not in the node table",
         [](CheckTest&, RecStore* s) {
             RecIndex* idx = s->indexes[0];
             // Needs an index that keeps a spare node; index 0 is expected to have one, and the
             // later cases on spare nodes use it too.
             EXPECT_NE(idx->spare, nullptr);
             Undo undo = CheckTest::keep(idx->nodeTable[idx->root->number]);
             idx->nodeTable[idx->root->number] = idx->spare;
             return undo;
         }},
        {"spare node numbered past the nodes", "not in the node table",
         [](CheckTest&, RecStore* s) {
             RecIndex* idx = s->indexes[0];
             Undo undo = CheckTest::keep(idx->spare->number);
             // Nodes in use and spare nodes share one numbering from 0 to nodes + spareCount - 1.
             // With one node and two spares the valid numbers are 0 to 2, and this sets 3.
             idx->spare->number = idx->nodes + idx->spareCount;
             return undo;
         }},
        {"node table smaller than the nodes", "node table capacity",
         [](CheckTest&, RecStore* s) {
             Undo undo = CheckTest::keep(s->indexes[0]->nodeTableCapacity);
             // The table must have room for the spare nodes too, so a capacity equal to the nodes
             // in use is too small.
             s->indexes[0]->nodeTableCapacity = s->indexes[0]->nodes;
             return undo;
         }},
        {"locator names a spare node", "is not located at its leaf",
         [](CheckTest&, RecStore* s) {
             RecIndex* idx = s->indexes[0];
             TreeLeaf*& located = idx->locator[treeEntryAt(idx, 0)];
             Undo undo = CheckTest::keep(located);
             // The locator maps a record to the leaf that holds its entry. A spare node holds no
             // entries of the tree, so it cannot be that leaf.
             located = static_cast<TreeLeaf*>(idx->spare);
             return undo;
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        Undo undo = c.apply(*this, store);
        std::string report = rstore_checkIntegrity(store);
        EXPECT_NE(report.find(c.message), std::string::npos) << "report: " << report;
        undo();
        // Stops the test if an undo was incomplete, since the leftover damage would show up in the
        // reports of all later cases.
        ASSERT_EQ(rstore_checkIntegrity(store), "");
    }
}

// A suspended index, and one named loose, is checked only for stored records and marked entries,
// each at most once: after a resume, its entries may be stale until it is rebuilt.
TEST_F(CheckTest, SuspendedAndLooseIndexesAreCheckedLightly) {
    RecIndex* idx = store->indexes[0];
    // A marked entry, as a deletion while suspended leaves it.
    idx->locator[treeEntryAt(idx, 0)] = kNoLeaf;
    *treeEntrySlot(idx, 0) = -1;
    // Two entries change places, as updates while suspended would leave them.
    ASSERT_EQ(idx->height, 1);
    // With a height of 1 the root is itself the leaf that holds all entries, so they can be
    // reached by position. The swap exchanges entries only and leaves their images where they
    // were.
    auto* leaf = static_cast<TreeLeaf*>(idx->root);
    std::swap(leaf->entries[1], leaf->entries[idx->count - 1]);
    // The same damage is read three ways: an ordered index fails, naming index 0 as loose lets it
    // pass, and naming index 1 does not excuse index 0.
    EXPECT_NE(rstore_checkIntegrity(store), "");
    EXPECT_EQ(rstore_checkIntegrity(store, {0}), "");
    EXPECT_NE(rstore_checkIntegrity(store, {1}), "");
    setIndexState(idx, IndexState::Suspended);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    *treeEntrySlot(idx, 2) = treeEntryAt(idx, 3);
    // A record entered twice is an error even for a suspended index, and naming the index loose
    // does not excuse it.
    EXPECT_NE(rstore_checkIntegrity(store).find("twice"), std::string::npos);
    EXPECT_NE(rstore_checkIntegrity(store, {0}).find("twice"), std::string::npos);
    // The rebuild comes after the resume, because rebuilding a suspended index leaves it
    // suspended. It makes the entries anew from the 35 stored records, so the mark, the swap and
    // the duplicate are all gone.
    ASSERT_EQ(rstore_resumeIndex(store, 0), 0);
    ASSERT_EQ(rstore_rebuildIndex(store, 0), 0);
    EXPECT_EQ(idx->count, 35);
}

// A duplicate left out of a mode-2 index stays out when the record it collided with goes.
TEST_F(CheckTest, ModeTwoIndexMayLackDuplicatesWhoseTwinIsGone) {
    ASSERT_EQ(rstore_moveTo(store, -1, 0, nullptr, nullptr), 0);  // "bean"; 7 is its twin
    ASSERT_EQ(rstore_delete(store, -1), 0);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    std::int32_t position = 0;
    // Record 7 is still stored but has no position in index 1, although no other entry there has
    // the text "bean" any more.
    EXPECT_EQ(rstore_translatePosition(store, -1, 7, 1, &position), RSTORE_E_NOT_FOUND);
}

// Each operation that changes how much an index can be trusted records it in the index, and the
// checker reads that state: a suspended or loose index passes with marked entries and missing
// records, and once an operation makes it ordered again it is held to every rule.
struct StateStep {
    const char* what;
    std::function<std::int32_t(RecStore*)> run;
    IndexState state;
    bool imagesTrusted;  // the entries are known to be in key order
};

// The steps build on one another, each starting from the state the one before it left, so their
// order matters.
TEST_F(CheckTest, TheIndexRecordsWhetherItIsOrderedSuspendedOrLoose) {
    auto deleteRecord = [](std::int32_t record) {
        return [record](RecStore* s) {
            std::int32_t rc = rstore_moveTo(s, RSTORE_NO_INDEX, record, nullptr, nullptr);
            return rc != 0 ? rc : rstore_delete(s, RSTORE_NO_INDEX);
        };
    };
    auto insertKey = [](std::int32_t key) {
        return [key](RecStore* s) {
            std::string record(4, '\0');
            std::memcpy(record.data(), &key, 4);
            // "bark" passes index 1's filter. A repeated "bark" is left out there as a duplicate,
            // and the insertion still returns 0.
            record += "bark";
            record.push_back('\0');
            return rstore_insert(s, static_cast<std::int32_t>(record.size()), record.data());
        };
    };
    constexpr IndexState kOrdered = IndexState::Ordered;
    constexpr IndexState kSuspended = IndexState::Suspended;
    constexpr IndexState kLoose = IndexState::Loose;
    // State and trust are separate: a cleared index lacks records and is loose, yet with no
    // entries nothing is out of order, so its images stay trusted. Clearing the whole store gives
    // an ordered index, as there are no records left to lack.
    const std::vector<StateStep> steps = {
        {"suspend", [](RecStore* s) { return rstore_suspendIndex(s, 0); }, kSuspended, false},
        {"delete while suspended", deleteRecord(0), kSuspended, false},
        {"insert while suspended", insertKey(3), kSuspended, false},
        {"resume", [](RecStore* s) { return rstore_resumeIndex(s, 0); }, kLoose, false},
        {"rebuild", [](RecStore* s) { return rstore_rebuildIndex(s, 0); }, kOrdered, true},
        {"clear the index", [](RecStore* s) { return rstore_clearIndex(s, 0); }, kLoose, true},
        {"insert into the emptied index", insertKey(4), kLoose, true},
        {"rebuild every index", [](RecStore* s) { return rstore_rebuildIndex(s, -1); }, kOrdered,
         true},
        {"suspend again", [](RecStore* s) { return rstore_suspendIndex(s, 0); }, kSuspended, false},
        {"rebuild while suspended", [](RecStore* s) { return rstore_rebuildIndex(s, 0); },
         kSuspended, false},
        {"resume the empty index", [](RecStore* s) { return rstore_resumeIndex(s, 0); }, kLoose,
         false},
        {"clear the store", [](RecStore* s) { return rstore_clear(s, 0); }, kOrdered, true},
        {"insert into the cleared store", insertKey(5), kOrdered, true},
    };
    RecIndex* idx = store->indexes[0];
    for (const StateStep& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.run(store), 0);
        EXPECT_EQ(idx->state, step.state);
        EXPECT_EQ(idx->imagesTrusted, step.imagesTrusted);
        EXPECT_EQ(rstore_checkIntegrity(store), "");
    }

    // The resumed index with a marked entry passes only because it is recorded loose.
    ASSERT_EQ(rstore_suspendIndex(store, 0), 0);
    // Record 0 is the one inserted after the store was cleared, as numbering began again at 0.
    // Deleting it while the index is suspended leaves a marked entry behind.
    ASSERT_EQ(deleteRecord(0)(store), 0);
    ASSERT_EQ(rstore_resumeIndex(store, 0), 0);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    idx->state = IndexState::Ordered;
    idx->imagesTrusted = true;
    EXPECT_NE(rstore_checkIntegrity(store).find("not a stored record"), std::string::npos);
    // Back to the recorded state, which TearDown's check needs in order to pass.
    idx->state = IndexState::Loose;
    idx->imagesTrusted = false;
}

// A loose index whose entries are still in order (emptied, then filled) is held to that order
// and to its images, though not to holding every record.
TEST_F(CheckTest, ALooseIndexInOrderIsHeldToItsOrder) {
    ASSERT_EQ(rstore_clearIndex(store, 0), 0);
    ASSERT_EQ(rstore_rebuildIndex(store, 1), 0);
    RecIndex* idx = store->indexes[0];
    // Inserted as 7, 3, 5, the entries stand in key order 3, 5, 7. Swapping the outer two below
    // gives 7, 5, 3. The older records are still absent from this index.
    for (std::int32_t key : {7, 3, 5}) {
        std::string record(4, '\0');
        std::memcpy(record.data(), &key, 4);
        record += "bark";
        record.push_back('\0');
        ASSERT_EQ(rstore_insert(store, static_cast<std::int32_t>(record.size()), record.data()), 0);
    }
    ASSERT_EQ(idx->state, IndexState::Loose);
    ASSERT_TRUE(idx->imagesTrusted);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    ASSERT_EQ(idx->height, 1);
    auto* leaf = static_cast<TreeLeaf*>(idx->root);
    std::swap(leaf->entries[0], leaf->entries[2]);
    EXPECT_NE(rstore_checkIntegrity(store).find("out of order"), std::string::npos);
    // Naming the index loose drops the order check even though its images are trusted.
    EXPECT_EQ(rstore_checkIntegrity(store, {0}), "");
    std::swap(leaf->entries[0], leaf->entries[2]);
}

// A rebuild that stops on a record the index refuses leaves the index loose: it lacks the records
// after that one, until a rebuild completes.
TEST_F(CheckTest, ARebuildThatStopsLeavesTheIndexLoose) {
    KeyDef unique{};
    char image[8] = {};
    ASSERT_EQ(rstore_defineKey(&unique, RSTORE_KEY_UNIQUE, 1, image, image + 4, 0, 8), 0);
    // SetUp used indexes 0 and 1; a third slot is needed before an index can be added at 2.
    ASSERT_EQ(rstore_setIndexSlots(store, 3), 0);
    // A fresh store of records with texts of their own, which the unique index takes.
    ASSERT_EQ(rstore_clear(store, 0), 0);
    for (const char* text : {"alpha", "beta", "gamma"}) {
        std::string record(4, '\0');
        record += text;
        // Each record is padded with zeros to 12 bytes, 4 for the number and 8 for the text, so
        // equal texts give equal key bytes.
        record.resize(12, '\0');
        ASSERT_EQ(rstore_insert(store, 12, record.data()), 0);
    }
    ASSERT_EQ(rstore_addIndexAt(store, 2, &unique, nullptr), 0);
    RecIndex* idx = store->indexes[2];
    ASSERT_EQ(rstore_suspendIndex(store, 2), 0);
    std::string twin(4, '\0');
    twin += "alpha";
    twin.resize(12, '\0');
    // Index 2 is suspended, so it does not refuse the second "alpha", which is stored as record 3.
    ASSERT_EQ(rstore_insert(store, 12, twin.data()), 0);
    ASSERT_EQ(rstore_resumeIndex(store, 2), 0);
    // The rebuild enters records 0, 1 and 2 and then stops at record 3, whose key equals that of
    // record 0. The three entries already made remain.
    EXPECT_EQ(rstore_rebuildIndex(store, 2), RSTORE_E_DUPLICATE);
    EXPECT_EQ(idx->state, IndexState::Loose);
    EXPECT_TRUE(idx->imagesTrusted);  // what it holds is still in order
    EXPECT_EQ(idx->count, 3);
    EXPECT_EQ(rstore_checkIntegrity(store), "");

    // With the twin gone no two records share a key, so the next rebuild gets through and the
    // index is ordered again.
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 3, nullptr, nullptr), 0);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    EXPECT_EQ(rstore_rebuildIndex(store, 2), 0);
    EXPECT_EQ(idx->state, IndexState::Ordered);
}

}  // namespace
