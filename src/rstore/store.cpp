// The store handle, its memory hooks, pages, record numbers, scratch buffers and insertion.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

// The runtime's own routines behind the hook signatures; a negative size is no valid request.
void* defaultAlloc(std::int32_t size) {
    return size < 0 ? nullptr : std::malloc(static_cast<std::size_t>(size));
}
void* defaultRealloc(void* block, std::int32_t size) {
    return size < 0 ? nullptr : std::realloc(block, static_cast<std::size_t>(size));
}
void defaultFree(void* block) {
    std::free(block);
}

}  // namespace

// ---- Handle -------------------------------------------------------------------------------

std::int32_t rstore_create(RecStore** store, RStoreAllocFn allocFn, RStoreReallocFn reallocFn,
                           RStoreFreeFn freeFn) {
    if (allocFn == nullptr) {
        allocFn = defaultAlloc;
    }
    if (reallocFn == nullptr) {
        reallocFn = defaultRealloc;
    }
    if (freeFn == nullptr) {
        freeFn = defaultFree;
    }
    auto* handle = static_cast<RecStore*>(allocFn(static_cast<std::int32_t>(sizeof(RecStore))));
    if (handle == nullptr) {
        return RSTORE_E_NO_MEMORY;
    }
    *handle = RecStore{};
    handle->magic = RSTORE_MAGIC;
    handle->pageSize = RSTORE_DEFAULT_PAGE_SIZE;
    handle->slotGrowth = RSTORE_SLOT_GROWTH;
    handle->indexSlots = RSTORE_DEFAULT_INDEX_SLOTS;
    handle->allocFn = allocFn;
    handle->reallocFn = reallocFn;
    handle->freeFn = freeFn;
    *store = handle;
    return 0;
}

std::int32_t rstore_destroy(RecStore* store) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    store->magic = 0;
    RStoreFreeFn freeFn = store->freeFn;
    auto release = [freeFn](void* block) {
        if (block != nullptr) {
            freeFn(block);
        }
    };
    release(store->slots);
    release(store->freeSlots);
    forEachIndex(store, freeIndex);
    release(store->indexes);
    for (StorePage* page = store->pages; page != nullptr;) {
        StorePage* older = olderPage(store, page);
        release(page);
        page = older;
    }
    release(store->pageTable);
    release(store->freeTree);
    release(store);
    return 0;
}

std::int32_t rstore_setValidator(RecStore* store, RStoreValidatorFn validator) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    store->validator = validator;
    return 0;
}

std::int32_t rstore::internal::checkHandle(RecStore* store) {
    if (store == nullptr || store->magic != RSTORE_MAGIC) {
        return RSTORE_E_BAD_HANDLE;
    }
    while (store->scratch != nullptr) {
        ScratchBlock* older = store->scratch->next;
        store->freeFn(store->scratch);
        store->scratch = older;
    }
    return 0;
}

void* rstore::internal::scratchAlloc(RecStore* store, std::int32_t size) {
    constexpr auto header = static_cast<std::int32_t>(RSTORE_SCRATCH_HEADER);
    if (size < 0 || size > std::numeric_limits<std::int32_t>::max() - header) {
        return nullptr;
    }
    auto* block = static_cast<ScratchBlock*>(store->allocFn(size + header));
    if (block == nullptr) {
        return nullptr;
    }
    block->next = store->scratch;
    block->size = size;
    store->scratch = block;
    return reinterpret_cast<std::uint8_t*>(block) + RSTORE_SCRATCH_HEADER;
}

std::int32_t rstore::internal::getSlot(RecStore* store, std::int32_t record, RecordBlock** block) {
    *block = nullptr;
    if (record == -1) {
        return RSTORE_E_EMPTY_SLOT;
    }
    if (record < 0 || record >= store->slotCount) {
        return RSTORE_E_BAD_POSITION;
    }
    *block = store->slots[record];
    return *block == nullptr ? RSTORE_E_EMPTY_SLOT : 0;
}

// ---- Pages --------------------------------------------------------------------------------

void rstore::internal::recomputeLargestFree(StorePage* page) {
    std::int16_t largest = 0;
    for (std::int32_t offset = page->firstFree; offset > 0;) {
        FreeBlock* block = freeBlockAt(page, offset);
        if (block->size > largest) {
            largest = block->size;
        }
        offset = block->next;
    }
    page->largestFree = largest;
}

