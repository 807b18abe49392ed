// The integrity checker: walks every structure of a store and reports the first broken
// invariant. It changes nothing (not even the scratch list) and trusts no count or link before
// testing it, so a damaged store gives a message instead of a crash where that can be helped.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

// A block of a page, free or holding a record, for the tiling walk.
struct Span {
    // Counted in bytes from the start of the page, as the free-list links are, so free and record
    // blocks can be sorted into one sequence.
    std::int32_t offset;
    std::int32_t size;
    std::int32_t record;  // -1 for a free block
};

// Runs one check of one store. The passes share spans_ and emptySlots_, which earlier passes fill
// and later ones compare, so an object serves a single run. Each pass returns false as soon as
// fail() has written the message.
class Checker {
  public:
    Checker(RecStore* store, const std::vector<std::int32_t>& looseIndexes)
        : store_(store), loose_(looseIndexes) {}

    // Chains the passes with short-circuit evaluation, so the first failure skips the rest. The
    // order matters: the handle's counts and tables are tested before loops use them, checkPages
    // and checkSlots collect the spans that checkTiling consumes, checkSlots counts the empty
    // slots that checkFreeSlots compares, and the index passes read records only after their
    // blocks have been checked. A store that passes gives an empty string.
    std::string run() {
        if (!checkHandleFields() || !checkPages() || !checkSlots() || !checkTiling() ||
            !checkFreeSlots() || !checkIndexes() || !checkFreeTree()) {
            return message_.str();
        }
        return {};
    }

  private:
    RecStore* store_;
    // A reference, not a copy: the caller's list has to outlive the checker.
    const std::vector<std::int32_t>& loose_;
    std::ostringstream message_;
    // checkFreeList adds the free blocks, checkSlots adds the record blocks, and checkTiling sorts
    // each list in place.
    std::vector<std::vector<Span>> spans_;  // per page number
    // Counted by checkSlots and never reset, so running the passes twice on one object would
    // double it.
    std::int32_t emptySlots_ = 0;

    // Streams the parts into the message in order and returns false, so a pass can report and stop
    // in one return statement.
    template <typename... Parts>
    bool fail(const Parts&... parts) {
        (message_ << ... << parts);
        return false;
    }

    // Tests only the fields of the handle itself. The loops and table sizes of the later passes
    // rely on these ranges, for instance when a count is cast to an unsigned size.
    bool checkHandleFields() {
        const RecStore& s = *store_;
        if (!validPageSize(s.pageSize)) {
            return fail("page size ", s.pageSize, " is not a multiple of 8 from ",
                        RSTORE_MIN_PAGE_SIZE, " to ", RSTORE_MAX_PAGE_SIZE);
        }
        if (s.slotGrowth <= 0) {
            return fail("slot growth ", s.slotGrowth, " is not positive");
        }
        if (s.slotCount < 0 || s.slotCount > s.slotCapacity) {
            return fail("slot count ", s.slotCount, " outside 0 to capacity ", s.slotCapacity);
        }
        // Together with the count limit above, this means a positive slotCount implies a table, so
        // later loops over the slots need no null test. The free-slot stack and the page table
        // follow the same pattern.
        if (s.slotCapacity > 0 && s.slots == nullptr) {
            return fail("slot capacity ", s.slotCapacity, " without a slot table");
        }
        if (s.freeSlotCount < 0 || s.freeSlotCount > s.freeSlotCapacity) {
            return fail("free-slot count ", s.freeSlotCount, " outside 0 to capacity ",
                        s.freeSlotCapacity);
        }
        if (s.freeSlotCapacity > 0 && s.freeSlots == nullptr) {
            return fail("free-slot capacity ", s.freeSlotCapacity, " without a stack");
        }
        if (s.pageCount < 0 || s.pageCount > s.pageCapacity) {
            return fail("page count ", s.pageCount, " outside 0 to capacity ", s.pageCapacity);
        }
        if (s.pageCapacity > 0 && s.pageTable == nullptr) {
            return fail("page capacity ", s.pageCapacity, " without a page table");
        }
        if (s.indexSlots < 0) {
            return fail("index slots ", s.indexSlots, " negative");
        }
        // Only this direction is an error. Index slots without a table are accepted, and
        // checkIndexes then has nothing to walk.
        if (s.indexSlots == 0 && s.indexes != nullptr) {
            return fail("an index table with no index slots");
        }
        return true;
    }

