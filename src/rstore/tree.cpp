// The entry tree of an index: its record numbers in key order, held in leaves of sorted runs
// under branches that count the entries beneath each child.
//
// Guarantees: the entry at a position, the insertion and the removal at a position and the
// position of a record's entry each cost one descent or one climb of the tree (O(log n)); the
// entries in order are exactly what a sorted array would hold. Every node but the root holds at
// least a quarter of its capacity, so the height stays logarithmic; a full leaf hands entries on
// to a nearby leaf with room before it splits, so leaves stay fuller than splits alone leave them.
// Insertion takes its nodes from a store of spare nodes filled beforehand (treeReserve), so it
// cannot fail; removal only frees, so it cannot fail either.
#include <cstring>
#include <new>
#include <sstream>

#include "platform/invariant.h"
#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

constexpr std::int32_t kMinLeafEntries = kLeafEntries / 4;
constexpr std::int32_t kMinBranchChildren = kBranchChildren / 4;
constexpr std::int32_t kLocatorMinimum = 256;
constexpr std::int32_t kNodeTableMinimum = 16;

TreeLeaf* asLeaf(TreeNode* node) {
    return static_cast<TreeLeaf*>(node);
}
const TreeLeaf* asLeaf(const TreeNode* node) {
    return static_cast<const TreeLeaf*>(node);
}
TreeBranch* asBranch(TreeNode* node) {
    return static_cast<TreeBranch*>(node);
}
const TreeBranch* asBranch(const TreeNode* node) {
    return static_cast<const TreeBranch*>(node);
}

std::int32_t weight(const TreeNode* node) {
    if (node->isLeaf != 0) {
        return node->count;
    }
    const TreeBranch* branch = asBranch(node);
    std::int32_t total = 0;
    for (std::int32_t i = 0; i < branch->count; ++i) {
        total += branch->sizes[i];
    }
    return total;
}

std::int32_t childIndex(const TreeBranch* parent, const TreeNode* child) {
    std::int32_t i = 0;
    while (parent->children[i] != child) {
        ++i;
    }
    return i;
}

// A spare node, reset as a leaf or a branch. Requires spareCount > 0.
TreeNode* takeNode(RecIndex* index, bool leaf) {
    TreeNode* node = index->spare;
    index->spare = node->parent;
    --index->spareCount;
    ++index->nodes;
    const std::int32_t number = node->number;
    if (leaf) {
        TreeLeaf* made = new (node) TreeLeaf;
        made->prev = nullptr;
        made->next = nullptr;
    } else {
        new (node) TreeBranch;
    }
    node->parent = nullptr;
    node->count = 0;
    node->isLeaf = leaf ? 1 : 0;
    node->number = number;
    return node;
}

// Puts a node in no tree on the spare chain, holding no entry (so a renumbering finds none).
void chainSpare(RecIndex* index, TreeNode* node) {
    node->parent = reinterpret_cast<TreeBranch*>(index->spare);
    node->count = 0;
    node->isLeaf = 0;
    index->spare = node;
    ++index->spareCount;
}

// Releases a node that is neither in the tree nor spare. The node with the highest number takes
// its number; the locator names leaves by address, so it does not change.
void releaseNode(RecIndex* index, TreeNode* node) {
    const std::int32_t last = index->nodes + index->spareCount;
    TreeNode* moved = index->nodeTable[last];
    if (moved != node) {
        moved->number = node->number;
        index->nodeTable[moved->number] = moved;
    }
    index->store->freeFn(node);
}

// A node leaves the tree: kept as a spare (always when keep is set), else released.
void giveNode(RecIndex* index, TreeNode* node, bool keep) {
    --index->nodes;
    if (keep || index->spareCount < kTreeSpareLimit) {
        chainSpare(index, node);
    } else {
        releaseNode(index, node);
    }
}

// Room in the node table for `numbers` nodes.
bool growNodeTable(RecIndex* index, std::int64_t numbers) {
    if (numbers <= index->nodeTableCapacity) {
        return true;
    }
    std::int64_t capacity = std::int64_t{index->nodeTableCapacity} + index->nodeTableCapacity / 2;
    if (capacity < numbers) {
        capacity = numbers;
    }
    if (capacity < kNodeTableMinimum) {
        capacity = kNodeTableMinimum;
    }
    if (!resizeStoreArray(index->store, index->nodeTable, capacity)) {
        return false;
    }
    index->nodeTableCapacity = static_cast<std::int32_t>(capacity);
    return true;
}

bool growSpares(RecIndex* index, std::int64_t wanted) {
    if (index->spareCount >= wanted) {
        return true;
    }
    if (!growNodeTable(index, std::int64_t{index->nodes} + wanted)) {
        return false;
    }
    while (index->spareCount < wanted) {
        void* block = index->store->allocFn(static_cast<std::int32_t>(kTreeNodeBytes));
        if (block == nullptr) {
            return false;
        }
        auto* node = static_cast<TreeNode*>(block);
        node->number = index->nodes + index->spareCount;
        index->nodeTable[node->number] = node;
        chainSpare(index, node);
    }
    return true;
}

bool growLocator(RecIndex* index, std::int64_t records) {
    if (records <= index->locatorCapacity) {
        return true;
    }
    // A slow growth keeps the table near the records it serves; each growth is one resize.
    std::int64_t capacity = std::int64_t{index->locatorCapacity} + index->locatorCapacity / 32;
    if (capacity < records) {
        capacity = records;
    }
    if (capacity < kLocatorMinimum) {
        capacity = kLocatorMinimum;
    }
    if (!resizeStoreArray(index->store, index->locator, capacity)) {
        return false;
    }
    for (std::int64_t r = index->locatorCapacity; r < capacity; ++r) {
        index->locator[r] = kNoLeaf;
    }
    index->locatorCapacity = static_cast<std::int32_t>(capacity);
    return true;
}

void locate(RecIndex* index, std::int32_t record, const TreeLeaf* leaf) {
    if (record >= 0) {
        index->locator[record] = const_cast<TreeLeaf*>(leaf);
    }
}

// The leaf holding the record's entry, or null when the index holds none.
TreeLeaf* locatedLeaf(const RecIndex* index, std::int32_t record) {
    if (record < 0 || record >= index->locatorCapacity || index->locator[record] == kNoLeaf) {
        return nullptr;
    }
    return index->locator[record];
}

// Adds delta to the count of every branch above node.
void addToPath(TreeNode* node, std::int32_t delta) {
    while (node->parent != nullptr) {
        TreeBranch* parent = node->parent;
        parent->sizes[childIndex(parent, node)] += delta;
        node = parent;
    }
}

// Sets the counts above node from node's own weight upwards.
void refreshPath(TreeNode* node) {
    while (node->parent != nullptr) {
        TreeBranch* parent = node->parent;
        parent->sizes[childIndex(parent, node)] = weight(node);
        node = parent;
    }
}

