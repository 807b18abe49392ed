// Reading side of the record store: cursors in physical and index order, key searches, counts,
// positions and index definitions.
//
// Every record-returning operation exists in a pointer form and a copy form; the copy form runs
// the pointer form and copies the record afterwards, so both forms share their checks, their
// cursor moves and their results. The five key searches share one routine driven by a table of
// match kind and result offsets.
#include <cstring>

#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

enum class Move { Current, First, Last, Next, Previous, To };

// checkHandle, then the order: -1 is physical order (*index = null), anything else must name a
// defined index.
std::int32_t openOrder(RecStore* store, std::int32_t order, RecIndex** index) {
    *index = nullptr;
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (order == RSTORE_NO_INDEX) {
        return 0;
    }
    rc = checkIndexNumber(store, order, true);
    if (rc != 0) {
        return rc;
    }
    *index = store->indexes[order];
    return 0;
}

// Hands back a record stored in block through the pointer form's out-parameters.
void giveRecord(RecordBlock* block, std::int32_t* length, void** record) {
    if (length != nullptr) {
        *length = block->length;
    }
    if (record != nullptr) {
        *record = recordData(block);
    }
}

// Physical order: scans from `from` towards `step` for the first occupied slot inside
// 0 to slotCount - 1; -1 when there is none.
std::int32_t scanSlots(const RecStore* store, std::int32_t from, std::int32_t step) {
    for (std::int32_t record = from; record >= 0 && record < store->slotCount; record += step) {
        if (store->slots[record] != nullptr) {
            return record;
        }
    }
    return -1;
}

std::int32_t movePhysical(RecStore* store, Move move, std::int32_t position, std::int32_t* length,
                          void** record) {
    std::int32_t target = -1;
    switch (move) {
        case Move::Current:
            if (store->slotCount < 1) {
                return RSTORE_E_NOT_FOUND;
            }
            target = store->currentRecord;
            break;
        case Move::First:
            target = scanSlots(store, 0, 1);
            break;
        case Move::Last:
            target = scanSlots(store, store->slotCount - 1, -1);
            break;
        case Move::Next:
            // A cursor below -1 cannot occur; start at 0 rather than outside the table.
            target = scanSlots(store, store->currentRecord < 0 ? 0 : store->currentRecord + 1, 1);
            break;
        case Move::Previous: {
            std::int32_t from = store->currentRecord - 1;
            if (from > store->slotCount - 1) {
                from = store->slotCount - 1;
            }
            target = scanSlots(store, from, -1);
            break;
        }
        case Move::To:
            if (position < 0 || position >= store->slotCount) {
                return RSTORE_E_BAD_POSITION;
            }
            // The cursor stands on the position even when its slot turns out to be empty.
            store->currentRecord = position;
            target = position;
            break;
    }
    if (move != Move::Current && move != Move::To) {
        if (target < 0) {
            return RSTORE_E_NOT_FOUND;
        }
        store->currentRecord = target;
    }
    RecordBlock* block = nullptr;
    std::int32_t rc = getSlot(store, target, &block);
    if (rc != 0) {
        return rc;
    }
    giveRecord(block, length, record);
    return 0;
}

std::int32_t moveInIndex(RecStore* store, RecIndex* index, Move move, std::int32_t position,
                         std::int32_t* length, void** record) {
    const std::int32_t count = index->count;
    if (move != Move::To && count < 1) {
        return RSTORE_E_NOT_FOUND;
    }
    std::int32_t c = cursorOf(index);
    switch (move) {
        case Move::Current:
            if (c < 0 || c >= count) {
                return RSTORE_E_BAD_POSITION;
            }
            break;
        case Move::First:
            c = 0;
            break;
        case Move::Last:
            c = count - 1;
            break;
        case Move::Next:
            if (c + 1 >= count) {
                return RSTORE_E_NOT_FOUND;
            }
            // A cursor below -1 cannot occur; never step to a negative position.
            c = c < 0 ? 0 : c + 1;
            break;
        case Move::Previous:
            if (c <= 0) {
                return RSTORE_E_NOT_FOUND;
            }
            // A cursor left past the end by deletions steps back onto the last entry, never
            // beyond the entries.
            c = (c > count ? count : c) - 1;
            break;
        case Move::To:
            if (position < 0 || position >= count) {
                return RSTORE_E_BAD_POSITION;
            }
            c = position;
            break;
    }
    // The cursor moves before the entry is read, so a marked entry (-1) leaves it standing there
    // and a walk can step over such entries.
    setCursor(index, c);
    RecordBlock* block = nullptr;
    const std::int32_t number = treeEntryAt(index, c);
    std::int32_t rc = getSlot(store, number, &block);
    if (rc != 0) {
        return rc;
    }
    giveRecord(block, length, record);
    return 0;
}

