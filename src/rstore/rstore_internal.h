// Internal structures and steps of the record store, shared by its source files and its tests.
//
// Layout on hosts of any pointer width: the page header is 12 bytes (free space starts 12 bytes
// into a page) and the record header 8, and a record of length L takes blockSizeFor(L) bytes (see
// RSTORE_BLOCK_OVERHEAD). To keep those sizes with 8-byte pointers, a page's list link and a
// record's reference to its page are 32-bit page numbers into the store's page table
// (`pageTable`), not pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "rstore/rstore.h"

// Everything here but the handle (named in rstore.h) lives in this namespace, so that a program
// linking the store cannot clash with its internal names.
namespace rstore::internal {

// A page: a byte arena of `size` bytes. Blocks are addressed by 16-bit offsets from its start.
// The page list runs newest first, which is the page table read backwards: the page older than
// page n is page n - 1, so the header needs no link of its own and keeps a full 32-bit number.
struct StorePage {
    std::int16_t size;         // the page's own size in bytes
    std::int16_t firstFree;    // offset of the first FreeBlock; 0 = none
    std::int16_t largestFree;  // size of the largest FreeBlock; 0 = none
    std::int16_t reserved;     // always 0
    std::int32_t number;       // this page's number in the store's page table
};
static_assert(sizeof(StorePage) == 12);
static_assert(offsetof(StorePage, firstFree) == 2);
static_assert(offsetof(StorePage, largestFree) == 4);
static_assert(offsetof(StorePage, number) == 8);

constexpr std::int32_t RSTORE_PAGE_HEADER = 12;  // first byte available for blocks
constexpr std::int32_t RSTORE_RECORD_HEADER = 8;

// Block overhead: a block of blockSize bytes holds a record of length bytes while length + 12 is
// at most blockSize, and a new block is length + 12 rounded up to a multiple of 8. The 12 is the
// 8-byte record header and 4 bytes of slack every block keeps; it only happens to equal the page
// header. Block sizes, how records fill a page, the longest record of a page size and
// RSTORE_E_TOO_BIG all follow from it, so it is not the record header size.
constexpr std::int32_t RSTORE_BLOCK_OVERHEAD = 12;

// A free stretch of a page; its first 6 bytes.
struct FreeBlock {
    std::int16_t next;  // offset of the next free block; 0 = none
    std::int16_t prev;  // offset of the previous free block; 0 = none
    std::int16_t size;  // bytes in the stretch, header included
};
static_assert(sizeof(FreeBlock) == 6);

// A stored record: this header, then `length` data bytes.
struct RecordBlock {
    std::int16_t length;     // data bytes
    std::int16_t blockSize;  // bytes the block occupies in its page
    std::int32_t page;       // number of the page that holds the block (index into pageTable)
};
static_assert(sizeof(RecordBlock) == RSTORE_RECORD_HEADER);

// A buffer handed to a caller, released by the next checkHandle.
struct ScratchBlock {
    ScratchBlock* next;  // the previously newest scratch block
    std::int32_t size;   // requested size; the buffer follows the header
};
constexpr std::size_t RSTORE_SCRATCH_HEADER = (sizeof(ScratchBlock) + 15) / 16 * 16;

// An index's entries live in a tree of sorted blocks: leaves hold runs of entries in key order,
// branches hold their children with the number of entries beneath each, so that the entry at a
// position is found by one descent and a position is counted on the way back up. Every node is
// one block of kTreeNodeBytes from the store's hooks. Every node an index holds, in its tree or
// spare, has a number in the index's node table, and a locator table maps a record number to the
// address of the leaf that holds its entry, so a record's entry is found without its key, in one
// read of the table and none of the node table, at a pointer a record.
// A leaf of 64 entries (808 bytes with 8-byte pointers) and a branch of 40 children (824) come
// to about the same block: an insertion or removal then moves a few cache lines of a leaf, and
// the fewer entries a leaf holds, the more leaves and branches the same entries take.
constexpr std::int32_t kLeafEntries = 64;     // entries a leaf holds
constexpr std::int32_t kBranchChildren = 40;  // children a branch holds

struct TreeNode {
    struct TreeBranch* parent;  // null for the root
    std::int32_t count;         // entries (leaf) or children (branch) in use
    std::int32_t isLeaf;        // 1 for a leaf, 0 for a branch
    std::int32_t number;        // the node's number: RecIndex::nodeTable[number] is this node
};

struct TreeLeaf : TreeNode {
    TreeLeaf* prev;  // the leaf holding the entries before this one's; null for the first
    TreeLeaf* next;  // the leaf holding the entries after this one's; null for the last
    // Each entry's cached key (see RecIndex::keyKind), in entry order, so that a search descends
    // and narrows by integer comparisons without reading records.
    std::uint64_t keys[kLeafEntries];
    // Record numbers; -1 marks a deleted record (suspended). An entry's record is read through
    // the slot table (entryBlock): a leaf keeps no copy of a block's address, so that an insertion
    // or removal moves 12 bytes an entry and a leaf spans fewer cache lines.
    std::int32_t entries[kLeafEntries];
};

struct TreeBranch : TreeNode {
    std::int32_t sizes[kBranchChildren];  // entries beneath each child
    TreeNode* children[kBranchChildren];
    std::uint64_t firstKeys[kBranchChildren];  // the cached key of the first entry beneath each
};

// A locator entry that names no leaf.
inline constexpr TreeLeaf* kNoLeaf = nullptr;

constexpr std::size_t kTreeNodeBytes = sizeof(TreeLeaf) > sizeof(TreeBranch) ? sizeof(TreeLeaf)
                                                                             : sizeof(TreeBranch);

// The state of an index (RecIndex::state).
enum class IndexState : std::uint8_t {
    // Maintained, and holds exactly the stored records it admits (length test and filter; a
    // RSTORE_KEY_UNIQUE_LEAVE_OUT index may lack duplicates it left out), in key order. A new
    // index, one rebuilt in full and every index of a store just emptied by rstore_clear are in
    // this state.
    Ordered,
    // Changes pass the index by: an inserted or moved record does not enter it and a deleted
    // record's entry is marked -1 in place. Rebuilding it empties it (it takes no record while
    // suspended). rstore_clear empties it and leaves it suspended.
    Suspended,
    // Maintained again, but what it holds may be stale: resumed after a suspension (it may lack
    // records, hold marked entries, be out of order), emptied by rstore_clearIndex, or a rebuild
    // that stopped on a record the index refused (it lacks the records after that one). A
    // rebuild that completes makes it ordered again; one that fails for want of memory leaves
    // the state as it was.
    Loose,
};
// The integrity checker holds an ordered index to every rule above and a suspended or loose one
// only to its entries being stored records or -1, none twice, and, while its images are trusted
// (see below), to its key order and its images.

// How an index's key images are made from its first key field (RecIndex::keyKind).
enum class KeyImageKind : std::uint8_t {
    None,    // no image: every entry's image is 0, and searches read records
    Int16,   // a signed 16-bit number, sign bit flipped, in the top 16 bits
    UInt16,  // an unsigned 16-bit number in the top 16 bits
    Int32,   // a signed 32-bit number, sign bit flipped, in the top 32 bits
    Bytes,   // the first 8 bytes of a run (folded when case-blind), big-endian
    Text,    // 8 bytes of text after the shared prefix (folded when case-blind), big-endian
};

// The key images, and the invariant every operation on an index's entries keeps.
//
// Every entry carries a 64-bit image of its record's first key field (keyKind says how it is
// made; KeyImageKind::None: every image is 0), chosen so that one record's image below another's
// means its key sorts before the other's; equal images say nothing unless keyExact. A text
// field's image is the 8 bytes after the prefix every entry's text shares (prefixLength bytes of
// prefix, which only shrinks while the index holds entries). A descending field's image is
// inverted.
//
// The invariant: while `imagesTrusted` is set,
//   (1) the index is not suspended, its entries are in key order and none is marked -1;
//   (2) every entry's image is the one keyImage makes from its record's stored bytes, and so the
//       images do not fall in entry order, and each branch keeps its children's first images.
// A record's key bytes change only through the store (see rstore.h): a caller that rewrites them
// through a pointer form's address calls rstore_update next, and until then (1) and (2) may not
// hold for that record, which the contract allows. An ordered index always has the flag set; a
// loose one has it while its entries are still in order (emptied by rstore_clearIndex, a rebuild
// stopped part-way) and not once it has been suspended; a suspended one never. Emptying and
// rebuilding set it again.
// While the flag is set (and the images are switched on, see setKeyImagesEnabled), a search finds
// the bounds of the run of entries equal to its key by the images and reaches the very result,
// position and entries visited aside, the binary search over the records gives. No index has
// images whose first key field is a float (its own comparison rules) or whose key has a pointed
// text (-8) in any field: the text it points at lies outside the record and can change without
// any update (one text may serve several records), which breaks (1) unseen; the binary search
// over the records still reports only entries it compared equal. The integrity checker verifies
// (1) and (2) in full; the tree operations assert at their entry, in builds without NDEBUG, the
// part each relies on.
struct RecIndex {
    std::uint32_t magic;  // RSTORE_INDEX_MAGIC
    std::int16_t number;
    IndexState state;
    bool imagesTrusted;  // see the invariant above
    RecStore* store;
    // The cursor: the position cursorPosition, or while cursorRecord is not -1, the position of
    // that record's entry, looked up only when asked for (cursorOf) or before the entries shift
    // (pinCursor). An update that leaves a record's entry where it stands puts the cursor there
    // without finding where that is.
    std::int32_t cursorPosition;
    std::int32_t cursorRecord = -1;
    std::int32_t count;   // entries, marked ones included
    TreeNode* root;       // null while the index has no entry
    std::int32_t height;  // levels of the tree: 0 empty, 1 a single leaf
    std::int32_t nodes;   // nodes in the tree
    TreeNode* spare;      // nodes kept for coming splits, chained through `parent`
    std::int32_t spareCount;
    // Every node of the tree and every spare one by number: the numbers run from 0 to
    // nodes + spareCount - 1, each naming one node, and a node released gives its number to the
    // node that had the highest one.
    TreeNode** nodeTable;
    std::int32_t nodeTableCapacity;
    // Record number -> the leaf holding its entry; kNoLeaf = no entry. A leaf keeps its address
    // while it holds entries, whatever number it has; entries that move to another leaf move
    // their locator entries with them.
    TreeLeaf** locator;
    std::int32_t locatorCapacity;
    KeyDef key;
    std::int16_t filterLength;  // 0 = no filter
    std::uint8_t* filter;       // packed filter template
    // The key images (see above).
    KeyImageKind keyKind;
    bool keyExact;  // equal images mean equal keys (a single field the image holds whole)
    // No two entries have equal keys; meaningful while the images are trusted. Set while the index
    // is empty; cleared by an insertion whose search found an entry of its key, and by one made by
    // position alone (treeInsert without `distinct`). A removal keeps it, and so does an entry left
    // where it stands (entryStays leaves it there only between two keys the new key differs
    // from). An ordered index that stores equal keys but holds none then keeps a kept key's
    // entry where it stands without a look, as one that refuses equal keys does.
    bool keysDistinct;
    std::int32_t prefixLength;
    std::uint8_t prefix[8];
    // The leaf the last search by images ended in and the position of its first entry, for the
    // reads and changes that follow it; null once the tree's shape changes (insertion, clearing,
    // a removal that leaves a leaf below its least fill).
    const TreeLeaf* hintLeaf;
    std::int32_t hintStart;
    // The descent the last treePrefetchImage made, for the search by the same image that follows
    // it: the leaf it reached, the position of that leaf's first entry and its entry count. Null
    // once used, and once the tree or any image changes (the descent may then differ).
    mutable const TreeLeaf* descentLeaf;
    mutable std::uint64_t descentImage;
    mutable std::int32_t descentStart;
    mutable std::int32_t descentCount;
};

// Sets the index's state; suspending it also withdraws the trust in its images (see above).
inline void setIndexState(RecIndex* index, IndexState state) {
    index->state = state;
    if (state == IndexState::Suspended) {
        index->imagesTrusted = false;
    }
}
inline bool indexSuspended(const RecIndex* index) {
    return index->state == IndexState::Suspended;
}
// Whether the index holds every stored record it admits and no two equal keys: an ordered index
// that refuses equal keys, or one that stores them and holds none (RecIndex::keysDistinct). The
// entry of a record whose key an update keeps then stays where it stands (see entryStays).
inline bool keptKeyStays(const RecIndex* index) {
    return index->state == IndexState::Ordered &&
           (index->key.uniqueMode == RSTORE_KEY_UNIQUE ||
            (index->key.uniqueMode != RSTORE_KEY_UNIQUE_LEAVE_OUT && index->keysDistinct));
}

}  // namespace rstore::internal

