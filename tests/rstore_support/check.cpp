/*
 * Holds a live record store against the model and turns Move and Find values into calls of the
 * store's own functions. compareWithModel settles the records and store-wide fields first through
 * compareRecords, then walks the indexes, reading entries and cursors through a StoreState. Both
 * comparisons return text, empty for agreement, and stop at the first difference, so later checks
 * can lean on what earlier ones established. StoreState keeps just the store pointer and looks the
 * index up again on each call.
 */
#include "rstore_support/check.h"

#include <algorithm>

#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace rstore_support {
namespace {

std::string compareRecords(RecStore* store, const Model& model) {
    // The counts must agree before the loop, which runs to the store's count and indexes
    // model.slots with it.
    if (store->slotCount != static_cast<std::int32_t>(model.slots.size())) {
        return "slot count " + std::to_string(store->slotCount) + ", model " +
               std::to_string(model.slots.size());
    }
    for (std::int32_t r = 0; r < store->slotCount; ++r) {
        const auto& want = model.slots[static_cast<std::size_t>(r)];
        // A null slot pointer is a deleted record, which the model holds as an empty optional.
        if ((store->slots[r] != nullptr) != want.has_value()) {
            return "record " + std::to_string(r) + (want ? " missing" : " should be deleted");
        }
        // Past the check above a wanted record has a block, which storedBytes needs because it
        // dereferences the slot.
        if (want && storedBytes(store, r) != *want) {
            return "record " + std::to_string(r) + " bytes";
        }
    }
    // Compared as a sequence: the same free numbers in another order count as a difference.
    if (std::vector<std::int32_t>(store->freeSlots, store->freeSlots + store->freeSlotCount) !=
        model.freeStack) {
        return "free-number stack";
    }
    if (store->currentRecord != model.current) {
        return "physical cursor " + std::to_string(store->currentRecord) + ", model " +
               std::to_string(model.current);
    }
    if (store->pageSize != model.pageSize || store->indexSlots != model.indexSlots) {
        return "page size or index slots";
    }
    if ((store->validator != nullptr) != model.validator) {
        return "validator";
    }
    return "";
}

}  // namespace

bool sameKey(const KeyDef& a, const KeyDef& b) {
    // Equal field counts let one bound serve both keys in the loop; fields beyond the count are
    // not compared.
    if (a.fieldCount != b.fieldCount || a.uniqueMode != b.uniqueMode) {
        return false;
    }
    for (std::int32_t f = 0; f < a.fieldCount; ++f) {
        const KeyField& x = a.fields[f];
        const KeyField& y = b.fields[f];
        if (x.offset != y.offset || x.length != y.length || x.flags != y.flags ||
            x.type != y.type) {
            return false;
        }
    }
    return true;
}

namespace {

const RecIndex* indexOf(RecStore* store, std::int32_t number) {
    // The order of the tests matters: store is checked before its members are read, and number
    // before it indexes the array. The result is also null for a slot in range that holds no
    // index.
    if (store == nullptr || store->indexes == nullptr || number < 0 ||
        number >= store->indexSlots) {
        return nullptr;
    }
    return store->indexes[number];
}

}  // namespace

std::optional<std::vector<std::int32_t>> StoreState::entries(std::int32_t number) const {
    const RecIndex* found = indexOf(store_, number);
    if (found == nullptr) {
        // No index, as distinct from an index without entries.
        return std::nullopt;
    }
    return treeEntries(found);
}

std::int32_t StoreState::cursor(std::int32_t number) const {
    const RecIndex* found = indexOf(store_, number);
    return found == nullptr ? -1 : cursorOf(found);
}

std::int32_t storeMove(RecStore* store, std::int32_t order, Move move, std::int32_t position,
                       std::int32_t* length, void** bytes) {
    switch (move) {
        case Move::Current:
            return rstore_current(store, order, length, bytes);
        case Move::First:
            return rstore_first(store, order, length, bytes);
        case Move::Last:
            return rstore_last(store, order, length, bytes);
        case Move::Next:
            return rstore_next(store, order, length, bytes);
        case Move::Previous:
            return rstore_previous(store, order, length, bytes);
        case Move::To:
            // Leaves the switch for the call below it, the one that uses position.
            break;
    }
    return rstore_moveTo(store, order, position, length, bytes);
}