std::int32_t navigate(RecStore* store, std::int32_t order, Move move, std::int32_t position,
                      std::int32_t* length, void** record) {
    RecIndex* index = nullptr;
    std::int32_t rc = openOrder(store, order, &index);
    if (rc != 0) {
        return rc;
    }
    if (index == nullptr) {
        return movePhysical(store, move, position, length, record);
    }
    return moveInIndex(store, index, move, position, length, record);
}

// The copy form of a navigation: the pointer form, then the record copied into buffer.
std::int32_t navigateCopy(RecStore* store, std::int32_t order, Move move, std::int32_t position,
                          std::int32_t* length, void* buffer) {
    std::int32_t found = 0;
    void* bytes = nullptr;
    std::int32_t rc = navigate(store, order, move, position, &found, &bytes);
    if (rc != 0) {
        return rc;
    }
    if (length != nullptr) {
        *length = found;
    }
    if (buffer != nullptr && found > 0) {
        std::memmove(buffer, bytes, static_cast<std::size_t>(found));
    }
    return 0;
}

// ---- Key searches ---------------------------------------------------------------------------

// How a search turns the outcome of indexSearch into a result position: the match kind asked
// for, the offset added to a found position f, and the offset added to the insertion point p
// when no equal entry exists (missAllowed false: no result then). A result outside 0 to
// count - 1 means there is no such record.
struct SearchRule {
    std::int32_t matchKind;
    std::int32_t foundOffset;
    bool missAllowed;
    std::int32_t missOffset;
};

constexpr SearchRule kFindEqual{RSTORE_MATCH_FIRST, 0, false, 0};
constexpr SearchRule kFindLess{RSTORE_MATCH_FIRST, -1, true, -1};
constexpr SearchRule kFindGreater{RSTORE_MATCH_LAST, 1, true, 0};
constexpr SearchRule kFindAtOrBefore{RSTORE_MATCH_FIRST, 0, true, -1};
constexpr SearchRule kFindAtOrAfter{RSTORE_MATCH_LAST, 0, true, 0};

std::int32_t search(RecStore* store, std::int32_t number, const SearchRule& rule,
                    std::int32_t* length, void** key) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    rc = checkIndexNumber(store, number, true);
    if (rc != 0) {
        return rc;
    }
    if (key == nullptr || *key == nullptr) {
        return RSTORE_E_NO_KEY;
    }
    RecIndex* index = store->indexes[number];
    std::int32_t position = 0;
    rc = indexSearch(index, *key, &position, rule.matchKind);
    if (rc < 0) {
        return rc;
    }
    if (rc == 0 && !rule.missAllowed) {
        return RSTORE_E_NOT_FOUND;
    }
    const std::int32_t result = position + (rc == 1 ? rule.foundOffset : rule.missOffset);
    if (result < 0 || result >= index->count) {
        return RSTORE_E_NOT_FOUND;
    }
    setCursor(index, result);
    // An entry of a stored record keeps that record's block, which saves reading the slot table;
    // anything else is reported as the slot table reports it.
    RecordBlock* block = nullptr;
    const std::int32_t found = treeEntryAt(index, result, &block);
    if (found < 0 || found >= store->slotCount) {
        rc = getSlot(store, found, &block);
        if (rc != 0) {
            return rc;
        }
    }
    giveRecord(block, length, key);
    return 0;
}

// The copy form of a search: buffer is the key on entry and receives the found record.
std::int32_t searchCopy(RecStore* store, std::int32_t number, const SearchRule& rule,
                        std::int32_t* length, void* buffer) {
    void* key = buffer;
    std::int32_t found = 0;
    std::int32_t rc = search(store, number, rule, &found, &key);
    if (rc != 0) {
        return rc;
    }
    if (length != nullptr) {
        *length = found;
    }
    if (found > 0) {
        // memmove: the caller may hand in the stored record's own bytes as the key.
        std::memmove(buffer, key, static_cast<std::size_t>(found));
    }
    return 0;
}

}  // namespace