    // The page list is the page table newest first; each page's free list is sorted, linked
    // both ways, inside the page, free of touching neighbours, and largestFree is exact.
    bool checkPages() {
        const RecStore& s = *store_;
        // One list per page, made before any block is seen, so that a page number that has passed
        // its range test can index spans_ directly.
        spans_.assign(static_cast<std::size_t>(s.pageCount), {});
        // With three pages the head must be pageTable[2]; with no pages it must be null.
        StorePage* expectedHead = s.pageCount > 0 ? s.pageTable[s.pageCount - 1] : nullptr;
        if (s.pages != expectedHead) {
            return fail("the page list does not start at the newest page of the page table");
        }
        for (std::int32_t n = 0; n < s.pageCount; ++n) {
            StorePage* page = s.pageTable[n];
            if (page == nullptr) {
                return fail("page table entry ", n, " is empty");
            }
            // Records name their page by this number and checkSlots looks it up in the table, so
            // number and table position have to agree.
            if (page->number != n) {
                return fail("page ", n, " carries number ", page->number);
            }
            if (page->reserved != 0) {
                return fail("page ", n, " has ", page->reserved, " in its reserved field");
            }
            if (!validPageSize(page->size)) {
                return fail("page ", n, " has size ", page->size);
            }
            if (!checkFreeList(n, page)) {
                return false;
            }
        }
        return true;
    }

    // Follows the list from firstFree until offset 0, which can end it because offsets below the
    // page header are refused for blocks. Each block must start beyond the end of the one before
    // it, so a list that loops back fails the order test instead of running forever.
    bool checkFreeList(std::int32_t n, StorePage* page) {
        std::int32_t previous = 0;
        std::int32_t previousEnd = RSTORE_PAGE_HEADER;
        std::int32_t largest = 0;
        for (std::int32_t offset = page->firstFree; offset != 0;) {
            // Tested before the block is read: the offset must leave room for a whole FreeBlock
            // inside the page, or reading its links and size would run past the page's end.
            if (offset < RSTORE_PAGE_HEADER || offset % 4 != 0 ||
                offset > page->size - static_cast<std::int32_t>(sizeof(FreeBlock))) {
                return fail("page ", n, ": free block at bad offset ", offset);
            }
            if (previous != 0 && offset < previousEnd) {
                return fail("page ", n, ": free block at ", offset, " not after the one at ",
                            previous);
            }
            // Example: a block at 200 of 24 bytes ends at 224. A next block at 220 fails the test
            // above, one at 224 fails here because the two should have been a single block, and
            // one at 228 passes both.
            if (previous != 0 && offset == previousEnd) {
                return fail("page ", n, ": free blocks at ", previous, " and ", offset, " touch");
            }
            FreeBlock* block = freeBlockAt(page, offset);
            // The first block must link back to 0, the value previous starts with.
            if (block->prev != previous) {
                return fail("page ", n, ": free block at ", offset, " links back to ", block->prev,
                            " instead of ", previous);
            }
            if (block->size < 8 || block->size % 4 != 0 || offset + block->size > page->size) {
                return fail("page ", n, ": free block at ", offset, " has size ", block->size);
            }
            largest = std::max<std::int32_t>(largest, block->size);
            spans_[static_cast<std::size_t>(n)].push_back({offset, block->size, -1});
            previous = offset;
            previousEnd = offset + block->size;
            offset = block->next;
        }
        // A page with an empty free list must record 0, since largest then keeps its starting
        // value.
        if (page->largestFree != largest) {
            return fail("page ", n, ": largestFree ", page->largestFree, ", largest free block ",
                        largest);
        }
        return true;
    }