// Sets node's count in its parent from node's own weight.
void setParentSize(TreeNode* node) {
    if (node->parent != nullptr) {
        node->parent->sizes[childIndex(node->parent, node)] = weight(node);
    }
}

// The image of the first entry beneath node (a node of the tree holds at least one entry).
std::uint64_t firstImage(const TreeNode* node) {
    return node->isLeaf != 0 ? asLeaf(node)->keys[0] : asBranch(node)->firstKeys[0];
}

// Brings the first-entry images above node in step with node's own first entry: its parent's,
// and further up while node is the first child.
void refreshFirstImage(TreeNode* node) {
    if (node->count == 0) {
        return;
    }
    while (node->parent != nullptr) {
        TreeBranch* parent = node->parent;
        const std::int32_t i = childIndex(parent, node);
        parent->firstKeys[i] = firstImage(node);
        if (i != 0) {
            return;
        }
        node = parent;
    }
}

TreeLeaf* descendFromRoot(const RecIndex* index, std::int32_t position, std::int32_t* offset,
                          bool insertion, std::int32_t* entries);

// Whether the hint leaf gives what a descent from the root gives for position (at in the leaf).
[[maybe_unused]] bool hintAgrees(const RecIndex* index, const TreeLeaf* hint, std::int32_t position,
                                 std::int32_t at, bool insertion) {
    std::int32_t offset = 0;
    std::int32_t entries = 0;
    const TreeLeaf* leaf = descendFromRoot(index, position, &offset, insertion, &entries);
    return leaf == hint && offset == at && entries == hint->count;
}

// The leaf holding position, and the position within it. With `insertion`, position may equal
// the number of entries, and a position on the boundary of two leaves goes to the left one.
// *entries (when not null) receives the leaf's entry count, read from its parent. The leaf the
// last search by images ended in (hintLeaf) serves while the tree's shape has not changed since:
// it holds the positions from hintStart on, so a position inside it needs no descent. A boundary
// position of an insertion belongs to the left leaf, so the hint serves it only where a descent
// would take the hint too.
TreeLeaf* descend(const RecIndex* index, std::int32_t position, std::int32_t* offset,
                  bool insertion, std::int32_t* entries = nullptr) {
    const TreeLeaf* hint = index->hintLeaf;
    if (hint != nullptr) {
        const std::int32_t at = position - index->hintStart;
        if (insertion ? at >= 0 && at <= hint->count && (at > 0 || position == 0)
                      : at >= 0 && at < hint->count) {
            NUTROVA_ASSERT(hintAgrees(index, hint, position, at, insertion));
            *offset = at;
            if (entries != nullptr) {
                *entries = hint->count;
            }
            return const_cast<TreeLeaf*>(hint);
        }
    }
    return descendFromRoot(index, position, offset, insertion, entries);
}

TreeLeaf* descendFromRoot(const RecIndex* index, std::int32_t position, std::int32_t* offset,
                          bool insertion, std::int32_t* entries) {
    TreeNode* node = index->root;
    std::int32_t below = index->count;
    // Every leaf lies at depth `height`: counting levels saves reading each child's header,
    // a memory wait per level of a large tree.
    for (std::int32_t level = 1; level < index->height; ++level) {
        TreeBranch* branch = asBranch(node);
        std::int32_t i = 0;
        const std::int32_t last = branch->count - 1;
        while (i < last &&
               (insertion ? position > branch->sizes[i] : position >= branch->sizes[i])) {
            position -= branch->sizes[i];
            ++i;
        }
        below = branch->sizes[i];
        node = branch->children[i];
    }
    *offset = position;
    if (entries != nullptr) {
        *entries = below;
    }
    return asLeaf(node);
}

// Puts `right`, just split off `left`, into the tree after it, splitting branches upwards as
// they fill. Nodes whose counts change are appended to touched for the caller's refresh.
void insertAfter(RecIndex* index, TreeNode* left, TreeNode* right, TreeNode** touched,
                 std::int32_t* touchedCount) {
    TreeBranch* parent = left->parent;
    if (parent == nullptr) {
        TreeBranch* root = asBranch(takeNode(index, false));
        root->count = 2;
        root->children[0] = left;
        root->children[1] = right;
        root->sizes[0] = weight(left);
        root->sizes[1] = weight(right);
        root->firstKeys[0] = firstImage(left);
        root->firstKeys[1] = firstImage(right);
        left->parent = root;
        right->parent = root;
        index->root = root;
        ++index->height;
        return;
    }
    if (parent->count == kBranchChildren) {
        TreeBranch* sibling = asBranch(takeNode(index, false));
        const std::int32_t keep = kBranchChildren / 2;
        sibling->count = kBranchChildren - keep;
        std::memcpy(sibling->children, parent->children + keep,
                    static_cast<std::size_t>(sibling->count) * sizeof(TreeNode*));
        std::memcpy(sibling->sizes, parent->sizes + keep,
                    static_cast<std::size_t>(sibling->count) * sizeof(std::int32_t));
        std::memcpy(sibling->firstKeys, parent->firstKeys + keep,
                    static_cast<std::size_t>(sibling->count) * sizeof(std::uint64_t));
        for (std::int32_t i = 0; i < sibling->count; ++i) {
            sibling->children[i]->parent = sibling;
        }
        parent->count = keep;
        insertAfter(index, parent, sibling, touched, touchedCount);
        touched[(*touchedCount)++] = parent;
        touched[(*touchedCount)++] = sibling;
        parent = left->parent;
    }
    const std::int32_t at = childIndex(parent, left) + 1;
    std::memmove(parent->children + at + 1, parent->children + at,
                 static_cast<std::size_t>(parent->count - at) * sizeof(TreeNode*));
    std::memmove(parent->sizes + at + 1, parent->sizes + at,
                 static_cast<std::size_t>(parent->count - at) * sizeof(std::int32_t));
    std::memmove(parent->firstKeys + at + 1, parent->firstKeys + at,
                 static_cast<std::size_t>(parent->count - at) * sizeof(std::uint64_t));
    parent->children[at] = right;
    parent->sizes[at] = weight(right);
    parent->firstKeys[at] = firstImage(right);
    right->parent = parent;
    ++parent->count;
}

// Which elements a shift moved: those from `from` on, `count` of them, now in the left node's
// arrays (toLeft) or the right node's.
struct Moved {
    bool toLeft;
    std::int32_t from;
    std::int32_t count;
};