struct RecStore {
    std::uint32_t magic;  // RSTORE_MAGIC while alive, 0 once destroyed
    std::int16_t pageSize;
    std::int16_t slotGrowth;  // 250
    std::int32_t currentRecord;
    std::int32_t slotCount;
    std::int32_t slotCapacity;
    rstore::internal::RecordBlock** slots;  // record number -> block; null = deleted
    std::int32_t freeSlotCount;
    std::int32_t freeSlotCapacity;  // grows by 128
    std::int32_t* freeSlots;        // stack of deleted record numbers
    std::int32_t indexSlots;
    rstore::internal::RecIndex**
        indexes;  // indexSlots entries, null where no index; allocated on first use
    RStoreValidatorFn validator;
    rstore::internal::StorePage*
        pages;  // the page list's head: the newest page, pageTable[pageCount - 1]
    rstore::internal::StorePage**
        pageTable;  // page number -> page, in the order the pages were made
    std::int32_t pageCount;
    std::int32_t pageCapacity;
    // The pages by free space: a tree of maxima over every page's largestFree, leaves in page
    // number order (freeTree[freeTreeLeaves + n] for page n, 0 past the last page), so that the
    // newest page with a free block of a given size is found in one descent.
    std::int16_t* freeTree;
    std::int32_t freeTreeLeaves;  // a power of two, at least pageCapacity; 0 = no tree yet
    RStoreAllocFn allocFn;
    RStoreReallocFn reallocFn;
    RStoreFreeFn freeFn;
    rstore::internal::ScratchBlock* scratch;  // newest first
};

