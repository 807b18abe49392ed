// Key definitions, index creation and removal, and the maintenance steps every change of the
// store goes through: entering and removing a record, the binary search and key comparison.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "rstore/rstore_internal.h"

namespace {

// The flag word is one value of four (see rstore.h): each test names the two values that
// include its behaviour, so that other values mean ascending and exact.
bool isDescending(std::int32_t flags) {
    return flags == RSTORE_FLAG_DESCENDING ||
           flags == (RSTORE_FLAG_DESCENDING | RSTORE_FLAG_NO_CASE);
}
bool isNoCase(std::int32_t flags) {
    return flags == RSTORE_FLAG_NO_CASE || flags == (RSTORE_FLAG_DESCENDING | RSTORE_FLAG_NO_CASE);
}

// ASCII capitals to small letters; every other byte value stays.
std::uint8_t fold(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

// One side of a comparison: a record-shaped buffer and its length, or -1 when unknown.
struct KeyBytes {
    const std::uint8_t* bytes;
    std::int32_t length;

    // Whether width bytes at offset lie inside the buffer.
    bool holds(std::int32_t offset, std::int32_t width) const {
        return length < 0 || std::int64_t{offset} + width <= length;
    }
    // Bytes readable from offset on (unbounded when the length is unknown).
    std::int64_t limitFrom(std::int32_t offset) const {
        return length < 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::int64_t{length} - offset;
    }
};

template <typename T>
T readValue(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
std::int32_t compareNumbers(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Numbers in ascending order; a NaN sorts after every number and equal to another NaN, which
// keeps the order total.
template <typename T>
std::int32_t compareFloats(T a, T b) {
    bool aNan = std::isnan(a);
    bool bNan = std::isnan(b);
    if (aNan || bNan) {
        return aNan == bNan ? 0 : (aNan ? 1 : -1);
    }
    return compareNumbers(a, b);
}

// Zero-terminated texts, each also ending where its buffer ends.
std::int32_t compareTexts(const std::uint8_t* a, std::int64_t aLimit, const std::uint8_t* b,
                          std::int64_t bLimit, bool noCase) {
    for (std::int64_t i = 0;; ++i) {
        std::uint8_t ca = i < aLimit ? a[i] : 0;
        std::uint8_t cb = i < bLimit ? b[i] : 0;
        if (noCase) {
            ca = fold(ca);
            cb = fold(cb);
        }
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == 0) {
            return 0;
        }
    }
}

std::int32_t compareRuns(const std::uint8_t* a, const std::uint8_t* b, std::int32_t length,
                         bool noCase) {
    for (std::int32_t i = 0; i < length; ++i) {
        std::uint8_t ca = noCase ? fold(a[i]) : a[i];
        std::uint8_t cb = noCase ? fold(b[i]) : b[i];
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return 0;
}

// The text a -8 field points at; a null pointer reads as an empty text.
const std::uint8_t* pointedText(const std::uint8_t* at) {
    static const std::uint8_t empty = 0;
    const void* text = readValue<const void*>(at);
    return text == nullptr ? &empty : static_cast<const std::uint8_t*>(text);
}

// One field of a, ascending, against the same field of b. A field missing from a buffer of
// known length sorts before a present one.
std::int32_t compareField(const KeyField& field, const KeyBytes& a, const KeyBytes& b) {
    std::int32_t width = field.type == RSTORE_TYPE_STRING ? 1 : field.length;
    bool aHas = field.offset >= 0 && a.holds(field.offset, width);
    bool bHas = field.offset >= 0 && b.holds(field.offset, width);
    if (!aHas || !bHas) {
        return aHas == bHas ? 0 : (aHas ? 1 : -1);
    }
    const std::uint8_t* pa = a.bytes + field.offset;
    const std::uint8_t* pb = b.bytes + field.offset;
    bool noCase = isNoCase(field.flags);
    switch (keyTypeOf(field.type).compare) {
        case KeyCompare::Int16:
            return compareNumbers(readValue<std::int16_t>(pa), readValue<std::int16_t>(pb));
        case KeyCompare::UInt16:
            return compareNumbers(readValue<std::uint16_t>(pa), readValue<std::uint16_t>(pb));
        case KeyCompare::Int32:
            return compareNumbers(readValue<std::int32_t>(pa), readValue<std::int32_t>(pb));
        case KeyCompare::Float:
            return compareFloats(readValue<float>(pa), readValue<float>(pb));
        case KeyCompare::Double:
            return compareFloats(readValue<double>(pa), readValue<double>(pb));
        case KeyCompare::Text:
            return compareTexts(pa, a.limitFrom(field.offset), pb, b.limitFrom(field.offset),
                                noCase);
        case KeyCompare::TextPointer:
            return compareTexts(pointedText(pa), std::numeric_limits<std::int64_t>::max(),
                                pointedText(pb), std::numeric_limits<std::int64_t>::max(), noCase);
        case KeyCompare::Bytes:
        case KeyCompare::Unknown:
            break;
    }
    return compareRuns(pa, pb, field.length, noCase);
}

// Where a field ends for the length test: a string needs only its first byte in the record.
std::int64_t fieldEnd(const KeyField& field) {
    return std::int64_t{field.offset} + (field.type == RSTORE_TYPE_STRING ? 1 : field.length);
}

// Whether the record matches the packed filter template.
bool matchesFilter(const RecIndex* index, std::int32_t length, const std::uint8_t* record) {
    const std::uint8_t* packed = index->filter;
    for (std::int32_t f = 0; f < index->key.fieldCount; ++f) {
        const KeyField& field = index->key.fields[f];
        const std::uint8_t* at = record + field.offset;
        if (field.type == RSTORE_TYPE_BYTES || field.type == RSTORE_TYPE_STRING) {
            bool noCase = isNoCase(field.flags);
            for (std::int32_t i = 0; i < field.length; ++i) {
                std::uint8_t want = packed[i];
                if (want == 0) {
                    continue;  // a zero template byte matches anything
                }
                // A string field may end before the template does: its missing bytes match
                // nothing.
                if (std::int64_t{field.offset} + i >= length) {
                    return false;
                }
                std::uint8_t have = at[i];
                if (noCase ? fold(have) != fold(want) : have != want) {
                    return false;
                }
            }
        } else {
            bool anyValue = true;
            for (std::int32_t i = 0; i < field.length; ++i) {
                anyValue = anyValue && packed[i] == 0;
            }
            if (!anyValue && std::memcmp(at, packed, static_cast<std::size_t>(field.length)) != 0) {
                return false;
            }
        }
        packed += field.length;
    }
    return true;
}

// Whether a key definition is one the comparison can work with: what rstore_defineKey makes,
// or a copy read back from an index.
std::int32_t validateKey(const KeyDef* key) {
    if (key->fieldCount < 1 || key->fieldCount > RSTORE_MAX_KEY_FIELDS) {
        return RSTORE_E_BAD_FIELD_COUNT;
    }
    for (std::int32_t f = 0; f < key->fieldCount; ++f) {
        const KeyField& field = key->fields[f];
        if (field.offset < 0 || field.length < 1 ||
            std::int64_t{field.offset} + field.length > std::numeric_limits<std::int32_t>::max()) {
            return RSTORE_E_BAD_FIELD_TYPE;
        }
        if (field.type == RSTORE_TYPE_BYTES || field.type == RSTORE_TYPE_STRING) {
            continue;  // any length: a run's own, or a string's template length
        }
        std::int32_t width = keyFieldWidth(field.type);
        if (width == 0 || field.length != width) {
            return RSTORE_E_BAD_FIELD_TYPE;
        }
    }
    return 0;
}

}  // namespace

// ---- Key definitions ----------------------------------------------------------------------

std::int32_t rstore::internal::keyFieldWidth(std::int32_t type) {
    return keyTypeOf(type).width;
}

std::int32_t rstore_defineKey(KeyDef* key, std::int32_t uniqueMode, std::int32_t fieldCount,
                              const void* base, ...) {
    if (fieldCount < 1 || fieldCount > RSTORE_MAX_KEY_FIELDS) {
        return RSTORE_E_BAD_FIELD_COUNT;
    }
    if (key == nullptr) {
        return RSTORE_E_NO_KEY;
    }
    key->fieldCount = fieldCount;
    key->uniqueMode = uniqueMode;
    va_list args;
    va_start(args, base);
    std::int32_t rc = 0;
    for (std::int32_t f = 0; f < fieldCount; ++f) {
        const void* address = va_arg(args, const void*);
        int flags = va_arg(args, int);
        int type = va_arg(args, int);
        auto from = reinterpret_cast<std::uintptr_t>(base);
        auto at = reinterpret_cast<std::uintptr_t>(address);
        if (at < from ||
            at - from > static_cast<std::uintptr_t>(std::numeric_limits<std::int32_t>::max())) {
            rc = RSTORE_E_BAD_FIELD_TYPE;
            break;
        }
        KeyField& field = key->fields[f];
        field.offset = static_cast<std::int32_t>(at - from);
        field.flags = flags;
        if (type > 0) {
            field.type = RSTORE_TYPE_BYTES;
            field.length = type;
            continue;
        }
        std::int32_t width = keyFieldWidth(type);
        if (width == 0) {
            rc = RSTORE_E_BAD_FIELD_TYPE;
            break;
        }
        field.type = type;
        field.length = width;
    }
    va_end(args);
    return rc;
}

// ---- Comparison and search ----------------------------------------------------------------

std::int32_t rstore::internal::compareKeys(const RecIndex* index, const void* record,
                                           std::int32_t recordLength, const void* key,
                                           std::int32_t keyLength) {
    KeyBytes a{static_cast<const std::uint8_t*>(record), recordLength};
    KeyBytes b{static_cast<const std::uint8_t*>(key), keyLength};
    for (std::int32_t f = 0; f < index->key.fieldCount; ++f) {
        const KeyField& field = index->key.fields[f];
        std::int32_t result = compareField(field, a, b);
        if (result != 0) {
            return isDescending(field.flags) ? -result : result;
        }
    }
    return 0;
}

std::int32_t rstore::internal::indexSearchSized(RecIndex* index, const void* key,
                                                std::int32_t keyLength, std::int32_t* position,
                                                std::int32_t matchKind, std::int32_t skip) {
    RecStore* store = index->store;
    EntryReader reader(index);
    // The binary search runs over positions as over a plain array of the entries; with skip set,
    // positions from skip on read the entry one further on.
    const std::int32_t count = skip >= 0 ? index->count - 1 : index->count;
    // Compares the record of entry `at` with the key; 0 or an error through *rc.
    // A marked entry is reported as the slot table would report record -1; any other entry's
    // block is its record's, read from the leaf instead of the slot table.
    auto compareAt = [&](std::int32_t at, std::int32_t* rc) {
        RecordBlock* block = nullptr;
        const std::int32_t record = reader.at(skip >= 0 && at >= skip ? at + 1 : at, &block);
        if (record < 0 || record >= store->slotCount || block == nullptr) {
            RecordBlock* none = nullptr;
            *rc = getSlot(store, record, &none);
            *rc = *rc != 0 ? *rc : RSTORE_E_EMPTY_SLOT;
            return 0;
        }
        *rc = 0;
        return compareKeys(index, recordData(block), block->length, key, keyLength);
    };

    *position = 0;
    std::int32_t lo = 0;
    std::int32_t hi = count - 1;
    while (lo <= hi) {
        std::int32_t mid = lo + (hi - lo) / 2;
        std::int32_t rc = 0;
        std::int32_t order = compareAt(mid, &rc);
        if (rc != 0) {
            return rc;
        }
        if (order > 0) {
            hi = mid - 1;
        } else if (order < 0) {
            lo = mid + 1;
        } else {
            if (index->key.uniqueMode == RSTORE_KEY_DUPLICATES && matchKind != RSTORE_MATCH_ANY) {
                if (matchKind == RSTORE_MATCH_FIRST) {
                    while (mid > 0) {
                        order = compareAt(mid - 1, &rc);
                        if (rc != 0) {
                            return rc;
                        }
                        if (order != 0) {
                            break;
                        }
                        --mid;
                    }
                } else if (matchKind == RSTORE_MATCH_LAST) {
                    while (mid < count - 1) {
                        order = compareAt(mid + 1, &rc);
                        if (rc != 0) {
                            return rc;
                        }
                        if (order != 0) {
                            break;
                        }
                        ++mid;
                    }
                } else {
                    return RSTORE_E_BAD_MODE;
                }
            }
            *position = mid;
            return 1;
        }
    }
    *position = lo;
    return 0;
}

std::int32_t rstore::internal::indexSearch(RecIndex* index, const void* key, std::int32_t* position,
                                           std::int32_t matchKind) {
    return indexSearchSized(index, key, -1, position, matchKind);
}

// ---- Maintenance --------------------------------------------------------------------------

std::int32_t rstore::internal::indexAdmits(const RecIndex* index, std::int32_t length,
                                           const void* bytes) {
    for (std::int32_t f = 0; f < index->key.fieldCount; ++f) {
        if (fieldEnd(index->key.fields[f]) > length) {
            return index->filterLength > 0 ? RSTORE_E_NOT_IN_INDEX : RSTORE_E_SHORT_RECORD;
        }
    }
    if (index->filterLength > 0 &&
        !matchesFilter(index, length, static_cast<const std::uint8_t*>(bytes))) {
        return RSTORE_E_NOT_IN_INDEX;
    }
    return 0;
}

std::int32_t rstore::internal::indexInsert(RecIndex* index, std::int32_t record, RecordBlock* block,
                                           std::int32_t length, const void* bytes, bool checkOnly,
                                           std::int32_t skip, std::int32_t* where) {
    if (index->suspended != 0) {
        return 0;
    }
    std::int32_t rc = indexAdmits(index, length, bytes);
    if (rc == RSTORE_E_SHORT_RECORD) {
        return rc;
    }
    if (rc == RSTORE_E_NOT_IN_INDEX) {
        return checkOnly ? rc : 0;  // the record simply does not belong to this index
    }
    std::int32_t position = 0;
    rc = indexSearchSized(index, bytes, length, &position, RSTORE_MATCH_ANY, skip);
    if (rc < 0) {
        return rc;
    }
    if (rc == 1) {
        if (index->key.uniqueMode == RSTORE_KEY_UNIQUE_LEAVE_OUT) {
            return checkOnly ? RSTORE_E_DUPLICATE : 0;  // stored, but left out of this index
        }
        if (index->key.uniqueMode == RSTORE_KEY_UNIQUE) {
            return RSTORE_E_DUPLICATE;
        }
    }
    if (checkOnly) {
        if (where != nullptr) {
            *where = position;
        }
        return 0;
    }
    rc = treeReserve(index, record);
    if (rc != 0) {
        return rc;
    }
    treeInsert(index, position, record, block);
    index->cursor = position;
    return 0;
}

std::int32_t rstore::internal::indexRemove(RecIndex* index, std::int32_t record) {
    if (index == nullptr) {
        return 0;
    }
    const std::int32_t position = treeFind(index, record);
    if (position < 0) {
        return 0;
    }
    if (index->suspended != 0) {
        treeMark(index, position);
    } else {
        treeRemove(index, position);
    }
    return 0;
}

void rstore::internal::freeIndex(RecIndex* index) {
    RecStore* store = index->store;
    if (index->filter != nullptr) {
        store->freeFn(index->filter);
    }
    treeClear(index, false);
    if (store->indexes != nullptr && index->number >= 0 && index->number < store->indexSlots &&
        store->indexes[index->number] == index) {
        store->indexes[index->number] = nullptr;
    }
    store->freeFn(index);
}

// ---- Index creation and removal -----------------------------------------------------------

std::int32_t rstore::internal::checkIndexNumber(RecStore* store, std::int32_t index,
                                                bool mustExist) {
    if (index < 0 || index >= store->indexSlots) {
        return RSTORE_E_BAD_INDEX;
    }
    if (mustExist && (store->indexes == nullptr || store->indexes[index] == nullptr)) {
        return RSTORE_E_NO_SUCH_INDEX;
    }
    return 0;
}

namespace {

// Makes the store's table of indexes, every slot empty, when it has none yet.
std::int32_t ensureIndexTable(RecStore* store) {
    if (store->indexes != nullptr) {
        return 0;
    }
    std::int64_t bytes =
        std::int64_t{store->indexSlots} * static_cast<std::int64_t>(sizeof(RecIndex*));
    if (bytes > std::numeric_limits<std::int32_t>::max()) {
        return RSTORE_E_NO_MEMORY;
    }
    auto* table = static_cast<RecIndex**>(store->allocFn(static_cast<std::int32_t>(bytes)));
    if (table == nullptr) {
        return RSTORE_E_NO_MEMORY;
    }
    for (std::int32_t i = 0; i < store->indexSlots; ++i) {
        table[i] = nullptr;
    }
    store->indexes = table;
    return 0;
}

// The length of the packed filter for key and the template filter, in *filterLength. A filter's
// string fields carry their template's length, terminator included, which is written into key;
// the total must fit the 16-bit filter length.
std::int32_t packedFilterLength(KeyDef& key, const std::uint8_t* filter,
                                std::int64_t* filterLength) {
    *filterLength = 0;
    for (std::int32_t f = 0; f < key.fieldCount; ++f) {
        KeyField& field = key.fields[f];
        if (field.type == RSTORE_TYPE_STRING) {
            std::size_t text = std::strlen(reinterpret_cast<const char*>(filter + field.offset));
            if (text >= static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
                return RSTORE_E_TOO_BIG;
            }
            field.length = static_cast<std::int32_t>(text) + 1;
        }
        *filterLength += field.length;
    }
    return *filterLength > std::numeric_limits<std::int16_t>::max() ? RSTORE_E_TOO_BIG : 0;
}

// A new, empty index of number and key, with filter packed (the fields' bytes back to back)
// when there is one.
std::int32_t makeIndex(RecStore* store, std::int32_t number, const KeyDef& key,
                       const std::uint8_t* filter, std::int64_t filterLength, RecIndex** index) {
    auto* made =
        static_cast<RecIndex*>(store->allocFn(static_cast<std::int32_t>(sizeof(RecIndex))));
    if (made == nullptr) {
        return RSTORE_E_NO_MEMORY;
    }
    *made = RecIndex{};
    made->magic = RSTORE_INDEX_MAGIC;
    made->number = static_cast<std::int16_t>(number);
    made->store = store;
    made->key = key;
    if (filter != nullptr) {
        made->filter =
            static_cast<std::uint8_t*>(store->allocFn(static_cast<std::int32_t>(filterLength)));
        if (made->filter == nullptr) {
            store->freeFn(made);
            return RSTORE_E_NO_MEMORY;
        }
        made->filterLength = static_cast<std::int16_t>(filterLength);
        std::uint8_t* packed = made->filter;
        for (std::int32_t f = 0; f < key.fieldCount; ++f) {
            const KeyField& field = key.fields[f];
            std::memcpy(packed, filter + field.offset, static_cast<std::size_t>(field.length));
            packed += field.length;
        }
    }
    *index = made;
    return 0;
}

}  // namespace

std::int32_t rstore_addIndexAt(RecStore* store, std::int32_t index, const KeyDef* key,
                               const void* filter) {
    std::int32_t rc = checkHandle(store);
    if (rc == 0) {
        rc = checkIndexNumber(store, index, false);
    }
    if (rc == 0) {
        rc = key == nullptr ? RSTORE_E_NO_KEY : validateKey(key);
    }
    if (rc == 0) {
        rc = ensureIndexTable(store);
    }
    if (rc != 0) {
        return rc;
    }
    if (store->indexes[index] != nullptr) {
        return RSTORE_E_INDEX_EXISTS;
    }
    KeyDef copy = *key;
    const auto* tmpl = static_cast<const std::uint8_t*>(filter);
    std::int64_t filterLength = 0;
    if (tmpl != nullptr) {
        rc = packedFilterLength(copy, tmpl, &filterLength);
        if (rc != 0) {
            return rc;
        }
    }
    RecIndex* made = nullptr;
    rc = makeIndex(store, index, copy, tmpl, filterLength, &made);
    if (rc != 0) {
        return rc;
    }
    // Every stored record, in record-number order; the first refusal removes the index again.
    for (std::int32_t r = 0; r < store->slotCount && rc == 0; ++r) {
        RecordBlock* block = store->slots[r];
        if (block != nullptr) {
            rc = indexInsert(made, r, block, block->length, recordData(block), false);
        }
    }
    store->indexes[index] = made;
    if (rc != 0) {
        freeIndex(made);
    }
    return rc;
}

std::int32_t rstore_addIndex(RecStore* store, std::int32_t* index, const KeyDef* key,
                             const void* filter) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    std::int32_t number = 0;
    if (store->indexes != nullptr) {
        while (number < store->indexSlots && store->indexes[number] != nullptr) {
            ++number;
        }
    }
    if (number >= store->indexSlots) {
        return RSTORE_E_NO_FREE_INDEX;
    }
    rc = rstore_addIndexAt(store, number, key, filter);
    if (rc == 0 && index != nullptr) {
        *index = number;
    }
    return rc;
}

std::int32_t rstore_dropIndex(RecStore* store, std::int32_t index) {
    std::int32_t rc = checkHandle(store);
    if (rc == 0) {
        rc = checkIndexNumber(store, index, true);
    }
    if (rc != 0) {
        return rc;
    }
    freeIndex(store->indexes[index]);
    return 0;
}

std::int32_t rstore_checkRecord(RecStore* store, std::int32_t index, std::int32_t length,
                                const void* bytes) {
    std::int32_t rc = checkHandle(store);
    if (rc == 0) {
        rc = checkIndexNumber(store, index, true);
    }
    if (rc != 0) {
        return rc;
    }
    if (bytes == nullptr && length > 0) {
        return RSTORE_E_BAD_POSITION;
    }
    return indexInsert(store->indexes[index], -1, nullptr, length, bytes, true);
}