// Moves `count` elements of one array from the start of the right node's to the end of the left
// node's (count > 0), or from the end of the left node's to the start of the right node's
// (count < 0); the counts are those before the move.
template <typename T>
void shiftArray(T* left, std::int32_t leftCount, T* right, std::int32_t rightCount,
                std::int32_t count) {
    if (count > 0) {
        const auto n = static_cast<std::size_t>(count);
        const auto rest = static_cast<std::size_t>(rightCount - count);
        std::memcpy(left + leftCount, right, n * sizeof(T));
        std::memmove(right, right + count, rest * sizeof(T));
    } else if (count < 0) {
        const auto n = static_cast<std::size_t>(-count);
        const auto have = static_cast<std::size_t>(rightCount);
        std::memmove(right + n, right, have * sizeof(T));
        std::memcpy(right, left + leftCount + count, n * sizeof(T));
    }
}

// The count update of a shift of `count` elements and what it moved.
Moved shiftCounts(std::int32_t& leftCount, std::int32_t& rightCount, std::int32_t count) {
    const Moved moved{count > 0, count > 0 ? leftCount : 0, count > 0 ? count : -count};
    leftCount += count;
    rightCount -= count;
    return moved;
}

// Moves `count` entries from the start of right to the end of left (count > 0), or from the end
// of left to the start of right (count < 0); the locator follows them.
void shiftLeaves(RecIndex* index, TreeLeaf* left, TreeLeaf* right, std::int32_t count) {
    shiftArray(left->entries, left->count, right->entries, right->count, count);
    shiftArray(left->keys, left->count, right->keys, right->count, count);
    const Moved moved = shiftCounts(left->count, right->count, count);
    TreeLeaf* to = moved.toLeft ? left : right;
    for (std::int32_t i = moved.from; i < moved.from + moved.count; ++i) {
        locate(index, to->entries[i], to);
    }
}

// As shiftLeaves for the children of two branches; the children learn their new parent.
void shiftBranches(TreeBranch* left, TreeBranch* right, std::int32_t count) {
    shiftArray(left->children, left->count, right->children, right->count, count);
    shiftArray(left->sizes, left->count, right->sizes, right->count, count);
    shiftArray(left->firstKeys, left->count, right->firstKeys, right->count, count);
    const Moved moved = shiftCounts(left->count, right->count, count);
    TreeBranch* to = moved.toLeft ? left : right;
    for (std::int32_t i = moved.from; i < moved.from + moved.count; ++i) {
        to->children[i]->parent = to;
    }
}

// Opens a gap at offset of leaf and puts the entry there.
void putEntry(RecIndex* index, TreeLeaf* leaf, std::int32_t offset, std::int32_t record,
              std::uint64_t image) {
    const auto moved = static_cast<std::size_t>(leaf->count - offset);
    std::memmove(leaf->entries + offset + 1, leaf->entries + offset, moved * sizeof(std::int32_t));
    std::memmove(leaf->keys + offset + 1, leaf->keys + offset, moved * sizeof(std::uint64_t));
    leaf->entries[offset] = record;
    leaf->keys[offset] = image;
    ++leaf->count;
    locate(index, record, leaf);
    if (offset == 0) {
        refreshFirstImage(leaf);
    }
}

// Moves `move` entries between two leaves of one branch, keeping their order: from the start of
// child `from` to the end of child `to` when `to` comes just before it, else from the end of
// `from` to the start of `to`, just after it. The branch's counts and first images follow; those
// above it do not change.
void handOver(RecIndex* index, TreeBranch* parent, std::int32_t from, std::int32_t to,
              std::int32_t move) {
    TreeLeaf* giver = asLeaf(parent->children[from]);
    TreeLeaf* taker = asLeaf(parent->children[to]);
    if (to < from) {
        shiftLeaves(index, taker, giver, move);
        parent->firstKeys[from] = giver->keys[0];
    } else {
        shiftLeaves(index, giver, taker, -move);
        parent->firstKeys[to] = taker->keys[0];
    }
    parent->sizes[from] -= move;
    parent->sizes[to] += move;
}

// Makes room in a full leaf by handing entries on to a leaf of the same branch with room for
// more, read from the branch's counts without touching any leaf: the previous leaf when it has
// room for two, else the next one, else the leaf beyond a full neighbour, through that
// neighbour, when it has room for four. Every leaf involved keeps room for one, and *leaf and
// *offset then name where the entry that was to go at that offset of the full leaf goes. False,
// changing nothing, when no such leaf is found. Splitting only then keeps leaves about seven
// eighths full under scattered insertions (two thirds with splits alone) and nearly full under
// ascending or descending ones (half).
bool spill(RecIndex* index, TreeLeaf** leaf, std::int32_t* offset) {
    TreeLeaf* full = *leaf;
    TreeBranch* parent = full->parent;
    if (parent == nullptr) {
        return false;
    }
    const std::int32_t at = childIndex(parent, full);
    auto roomFor = [&](std::int32_t child, std::int32_t entries) {
        return child >= 0 && child < parent->count &&
               parent->sizes[child] <= kLeafEntries - entries;
    };
    std::int32_t to = -1;
    std::int32_t move = 0;
    if (roomFor(at - 1, 2) || roomFor(at + 1, 2)) {
        to = roomFor(at - 1, 2) ? at - 1 : at + 1;
        move = (kLeafEntries - parent->sizes[to]) / 2;
    } else {
        std::int32_t beyond = -1;
        if (roomFor(at - 2, 4)) {
            to = at - 1;
            beyond = at - 2;
        } else if (roomFor(at + 2, 4)) {
            to = at + 1;
            beyond = at + 2;
        } else {
            return false;
        }
        // The neighbour passes on one entry more than it takes, so it keeps room for one.
        move = (kLeafEntries - 2 - parent->sizes[beyond]) / 2;
        handOver(index, parent, to, beyond, move + 1);
    }
    handOver(index, parent, at, to, move);
    if (to < at) {
        TreeLeaf* prev = asLeaf(parent->children[to]);
        if (*offset < move) {
            *leaf = prev;
            *offset += prev->count - move;
        } else {
            *offset -= move;
        }
    } else if (*offset > full->count) {
        *offset -= full->count;
        *leaf = asLeaf(parent->children[to]);
    }
    return true;
}