namespace rstore::internal {

constexpr std::int16_t RSTORE_DEFAULT_PAGE_SIZE = 8192;
constexpr std::int16_t RSTORE_SLOT_GROWTH = 250;
constexpr std::int32_t RSTORE_FREE_SLOT_GROWTH = 128;
constexpr std::int32_t RSTORE_PAGE_TABLE_GROWTH = 16;
constexpr std::int32_t RSTORE_DEFAULT_INDEX_SLOTS = 2;

// Match kinds of indexSearch.
constexpr std::int32_t RSTORE_MATCH_ANY = 0;
constexpr std::int32_t RSTORE_MATCH_FIRST = 1;
constexpr std::int32_t RSTORE_MATCH_LAST = 2;

// ---- Small helpers ------------------------------------------------------------------------

// Calls visit(index) for every defined index of the store, in index-number order. visit may
// release the index it is given.
template <typename Visit>
void forEachIndex(RecStore* store, Visit visit) {
    if (store->indexes == nullptr) {
        return;
    }
    for (std::int32_t i = 0; i < store->indexSlots; ++i) {
        if (RecIndex* index = store->indexes[i]; index != nullptr) {
            visit(index);
        }
    }
}

// The block a record of length bytes needs: length + RSTORE_BLOCK_OVERHEAD rounded up to a
// multiple of 8, computed as ((length + 11) | 7) + 1. The wide form is for sizes a caller names,
// which need not fit a page.
constexpr std::int64_t wideBlockSizeFor(std::int64_t length) {
    return ((length + RSTORE_BLOCK_OVERHEAD - 1) | 7) + 1;
}
constexpr std::int32_t blockSizeFor(std::int32_t length) {
    return static_cast<std::int32_t>(wideBlockSizeFor(length));
}
// Whether a record of length bytes fits a block of blockSize bytes.
constexpr bool fitsBlock(std::int64_t length, std::int32_t blockSize) {
    return length + RSTORE_BLOCK_OVERHEAD <= blockSize;
}
// Whether size is a page size a store may have (a multiple of 8 within the bounds).
constexpr bool validPageSize(std::int64_t size) {
    return size >= RSTORE_MIN_PAGE_SIZE && size <= RSTORE_MAX_PAGE_SIZE && size % 8 == 0;
}
// The longest record an insertion puts into a page of pageSize bytes (a multiple of 8): its block
// must fit the page less the page header. (An update in place can make a record up to 4 bytes
// longer, when its block took a whole free stretch.)
constexpr std::int32_t longestRecordFor(std::int32_t pageSize) {
    return ((pageSize - RSTORE_PAGE_HEADER) & ~7) - RSTORE_BLOCK_OVERHEAD;
}
static_assert(longestRecordFor(RSTORE_MIN_PAGE_SIZE) == 484);
static_assert(longestRecordFor(RSTORE_DEFAULT_PAGE_SIZE) == 8164);
static_assert(longestRecordFor(RSTORE_MAX_PAGE_SIZE) == 31972);

// Bytes of `count` elements of `elementSize` bytes, or -1 when that does not fit the 32-bit size
// the hooks take.
inline std::int32_t storeArrayBytes(std::int64_t count, std::size_t elementSize) {
    std::int64_t bytes = count * static_cast<std::int64_t>(elementSize);
    if (count < 0 || bytes > std::numeric_limits<std::int32_t>::max()) {
        return -1;
    }
    return static_cast<std::int32_t>(bytes);
}

// Resizes a store-owned array to `capacity` elements: the allocation hook when there is none
// yet, the reallocation hook afterwards. On failure the old array is untouched.
template <typename T>
bool resizeStoreArray(RecStore* store, T*& array, std::int64_t capacity) {
    std::int32_t bytes = storeArrayBytes(capacity, sizeof(T));
    if (bytes < 0) {
        return false;
    }
    void* resized = array == nullptr ? store->allocFn(bytes) : store->reallocFn(array, bytes);
    if (resized == nullptr) {
        return false;
    }
    array = static_cast<T*>(resized);
    return true;
}

// The page after `page` in the page list (the next older one), or null.
inline StorePage* olderPage(const RecStore* store, const StorePage* page) {
    return page->number == 0 ? nullptr : store->pageTable[page->number - 1];
}

inline std::uint8_t* pageBytes(StorePage* page) {
    return reinterpret_cast<std::uint8_t*>(page);
}
inline FreeBlock* freeBlockAt(StorePage* page, std::int32_t offset) {
    return reinterpret_cast<FreeBlock*>(pageBytes(page) + offset);
}
inline std::uint8_t* recordData(RecordBlock* block) {
    return reinterpret_cast<std::uint8_t*>(block) + RSTORE_RECORD_HEADER;
}
inline const std::uint8_t* recordData(const RecordBlock* block) {
    return reinterpret_cast<const std::uint8_t*>(block) + RSTORE_RECORD_HEADER;
}
inline StorePage* pageOf(const RecStore* store, const RecordBlock* block) {
    return store->pageTable[block->page];
}
inline std::int32_t offsetInPage(const StorePage* page, const RecordBlock* block) {
    return static_cast<std::int32_t>(reinterpret_cast<const std::uint8_t*>(block) -
                                     reinterpret_cast<const std::uint8_t*>(page));
}

// ---- Key field types ----------------------------------------------------------------------

// How a key field is compared, ascending (a descending field negates the result).
enum class KeyCompare : std::uint8_t {
    Unknown,      // no type code of the table
    Int16,        // signed 16-bit number in host order
    UInt16,       // unsigned 16-bit number in host order
    Int32,        // signed 32-bit number in host order
    Float,        // host float; a NaN after every number, equal to another NaN
    Double,       // host double; likewise
    Text,         // zero-terminated text in the record (ending, too, where the record ends)
    TextPointer,  // host pointer to a zero-terminated text; null reads as an empty text
    Bytes,        // a run of the field's length, unsigned bytes
};

struct KeyType {
    std::int32_t width;  // bytes rstore_defineKey records; 0: the code is refused there
    KeyCompare compare;
    KeyImageKind image;  // the key images of an index whose first field has this type
};

constexpr auto kPointerWidth = static_cast<std::int32_t>(sizeof(void*));

// Every type code of zero or below, at index -code. Aliases share their main code's entry
// values; -6 marks the runs of positive codes and is refused as a code of its own. Floats have
// no images (their own comparison rules), nor have pointed texts (see RecIndex).
inline constexpr KeyType kKeyTypes[] = {
    {2, KeyCompare::Int16, KeyImageKind::Int16},                   // 0 RSTORE_TYPE_INT16
    {2, KeyCompare::UInt16, KeyImageKind::UInt16},                 // -1 RSTORE_TYPE_UINT16
    {4, KeyCompare::Int32, KeyImageKind::Int32},                   // -2 RSTORE_TYPE_INT32
    {4, KeyCompare::Int32, KeyImageKind::Int32},                   // -3 as -2
    {4, KeyCompare::Int32, KeyImageKind::Int32},                   // -4 as -2
    {4, KeyCompare::Int32, KeyImageKind::Int32},                   // -5 as -2
    {0, KeyCompare::Bytes, KeyImageKind::Bytes},                   // -6 RSTORE_TYPE_BYTES
    {1, KeyCompare::Text, KeyImageKind::Text},                     // -7 RSTORE_TYPE_STRING
    {kPointerWidth, KeyCompare::TextPointer, KeyImageKind::None},  // -8 RSTORE_TYPE_STRING_PTR
    {4, KeyCompare::Float, KeyImageKind::None},                    // -9 RSTORE_TYPE_FLOAT
    {8, KeyCompare::Double, KeyImageKind::None},                   // -10 RSTORE_TYPE_DOUBLE
    {2, KeyCompare::Int16, KeyImageKind::Int16},                   // -11 as 0
    {2, KeyCompare::UInt16, KeyImageKind::UInt16},                 // -12 as -1
    {4, KeyCompare::Int32, KeyImageKind::Int32},                   // -13 as -2
    {4, KeyCompare::Int32, KeyImageKind::Int32},                   // -14 as -2
};
constexpr std::int32_t kLowestTypeCode = 1 - static_cast<std::int32_t>(std::size(kKeyTypes));

// The table's entry for a type code, or {0, Unknown} for a code outside it (positive codes
// included: rstore_defineKey records those as RSTORE_TYPE_BYTES).
constexpr KeyType keyTypeOf(std::int32_t code) {
    return code <= 0 && code >= kLowestTypeCode
               ? kKeyTypes[-code]
               : KeyType{0, KeyCompare::Unknown, KeyImageKind::None};
}
static_assert(kLowestTypeCode == -14);
static_assert(keyTypeOf(RSTORE_TYPE_INT16).compare == KeyCompare::Int16);
static_assert(keyTypeOf(RSTORE_TYPE_UINT16).compare == KeyCompare::UInt16);
static_assert(keyTypeOf(RSTORE_TYPE_INT32).compare == KeyCompare::Int32);
static_assert(keyTypeOf(RSTORE_TYPE_BYTES).compare == KeyCompare::Bytes);
static_assert(keyTypeOf(RSTORE_TYPE_STRING).compare == KeyCompare::Text);
static_assert(keyTypeOf(RSTORE_TYPE_STRING_PTR).compare == KeyCompare::TextPointer);
static_assert(keyTypeOf(RSTORE_TYPE_FLOAT).compare == KeyCompare::Float);
static_assert(keyTypeOf(RSTORE_TYPE_DOUBLE).compare == KeyCompare::Double);

// ---- Handle and pages (store.cpp) ---------------------------------------------------------

// RSTORE_E_BAD_HANDLE for a null handle or a wrong magic; otherwise releases every scratch block.
std::int32_t checkHandle(RecStore* store);
// A scratch buffer of size bytes on the store's scratch list, or null when allocation fails.
void* scratchAlloc(RecStore* store, std::int32_t size);
// *block = null; -1: RSTORE_E_EMPTY_SLOT; out of range: RSTORE_E_BAD_POSITION; empty slot:
// RSTORE_E_EMPTY_SLOT (block null); else 0 with the block.
std::int32_t getSlot(RecStore* store, std::int32_t record, RecordBlock** block);
// Insertion without the handle check and the validator. With wholeFreeArea the block asked for
// is the whole free area of a page of the store's page size (pageSize - RSTORE_PAGE_HEADER)
// instead of the record's own block size, so a record of up to pageSize - 24 bytes fits: in a
// store whose pages all have its page size (a store being loaded) only an empty page has that
// room, so the record takes the single free block of a page of its own, as a record grown in
// place to that length had it. RSTORE_E_TOO_BIG when the record does not fit that block either.
std::int32_t insertRecord(RecStore* store, std::int32_t length, const void* bytes,
                          bool wholeFreeArea = false);
// First fit, newest page first; makes a new page when none has room. RSTORE_E_TOO_BIG for a
// block above pageSize - RSTORE_PAGE_HEADER.
std::int32_t findSpace(RecStore* store, std::int32_t blockSize, StorePage** page,
                       std::int32_t* freeOffset);
std::int32_t newPage(RecStore* store, StorePage** page);
// Pops the free-slot stack (*popped = true) or hands out slotCount, growing the slot table.
std::int32_t allocSlot(RecStore* store, std::int32_t* record, bool* popped);
std::int32_t setSlot(RecStore* store, std::int32_t record, RecordBlock* block);
// Sets the page's largestFree from its free list.
void recomputeLargestFree(StorePage* page);
// As above, and brings the store's page structure (freeTree) in step with the page.
void recomputeLargestFree(RecStore* store, StorePage* page);
// The newest page with largestFree of at least `needed`, or null.
StorePage* newestPageWithRoom(const RecStore* store, std::int32_t needed);
// The largest free block of any page, 0 with no page.
std::int32_t largestFreeOfAllPages(const RecStore* store);

// ---- Keys and indexes (index.cpp) ---------------------------------------------------------

std::int32_t checkIndexNumber(RecStore* store, std::int32_t index, bool mustExist);
// Enters the record (record number, or -1 with checkOnly) where a binary search puts it. With
// checkOnly nothing changes, skip >= 0 sets the entry at that position aside for the search, and
// a record the index would take has its position stored in *where (when not null).
// With checkOnly, *distinct (when not null) tells whether the search found no entry of the key.
// On failure (RSTORE_E_DUPLICATE, RSTORE_E_SHORT_RECORD, RSTORE_E_NO_MEMORY, an error of the
// search) the index is unchanged.
std::int32_t indexInsert(RecIndex* index, std::int32_t record, std::int32_t length,
                         const void* bytes, bool checkOnly, std::int32_t skip = -1,
                         std::int32_t* where = nullptr, bool* distinct = nullptr);
// Switches the use of key images on or off for every store of the process (on at the start): with
// them off, searches, updates and removals read records as if no index had images, with the
// same results; the images are still kept, so switching them on again finds them true. For
// measuring what the images buy, and for tests. Safe to call from any thread.
void setKeyImagesEnabled(bool enabled);
bool keyImagesEnabled();
// Whether a search may go by the key images (see RecIndex): they are switched on, the index has
// images and they are trusted.
bool imagesUsable(const RecIndex* index);
// The position of the record's entry, or -1 when the index holds none: found by the key of the
// record's stored bytes where the images allow, else through the locator (treeFind).
std::int32_t entryPosition(RecIndex* index, std::int32_t record);
// Where the index searches by images (imagesUsable), starts fetching the leaf a search for a
// record of these bytes ends in and, with record >= 0 (an update of that stored record), the leaf
// holding that record's entry; otherwise does nothing. An update whose new bytes keep the key
// image of the stored ones fetches only the record's leaf, and nothing in an index that refuses
// equal keys, where a kept key needs no look (see entryStays). A change to several indexes asks
// for every index's leaves first, so that their fetches overlap instead of each index waiting
// for its own in turn. Changes nothing.
void indexPrefetch(const RecIndex* index, std::int32_t record, std::int32_t length,
                   const void* bytes);
// Removes the record's entry (a suspended index marks it -1 instead). Never fails, allocates
// nothing; an index without the record is unchanged.
std::int32_t indexRemove(RecIndex* index, std::int32_t record);
// 1 with *position at an equal entry, 0 with *position at the insertion point, or an error.
std::int32_t indexSearch(RecIndex* index, const void* key, std::int32_t* position,
                         std::int32_t matchKind);
// Compares the key of record (recordLength bytes) with the record-shaped key buffer (keyLength
// bytes, or -1 when the caller's search key has no known length). A string field that runs to
// the end of its buffer without a zero byte compares as if it ended there.
std::int32_t compareKeys(const RecIndex* index, const void* record, std::int32_t recordLength,
                         const void* key, std::int32_t keyLength);
void freeIndex(RecIndex* index);
// As indexSearch, for a key buffer of keyLength bytes (-1: unknown); no read goes past a known
// length. indexInsert searches with the record's own length through this.
// skip >= 0 searches the entries as if the one at that position were not there (positions past
// it count one lower), which is how a record's own entry is set aside.
std::int32_t indexSearchSized(RecIndex* index, const void* key, std::int32_t keyLength,
                              std::int32_t* position, std::int32_t matchKind,
                              std::int32_t skip = -1);
// The length test and the filter test of indexInsert, without the uniqueness test: 0 when the
// index would take such a record, RSTORE_E_SHORT_RECORD when the record is too short for the
// key of an index without a filter, RSTORE_E_NOT_IN_INDEX when a filtered index leaves it out.
std::int32_t indexAdmits(const RecIndex* index, std::int32_t length, const void* bytes);
// The width rstore_defineKey records for a type code of zero or below, or 0 for a code it
// refuses (-6 and unknown codes): keyTypeOf(type).width.
std::int32_t keyFieldWidth(std::int32_t type);
// Sets the index's key image kind from its key definition.
void setKeyKind(RecIndex* index);
// Where a record-shaped key buffer (keyLength bytes, -1: unknown) stands against the entries'
// images: 0 with its image in *image, -1 when it sorts before every key the images can stand for
// (its text leaves the shared prefix downwards, or its first field is missing and sorts first),
// 1 when after every one.
std::int32_t keyImage(const RecIndex* index, const void* key, std::int32_t keyLength,
                      std::uint64_t* image);
// The image of a record about to be entered (length bytes at bytes). Shrinks the shared text
// prefix first when the record's text leaves it; a record without the first field clears
// `imagesTrusted` and gets 0.
std::uint64_t entryImage(RecIndex* index, const void* bytes, std::int32_t length);

// ---- The entry tree (tree.cpp) --------------------------------------------------------------

// The block of an entry's record: its slot's content, null for a marked entry (-1) and for a
// number that names no slot (an index a test damaged on purpose).
inline RecordBlock* entryBlock(const RecIndex* index, std::int32_t record) {
    const RecStore* store = index->store;
    return record >= 0 && record < store->slotCount ? store->slots[record] : nullptr;
}

// The entry at position 0 to count - 1.
std::int32_t treeEntryAt(const RecIndex* index, std::int32_t position);
// As above, with the block of the entry's record (entryBlock).
std::int32_t treeEntryAt(const RecIndex* index, std::int32_t position, RecordBlock** block);
// Writable access to the entry at a position, for tests that damage an index on purpose.
std::int32_t* treeEntrySlot(RecIndex* index, std::int32_t position);
// Every entry in order.
std::vector<std::int32_t> treeEntries(const RecIndex* index);
// The position of the record's entry, or -1 when the index holds none.
std::int32_t treeFind(const RecIndex* index, std::int32_t record);
// Where an entry is in the tree: its leaf and its offset there.
struct EntryPlace {
    TreeLeaf* leaf;
    std::int32_t offset;
};
// As above, and where the entry is (when there is one).
std::int32_t treeFind(const RecIndex* index, std::int32_t record, EntryPlace* place);
// Where the record's entry is, through the locator, without counting its position; false when the
// index holds none.
bool treeLocate(const RecIndex* index, std::int32_t record, EntryPlace* place);
// The position of the entry at `offset` of leaf, counted by a climb through its branches.
std::int32_t treePlacePosition(const TreeLeaf* leaf, std::int32_t offset);
// Makes sure the next treeInsert of `record` cannot fail: spare nodes for every split it may
// cause and a locator entry for the record. RSTORE_E_NO_MEMORY leaves the entries unchanged.
std::int32_t treeReserve(RecIndex* index, std::int32_t record);
// Makes sure `entries` successive treeInserts into an emptied index cannot fail (nodes), with
// locator entries for record numbers below `records`.
std::int32_t treeReserveFor(RecIndex* index, std::int64_t entries, std::int32_t records);
// Inserts record (or -1), whose key image is `image`, at position 0 to count; requires
// treeReserve first. Never fails. `distinct`: the search that found the position found no entry
// of the record's key (else RecIndex::keysDistinct is cleared).
void treeInsert(RecIndex* index, std::int32_t position, std::int32_t record, std::uint64_t image,
                bool distinct);
// The positions of the first entry whose image is at least `image` and of the first whose image
// is above it. Meaningful while the images are in entry order (RecIndex::imagesTrusted).
void treeImageRun(RecIndex* index, std::uint64_t image, std::int32_t* first, std::int32_t* end);
// Starts fetching the images of the leaf a search by images for `image` ends in. Reads the
// branches on the way, asks for the leaf without waiting for it, changes nothing; any tree may be
// given.
void treePrefetchImage(const RecIndex* index, std::uint64_t image);
// Starts fetching the header and entries of the leaf that holds the record's entry, which
// treeSite and entryPosition read. Changes nothing.
void treePrefetchRecord(const RecIndex* index, std::int32_t record);
// Starts fetching what removing the entry at place (as treeFind found it) moves that the locator's
// path has not asked for: the images from the entry's offset on. Changes nothing.
void treePrefetchRemoval(const EntryPlace& place);
// Starts fetching what an insertion at position moves in the leaf it goes into, the entries from
// its offset on (the images a search by images has read), when that leaf is the one the last
// search ended in. Changes nothing.
void treePrefetchInsertion(const RecIndex* index, std::int32_t position);
// Rewrites every image as the text prefix shrinks by `dropped` bytes (1 to 8), whose bytes form
// the high end of `high`; `inverted` for a descending field.
void treeWidenImages(RecIndex* index, std::uint64_t high, std::int32_t dropped, bool inverted);
// The cursor's position (see RecIndex::cursorPosition).
std::int32_t cursorOf(const RecIndex* index);
// Puts the cursor at a position.
void setCursor(RecIndex* index, std::int32_t position);
// Puts the cursor on the entry of a record the index holds, wherever that entry is now.
void setCursorToRecord(RecIndex* index, std::int32_t record);
// Turns a cursor held as a record into its position, as every change that shifts or marks
// entries does first, so that the cursor keeps the position it stood at.
void pinCursor(RecIndex* index);
// Removes the entry at position 0 to count - 1. Never fails, allocates nothing.
void treeRemove(RecIndex* index, std::int32_t position);
// As above, for the entry at position that is at place (as treeFind found it, the tree unchanged
// since), without a descent.
void treeRemove(RecIndex* index, std::int32_t position, EntryPlace place);
// As above, for the entry at place given without its position: beforeHint tells whether it stands
// before the first entry of the leaf the last search ended in, all the removal needs to know of
// its position (asked only when that leaf is another one). Debug builds count the position.
void treeRemoveAt(RecIndex* index, EntryPlace place, bool beforeHint);
// Gives the entry at position 0 to count - 1 a new key image, which must keep the images in
// entry order.
void treeSetImage(RecIndex* index, std::int32_t position, std::uint64_t image);
// A record's entry, found through the locator, and its neighbours in entry order.
struct EntrySite {
    TreeLeaf* leaf;       // the leaf that holds the entry
    std::int32_t offset;  // the entry's offset in that leaf
    // The blocks and images of the entries just before and just after it; a null block where
    // there is none (the entry is the first, or the last).
    const RecordBlock* before;
    std::uint64_t beforeImage;
    const RecordBlock* after;
    std::uint64_t afterImage;
};
// The site of the record's entry, read without a descent; false when the index holds no entry
// of it. Requires an index without marked entries.
bool treeSite(const RecIndex* index, std::int32_t record, EntrySite* site);
// Gives the entry at site (which the tree has kept since treeSite) a new key image, which must
// keep the images in entry order.
void treeSetImageAt(RecIndex* index, const EntrySite& site, std::uint64_t image);
// Marks the entry at position -1 (its record then has no entry in the locator).
void treeMark(RecIndex* index, std::int32_t position);
// Takes every entry out, keeping the nodes as spares (keepNodes) or releasing every node, the node
// table and the locator.
void treeClear(RecIndex* index, bool keepNodes);
// Spare nodes an index keeps after a removal frees one: enough for the splits of any insertion.
constexpr std::int32_t kTreeSpareLimit = 16;
// Releases spare nodes beyond `keep`.
void treeTrimSpares(RecIndex* index, std::int32_t keep = kTreeSpareLimit);
// The tree's own invariants (counts, links, parents, heights, fill, node numbers, locator, each
// branch's first images) and, for an index whose images are trusted that is not checked loosely
// (loose: a caller's index damaged on purpose), the images' invariant (see RecIndex): in entry
// order, no marked entry, every record imaged by its bytes. Empty when they hold, else a
// description of the first broken one.
std::string treeCheck(const RecIndex* index, std::int32_t slotCount, bool loose = false);

// Reads entries by position, remembering the leaf of the last read so that neighbouring and
// nearby positions cost no descent.
class EntryReader {
  public:
    explicit EntryReader(const RecIndex* index) : index_(index) {}
    std::int32_t at(std::int32_t position) {
        if (leaf_ == nullptr || position < start_ || position >= end_) {
            locate(position);
        }
        return leaf_->entries[position - start_];
    }
    // The entry at position and its record's block.
    std::int32_t at(std::int32_t position, RecordBlock** block) {
        const std::int32_t record = at(position);
        *block = entryBlock(index_, record);
        return record;
    }

