// Changing what a store holds: record update and deletion, clearing, and index control
// (emptying, suspending, resuming and rebuilding indexes, changing the number of index slots).
//
// Deleted space goes back to its page's free list, which stays sorted by offset with no two free
// blocks touching: a released block is merged with the free blocks on either side. Record blocks
// never shrink, so an update that still fits its block rewrites the record in place, and only
// growth past the block moves a record (keeping its record number).
//
// Failure consistency. Deletion and update find every failure before they change anything, and
// no operation here fails part-way for want of memory:
// - A deletion grows the free-slot stack first; once that has succeeded nothing else can fail.
// - An update checks before it changes. Each maintained index (defined and not suspended) is
//   asked in check-only mode, with the record's own entry set aside for the question, whether it
//   takes the new contents; an index that will add an entry has the tree nodes and the locator
//   entry the insertion may need reserved first. An in-place update whose new key sorts strictly
//   between the keys of the entries beside the record's own is known to leave that index's entry
//   where it stands (entryStays), which needs neither the question nor a reservation. What each
//   index's check found is kept in the update's own plans, for the change that follows.
//   A record that must move also has the free-slot stack grown and, when no page will have room
//   once its block is released, the page it will take made beforehand. Any refusal or missing
//   memory therefore returns with the old record stored and every index exactly as it was
//   (spare nodes and locators may have grown, entries and cursors have not changed). Past those
//   checks the change itself cannot fail, so the new record ends up where each maintained index's
//   order puts it. An update through the record's own bytes that is refused leaves the record at
//   its old length and its entries where they stood: the store cannot undo the caller's in-place
//   edit, and writing the old bytes back gives a consistent store again.
// - A rebuild reserves tree nodes and locator entries for every stored record before it empties
//   the index (a rebuild of every index, for all of them before it empties any), so a lack of
//   memory leaves the indexes as they were. It can still stop on a record the index refuses
//   (a duplicate in a unique index, a record too short for an unfiltered index's key); the index
//   then holds the records entered before that one.
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/invariant.h"
#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

// Makes room for one more number on the free-slot stack, growing it by a fixed step when full.
std::int32_t reserveFreeSlot(RecStore* store) {
    if (store->freeSlotCount < store->freeSlotCapacity) {
        return 0;
    }
    std::int64_t capacity = std::int64_t{store->freeSlotCapacity} + RSTORE_FREE_SLOT_GROWTH;
    if (capacity > std::numeric_limits<std::int32_t>::max() ||
        !resizeStoreArray(store, store->freeSlots, capacity)) {
        return RSTORE_E_NO_MEMORY;
    }
    store->freeSlotCapacity = static_cast<std::int32_t>(capacity);
    return 0;
}