// After a removal below node: the root gives up a level it no longer needs; any other node that
// fell below a quarter of its capacity merges with a neighbour or takes entries from it.
void rebalance(RecIndex* index, TreeNode* node) {
    if (node->parent == nullptr) {
        if (node->isLeaf != 0 && node->count == 0) {
            giveNode(index, node, false);
            index->root = nullptr;
            index->height = 0;
        } else if (node->isLeaf == 0 && node->count == 1) {
            TreeNode* child = asBranch(node)->children[0];
            child->parent = nullptr;
            index->root = child;
            --index->height;
            giveNode(index, node, false);
        }
        return;
    }
    const bool leaf = node->isLeaf != 0;
    if (node->count >= (leaf ? kMinLeafEntries : kMinBranchChildren)) {
        return;
    }
    TreeBranch* parent = node->parent;
    const std::int32_t i = childIndex(parent, node);
    const std::int32_t li = i + 1 < parent->count ? i : i - 1;
    TreeNode* left = parent->children[li];
    TreeNode* right = parent->children[li + 1];
    const std::int32_t capacity = leaf ? kLeafEntries : kBranchChildren;
    const std::int32_t total = left->count + right->count;
    if (total <= capacity) {
        if (leaf) {
            TreeLeaf* l = asLeaf(left);
            TreeLeaf* r = asLeaf(right);
            shiftLeaves(index, l, r, r->count);
            l->next = r->next;
            if (r->next != nullptr) {
                r->next->prev = l;
            }
        } else {
            shiftBranches(asBranch(left), asBranch(right), right->count);
        }
        parent->sizes[li] += parent->sizes[li + 1];
        const auto rest = static_cast<std::size_t>(parent->count - li - 2);
        std::memmove(parent->children + li + 1, parent->children + li + 2,
                     rest * sizeof(TreeNode*));
        std::memmove(parent->sizes + li + 1, parent->sizes + li + 2, rest * sizeof(std::int32_t));
        std::memmove(parent->firstKeys + li + 1, parent->firstKeys + li + 2,
                     rest * sizeof(std::uint64_t));
        --parent->count;
        giveNode(index, right, false);
        refreshFirstImage(left);
        rebalance(index, parent);
        return;
    }
    const std::int32_t move = total / 2 - left->count;
    if (leaf) {
        shiftLeaves(index, asLeaf(left), asLeaf(right), move);
    } else {
        shiftBranches(asBranch(left), asBranch(right), move);
    }
    parent->sizes[li] = weight(left);
    parent->sizes[li + 1] = weight(right);
    refreshFirstImage(right);
    refreshFirstImage(left);
}

void releaseNodes(RecIndex* index, TreeNode* node, bool keep) {
    if (node->isLeaf == 0) {
        TreeBranch* branch = asBranch(node);
        for (std::int32_t i = 0; i < branch->count; ++i) {
            releaseNodes(index, branch->children[i], keep);
        }
    }
    giveNode(index, node, keep);
}

const TreeLeaf* firstLeaf(const RecIndex* index) {
    const TreeNode* node = index->root;
    if (node == nullptr) {
        return nullptr;
    }
    while (node->isLeaf == 0) {
        node = asBranch(node)->children[0];
    }
    return asLeaf(node);
}

// The image of the entry at position, read by a descent from the root.
std::uint64_t imageAt(const RecIndex* index, std::int32_t position) {
    std::int32_t offset = 0;
    return descendFromRoot(index, position, &offset, false, nullptr)->keys[offset];
}

// Whether the entry at position is the one at place: what a descent from the root finds.
[[maybe_unused]] bool placeAgrees(const RecIndex* index, std::int32_t position,
                                  const EntryPlace& place) {
    std::int32_t offset = 0;
    return descendFromRoot(index, position, &offset, false, nullptr) == place.leaf &&
           offset == place.offset;
}

// Whether image may stand between the entries at positions before and after (either may lie
// outside the entries) of an index whose images are trusted: the part of the images' invariant
// a new or renewed image can break. Always true while the images are not trusted.
[[maybe_unused]] bool imagesFit(const RecIndex* index, std::int32_t before, std::uint64_t image,
                                std::int32_t after) {
    if (!index->imagesTrusted) {
        return true;
    }
    return (before < 0 || before >= index->count || imageAt(index, before) <= image) &&
           (after < 0 || after >= index->count || image <= imageAt(index, after));
}

}  // namespace

// ---- Reading --------------------------------------------------------------------------------

std::int32_t rstore::internal::treeEntryAt(const RecIndex* index, std::int32_t position) {
    std::int32_t offset = 0;
    return descend(index, position, &offset, false)->entries[offset];
}

std::int32_t rstore::internal::treeEntryAt(const RecIndex* index, std::int32_t position,
                                           RecordBlock** block) {
    std::int32_t offset = 0;
    const std::int32_t record = descend(index, position, &offset, false)->entries[offset];
    *block = entryBlock(index, record);
    return record;
}

std::int32_t* rstore::internal::treeEntrySlot(RecIndex* index, std::int32_t position) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    pinCursor(index);  // the caller may change the entry, and with it what the cursor finds
    std::int32_t offset = 0;
    return descend(index, position, &offset, false)->entries + offset;
}

std::vector<std::int32_t> rstore::internal::treeEntries(const RecIndex* index) {
    std::vector<std::int32_t> entries;
    entries.reserve(static_cast<std::size_t>(index->count));
    for (const TreeLeaf* leaf = firstLeaf(index); leaf != nullptr; leaf = leaf->next) {
        entries.insert(entries.end(), leaf->entries, leaf->entries + leaf->count);
    }
    return entries;
}

std::int32_t rstore::internal::treeFind(const RecIndex* index, std::int32_t record) {
    EntryPlace place{};
    return treeFind(index, record, &place);
}

std::int32_t rstore::internal::treeFind(const RecIndex* index, std::int32_t record,
                                        EntryPlace* place) {
    if (!treeLocate(index, record, place)) {
        return -1;
    }
    return treePlacePosition(place->leaf, place->offset);
}

bool rstore::internal::treeLocate(const RecIndex* index, std::int32_t record, EntryPlace* place) {
    TreeLeaf* leaf = locatedLeaf(index, record);
    if (leaf == nullptr) {
        return false;
    }
    if (const TreeBranch* parent = leaf->parent; parent != nullptr) {
        // The leaf's branch, which the climb that counts the entry's position and a removal's
        // count update read, asked for while the leaf is searched for the entry.
        __builtin_prefetch(parent->sizes);
        __builtin_prefetch(parent->children);
        __builtin_prefetch(parent->children + kBranchChildren / 2);
    }
    std::int32_t offset = 0;
    while (leaf->entries[offset] != record) {
        ++offset;
    }
    place->leaf = leaf;
    place->offset = offset;
    return true;
}

std::int32_t rstore::internal::treePlacePosition(const TreeLeaf* leaf, std::int32_t offset) {
    std::int32_t position = offset;
    const TreeNode* node = leaf;
    while (node->parent != nullptr) {
        const TreeBranch* parent = node->parent;
        for (std::int32_t i = 0; parent->children[i] != node; ++i) {
            position += parent->sizes[i];
        }
        node = parent;
    }
    return position;
}