// ---- Navigation -------------------------------------------------------------------------------

std::int32_t rstore_current(RecStore* store, std::int32_t order, std::int32_t* length,
                            void** record) {
    return navigate(store, order, Move::Current, 0, length, record);
}
std::int32_t rstore_currentCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                                void* buffer) {
    return navigateCopy(store, order, Move::Current, 0, length, buffer);
}
std::int32_t rstore_first(RecStore* store, std::int32_t order, std::int32_t* length,
                          void** record) {
    return navigate(store, order, Move::First, 0, length, record);
}
std::int32_t rstore_firstCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                              void* buffer) {
    return navigateCopy(store, order, Move::First, 0, length, buffer);
}
std::int32_t rstore_last(RecStore* store, std::int32_t order, std::int32_t* length, void** record) {
    return navigate(store, order, Move::Last, 0, length, record);
}
std::int32_t rstore_lastCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                             void* buffer) {
    return navigateCopy(store, order, Move::Last, 0, length, buffer);
}
std::int32_t rstore_next(RecStore* store, std::int32_t order, std::int32_t* length, void** record) {
    return navigate(store, order, Move::Next, 0, length, record);
}
std::int32_t rstore_nextCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                             void* buffer) {
    return navigateCopy(store, order, Move::Next, 0, length, buffer);
}
std::int32_t rstore_previous(RecStore* store, std::int32_t order, std::int32_t* length,
                             void** record) {
    return navigate(store, order, Move::Previous, 0, length, record);
}
std::int32_t rstore_previousCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                                 void* buffer) {
    return navigateCopy(store, order, Move::Previous, 0, length, buffer);
}
std::int32_t rstore_moveTo(RecStore* store, std::int32_t order, std::int32_t position,
                           std::int32_t* length, void** record) {
    return navigate(store, order, Move::To, position, length, record);
}
std::int32_t rstore_moveToCopy(RecStore* store, std::int32_t order, std::int32_t position,
                               std::int32_t* length, void* buffer) {
    return navigateCopy(store, order, Move::To, position, length, buffer);
}

// ---- Key searches -------------------------------------------------------------------------

std::int32_t rstore_findEqual(RecStore* store, std::int32_t index, std::int32_t* length,
                              void** key) {
    return search(store, index, kFindEqual, length, key);
}
std::int32_t rstore_findEqualCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                  void* buffer) {
    return searchCopy(store, index, kFindEqual, length, buffer);
}
std::int32_t rstore_findLess(RecStore* store, std::int32_t index, std::int32_t* length,
                             void** key) {
    return search(store, index, kFindLess, length, key);
}
std::int32_t rstore_findLessCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                 void* buffer) {
    return searchCopy(store, index, kFindLess, length, buffer);
}
std::int32_t rstore_findGreater(RecStore* store, std::int32_t index, std::int32_t* length,
                                void** key) {
    return search(store, index, kFindGreater, length, key);
}
std::int32_t rstore_findGreaterCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                    void* buffer) {
    return searchCopy(store, index, kFindGreater, length, buffer);
}
std::int32_t rstore_findAtOrBefore(RecStore* store, std::int32_t index, std::int32_t* length,
                                   void** key) {
    return search(store, index, kFindAtOrBefore, length, key);
}
std::int32_t rstore_findAtOrBeforeCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                       void* buffer) {
    return searchCopy(store, index, kFindAtOrBefore, length, buffer);
}
std::int32_t rstore_findAtOrAfter(RecStore* store, std::int32_t index, std::int32_t* length,
                                  void** key) {
    return search(store, index, kFindAtOrAfter, length, key);
}
std::int32_t rstore_findAtOrAfterCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                      void* buffer) {
    return searchCopy(store, index, kFindAtOrAfter, length, buffer);
}

// ---- Counts, positions, definitions -------------------------------------------------------

std::int32_t rstore_count(RecStore* store, std::int32_t order, std::int32_t* count) {
    RecIndex* index = nullptr;
    std::int32_t rc = openOrder(store, order, &index);
    if (rc != 0) {
        return rc;
    }
    const std::int32_t n =
        index == nullptr ? store->slotCount - store->freeSlotCount : index->count;
    if (count != nullptr) {
        *count = n;
    }
    return 0;
}