// Links the `size` bytes at `offset` of page into its free list, merged with a free block that
// ends where it begins and with one that begins where it ends, so that no two free blocks touch.
// The page's largestFree is left to the caller.
void releaseBlock(StorePage* page, std::int32_t offset, std::int32_t size) {
    std::int32_t last = 0;
    for (std::int32_t at = page->firstFree; at > 0;) {
        FreeBlock* block = freeBlockAt(page, at);
        if (at < offset) {
            if (at + block->size == offset) {
                // The free block before the released one grows over it, and over the free block
                // after it when that one begins where the released block ends.
                block->size = static_cast<std::int16_t>(block->size + size);
                if (block->next == offset + size) {
                    FreeBlock* after = freeBlockAt(page, block->next);
                    block->size = static_cast<std::int16_t>(block->size + after->size);
                    block->next = after->next;
                    if (block->next != 0) {
                        freeBlockAt(page, block->next)->prev = static_cast<std::int16_t>(at);
                    }
                }
                return;
            }
            last = at;
            at = block->next;
            continue;
        }
        // The first free block after the released one: the released block goes in front of it,
        // absorbing it when the two touch.
        const std::int16_t prev = block->prev;
        const std::int16_t next = block->next;
        const std::int16_t blockSize = block->size;
        const bool touches = offset + size == at;
        if (prev == 0) {
            page->firstFree = static_cast<std::int16_t>(offset);
        } else {
            freeBlockAt(page, prev)->next = static_cast<std::int16_t>(offset);
        }
        FreeBlock* released = freeBlockAt(page, offset);
        released->prev = prev;
        if (touches) {
            if (next != 0) {
                freeBlockAt(page, next)->prev = static_cast<std::int16_t>(offset);
            }
            released->next = next;
            released->size = static_cast<std::int16_t>(blockSize + size);
        } else {
            block->prev = static_cast<std::int16_t>(offset);
            released->next = static_cast<std::int16_t>(at);
            released->size = static_cast<std::int16_t>(size);
        }
        return;
    }
    // Every free block lies before the released one without touching it, or there is none.
    FreeBlock* released = freeBlockAt(page, offset);
    released->next = 0;
    released->size = static_cast<std::int16_t>(size);
    released->prev = static_cast<std::int16_t>(last);
    if (last != 0) {
        freeBlockAt(page, last)->next = static_cast<std::int16_t>(offset);
    } else {
        page->firstFree = static_cast<std::int16_t>(offset);
    }
}

// Whether some page will have a free block of at least `needed` bytes once `block` is released:
// then placing a moved record finds space without making a page.
bool roomAfterRelease(const RecStore* store, RecordBlock* block, std::int32_t needed) {
    StorePage* home = pageOf(store, block);
    if (largestFreeOfAllPages(store) >= needed) {
        return true;
    }
    const std::int32_t offset = offsetInPage(home, block);
    std::int32_t merged = block->blockSize;
    for (std::int32_t at = home->firstFree; at > 0;) {
        FreeBlock* free = freeBlockAt(home, at);
        if (at + free->size == offset || at == offset + block->blockSize) {
            merged += free->size;
        }
        at = free->next;
    }
    return merged >= needed;
}

// The record under the cursor of order, as rstore_update and rstore_delete find it.
std::int32_t recordUnderCursor(RecStore* store, std::int32_t order, std::int32_t* record) {
    if (order == RSTORE_NO_INDEX) {
        *record = store->currentRecord;
        return 0;
    }
    std::int32_t rc = checkIndexNumber(store, order, true);
    if (rc != 0) {
        return rc;
    }
    const RecIndex* index = store->indexes[order];
    if (index->cursorRecord >= 0) {
        *record = index->cursorRecord;  // a cursor held as a record stands on that record's entry
        return 0;
    }
    const std::int32_t cursor = cursorOf(index);
    if (cursor < 0 || cursor >= index->count) {
        return RSTORE_E_BAD_POSITION;
    }
    *record = treeEntryAt(index, cursor);
    return 0;
}

// Whether `length` bytes at data overlap the stored bytes of block.
bool overlapsRecord(const RecordBlock* block, const void* data, std::int32_t length) {
    auto first = reinterpret_cast<std::uintptr_t>(data);
    auto own = reinterpret_cast<std::uintptr_t>(recordData(block));
    auto ownEnd = own + static_cast<std::uintptr_t>(block->blockSize - RSTORE_RECORD_HEADER);
    auto last = first + static_cast<std::uintptr_t>(length > 0 ? length : 1);
    return first < ownEnd && own < last;
}

// What an update found when it checked one maintained index, for the change that follows at
// once: the record's entry stays where it stands (stays), its image renewed at site (renew), or it
// is taken out from `from` (-1: the index holds none) and put in at `to` (-1: the index leaves
// the new contents out).
struct IndexPlan {
    RecIndex* index;
    bool stays;
    bool renew;  // with stays: the entry's image becomes `image`
    EntrySite site;
    std::uint64_t image;
    std::int32_t from;
    EntryPlace fromPlace;  // with from >= 0: where the entry at `from` is
    // With from >= 0: whether `from` is the entry's position, counted; if not, it is a position
    // on the same side of the search's run as the entry (see setAsidePosition), and fromBefore
    // tells whether the entry stands before that run.
    bool fromCounted;
    bool fromBefore;
    std::int32_t to;
    bool distinct;  // with to >= 0: the check found no other entry of the new key
};