namespace {

// Asks for the `bytes` bytes at `at` to be brought into the cache, ahead of their use.
void prefetch(const void* at, std::size_t bytes) {
    const auto* p = static_cast<const char*>(at);
    for (std::size_t line = 0; line < bytes; line += 64) {
        __builtin_prefetch(p + line);
    }
}

// Starts fetching what a descent by images reads of node: its header and first images, and the
// children's counts of a branch (count entries or children).
void prefetchNode(const TreeNode* node, std::int32_t count) {
    const auto n = static_cast<std::size_t>(count);
    if (node->isLeaf != 0) {
        prefetch(asLeaf(node)->keys, n * sizeof(std::uint64_t));
    } else {
        prefetch(asBranch(node)->firstKeys, n * sizeof(std::uint64_t));
        prefetch(asBranch(node)->sizes, n * sizeof(std::int32_t));
    }
}

// The position of the first entry whose image is at least `image` (after: above it), the leaf
// that holds it or the leaf before it, and its offset there.
// The leaf a descent by images for the first entry whose image is at least `image` (after: above
// it) reaches, the position of its first entry and its entry count; prefetchChildren asks for
// each node on the way as its branch names it.
const TreeLeaf* descendByImage(const RecIndex* index, std::uint64_t image, bool after,
                               bool prefetchChildren, std::int32_t* start, std::int32_t* entries) {
    const TreeNode* node = index->root;
    std::int32_t position = 0;
    // In a branch, the bound lies in the last child whose first image is below it (at or below
    // it, with after), or at that child's end, which is where the next child starts; in the first
    // child when there is no such child. The child's own header is not read: its count comes
    // from its branch, and every leaf lies at depth `height`.
    std::int32_t count = index->count;
    for (std::int32_t level = 1; level < index->height; ++level) {
        const TreeBranch* branch = asBranch(node);
        const std::int32_t children = branch->count;
        std::int32_t below = 0;
        for (std::int32_t i = 1; i < children; ++i) {
            below += (after ? branch->firstKeys[i] <= image : branch->firstKeys[i] < image) ? 1 : 0;
        }
        for (std::int32_t i = 0; i < below; ++i) {
            position += branch->sizes[i];
        }
        count = branch->sizes[below];
        node = branch->children[below];
        // A branch's size is the entries beneath it; its own children number at most as many.
        if (prefetchChildren) {
            prefetchNode(node, level + 1 < index->height
                                   ? (count < kBranchChildren ? count : kBranchChildren)
                                   : count);
        }
    }
    *start = position;
    *entries = count;
    return asLeaf(node);
}

// Whether the descent treePrefetchImage kept is the one a descent for image makes now.
[[maybe_unused]] bool descentAgrees(const RecIndex* index, std::uint64_t image) {
    std::int32_t start = 0;
    std::int32_t entries = 0;
    return descendByImage(index, image, false, false, &start, &entries) == index->descentLeaf &&
           start == index->descentStart && entries == index->descentCount;
}

// The position of the first entry whose image is at least `image` (after: above it), the leaf
// that holds it or the leaf before it, and its offset there.
std::int32_t imageBound(RecIndex* index, std::uint64_t image, bool after, const TreeLeaf** found,
                        std::int32_t* offset) {
    std::int32_t position = 0;
    std::int32_t count = 0;
    const TreeLeaf* leaf = nullptr;
    if (!after && index->descentLeaf != nullptr && index->descentImage == image) {
        // The descent the prefetch made for this very image, the tree unchanged since.
        NUTROVA_ASSERT(descentAgrees(index, image));
        leaf = index->descentLeaf;
        position = index->descentStart;
        count = index->descentCount;
    } else {
        leaf = descendByImage(index, image, after, true, &position, &count);
    }
    index->descentLeaf = nullptr;
    std::int32_t lo = 0;
    std::int32_t hi = count;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (after ? leaf->keys[mid] <= image : leaf->keys[mid] < image) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *found = leaf;
    *offset = lo;
    index->hintLeaf = leaf;
    index->hintStart = position;
    return position + lo;
}

}  // namespace

void rstore::internal::treePrefetchImage(const RecIndex* index, std::uint64_t image) {
    const TreeNode* node = index->root;
    if (node == nullptr) {
        return;
    }
    // The descent of imageBound for the first entry whose image is at least `image`, its branches
    // read (they are mostly cached) and its leaf only asked for; kept for that search.
    std::int32_t start = 0;
    std::int32_t count = 0;
    const TreeLeaf* leaf = descendByImage(index, image, false, false, &start, &count);
    prefetch(leaf->keys, static_cast<std::size_t>(count) * sizeof(std::uint64_t));
    index->descentLeaf = leaf;
    index->descentImage = image;
    index->descentStart = start;
    index->descentCount = count;
}

void rstore::internal::treePrefetchRecord(const RecIndex* index, std::int32_t record) {
    const TreeLeaf* leaf = locatedLeaf(index, record);
    if (leaf == nullptr) {
        return;
    }
    // The leaf's count is in its header, which is not here yet: all its entries are asked for.
    // Its images are not: the fewer lines asked for at once, the sooner each one comes, and the
    // search that reads images asks for them itself.
    prefetch(leaf, sizeof(TreeNode));
    prefetch(leaf->entries, sizeof leaf->entries);
}

void rstore::internal::treePrefetchRemoval(const EntryPlace& place) {
    const TreeLeaf* leaf = place.leaf;
    const auto after = static_cast<std::size_t>(leaf->count - place.offset);
    prefetch(leaf->keys + place.offset, after * sizeof(std::uint64_t));
}

void rstore::internal::treePrefetchInsertion(const RecIndex* index, std::int32_t position) {
    // Only in the leaf the last search ended in, where descend takes the hint for the insertion:
    // its place is known without a descent. An update's position counts the entries with its own
    // set aside, so it may stand one below the offset the hint's start gives: one entry more is
    // asked for, and a position just outside the hint asks for nothing.
    const TreeLeaf* hint = index->hintLeaf;
    if (hint == nullptr) {
        return;
    }
    const std::int32_t at = position - index->hintStart;
    if (at >= 0 && at <= hint->count && (at > 0 || position == 0)) {
        const auto after = static_cast<std::size_t>(hint->count - at);
        prefetch(hint->entries + at, (after + 1) * sizeof(std::int32_t));
    }
}

void rstore::internal::treeImageRun(RecIndex* index, std::uint64_t image, std::int32_t* first,
                                    std::int32_t* end) {
    NUTROVA_ASSERT(index->imagesTrusted && !indexSuspended(index));
    if (index->root == nullptr) {
        *first = 0;
        *end = 0;
        return;
    }
    const TreeLeaf* leaf = nullptr;
    std::int32_t offset = 0;
    *first = imageBound(index, image, false, &leaf, &offset);
    // The run of equal images mostly ends in the same leaf, often at once.
    std::int32_t past = offset;
    while (past < leaf->count && leaf->keys[past] == image) {
        ++past;
    }
    if (past < leaf->count || leaf->next == nullptr || leaf->next->keys[0] != image) {
        *end = *first + (past - offset);
        return;
    }
    *end = imageBound(index, image, true, &leaf, &offset);
}