namespace {

void setPageFree(RecStore* store, std::int32_t number, std::int16_t largestFree) {
    std::int32_t node = store->freeTreeLeaves + number;
    store->freeTree[node] = largestFree;
    for (node /= 2; node >= 1; node /= 2) {
        const std::int16_t left = store->freeTree[2 * node];
        const std::int16_t right = store->freeTree[2 * node + 1];
        store->freeTree[node] = left > right ? left : right;
    }
}

// Makes room for page number `capacity` - 1 in the free-space tree, rebuilding it at the next
// power of two. On failure the old tree stays.
bool growFreeTree(RecStore* store, std::int32_t capacity) {
    if (capacity <= store->freeTreeLeaves) {
        return true;
    }
    std::int64_t leaves = 1;
    while (leaves < capacity) {
        leaves *= 2;
    }
    std::int16_t* tree = nullptr;
    if (!resizeStoreArray(store, tree, 2 * leaves)) {
        return false;
    }
    const auto n = static_cast<std::int32_t>(leaves);
    for (std::int32_t i = 0; i < n; ++i) {
        tree[n + i] = i < store->pageCount ? store->pageTable[i]->largestFree : std::int16_t{0};
    }
    for (std::int32_t node = n - 1; node >= 1; --node) {
        tree[node] = tree[2 * node] > tree[2 * node + 1] ? tree[2 * node] : tree[2 * node + 1];
    }
    tree[0] = 0;
    if (store->freeTree != nullptr) {
        store->freeFn(store->freeTree);
    }
    store->freeTree = tree;
    store->freeTreeLeaves = n;
    return true;
}

}  // namespace

void rstore::internal::recomputeLargestFree(RecStore* store, StorePage* page) {
    recomputeLargestFree(page);
    if (store->freeTree != nullptr && page->number < store->freeTreeLeaves) {
        setPageFree(store, page->number, page->largestFree);
    }
}

StorePage* rstore::internal::newestPageWithRoom(const RecStore* store, std::int32_t needed) {
    if (store->freeTree == nullptr || store->freeTree[1] < needed) {
        return nullptr;
    }
    // The newest page is the highest number: prefer the right subtree whenever it has room.
    std::int32_t node = 1;
    while (node < store->freeTreeLeaves) {
        node = store->freeTree[2 * node + 1] >= needed ? 2 * node + 1 : 2 * node;
    }
    return store->pageTable[node - store->freeTreeLeaves];
}

std::int32_t rstore::internal::largestFreeOfAllPages(const RecStore* store) {
    return store->freeTree == nullptr ? 0 : store->freeTree[1];
}

std::int32_t rstore::internal::newPage(RecStore* store, StorePage** page) {
    // Grow the page table and the free-space tree first, so that a failure leaves no page
    // outside them. The table doubles, so that making n pages copies it O(n) times in all.
    if (store->pageCount == store->pageCapacity) {
        const std::int64_t capacity = store->pageCapacity == 0
                                          ? std::int64_t{RSTORE_PAGE_TABLE_GROWTH}
                                          : 2 * std::int64_t{store->pageCapacity};
        if (capacity > std::numeric_limits<std::int32_t>::max() / 2 ||
            !growFreeTree(store, static_cast<std::int32_t>(capacity)) ||
            !resizeStoreArray(store, store->pageTable, capacity)) {
            return RSTORE_E_NO_MEMORY;
        }
        store->pageCapacity = static_cast<std::int32_t>(capacity);
    }
    auto* made = static_cast<StorePage*>(store->allocFn(store->pageSize));
    if (made == nullptr) {
        return RSTORE_E_NO_MEMORY;
    }
    made->size = store->pageSize;
    made->firstFree = RSTORE_PAGE_HEADER;
    made->largestFree = static_cast<std::int16_t>(store->pageSize - RSTORE_PAGE_HEADER);
    made->reserved = 0;
    made->number = store->pageCount;
    FreeBlock* space = freeBlockAt(made, RSTORE_PAGE_HEADER);
    space->next = 0;
    space->prev = 0;
    space->size = made->largestFree;
    store->pageTable[store->pageCount++] = made;
    store->pages = made;
    setPageFree(store, made->number, made->largestFree);
    *page = made;
    return 0;
}

std::int32_t rstore::internal::findSpace(RecStore* store, std::int32_t blockSize, StorePage** page,
                                         std::int32_t* freeOffset) {
    if (blockSize > store->pageSize - RSTORE_PAGE_HEADER) {
        return RSTORE_E_TOO_BIG;
    }
    // largestFree is exact, so the newest page with room is the first page of the list whose
    // free list has a block that fits; first fit within it.
    StorePage* candidate = newestPageWithRoom(store, blockSize);
    if (candidate != nullptr) {
        for (std::int32_t offset = candidate->firstFree; offset > 0;) {
            FreeBlock* block = freeBlockAt(candidate, offset);
            if (block->size >= blockSize) {
                *page = candidate;
                *freeOffset = offset;
                return 0;
            }
            offset = block->next;
        }
    }
    std::int32_t rc = newPage(store, page);
    if (rc != 0) {
        return rc;
    }
    *freeOffset = RSTORE_PAGE_HEADER;
    return 0;
}

// ---- Record numbers -----------------------------------------------------------------------

std::int32_t rstore::internal::allocSlot(RecStore* store, std::int32_t* record, bool* popped) {
    if (store->freeSlotCount > 0) {
        *record = store->freeSlots[--store->freeSlotCount];
        *popped = true;
        return 0;
    }
    *popped = false;
    if (store->slotCount == store->slotCapacity) {
        std::int64_t capacity = std::int64_t{store->slotCapacity} + store->slotGrowth;
        if (!resizeStoreArray(store, store->slots, capacity)) {
            return RSTORE_E_NO_MEMORY;
        }
        for (std::int64_t i = store->slotCapacity; i < capacity; ++i) {
            store->slots[i] = nullptr;
        }
        store->slotCapacity = static_cast<std::int32_t>(capacity);
    }
    *record = store->slotCount;
    return 0;
}