// The plans of one update, one per maintained index: a few in place, more from the store's
// allocation hook, released when the update returns.
class UpdatePlans {
  public:
    explicit UpdatePlans(RecStore* store) : store_(store) {}
    UpdatePlans(const UpdatePlans&) = delete;
    UpdatePlans& operator=(const UpdatePlans&) = delete;
    ~UpdatePlans() {
        if (heap_ != nullptr) {
            store_->freeFn(heap_);
        }
    }
    // Room for a plan per maintained index; RSTORE_E_NO_MEMORY when it cannot be had.
    std::int32_t reserve() {
        std::int64_t wanted = 0;
        forEachIndex(store_,
                     [&wanted](const RecIndex* index) { wanted += indexSuspended(index) ? 0 : 1; });
        if (wanted <= kInPlace) {
            return 0;
        }
        const std::int32_t bytes = storeArrayBytes(wanted, sizeof(IndexPlan));
        heap_ = bytes < 0 ? nullptr : static_cast<IndexPlan*>(store_->allocFn(bytes));
        return heap_ == nullptr ? RSTORE_E_NO_MEMORY : 0;
    }
    IndexPlan* begin() { return heap_ != nullptr ? heap_ : inPlace_; }
    IndexPlan* end() { return begin() + count_; }
    IndexPlan& add(RecIndex* index) {
        IndexPlan& plan = begin()[count_++];
        plan = IndexPlan{};
        plan.index = index;
        return plan;
    }

  private:
    static constexpr std::int32_t kInPlace = 4;
    RecStore* store_;
    IndexPlan inPlace_[kInPlace];
    IndexPlan* heap_ = nullptr;
    std::int32_t count_ = 0;
};

bool hasPointedText(const RecIndex* index) {
    for (std::int32_t f = 0; f < index->key.fieldCount; ++f) {
        if (keyTypeOf(index->key.fields[f].type).compare == KeyCompare::TextPointer) {
            return true;
        }
    }
    return false;
}