namespace {

std::uint64_t widened(std::uint64_t image, std::uint64_t high, std::int32_t dropped,
                      bool inverted) {
    const std::uint64_t raw = inverted ? ~image : image;
    const std::uint64_t low = dropped >= 8 ? 0 : raw >> (8 * dropped);
    const std::uint64_t made = high | low;
    return inverted ? ~made : made;
}

void widenNode(TreeNode* node, std::uint64_t high, std::int32_t dropped, bool inverted) {
    if (node->isLeaf != 0) {
        TreeLeaf* leaf = asLeaf(node);
        for (std::int32_t i = 0; i < leaf->count; ++i) {
            leaf->keys[i] = widened(leaf->keys[i], high, dropped, inverted);
        }
        return;
    }
    TreeBranch* branch = asBranch(node);
    for (std::int32_t i = 0; i < branch->count; ++i) {
        branch->firstKeys[i] = widened(branch->firstKeys[i], high, dropped, inverted);
        widenNode(branch->children[i], high, dropped, inverted);
    }
}

}  // namespace

void rstore::internal::treeWidenImages(RecIndex* index, std::uint64_t high, std::int32_t dropped,
                                       bool inverted) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    if (index->root != nullptr) {
        widenNode(index->root, high, dropped, inverted);
    }
}

void rstore::internal::EntryReader::locate(std::int32_t position) {
    if (leaf_ != nullptr) {
        if (position == end_ && leaf_->next != nullptr) {
            leaf_ = leaf_->next;
            start_ = end_;
            end_ = start_ + leaf_->count;
            return;
        }
        if (position == start_ - 1 && leaf_->prev != nullptr) {
            leaf_ = leaf_->prev;
            end_ = start_;
            start_ -= leaf_->count;
            return;
        }
    }
    std::int32_t offset = 0;
    std::int32_t entries = 0;
    leaf_ = descend(index_, position, &offset, false, &entries);
    start_ = position - offset;
    end_ = start_ + entries;
}

// ---- The cursor -----------------------------------------------------------------------------

std::int32_t rstore::internal::cursorOf(const RecIndex* index) {
    return index->cursorRecord >= 0 ? treeFind(index, index->cursorRecord) : index->cursorPosition;
}

void rstore::internal::setCursor(RecIndex* index, std::int32_t position) {
    index->cursorPosition = position;
    index->cursorRecord = -1;
}

void rstore::internal::setCursorToRecord(RecIndex* index, std::int32_t record) {
    index->cursorRecord = record;
}

void rstore::internal::pinCursor(RecIndex* index) {
    if (index->cursorRecord >= 0) {
        setCursor(index, treeFind(index, index->cursorRecord));
    }
}

// ---- Changing -------------------------------------------------------------------------------

std::int32_t rstore::internal::treeReserve(RecIndex* index, std::int32_t record) {
    if (!growSpares(index, std::int64_t{index->height} + 1)) {
        return RSTORE_E_NO_MEMORY;
    }
    if (record >= 0 && !growLocator(index, std::int64_t{record} + 1)) {
        return RSTORE_E_NO_MEMORY;
    }
    return 0;
}

std::int32_t rstore::internal::treeReserveFor(RecIndex* index, std::int64_t entries,
                                              std::int32_t records) {
    // Insertions alone leave every leaf and branch at least half full, so these bound the nodes
    // of a tree of `entries` entries; the margin covers the splits of the last insertions.
    std::int64_t level = entries / (kLeafEntries / 2) + 1;
    std::int64_t nodes = level;
    while (level > 1) {
        level = level / (kBranchChildren / 2) + 1;
        nodes += level;
    }
    nodes += kTreeSpareLimit;
    if (!growSpares(index, nodes - index->nodes) || !growLocator(index, records)) {
        return RSTORE_E_NO_MEMORY;
    }
    return 0;
}

void rstore::internal::treeInsert(RecIndex* index, std::int32_t position, std::int32_t record,
                                  std::uint64_t image, bool distinct) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    NUTROVA_ASSERT(position >= 0 && position <= index->count);
    NUTROVA_ASSERT(imagesFit(index, position - 1, image, position));
    NUTROVA_ASSERT(record >= 0 || !index->imagesTrusted);
    pinCursor(index);
    index->keysDistinct = index->keysDistinct && distinct;
    if (index->root == nullptr) {
        index->root = takeNode(index, true);
        index->height = 1;
    }
    std::int32_t offset = 0;
    TreeLeaf* leaf = descend(index, position, &offset, true);
    index->hintLeaf = nullptr;  // the leaf's shape changes
    if (leaf->count < kLeafEntries || spill(index, &leaf, &offset)) {
        putEntry(index, leaf, offset, record, image);
        addToPath(leaf, 1);
        ++index->count;
        return;
    }
    // A full leaf with no room nearby splits in two halves first; the entry then goes into
    // the half it belongs to.
    TreeLeaf* right = asLeaf(takeNode(index, true));
    const std::int32_t keep = kLeafEntries / 2;
    right->count = 0;
    shiftLeaves(index, leaf, right, -(kLeafEntries - keep));
    right->next = leaf->next;
    right->prev = leaf;
    if (leaf->next != nullptr) {
        leaf->next->prev = right;
    }
    leaf->next = right;
    // Each branch split touches two nodes; a tree of 32-bit counts has fewer than 16 levels.
    TreeNode* touched[2 + 2 * 16];
    std::int32_t touchedCount = 0;
    insertAfter(index, leaf, right, touched, &touchedCount);
    TreeLeaf* target = leaf;
    if (offset > leaf->count) {
        offset -= leaf->count;
        target = right;
    }
    putEntry(index, target, offset, record, image);
    ++index->count;
    // Split-off nodes away from the new entry's path hold untouched children, so their own
    // weights are right; the path itself is then counted from the leaf up.
    for (std::int32_t i = 0; i < touchedCount; ++i) {
        setParentSize(touched[i]);
    }
    setParentSize(right);
    refreshPath(leaf);
}

void rstore::internal::treeRemove(RecIndex* index, std::int32_t position) {
    NUTROVA_ASSERT(position >= 0 && position < index->count);
    EntryPlace place{};
    place.leaf = descend(index, position, &place.offset, false);
    treeRemove(index, position, place);
}

void rstore::internal::treeRemove(RecIndex* index, std::int32_t position, EntryPlace place) {
    NUTROVA_ASSERT(position >= 0 && position < index->count);
    NUTROVA_ASSERT(placeAgrees(index, position, place));
    treeRemoveAt(index, place, position < index->hintStart);
}