    // Every live slot points at a record block of the page it names.
    bool checkSlots() {
        const RecStore& s = *store_;
        for (std::int32_t r = 0; r < s.slotCount; ++r) {
            RecordBlock* block = s.slots[r];
            if (block == nullptr) {
                ++emptySlots_;
                continue;
            }
            // The page number comes from the block itself, so it is tested before it is used to
            // index the page table.
            if (block->page < 0 || block->page >= s.pageCount) {
                return fail("record ", r, " names page ", block->page, " of ", s.pageCount);
            }
            StorePage* page = s.pageTable[block->page];
            // The addresses are compared as integers because C++ gives no dependable order to
            // pointers into different objects, and a damaged slot may point outside the page.
            auto start = reinterpret_cast<std::uintptr_t>(page);
            auto at = reinterpret_cast<std::uintptr_t>(block);
            if (at < start + RSTORE_PAGE_HEADER ||
                at >= start + static_cast<std::uintptr_t>(page->size)) {
                return fail("record ", r, " does not lie in the page it names (", block->page, ")");
            }
            // The range test above keeps the difference below page->size, so it fits the 32-bit
            // offset.
            auto offset = static_cast<std::int32_t>(at - start);
            if (offset % 4 != 0) {
                return fail("record ", r, " at unaligned offset ", offset);
            }
            // The block must be at least as large as one for an empty record, hold its stated
            // length, and end within the page. Without the last test, a block that starts inside
            // the page could still reach beyond it.
            if (block->length < 0 || block->blockSize % 4 != 0 ||
                block->blockSize < blockSizeFor(0) || !fitsBlock(block->length, block->blockSize) ||
                offset + block->blockSize > page->size) {
                return fail("record ", r, " at offset ", offset, " of page ", block->page,
                            ": length ", block->length, ", block size ", block->blockSize);
            }
            spans_[static_cast<std::size_t>(block->page)].push_back({offset, block->blockSize, r});
        }
        return true;
    }

    // Free blocks and record blocks together cover each page from its header to its end,
    // without gaps or overlaps.
    bool checkTiling() {
        for (std::size_t n = 0; n < spans_.size(); ++n) {
            std::vector<Span>& spans = spans_[n];
            // The spans arrive as free blocks first and then records in slot order, so they have
            // to be put in address order before neighbours can be compared.
            std::sort(spans.begin(), spans.end(),
                      [](const Span& a, const Span& b) { return a.offset < b.offset; });
            // Two slots that point at the same block show up here as equal offsets. The walk below
            // would report them only as an overlap; this message names both records.
            for (std::size_t k = 1; k < spans.size(); ++k) {
                if (spans[k].offset == spans[k - 1].offset) {
                    return fail("page ", n, ": two blocks at offset ", spans[k].offset,
                                " (records ", spans[k - 1].record, " and ", spans[k].record,
                                ", -1 for free)");
                }
            }
            // The position where the next block has to start. Example: after a block at 100 of 40
            // bytes it is 140, so a next block at 136 is an overlap and one at 148 is a gap.
            std::int32_t at = RSTORE_PAGE_HEADER;
            for (const Span& span : spans) {
                if (span.offset != at) {
                    return fail("page ", n, ": ", span.offset < at ? "overlap" : "gap", " at ", at,
                                " (next block at ", span.offset,
                                span.record < 0 ? ", free" : ", record ",
                                span.record < 0 ? "" : std::to_string(span.record), ")");
                }
                at += span.size;
            }
            // Catches space left uncovered after the last block, which the loop cannot see because
            // no later span follows it.
            if (at != store_->pageTable[n]->size) {
                return fail("page ", n, ": blocks end at ", at, ", page size ",
                            store_->pageTable[n]->size);
            }
        }
        return true;
    }