// Whether rewriting the record in place with the new contents leaves its entry in index where it
// stands, so that at most its key image is renewed; if so, fills plan. It does when the index's
// entries are in key order (its images trusted: an ordered index, or a loose one emptied or
// rebuilt in part and not suspended since), the index admits the new contents, and their key
// sorts strictly after the key of the entry just before the record's and strictly before the key
// of the entry just after it. Then, with the record's entry set aside, every entry before its
// position p sorts at or before the entry just before it and so below the new key, and every
// entry from p on sorts at or after the entry just after it and so above the new key: no entry
// equals the new key, which every uniqueness mode accepts, and the binary search the full path
// makes ends at the insertion point, the number of entries below the key, which is p. The full
// path then takes the entry out at p and puts it back at p, which comes to renewing its image
// with the cursor on it: what this does. Neither the old bytes nor the old key take part, so the
// argument holds for an update handed the record's own bytes rewritten in place too, and for
// equal keys allowed or not. Images decide a neighbour's comparison where they differ (an image
// below another's means a key below the other's); records are read where they are equal or the
// images are switched off.
// The neighbours are looked at when the update keeps the key of the stored bytes (which, not
// handed in, are the bytes the entry was placed by, as key bytes change only through the store)
// or hands those bytes in; a changed key rarely stays put, and the full path finds the same
// position then. An ordered index that refuses equal keys needs no look at all when the key is
// kept: its neighbours' keys differ from it, and its image stays as it is; nor does an ordered
// one that stores equal keys but holds none (keptKeyStays): it holds the record's entry, no
// other entry has its key, and the full path's search ends at the insertion point, its position.
// A key with a pointed text is always searched, as the texts it points at may change behind the
// store's back, and then the order the argument needs does not hold.
bool entryStays(RecIndex* index, std::int32_t record, std::int32_t length, const void* data,
                IndexPlan* plan) {
    if (!index->imagesTrusted || hasPointedText(index) || indexAdmits(index, length, data) != 0) {
        return false;
    }
    const RecordBlock* own = index->store->slots[record];
    const bool handedIn = overlapsRecord(own, data, length);
    if (!handedIn) {
        if (compareKeys(index, recordData(own), own->length, data, length) != 0) {
            return false;
        }
        if (keptKeyStays(index) && indexAdmits(index, own->length, recordData(own)) == 0) {
            plan->stays = true;  // the entry is there, with the image of this very key
            plan->renew = false;
            return true;
        }
    }
    std::uint64_t image = 0;
    // A text that leaves the shared prefix needs every image widened: the full path does that.
    if (index->keyKind != KeyImageKind::None && keyImage(index, data, length, &image) != 0) {
        return false;
    }
    EntrySite site{};
    if (!treeSite(index, record, &site)) {
        return false;
    }
    const bool byImages = imagesUsable(index);
    // The order of a neighbour's key against the new key.
    auto order = [&](const RecordBlock* block, std::uint64_t blockImage) -> std::int32_t {
        if (byImages && blockImage != image) {
            return blockImage < image ? -1 : 1;
        }
        return compareKeys(index, recordData(block), block->length, data, length);
    };
    if ((site.before != nullptr && order(site.before, site.beforeImage) >= 0) ||
        (site.after != nullptr && order(site.after, site.afterImage) <= 0)) {
        return false;
    }
    plan->stays = true;
    plan->renew = true;
    plan->site = site;
    plan->image = image;
    return true;
}

// The position the check sets the record's entry (at plan.fromPlace) aside at, filling
// plan.fromCounted and plan.fromBefore. Where the search goes by images and the entry's image
// differs from the new key's, the entry stands wholly before the run of entries with the new image
// (its image below) or wholly after it, as the images run in entry order. The search asks of the
// set-aside position only whether it lies before the run's bounds and before the positions it
// reads in the run, and position 0 (before) or the last position (after) answers each of those as
// the entry's own position does: the search probes the same entries and gives the same result,
// without the climb through the branches that counts the entry's position.
std::int32_t setAsidePosition(IndexPlan& plan, std::int32_t length, const void* data) {
    RecIndex* index = plan.index;
    const EntryPlace& place = plan.fromPlace;
    std::uint64_t image = 0;
    if (imagesUsable(index) && keyImage(index, data, length, &image) == 0) {
        const std::uint64_t own = place.leaf->keys[place.offset];
        if (own != image) {
            plan.fromCounted = false;
            plan.fromBefore = own < image;
            return plan.fromBefore ? 0 : index->count - 1;
        }
    }
    plan.fromCounted = true;
    return treePlacePosition(place.leaf, place.offset);
}

// Whether the check of plan, run again with the entry set aside at its counted position, finds
// what it found (rc, plan.to, plan.distinct): debug builds hold setAsidePosition to that.
[[maybe_unused]] bool setAsideAgrees(const IndexPlan& plan, std::int32_t length, const void* data,
                                     std::int32_t rc) {
    if (plan.from < 0 || plan.fromCounted) {
        return true;
    }
    const std::int32_t from = treePlacePosition(plan.fromPlace.leaf, plan.fromPlace.offset);
    std::int32_t to = -1;
    bool distinct = false;
    const std::int32_t again =
        indexInsert(plan.index, -1, length, data, true, from, &to, &distinct);
    return again == rc && (rc != 0 || (to == plan.to && distinct == plan.distinct));
}