void rstore::internal::treeRemoveAt(RecIndex* index, EntryPlace place, bool beforeHint) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    NUTROVA_ASSERT(place.leaf != nullptr && place.offset >= 0 && place.offset < place.leaf->count);
    NUTROVA_ASSERT(!index->imagesTrusted || !indexSuspended(index));
    // Only a hint in another leaf asks where the entry stands against it.
    NUTROVA_ASSERT(index->hintLeaf == nullptr || index->hintLeaf == place.leaf ||
                   (treePlacePosition(place.leaf, place.offset) < index->hintStart) == beforeHint);
    pinCursor(index);
    TreeLeaf* leaf = place.leaf;
    const std::int32_t offset = place.offset;
    const TreeLeaf* hint = index->hintLeaf;
    index->hintLeaf = nullptr;
    const std::int32_t record = leaf->entries[offset];
    if (record >= 0) {
        index->locator[record] = kNoLeaf;
    }
    const auto moved = static_cast<std::size_t>(leaf->count - offset - 1);
    std::memmove(leaf->entries + offset, leaf->entries + offset + 1, moved * sizeof(std::int32_t));
    std::memmove(leaf->keys + offset, leaf->keys + offset + 1, moved * sizeof(std::uint64_t));
    --leaf->count;
    --index->count;
    addToPath(leaf, -1);
    if (offset == 0) {
        refreshFirstImage(leaf);
    }
    // A leaf left with enough entries (the root: with any) makes rebalance change nothing: every
    // leaf keeps its place, so the hint still holds its entries, from one position lower when the
    // removed entry stood before them.
    if (hint != nullptr && leaf->count >= (leaf->parent == nullptr ? 1 : kMinLeafEntries)) {
        index->hintLeaf = hint;
        index->hintStart -= hint != leaf && beforeHint ? 1 : 0;
    }
    rebalance(index, leaf);
    if (index->count == 0) {
        // No entry left to be out of order or equal to another; the next one starts the text
        // prefix afresh.
        index->imagesTrusted = !indexSuspended(index);
        index->keysDistinct = true;
        index->prefixLength = 0;
    }
}

void rstore::internal::treeSetImage(RecIndex* index, std::int32_t position, std::uint64_t image) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    NUTROVA_ASSERT(position >= 0 && position < index->count);
    NUTROVA_ASSERT(imagesFit(index, position - 1, image, position + 1));
    std::int32_t offset = 0;
    TreeLeaf* leaf = descend(index, position, &offset, false);
    leaf->keys[offset] = image;
    if (offset == 0) {
        refreshFirstImage(leaf);
    }
}

bool rstore::internal::treeSite(const RecIndex* index, std::int32_t record, EntrySite* site) {
    NUTROVA_ASSERT(index->imagesTrusted);
    TreeLeaf* leaf = locatedLeaf(index, record);
    if (leaf == nullptr) {
        return false;
    }
    std::int32_t offset = -1;
    // A search that ended on the record's entry left the cursor there and its leaf as the hint:
    // the entry is then found without a pass over the leaf.
    if (leaf == index->hintLeaf && index->cursorRecord < 0) {
        const std::int32_t at = index->cursorPosition - index->hintStart;
        if (at >= 0 && at < leaf->count && leaf->entries[at] == record) {
            offset = at;
        }
    }
    if (offset < 0) {
        offset = 0;
        while (leaf->entries[offset] != record) {
            ++offset;
        }
    }
    site->leaf = leaf;
    site->offset = offset;
    site->before = nullptr;
    site->beforeImage = 0;
    site->after = nullptr;
    site->afterImage = 0;
    if (offset > 0) {
        site->before = entryBlock(index, leaf->entries[offset - 1]);
        site->beforeImage = leaf->keys[offset - 1];
    } else if (leaf->prev != nullptr) {
        site->before = entryBlock(index, leaf->prev->entries[leaf->prev->count - 1]);
        site->beforeImage = leaf->prev->keys[leaf->prev->count - 1];
    }
    if (offset + 1 < leaf->count) {
        site->after = entryBlock(index, leaf->entries[offset + 1]);
        site->afterImage = leaf->keys[offset + 1];
    } else if (leaf->next != nullptr) {
        site->after = entryBlock(index, leaf->next->entries[0]);
        site->afterImage = leaf->next->keys[0];
    }
    return true;
}

void rstore::internal::treeSetImageAt(RecIndex* index, const EntrySite& site, std::uint64_t image) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    NUTROVA_ASSERT(site.offset < site.leaf->count);
    NUTROVA_ASSERT(!index->imagesTrusted ||
                   ((site.before == nullptr || site.beforeImage <= image) &&
                    (site.after == nullptr || image <= site.afterImage)));
    site.leaf->keys[site.offset] = image;
    if (site.offset == 0) {
        refreshFirstImage(site.leaf);
    }
}

void rstore::internal::treeMark(RecIndex* index, std::int32_t position) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    NUTROVA_ASSERT(indexSuspended(index) && !index->imagesTrusted);
    std::int32_t* entry = treeEntrySlot(index, position);
    if (*entry >= 0) {
        index->locator[*entry] = kNoLeaf;
    }
    *entry = -1;
}

void rstore::internal::treeClear(RecIndex* index, bool keepNodes) {
    index->descentLeaf = nullptr;  // a change the kept descent may not survive
    pinCursor(index);
    index->hintLeaf = nullptr;
    if (index->root != nullptr && keepNodes) {
        releaseNodes(index, index->root, true);
    }
    index->root = nullptr;
    index->height = 0;
    index->count = 0;
    index->imagesTrusted = !indexSuspended(index);  // no entry is out of order
    index->keysDistinct = true;
    index->prefixLength = 0;
    if (keepNodes) {
        for (std::int32_t r = 0; r < index->locatorCapacity; ++r) {
            index->locator[r] = kNoLeaf;
        }
        return;
    }
    // Every node, of the tree or spare, is in the node table.
    for (std::int32_t n = 0; n < index->nodes + index->spareCount; ++n) {
        index->store->freeFn(index->nodeTable[n]);
    }
    if (index->nodeTable != nullptr) {
        index->store->freeFn(index->nodeTable);
    }
    index->nodeTable = nullptr;
    index->nodeTableCapacity = 0;
    index->nodes = 0;
    index->spare = nullptr;
    index->spareCount = 0;
    if (index->locator != nullptr) {
        index->store->freeFn(index->locator);
    }
    index->locator = nullptr;
    index->locatorCapacity = 0;
}

void rstore::internal::treeTrimSpares(RecIndex* index, std::int32_t keep) {
    while (index->spareCount > keep) {
        TreeNode* node = index->spare;
        index->spare = node->parent;
        --index->spareCount;
        releaseNode(index, node);
    }
}

// ---- Checking -------------------------------------------------------------------------------

namespace {

class TreeChecker {
  public:
    TreeChecker(const RecIndex* index, std::int32_t slotCount, bool loose)
        : index_(index), slotCount_(slotCount), images_(index->imagesTrusted && !loose) {}