    // The free-slot stack holds exactly the empty slots, each once.
    bool checkFreeSlots() {
        const RecStore& s = *store_;
        // Marks the slots already met on the stack, so a repeated entry is found in one pass.
        std::vector<bool> seen(static_cast<std::size_t>(s.slotCount), false);
        for (std::int32_t i = 0; i < s.freeSlotCount; ++i) {
            std::int32_t r = s.freeSlots[i];
            if (r < 0 || r >= s.slotCount) {
                return fail("free-slot stack entry ", i, " is ", r, ", slot count ", s.slotCount);
            }
            if (s.slots[r] != nullptr) {
                return fail("free-slot stack holds record ", r, ", which is stored");
            }
            if (seen[static_cast<std::size_t>(r)]) {
                return fail("free-slot stack holds ", r, " twice");
            }
            seen[static_cast<std::size_t>(r)] = true;
        }
        // The loop proved that the entries are distinct empty slots, so equal counts mean that
        // none is missing. With slots 2 and 5 empty, a stack holding only 5 passes the loop but
        // fails here, 2 against 1.
        if (emptySlots_ != s.freeSlotCount) {
            return fail(emptySlots_, " empty slots, ", s.freeSlotCount, " on the free-slot stack");
        }
        return true;
    }

    // The pages by free space: a leaf per page holding its largestFree, 0 past the last page, and
    // every inner node the larger of its two children.
    bool checkFreeTree() {
        const RecStore& s = *store_;
        const std::int32_t leaves = s.freeTreeLeaves;
        // The array exists exactly when there are leaves, has a leaf for each page the table has
        // room for, and its leaf count is a power of two: 8 & 7 is 0, while 6 & 5 is 4. Zero
        // leaves pass only when the page capacity is 0 too.
        if ((leaves == 0) != (s.freeTree == nullptr) || leaves < s.pageCapacity ||
            (leaves & (leaves - 1)) != 0) {
            return fail("page structure of ", leaves, " leaves for ", s.pageCapacity, " pages");
        }
        // The tree lies in one array with the root at 1, the children of node k at 2k and 2k + 1,
        // and the leaves from index leaves on. With 4 leaves, page 2 is entry 6.
        for (std::int32_t n = 0; n < leaves; ++n) {
            const std::int16_t want = n < s.pageCount ? s.pageTable[n]->largestFree : 0;
            if (s.freeTree[leaves + n] != want) {
                return fail("page structure holds ", s.freeTree[leaves + n], " for page ", n,
                            ", whose largest free block is ", want);
            }
        }
        // Checking each inner node against its direct children is enough to make the root the
        // largest free block of the whole store. With a single leaf there are no inner nodes and
        // the loop does not run.
        for (std::int32_t node = leaves - 1; node >= 1; --node) {
            if (s.freeTree[node] != std::max(s.freeTree[2 * node], s.freeTree[2 * node + 1])) {
                return fail("page structure node ", node, " is not the larger of its children");
            }
        }
        return true;
    }

    bool checkIndexes() {
        const RecStore& s = *store_;
        if (s.indexes == nullptr) {
            return true;
        }
        for (std::int32_t i = 0; i < s.indexSlots; ++i) {
            RecIndex* index = s.indexes[i];
            // A null entry is an index number not in use, and is passed over.
            if (index != nullptr && !checkIndex(i, index)) {
                return false;
            }
        }
        return true;
    }

    // Checks the key's fields and the filter that goes with them, before any key comparison relies
    // on them.
    bool checkKeyDef(std::int32_t i, const RecIndex* index) {
        const KeyDef& key = index->key;
        if (key.fieldCount < 1 || key.fieldCount > RSTORE_MAX_KEY_FIELDS) {
            return fail("index ", i, ": ", key.fieldCount, " key fields");
        }
        std::int32_t total = 0;
        for (std::int32_t f = 0; f < key.fieldCount; ++f) {
            const KeyField& field = key.fields[f];
            // Byte runs and strings may have any length from 1 up; a field of another type must
            // have exactly the width of its type.
            bool run = field.type == RSTORE_TYPE_BYTES || field.type == RSTORE_TYPE_STRING;
            if (field.offset < 0 || field.length < 1 ||
                (!run && field.length != keyFieldWidth(field.type))) {
                return fail("index ", i, ": key field ", f, " has offset ", field.offset,
                            ", length ", field.length, ", type ", field.type);
            }
            total += field.length;
        }
        if (index->filterLength < 0 || (index->filterLength > 0) != (index->filter != nullptr)) {
            return fail("index ", i, ": filter length ", index->filterLength,
                        index->filter != nullptr ? " with" : " without", " a filter");
        }
        // The filter covers the key fields laid end to end: fields of 4 and 10 bytes need a filter
        // of 14.
        if (index->filterLength > 0 && index->filterLength != total) {
            return fail("index ", i, ": filter length ", index->filterLength,
                        ", key fields add up to ", total);
        }
        return true;
    }