// Whether the index of plan, with the record's own entry set aside, accepts the new contents: it
// takes them or rightly leaves them out (filtered, or a duplicate in mode 2). When it will take
// them, the nodes and the locator entry the insertion needs are reserved. The entries and the
// cursor do not change. With inPlace (the record keeps its block) an entry that stays where it
// is (entryStays) is only noted.
std::int32_t checkMaintained(IndexPlan& plan, std::int32_t record, std::int32_t length,
                             const void* data, bool inPlace) {
    RecIndex* index = plan.index;
    if (inPlace && entryStays(index, record, length, data, &plan)) {
        return 0;
    }
    // Through the locator: where the images serve, checkAllMaintained has asked for the header
    // and entries of the record's leaf (indexPrefetch), all that treeFind reads of it, while a
    // search by the stored key would wait for the leaf's images. Both find the record's entry.
    plan.from = -1;
    if (treeLocate(index, record, &plan.fromPlace)) {
        treePrefetchRemoval(plan.fromPlace);  // the images its removal moves, while the search runs
        plan.from = setAsidePosition(plan, length, data);
    }
    plan.to = -1;
    std::int32_t rc =
        indexInsert(index, -1, length, data, true, plan.from, &plan.to, &plan.distinct);
    NUTROVA_ASSERT(setAsideAgrees(plan, length, data, rc));
    if (rc == 0) {
        // The entries the insertion moves in the leaf the search ended in, while the rest of the
        // check runs.
        treePrefetchInsertion(index, plan.to);
        rc = treeReserve(index, record);
    } else if (rc == RSTORE_E_NOT_IN_INDEX ||
               (rc == RSTORE_E_DUPLICATE && index->key.uniqueMode == RSTORE_KEY_UNIQUE_LEAVE_OUT)) {
        plan.to = -1;
        rc = 0;
    }
    return rc;
}

// checkMaintained on every index that exists and is not suspended, in index-number order, each
// with a plan of its own; the first refusal is the result.
std::int32_t checkAllMaintained(RecStore* store, UpdatePlans& plans, std::int32_t record,
                                std::int32_t length, const void* data, bool inPlace) {
    std::int32_t rc = plans.reserve();
    forEachIndex(store, [&](const RecIndex* index) { indexPrefetch(index, record, length, data); });
    forEachIndex(store, [&](RecIndex* index) {
        if (rc == 0 && !indexSuspended(index)) {
            rc = checkMaintained(plans.add(index), record, length, data, inPlace);
        }
    });
    return rc;
}

// Takes every entry out. The index is loose afterwards unless the store is empty too (then it
// holds everything it should), and stays suspended if it was.
void emptyIndex(RecIndex* index, bool storeEmptied) {
    treeClear(index, false);
    setCursor(index, 0);
    if (!indexSuspended(index)) {
        setIndexState(index, storeEmptied ? IndexState::Ordered : IndexState::Loose);
    }
}

// checkHandle, then an index number that must name an index.
std::int32_t openIndex(RecStore* store, std::int32_t number, RecIndex** index) {
    std::int32_t rc = checkHandle(store);
    if (rc == 0) {
        rc = checkIndexNumber(store, number, true);
    }
    *index = rc == 0 ? store->indexes[number] : nullptr;
    return rc;
}

}  // namespace

// ---- Deletion -----------------------------------------------------------------------------

std::int32_t rstore::internal::pushFreeSlot(RecStore* store, std::int32_t record) {
    std::int32_t rc = reserveFreeSlot(store);
    if (rc != 0) {
        return rc;
    }
    store->freeSlots[store->freeSlotCount++] = record;
    store->slots[record] = nullptr;
    return 0;
}