    std::string run() {
        const RecIndex& ix = *index_;
        if ((ix.root == nullptr) != (ix.height == 0) || (ix.root == nullptr) != (ix.count == 0)) {
            return fail("root, height ", ix.height, " and count ", ix.count, " disagree");
        }
        if (ix.locatorCapacity < 0 || (ix.locatorCapacity > 0) != (ix.locator != nullptr)) {
            return fail("locator capacity ", ix.locatorCapacity, " and table disagree");
        }
        if (ix.nodeTableCapacity < std::int64_t{ix.nodes} + ix.spareCount ||
            (ix.nodeTableCapacity > 0) != (ix.nodeTable != nullptr)) {
            return fail("node table capacity ", ix.nodeTableCapacity, " and ",
                        std::int64_t{ix.nodes} + ix.spareCount, " nodes disagree");
        }
        if (ix.root != nullptr) {
            if (ix.root->parent != nullptr) {
                return fail("the root has a parent");
            }
            std::int32_t total = 0;
            if (!node(ix.root, 1, &total)) {
                return message_.str();
            }
            if (total != ix.count) {
                return fail("the tree holds ", total, " entries, the count is ", ix.count);
            }
            if (lastLeaf_ != nullptr && lastLeaf_->next != nullptr) {
                return fail("the last leaf links to a next one");
            }
        }
        // The descent kept for a search is the one the tree gives now (an empty tree keeps none).
        if (ix.descentLeaf != nullptr &&
            (ix.root == nullptr || !descentAgrees(index_, ix.descentImage))) {
            return fail("the descent kept for image ", ix.descentImage,
                        " is not the one the tree gives");
        }
        if (nodes_ != ix.nodes) {
            return fail(nodes_, " nodes in the tree, ", ix.nodes, " counted");
        }
        std::int32_t spares = 0;
        for (const TreeNode* n = ix.spare; n != nullptr && spares <= ix.spareCount; n = n->parent) {
            if (!numbered(n)) {
                return message_.str();
            }
            ++spares;
        }
        if (spares != ix.spareCount) {
            return fail(spares, " spare nodes chained, ", ix.spareCount, " counted");
        }
        if (images_ && markedEntries_ > 0) {
            return fail("an index known to be in order holds ", markedEntries_, " marked entries");
        }
        std::int32_t located = 0;
        for (std::int32_t r = 0; r < ix.locatorCapacity; ++r) {
            if (ix.locator[r] != kNoLeaf) {
                ++located;
            }
        }
        if (located != liveEntries_) {
            return fail(located, " records located, ", liveEntries_, " entries of records");
        }
        return {};
    }

  private:
    const RecIndex* index_;
    std::int32_t slotCount_;
    bool images_;  // whether the key images are checked
    std::ostringstream message_;
    std::int32_t nodes_ = 0;
    std::int32_t liveEntries_ = 0;
    std::int32_t markedEntries_ = 0;
    const TreeLeaf* lastLeaf_ = nullptr;
    bool anyImage_ = false;
    std::uint64_t lastImage_ = 0;

    // An entry's image: the images of an index known to be in order run in entry order, and
    // every record has the image its bytes make now (0 in an index without images).
    bool image(const TreeLeaf* leaf, std::int32_t i) {
        if (!images_) {
            return true;
        }
        const std::uint64_t have = leaf->keys[i];
        if (anyImage_ && have < lastImage_) {
            return failed("the key images of an index in order fall at record ", leaf->entries[i]);
        }
        anyImage_ = true;
        lastImage_ = have;
        const std::int32_t r = leaf->entries[i];
        if (r < 0) {
            return true;  // counted as a marked entry, which an index in order cannot hold
        }
        if (index_->keyKind == KeyImageKind::None) {
            return have == 0 || failed("record ", r, " has an image in an index without images");
        }
        const RecordBlock* block = index_->store->slots[r];
        if (block == nullptr) {
            return failed("the entry of record ", r, " names no stored record");
        }
        std::uint64_t want = 0;
        if (keyImage(index_, recordData(const_cast<RecordBlock*>(block)), block->length, &want) !=
                0 ||
            want != have) {
            return failed("the key image of record ", r, " is not the one its bytes make");
        }
        return true;
    }

    template <typename... Parts>
    std::string fail(const Parts&... parts) {
        message_ << "entry tree: ";
        (message_ << ... << parts);
        return message_.str();
    }
    template <typename... Parts>
    bool failed(const Parts&... parts) {
        fail(parts...);
        return false;
    }

    // A node of the tree or a spare one: the node table names it by its number, which only
    // that node can hold.
    bool numbered(const TreeNode* n) {
        const std::int64_t numbers = std::int64_t{index_->nodes} + index_->spareCount;
        if (n->number < 0 || n->number >= numbers || index_->nodeTable[n->number] != n) {
            return failed("a node is not in the node table at its number ", n->number);
        }
        return true;
    }

    bool node(const TreeNode* n, std::int32_t depth, std::int32_t* total) {
        ++nodes_;
        if (!numbered(n)) {
            return false;
        }
        const bool root = n == index_->root;
        if (n->isLeaf != 0) {
            if (depth != index_->height) {
                return failed("a leaf at depth ", depth, " of a tree of height ", index_->height);
            }
            if (n->count < (root ? 1 : kMinLeafEntries) || n->count > kLeafEntries) {
                return failed("a leaf holds ", n->count, " entries");
            }
            const TreeLeaf* leaf = asLeaf(n);
            if (leaf->prev != lastLeaf_ || (lastLeaf_ != nullptr && lastLeaf_->next != leaf)) {
                return failed("the leaves are not linked in order");
            }
            lastLeaf_ = leaf;
            for (std::int32_t i = 0; i < leaf->count; ++i) {
                const std::int32_t r = leaf->entries[i];
                if (r < 0) {
                    ++markedEntries_;
                    continue;
                }
                ++liveEntries_;
                if (r >= slotCount_ || r >= index_->locatorCapacity || index_->locator[r] != leaf) {
                    return failed("record ", r, " is not located at its leaf");
                }
                if (!image(leaf, i)) {
                    return false;
                }
            }
            *total = n->count;
            return true;
        }
        const TreeBranch* branch = asBranch(n);
        if (n->count < (root ? 2 : kMinBranchChildren) || n->count > kBranchChildren) {
            return failed("a branch has ", n->count, " children");
        }
        std::int32_t sum = 0;
        for (std::int32_t i = 0; i < branch->count; ++i) {
            const TreeNode* child = branch->children[i];
            if (child == nullptr || child->parent != branch) {
                return failed("a child does not name its branch as parent");
            }
            std::int32_t below = 0;
            if (!node(child, depth + 1, &below)) {
                return false;
            }
            if (below != branch->sizes[i]) {
                return failed("a branch counts ", branch->sizes[i], " entries under a child of ",
                              below);
            }
            if (branch->firstKeys[i] != firstImage(child)) {
                return failed("a branch keeps another key image than its child's first entry's");
            }
            sum += below;
        }
        *total = sum;
        return true;
    }
};

}  // namespace

std::string rstore::internal::treeCheck(const RecIndex* index, std::int32_t slotCount, bool loose) {
    return TreeChecker(index, slotCount, loose).run();
}