    // Gives null both for a number outside the slot table and for an empty slot, so one test tells
    // whether an entry names a stored record.
    RecordBlock* live(std::int32_t record) const {
        return record >= 0 && record < store_->slotCount ? store_->slots[record] : nullptr;
    }

    // Compares the keys as they stand in the records, not the images the index keeps. Both numbers
    // must name stored records, since the blocks are used without a null test.
    std::int32_t compare(const RecIndex* index, std::int32_t a, std::int32_t b) const {
        RecordBlock* x = live(a);
        RecordBlock* y = live(b);
        return compareKeys(index, recordData(x), x->length, recordData(y), y->length);
    }

    // Works from the index's identity inward: header fields, key definition, entry count, state,
    // then the entries and the tree. The entries are collected once and shared by the passes that
    // follow.
    bool checkIndex(std::int32_t i, RecIndex* index) {
        if (index->magic != RSTORE_INDEX_MAGIC || index->number != i || index->store != store_) {
            return fail("index ", i, ": magic, number (", index->number, ") or store is wrong");
        }
        if (index->count < 0) {
            return fail("index ", i, ": count ", index->count);
        }
        if (!checkKeyDef(i, index)) {
            return false;
        }
        const std::vector<std::int32_t> entries = treeEntries(index);
        if (static_cast<std::int32_t>(entries.size()) != index->count) {
            return fail("index ", i, ": ", entries.size(), " entries, count ", index->count);
        }
        if (!checkState(i, index)) {
            return false;
        }
        // The state the index records; a caller's list may name more indexes to check loosely
        // (damaged on purpose), which also leaves their images unchecked.
        const bool named = std::find(loose_.begin(), loose_.end(), i) != loose_.end();
        // loose drops the completeness test and permits marked entries; inOrder asks for the order
        // test and a strict tree check. An unnamed Ordered index gets everything, a Suspended one
        // neither order nor completeness, and a Loose one with trusted images order but not
        // completeness. An index named in the caller's list is treated like a Suspended one.
        const bool loose = index->state != IndexState::Ordered || named;
        const bool inOrder = index->imagesTrusted && !named;
        std::vector<bool> present;
        if (!checkEntries(i, entries, loose, present) ||
            (inOrder && !checkSorted(i, index, entries)) ||
            (!loose && !checkComplete(i, index, present))) {
            return false;
        }
        // The tree check follows the trust in the images, not loose, so a Loose index with trusted
        // images still has its tree checked strictly.
        return checkTree(i, index, !inOrder);
    }

    // The state and the trust in the images form one of the combinations RecIndex allows.
    bool checkState(std::int32_t i, const RecIndex* index) {
        switch (index->state) {
            case IndexState::Ordered:
                if (!index->imagesTrusted) {
                    return fail("index ", i, ": ordered, but its images are not trusted");
                }
                return true;
            case IndexState::Suspended:
                if (index->imagesTrusted) {
                    return fail("index ", i, ": suspended, but its images are trusted");
                }
                return true;
            case IndexState::Loose:
                return true;
        }
        // Reached only when the stored state is none of the enumerators, as damaged memory may
        // hold.
        return fail("index ", i, ": state ", static_cast<int>(index->state));
    }