std::int32_t rstore::internal::deleteRecord(RecStore* store, std::int32_t record) {
    RecordBlock* block = nullptr;
    if (getSlot(store, record, &block) != 0) {
        return RSTORE_E_BAD_POSITION;
    }
    // Room for the freed number first: past this point the deletion cannot fail, so a failure
    // leaves the record stored and indexed.
    std::int32_t rc = reserveFreeSlot(store);
    if (rc != 0) {
        return rc;
    }
    forEachIndex(store, [record](RecIndex* index) { indexRemove(index, record); });
    StorePage* page = pageOf(store, block);
    releaseBlock(page, offsetInPage(page, block), block->blockSize);
    rc = pushFreeSlot(store, record);
    recomputeLargestFree(store, page);
    return rc;
}

std::int32_t rstore_delete(RecStore* store, std::int32_t order) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    std::int32_t record = -1;
    rc = recordUnderCursor(store, order, &record);
    if (rc != 0) {
        return rc;
    }
    return deleteRecord(store, record);
}

// ---- Update -------------------------------------------------------------------------------

namespace {

// The checks an update whose record must move makes before anything changes: the new block must
// fit a page, the bytes must not be the record's own (they would be released before they are
// copied), and the free-slot stack must have room for the record's number.
std::int32_t checkMove(RecStore* store, RecordBlock* block, std::int32_t length, const void* data) {
    if (overlapsRecord(block, data, length)) {
        return RSTORE_E_TOO_BIG;
    }
    if (length > store->pageSize || blockSizeFor(length) > store->pageSize - RSTORE_PAGE_HEADER) {
        return RSTORE_E_TOO_BIG;
    }
    return reserveFreeSlot(store);
}

// Moves the record to a new block holding the new contents. Requires checkMove and
// checkAllMaintained; fails only for want of the page the record will take, changing nothing.
std::int32_t moveRecord(RecStore* store, std::int32_t record, RecordBlock* block,
                        std::int32_t length, const void* data) {
    if (!roomAfterRelease(store, block, blockSizeFor(length))) {
        // The page the moved record will take, made while failing still changes nothing.
        // Being the newest page, it is where first fit places the record.
        StorePage* page = nullptr;
        const std::int32_t rc = newPage(store, &page);
        if (rc != 0) {
            return rc;
        }
    }
    const std::int32_t rc = deleteRecord(store, record);
    if (rc != 0) {
        return rc;
    }
    // The freed number is on top of the free-slot stack, so the record gets it back; every
    // index enters it anew (a suspended one leaves it out and keeps a marked entry).
    return insertRecord(store, length, data);
}

// Rewrites the record in its own block, which keeps its size whatever the new length, and moves
// its entries where checkAllMaintained found they go. Cannot fail.
void rewriteInPlace(std::int32_t record, RecordBlock* block, std::int32_t length, const void* data,
                    UpdatePlans& plans) {
    if (data != recordData(block) && length > 0) {
        std::memmove(recordData(block), data, static_cast<std::size_t>(length));
    }
    block->length = static_cast<std::int16_t>(length);
    for (IndexPlan& plan : plans) {
        RecIndex* index = plan.index;
        if (plan.stays) {
            if (plan.renew) {
                treeSetImageAt(index, plan.site, plan.image);
            }
            setCursorToRecord(index, record);
            continue;
        }
        // The removal and insertion the check found: with the record's entry taken out, the
        // entries are those the check searched, and the bytes are those it compared, so a
        // second search would visit the same entries and land on the same position.
        if (plan.from >= 0 && plan.fromCounted && plan.from == plan.to) {
            // Taken out and put back at the same position: the entries stay as they are, only
            // the entry's key image follows the new bytes, and its key may now equal another's.
            index->keysDistinct = index->keysDistinct && plan.distinct;
            treeSetImage(index, plan.to, entryImage(index, recordData(block), length));
            setCursor(index, plan.to);
            continue;
        }
        if (plan.from >= 0 && plan.fromCounted) {
            treeRemove(index, plan.from, plan.fromPlace);
        } else if (plan.from >= 0) {
            // Where the images differ the entry is rarely put back at its own position; when it
            // is, taking it out and putting it in leaves the same entries as renewing its image.
            treeRemoveAt(index, plan.fromPlace, plan.fromBefore);
        }
        if (plan.to >= 0) {
            treeInsert(index, plan.to, record, entryImage(index, recordData(block), length),
                       plan.distinct);
            setCursor(index, plan.to);
        }
    }
}

}  // namespace