  private:
    void locate(std::int32_t position);
    const RecIndex* index_;
    const TreeLeaf* leaf_ = nullptr;
    std::int32_t start_ = 0;  // position of the leaf's first entry
    std::int32_t end_ = 0;    // position after the leaf's last entry
};

// ---- Update and deletion (update.cpp) -----------------------------------------------------

std::int32_t deleteRecord(RecStore* store, std::int32_t record);
std::int32_t pushFreeSlot(RecStore* store, std::int32_t record);
std::int32_t indexRebuild(RecIndex* index);

// ---- Integrity (check.cpp) ----------------------------------------------------------------

// Verifies every structural invariant of the store: page free lists, tiling of pages by free and
// record blocks, slots, the free-slot stack, counts, and every index's order, membership,
// uniqueness and filter, each index as its recorded state asks (see RecIndex: ordered indexes in
// full, suspended and loose ones only for stored records and marked entries, none twice).
// Returns an empty text when all hold, else a description of the first violation found.
std::string rstore_checkIntegrity(RecStore* store);
// As above, and the indexes numbered in looseIndexes are checked as loose ones whatever their
// recorded state: for a test that damages an index on purpose, and for callers written when the
// state was not recorded (the recorded state alone serves every use of the store's interface).
std::string rstore_checkIntegrity(RecStore* store, const std::vector<std::int32_t>& looseIndexes);

}  // namespace rstore::internal