std::int32_t rstore_getPosition(RecStore* store, std::int32_t order, std::int32_t* position) {
    RecIndex* index = nullptr;
    std::int32_t rc = openOrder(store, order, &index);
    if (rc != 0) {
        return rc;
    }
    std::int32_t at = 0;
    if (index == nullptr) {
        if (store->slotCount < 1) {
            return RSTORE_E_NOT_FOUND;
        }
        at = store->currentRecord;
    } else {
        if (index->count < 1) {
            return RSTORE_E_NOT_FOUND;
        }
        at = cursorOf(index);
    }
    if (position != nullptr) {
        *position = at;
    }
    return 0;
}

std::int32_t rstore_translatePosition(RecStore* store, std::int32_t from, std::int32_t position,
                                      std::int32_t to, std::int32_t* result) {
    RecIndex* source = nullptr;
    std::int32_t rc = openOrder(store, from, &source);
    if (rc != 0) {
        return rc;
    }
    RecIndex* target = nullptr;
    if (to != RSTORE_NO_INDEX) {
        rc = checkIndexNumber(store, to, true);
        if (rc != 0) {
            return rc;
        }
        target = store->indexes[to];
    }
    std::int32_t record = 0;
    if (source == nullptr) {
        // A physical position is the record number itself, occupied or not.
        if (position < 0 || position >= store->slotCount) {
            return RSTORE_E_BAD_POSITION;
        }
        record = position;
    } else {
        if (position < 0 || position >= source->count) {
            return RSTORE_E_BAD_POSITION;
        }
        record = treeEntryAt(source, position);
        // A marked entry stands for no record: there is nothing to find in another order.
        if (record < 0) {
            return RSTORE_E_EMPTY_SLOT;
        }
    }
    std::int32_t found = record;
    if (target != nullptr) {
        // An index holds a record at most once: its locator names the entry.
        found = treeFind(target, record);
        if (found < 0) {
            return RSTORE_E_NOT_FOUND;
        }
    }
    if (result != nullptr) {
        *result = found;
    }
    return 0;
}

std::int32_t rstore_getIndexSlots(RecStore* store, std::int32_t* slots) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (slots != nullptr) {
        *slots = store->indexSlots;
    }
    return 0;
}

std::int32_t rstore_getKeyDef(RecStore* store, std::int32_t index, KeyDef* key) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    rc = checkIndexNumber(store, index, true);
    if (rc != 0) {
        return rc;
    }
    if (key != nullptr) {
        *key = store->indexes[index]->key;
    }
    return 0;
}

std::int32_t rstore_getIndexDef(RecStore* store, std::int32_t index, KeyDef* key,
                                std::int32_t* filterLength, const void** filter) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    rc = checkIndexNumber(store, index, true);
    if (rc != 0) {
        return rc;
    }
    const RecIndex* ix = store->indexes[index];
    if (filterLength != nullptr) {
        *filterLength = 0;
    }
    if (filter != nullptr) {
        *filter = nullptr;
    }
    if (ix->filterLength > 0) {
        const std::int32_t fields =
            ix->key.fieldCount < RSTORE_MAX_KEY_FIELDS ? ix->key.fieldCount : RSTORE_MAX_KEY_FIELDS;
        std::int32_t span = 0;
        for (std::int32_t f = 0; f < fields; ++f) {
            const KeyField& field = ix->key.fields[f];
            if (field.offset + field.length > span) {
                span = field.offset + field.length;
            }
        }
        auto* bytes = static_cast<std::uint8_t*>(scratchAlloc(store, span));
        if (bytes == nullptr) {
            return RSTORE_E_NO_MEMORY;
        }
        std::memset(bytes, 0, static_cast<std::size_t>(span));
        // Unpack: the packed filter holds each field's bytes one after the other in key order.
        std::int32_t packed = 0;
        for (std::int32_t f = 0; f < fields; ++f) {
            const KeyField& field = ix->key.fields[f];
            if (field.length > 0 && field.offset >= 0 &&
                packed + field.length <= ix->filterLength) {
                std::memcpy(bytes + field.offset, ix->filter + packed,
                            static_cast<std::size_t>(field.length));
            }
            packed += field.length;
        }
        if (filterLength != nullptr) {
            *filterLength = span;
        }
        if (filter != nullptr) {
            *filter = bytes;
        }
    }
    if (key != nullptr) {
        *key = ix->key;
    }
    return 0;
}