std::int32_t rstore_update(RecStore* store, std::int32_t order, std::int32_t length,
                           const void* data) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    // As for an insertion: no record has a negative length or bytes without an address.
    if (length < 0 || (data == nullptr && length > 0)) {
        return RSTORE_E_BAD_POSITION;
    }
    if (store->validator != nullptr) {
        rc = store->validator(length, data);
        if (rc != 0) {
            return rc;
        }
    }
    std::int32_t record = -1;
    rc = recordUnderCursor(store, order, &record);
    if (rc != 0) {
        return rc;
    }
    RecordBlock* block = nullptr;
    rc = getSlot(store, record, &block);
    if (rc != 0) {
        // Physical order: no record under the cursor. Index order: a marked entry.
        return order == RSTORE_NO_INDEX ? RSTORE_E_BAD_POSITION : rc;
    }
    const bool moves = !fitsBlock(length, block->blockSize);
    if (moves) {
        rc = checkMove(store, block, length, data);
        if (rc != 0) {
            return rc;
        }
    }
    // Every maintained index must take the new contents (or rightly leave them out) before
    // anything changes.
    UpdatePlans plans(store);
    rc = checkAllMaintained(store, plans, record, length, data, !moves);
    if (rc != 0) {
        return rc;
    }
    if (moves) {
        return moveRecord(store, record, block, length, data);
    }
    rewriteInPlace(record, block, length, data, plans);
    return 0;
}

// ---- Clearing -----------------------------------------------------------------------------

std::int32_t rstore_clearIndex(RecStore* store, std::int32_t number) {
    RecIndex* index = nullptr;
    std::int32_t rc = openIndex(store, number, &index);
    if (rc != 0) {
        return rc;
    }
    emptyIndex(index, false);
    return 0;
}

std::int32_t rstore_clear(RecStore* store, std::int32_t release) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    forEachIndex(store, [](RecIndex* index) { emptyIndex(index, true); });
    for (std::int32_t i = 0; i < store->slotCount; ++i) {
        store->slots[i] = nullptr;
    }
    store->slotCount = 0;
    store->currentRecord = 0;
    store->freeSlotCount = 0;
    if (release != 0) {
        store->freeFn(store->slots);
        store->slots = nullptr;
        store->slotCapacity = 0;
        store->freeFn(store->freeSlots);
        store->freeSlots = nullptr;
        store->freeSlotCapacity = 0;
        for (StorePage* page = store->pages; page != nullptr;) {
            StorePage* older = olderPage(store, page);
            store->freeFn(page);
            page = older;
        }
        store->pages = nullptr;
        store->freeFn(store->pageTable);
        store->pageTable = nullptr;
        store->pageCount = 0;
        store->pageCapacity = 0;
        store->freeFn(store->freeTree);
        store->freeTree = nullptr;
        store->freeTreeLeaves = 0;
        return 0;
    }
    for (std::int32_t i = 0; i < store->pageCount; ++i) {
        StorePage* page = store->pageTable[i];
        // A page keeps its own size, even when the store's page size has changed since.
        const auto space = static_cast<std::int16_t>(page->size - RSTORE_PAGE_HEADER);
        page->firstFree = RSTORE_PAGE_HEADER;
        page->largestFree = space;
        FreeBlock* block = freeBlockAt(page, RSTORE_PAGE_HEADER);
        block->next = 0;
        block->prev = 0;
        block->size = space;
        recomputeLargestFree(store, page);
    }
    return 0;
}

// ---- Index control ------------------------------------------------------------------------