    // Every entry is a stored record (or, in a loose index, a marked entry), none twice; present
    // tells which records the index holds.
    bool checkEntries(std::int32_t i, const std::vector<std::int32_t>& entries, bool loose,
                      std::vector<bool>& present) {
        present.assign(static_cast<std::size_t>(store_->slotCount), false);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const std::int32_t r = entries[e];
            // Marked entries are skipped before the duplicate test, so a loose index may hold
            // several of them.
            if (r == -1 && loose) {
                continue;
            }
            // This also keeps r within the slot count, which the lookup in present below depends
            // on.
            if (live(r) == nullptr) {
                return fail("index ", i, ": entry ", e, " is ", r, ", not a stored record");
            }
            if (present[static_cast<std::size_t>(r)]) {
                return fail("index ", i, ": record ", r, " entered twice");
            }
            present[static_cast<std::size_t>(r)] = true;
        }
        return true;
    }

    // An index whose entries are known to be in order holds only records it admits, in key order
    // (no equal keys when unique, or when it records that it holds none).
    bool checkSorted(std::int32_t i, const RecIndex* index,
                     const std::vector<std::int32_t>& entries) {
        const bool unique = index->key.uniqueMode == RSTORE_KEY_UNIQUE ||
                            index->key.uniqueMode == RSTORE_KEY_UNIQUE_LEAVE_OUT;
        // Equal neighbours are an error for both unique modes and for an index that claims
        // distinct keys; otherwise they are allowed.
        const bool distinct = unique || index->keysDistinct;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const std::int32_t r = entries[e];
            RecordBlock* block = live(r);
            // indexAdmits answers 0 for a record that belongs in the index.
            if (indexAdmits(index, block->length, recordData(block)) != 0) {
                return fail("index ", i, ": holds record ", r,
                            ", which fails its length test or filter");
            }
            // Comparing neighbours is enough to prove the whole order; the last entry has no
            // neighbour to compare. Keys 3, 5, 5 pass in a plain index and fail where keys must be
            // distinct.
            if (e + 1 < entries.size()) {
                const std::int32_t after = entries[e + 1];
                const std::int32_t order = compare(index, r, after);
                if (order > 0 || (distinct && order == 0)) {
                    return fail("index ", i, ": entries ", e, " and ", e + 1, " (records ", r, ", ",
                                after, ") ",
                                order > 0 ? "out of order"
                                : unique  ? "have equal keys in a unique index"
                                          : "have equal keys in an index that records none");
                }
            }
        }
        return true;
    }

    // An ordered index holds every record it admits.
    bool checkComplete(std::int32_t i, const RecIndex* index, const std::vector<bool>& present) {
        // A record of a mode-2 index that was left out as a duplicate stays out when the record
        // it collided with is later deleted or changes its key, so such an index may lack
        // records of any key; every other ordered index holds every record it admits.
        if (index->key.uniqueMode == RSTORE_KEY_UNIQUE_LEAVE_OUT) {
            return true;
        }
        // Goes through the records rather than the entries, because a missing record leaves no
        // trace in the index. present, filled by checkEntries, makes each lookup immediate.
        for (std::int32_t r = 0; r < store_->slotCount; ++r) {
            RecordBlock* block = live(r);
            if (block != nullptr && !present[static_cast<std::size_t>(r)] &&
                indexAdmits(index, block->length, recordData(block)) == 0) {
                return fail("index ", i, ": record ", r, " belongs to the index but is missing");
            }
        }
        return true;
    }

    // Leaves the tree's own structure to treeCheck, which returns a description of the problem,
    // and puts the index number in front of it.
    bool checkTree(std::int32_t i, const RecIndex* index, bool loose) {
        const std::string problem = treeCheck(index, store_->slotCount, loose);
        if (!problem.empty()) {
            return fail("index ", i, ": ", problem);
        }
        // A cursor held as a record stands on that record's entry.
        if (index->cursorRecord >= 0 && treeFind(index, index->cursorRecord) < 0) {
            return fail("index ", i, ": the cursor is held on record ", index->cursorRecord,
                        ", which has no entry");
        }
        return true;
    }
};

}  // namespace

// Checks with no index named as loose. The temporary list lives until the call returns, which
// covers the checker's reference to it.
std::string rstore::internal::rstore_checkIntegrity(RecStore* store) {
    return rstore_checkIntegrity(store, {});
}

// Tests the pointer and the magic before a Checker is made, because its passes read the handle's
// fields without asking again. The result is the first problem found, or an empty string when
// there is none.
std::string rstore::internal::rstore_checkIntegrity(RecStore* store,
                                                    const std::vector<std::int32_t>& looseIndexes) {
    if (store == nullptr) {
        return "no store";
    }
    if (store->magic != RSTORE_MAGIC) {
        return "the handle's magic is wrong";
    }
    return Checker(store, looseIndexes).run();
}