std::int32_t rstore::internal::setSlot(RecStore* store, std::int32_t record, RecordBlock* block) {
    if (record < 0 || record > store->slotCount) {
        return RSTORE_E_BAD_POSITION;
    }
    store->slots[record] = block;
    if (record == store->slotCount) {
        ++store->slotCount;
    }
    return 0;
}

// ---- Insertion ----------------------------------------------------------------------------

namespace {

// Enters the record into every index. When one refuses, the
// indexes that took it give it back (their cursors stay where the record stood) and the refusal
// is the result; the pages are untouched either way.
std::int32_t enterIntoIndexes(RecStore* store, std::int32_t record, std::int32_t length,
                              const void* bytes) {
    if (store->indexes == nullptr) {
        return 0;
    }
    forEachIndex(store, [&](const RecIndex* index) { indexPrefetch(index, -1, length, bytes); });
    for (std::int32_t i = 0; i < store->indexSlots; ++i) {
        if (store->indexes[i] == nullptr) {
            continue;
        }
        const std::int32_t rc = indexInsert(store->indexes[i], record, length, bytes, false);
        if (rc != 0) {
            for (std::int32_t j = i; j >= 0; --j) {
                indexRemove(store->indexes[j], record);
            }
            return rc;
        }
    }
    return 0;
}

// Takes blockSize bytes for a block out of the free block at freeOffset of page: its top end
// when the rest still makes a free block, else the whole free block, unlinked from the page's
// free list. Returns the size the block gets.
std::int32_t takeFreeSpace(StorePage* page, std::int32_t freeOffset, std::int32_t blockSize,
                           bool split) {
    FreeBlock* space = freeBlockAt(page, freeOffset);
    if (split) {
        // Carve the record from the top of the free stretch; the stretch keeps its place.
        space->size = static_cast<std::int16_t>(space->size - blockSize);
        return blockSize;
    }
    // Too little would remain for a free block header: take the whole stretch.
    if (space->prev == 0) {
        page->firstFree = space->next;
    } else {
        freeBlockAt(page, space->prev)->next = space->next;
    }
    if (space->next != 0) {
        freeBlockAt(page, space->next)->prev = space->prev;
    }
    return space->size;
}

}  // namespace

std::int32_t rstore::internal::insertRecord(RecStore* store, std::int32_t length, const void* bytes,
                                            bool wholeFreeArea) {
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return RSTORE_E_BAD_POSITION;
    }
    // Anything longer than a page cannot fit; testing first keeps the block size arithmetic in
    // range.
    if (length > store->pageSize) {
        return RSTORE_E_TOO_BIG;
    }
    std::int32_t blockSize =
        wholeFreeArea ? store->pageSize - RSTORE_PAGE_HEADER : blockSizeFor(length);
    if (!fitsBlock(length, blockSize)) {
        return RSTORE_E_TOO_BIG;
    }
    StorePage* page = nullptr;
    std::int32_t freeOffset = 0;
    std::int32_t rc = findSpace(store, blockSize, &page, &freeOffset);
    if (rc != 0) {
        return rc;
    }
    std::int32_t record = 0;
    bool popped = false;
    rc = allocSlot(store, &record, &popped);
    if (rc != 0) {
        return rc;
    }

    // Where the block will be: at the end of the free stretch when it is split, else the whole
    // stretch. The indexes take the record before it is placed, so that a refusal leaves the
    // pages untouched; they read its block through its slot, set last.
    const std::int32_t available = freeBlockAt(page, freeOffset)->size;
    const bool split = blockSize + static_cast<std::int32_t>(sizeof(FreeBlock)) < available;
    const std::int32_t blockOffset = split ? freeOffset + available - blockSize : freeOffset;
    auto* block = reinterpret_cast<RecordBlock*>(pageBytes(page) + blockOffset);
    rc = enterIntoIndexes(store, record, length, bytes);
    if (rc != 0) {
        if (popped) {
            ++store->freeSlotCount;  // the number is still in the stack's array
        }
        return rc;
    }

    // The free space first: a block that takes the whole stretch overlays its free block header.
    blockSize = takeFreeSpace(page, freeOffset, blockSize, split);
    block->length = static_cast<std::int16_t>(length);
    block->blockSize = static_cast<std::int16_t>(blockSize);
    block->page = page->number;
    if (length > 0) {
        std::memcpy(recordData(block), bytes, static_cast<std::size_t>(length));
    }
    recomputeLargestFree(store, page);
    store->currentRecord = record;
    return setSlot(store, record, block);
}

std::int32_t rstore_insert(RecStore* store, std::int32_t length, const void* bytes) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (length < 0 || (bytes == nullptr && length > 0)) {
        return RSTORE_E_BAD_POSITION;
    }
    if (store->validator != nullptr) {
        rc = store->validator(length, bytes);
        if (rc != 0) {
            return rc;
        }
    }
    return insertRecord(store, length, bytes);
}