std::int32_t rstore_suspendIndex(RecStore* store, std::int32_t number) {
    RecIndex* index = nullptr;
    std::int32_t rc = openIndex(store, number, &index);
    if (rc == 0) {
        // Entries of a suspended index are marked and left where they stand as records change,
        // so its images are no longer trusted (see setIndexState).
        setIndexState(index, IndexState::Suspended);
    }
    return rc;
}

std::int32_t rstore_resumeIndex(RecStore* store, std::int32_t number) {
    RecIndex* index = nullptr;
    std::int32_t rc = openIndex(store, number, &index);
    if (rc == 0 && indexSuspended(index)) {
        setIndexState(index, IndexState::Loose);  // loose until rebuilt
    }
    return rc;
}

namespace {

// Nodes and locator entries for every stored record, so that refilling the index cannot run out
// of memory.
std::int32_t reserveRebuild(RecIndex* index) {
    const RecStore* store = index->store;
    return treeReserveFor(index, std::int64_t{store->slotCount} - store->freeSlotCount,
                          store->slotCount);
}

// Empties the index and enters every stored record, in record-number order. Requires
// reserveRebuild; fails only on a record the index refuses, leaving the index loose. A
// suspended index stays suspended, and empty.
std::int32_t refill(RecIndex* index) {
    RecStore* store = index->store;
    treeClear(index, true);
    setCursor(index, 0);
    std::int32_t rc = 0;
    for (std::int32_t record = 0; record < store->slotCount && rc == 0; ++record) {
        RecordBlock* block = store->slots[record];
        if (block != nullptr) {
            rc = indexInsert(index, record, block->length, recordData(block), false);
        }
    }
    treeTrimSpares(index);
    if (!indexSuspended(index)) {
        setIndexState(index, rc != 0 ? IndexState::Loose : IndexState::Ordered);
    }
    return rc;
}

}  // namespace

std::int32_t rstore::internal::indexRebuild(RecIndex* index) {
    // The reservation comes before the index is emptied, so that a lack of memory leaves it as
    // it was.
    std::int32_t rc = reserveRebuild(index);
    if (rc != 0) {
        treeTrimSpares(index);
        return rc;
    }
    return refill(index);
}

std::int32_t rstore_rebuildIndex(RecStore* store, std::int32_t order) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (order != RSTORE_NO_INDEX) {
        rc = checkIndexNumber(store, order, true);
        return rc != 0 ? rc : indexRebuild(store->indexes[order]);
    }
    // Every index's memory first: a lack of it then leaves every index as it was, and only a
    // record an index refuses can stop the loop part-way.
    forEachIndex(store, [&rc](RecIndex* index) {
        if (rc == 0) {
            rc = reserveRebuild(index);
        }
    });
    forEachIndex(store, [&rc](RecIndex* index) {
        if (rc == 0) {
            rc = refill(index);
        } else {
            treeTrimSpares(index);
        }
    });
    return rc;
}

std::int32_t rstore_setIndexSlots(RecStore* store, std::int32_t count) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (count < 0) {
        return RSTORE_E_BAD_INDEX;
    }
    if (store->indexes != nullptr && count < store->indexSlots) {
        for (std::int32_t i = count; i < store->indexSlots; ++i) {
            if (store->indexes[i] != nullptr) {
                return RSTORE_E_BAD_INDEX;
            }
        }
        if (count == 0) {
            store->freeFn(store->indexes);
            store->indexes = nullptr;
        } else if (!resizeStoreArray(store, store->indexes, count)) {
            return RSTORE_E_NO_MEMORY;
        }
    } else if (store->indexes != nullptr && count > store->indexSlots) {
        if (!resizeStoreArray(store, store->indexes, count)) {
            return RSTORE_E_NO_MEMORY;
        }
        for (std::int32_t i = store->indexSlots; i < count; ++i) {
            store->indexes[i] = nullptr;
        }
    }
    store->indexSlots = count;
    return 0;
}