std::int32_t storeMoveCopy(RecStore* store, std::int32_t order, Move move, std::int32_t position,
                           std::int32_t* length, void* buffer) {
    switch (move) {
        case Move::Current:
            return rstore_currentCopy(store, order, length, buffer);
        case Move::First:
            return rstore_firstCopy(store, order, length, buffer);
        case Move::Last:
            return rstore_lastCopy(store, order, length, buffer);
        case Move::Next:
            return rstore_nextCopy(store, order, length, buffer);
        case Move::Previous:
            return rstore_previousCopy(store, order, length, buffer);
        case Move::To:
            break;
    }
    return rstore_moveToCopy(store, order, position, length, buffer);
}

std::int32_t storeFind(RecStore* store, std::int32_t index, Find kind, std::int32_t* length,
                       void** key) {
    using Form = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void**);
    // Listed in the order of Find, whose value is the subscript: AtOrBefore is 3 and picks
    // rstore_findAtOrBefore. A new kind needs its entry at the same place here and in
    // storeFindCopy.
    static const Form kForms[] = {rstore_findEqual, rstore_findLess, rstore_findGreater,
                                  rstore_findAtOrBefore, rstore_findAtOrAfter};
    return kForms[static_cast<std::size_t>(kind)](store, index, length, key);
}

std::int32_t storeFindCopy(RecStore* store, std::int32_t index, Find kind, std::int32_t* length,
                           void* buffer) {
    using Form = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void*);
    static const Form kForms[] = {rstore_findEqualCopy, rstore_findLessCopy, rstore_findGreaterCopy,
                                  rstore_findAtOrBeforeCopy, rstore_findAtOrAfterCopy};
    return kForms[static_cast<std::size_t>(kind)](store, index, length, buffer);
}

// The record number must lie within the slots and the record must not be deleted. The bytes are
// copied, so the result does not depend on the block afterwards.
Bytes storedBytes(RecStore* store, std::int32_t record) {
    RecordBlock* block = store->slots[record];
    const auto* bytes = static_cast<const std::uint8_t*>(recordData(block));
    return Bytes(bytes, bytes + block->length);
}

std::string compareWithModel(RecStore* store, const Model& model, bool cursors) {
    std::string diff = compareRecords(store, model);
    if (!diff.empty()) {
        return diff;
    }
    const StoreState state(store);
    // compareRecords has already shown that the store has this same number of index slots.
    for (std::int32_t i = 0; i < model.indexSlots; ++i) {
        const auto& want = model.indexes[static_cast<std::size_t>(i)];
        const auto entries = state.entries(i);
        const std::string name = "index " + std::to_string(i);
        if (entries.has_value() != want.has_value()) {
            return name + (want ? " missing" : " should not exist");
        }
        if (!want) {
            continue;
        }
        if (*entries != want->entries) {
            return name + " entries";
        }
        if (cursors && state.cursor(i) != want->cursor) {
            return name + " cursor " + std::to_string(state.cursor(i)) + ", model " +
                   std::to_string(want->cursor);
        }
        const RecIndex& index = *store->indexes[i];
        // The filter lengths are compared before std::equal, which is given no end for
        // index.filter and would read past it if the model's filter were longer. With both empty
        // it reads nothing.
        if (indexSuspended(&index) != want->suspended || !sameKey(index.key, want->key) ||
            index.filterLength != static_cast<std::int32_t>(want->filter.size()) ||
            !std::equal(want->filter.begin(), want->filter.end(), index.filter)) {
            return name + " definition";
        }
    }
    return "";
}

std::string checkIntegrity(RecStore* store, const Model& model) {
    // The checker holds each index to the state the store records for it; an index the model
    // holds complete must be recorded ordered, so that it is held to every rule.
    for (std::int32_t i = 0; i < model.indexSlots; ++i) {
        const auto& index = model.indexes[static_cast<std::size_t>(i)];
        const RecIndex* held = indexOf(store, i);
        // Unqualified, IndexState is the model's type here, so the store's is spelled in full. An
        // index the store lacks passes this test; compareWithModel reports its absence.
        if (index && index->state == IndexState::Complete && held != nullptr &&
            held->state != rstore::internal::IndexState::Ordered) {
            return "index " + std::to_string(i) + " is complete but recorded loose";
        }
    }
    return rstore_checkIntegrity(store);
}

}  // namespace rstore_support
