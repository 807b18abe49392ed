// Key definitions, index creation and removal, and the maintenance steps every change of the
// store goes through: entering and removing a record, the binary search and key comparison.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>

#include <atomic>

#include "platform/invariant.h"
#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

// Whether searches may use key images at all (setKeyImagesEnabled).
std::atomic<bool> imagesEnabled{true};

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

// ---- Key images ---------------------------------------------------------------------------

// The first key field's text as compared: its bytes up to the terminator or the buffer's end
// (limit bytes readable, unbounded for a negative limit), folded for a case-blind field, then
// zeros; `want` bytes of it go to out. Returns how many bytes precede the end (at most want).
std::int32_t textPrefix(const std::uint8_t* at, std::int64_t limit, bool noCase, std::uint8_t* out,
                        std::int32_t want) {
    std::int32_t length = 0;
    while (length < want && (limit < 0 || length < limit) && at[length] != 0) {
        out[length] = noCase ? fold(at[length]) : at[length];
        ++length;
    }
    for (std::int32_t i = length; i < want; ++i) {
        out[i] = 0;
    }
    return length;
}

std::uint64_t bigEndian(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (std::int32_t i = 0; i < 8; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The image of the first field's value, ascending, of a buffer that holds the field; for a text
// also where it stands against the shared prefix (-1 below, 1 above, 0 sharing it). Requires an
// index with images.
std::int32_t rawImage(const RecIndex* index, const std::uint8_t* bytes, std::int32_t length,
                      std::uint64_t* image) {
    const KeyField& field = index->key.fields[0];
    const std::uint8_t* at = bytes + field.offset;
    const bool noCase = isNoCase(field.flags);
    switch (index->keyKind) {
        case KeyImageKind::Int16:
            *image = static_cast<std::uint64_t>(
                         static_cast<std::uint16_t>(readValue<std::uint16_t>(at) ^ 0x8000u))
                     << 48;
            return 0;
        case KeyImageKind::UInt16:
            *image = static_cast<std::uint64_t>(readValue<std::uint16_t>(at)) << 48;
            return 0;
        case KeyImageKind::Int32:
            *image = static_cast<std::uint64_t>(readValue<std::uint32_t>(at) ^ 0x80000000u) << 32;
            return 0;
        case KeyImageKind::Bytes: {
            std::uint8_t run[8] = {};
            const std::int32_t n = field.length < 8 ? field.length : 8;
            for (std::int32_t i = 0; i < n; ++i) {
                run[i] = noCase ? fold(at[i]) : at[i];
            }
            *image = bigEndian(run);
            return 0;
        }
        case KeyImageKind::Text: {
            const std::int64_t limit = length < 0 ? -1 : std::int64_t{length} - field.offset;
            std::uint8_t text[16];
            const std::int32_t p = index->prefixLength;
            textPrefix(at, limit, noCase, text, p + 8);
            for (std::int32_t i = 0; i < p; ++i) {
                if (text[i] != index->prefix[i]) {
                    return text[i] < index->prefix[i] ? -1 : 1;
                }
            }
            *image = bigEndian(text + p);
            return 0;
        }
        case KeyImageKind::None:
            break;
    }
    NUTROVA_ASSERT(index->keyKind != KeyImageKind::None);
    *image = 0;
    return 0;
}

}  // namespace

void rstore::internal::setKeyKind(RecIndex* index) {
    const KeyField& first = index->key.fields[0];
    index->keyKind = keyTypeOf(first.type).image;
    for (std::int32_t f = 0; f < index->key.fieldCount; ++f) {
        if (keyTypeOf(index->key.fields[f].type).compare == KeyCompare::TextPointer) {
            index->keyKind = KeyImageKind::None;  // the pointed text may change without the store
        }
    }
    // A single field whose whole value the image holds: a number, or a run of up to 8 bytes.
    const KeyImageKind kind = index->keyKind;
    index->keyExact = index->key.fieldCount == 1 && kind != KeyImageKind::None &&
                      kind != KeyImageKind::Text &&
                      (kind != KeyImageKind::Bytes || first.length <= 8);
    index->imagesTrusted = true;
    index->prefixLength = 0;
}

void rstore::internal::setKeyImagesEnabled(bool enabled) {
    imagesEnabled.store(enabled, std::memory_order_relaxed);
}

bool rstore::internal::keyImagesEnabled() {
    return imagesEnabled.load(std::memory_order_relaxed);
}

std::int32_t rstore::internal::keyImage(const RecIndex* index, const void* key,
                                        std::int32_t keyLength, std::uint64_t* image) {
    *image = 0;
    const KeyField& field = index->key.fields[0];
    const bool descending = isDescending(field.flags);
    const KeyBytes bytes{static_cast<const std::uint8_t*>(key), keyLength};
    std::int32_t where = 0;
    if (!bytes.holds(field.offset, field.type == RSTORE_TYPE_STRING ? 1 : field.length)) {
        where = -1;  // a missing field sorts before a present one
    } else {
        where = rawImage(index, bytes.bytes, keyLength, image);
    }
    if (descending) {
        *image = ~*image;
        where = -where;
    }
    return where;
}

std::uint64_t rstore::internal::entryImage(RecIndex* index, const void* bytes,
                                           std::int32_t length) {
    if (index->keyKind == KeyImageKind::None) {
        return 0;
    }
    // The index admitted the record, so it holds every key field.
    const KeyField& field = index->key.fields[0];
    NUTROVA_ASSERT(KeyBytes{nullptr, length}.holds(
        field.offset, field.type == RSTORE_TYPE_STRING ? 1 : field.length));
    if (index->keyKind == KeyImageKind::Text) {
        const auto* at = static_cast<const std::uint8_t*>(bytes) + field.offset;
        std::uint8_t text[8];
        const std::int32_t n =
            textPrefix(at, std::int64_t{length} - field.offset, isNoCase(field.flags), text, 8);
        if (index->count == 0) {
            std::memcpy(index->prefix, text, 8);
            index->prefixLength = n;
        } else {
            std::int32_t shared = 0;
            while (shared < index->prefixLength && shared < n &&
                   text[shared] == index->prefix[shared]) {
                ++shared;
            }
            if (shared < index->prefixLength) {
                // The bytes the prefix gives up move into the front of every image.
                const std::int32_t dropped = index->prefixLength - shared;
                std::uint8_t high[8] = {};
                std::memcpy(high, index->prefix + shared, static_cast<std::size_t>(dropped));
                treeWidenImages(index, bigEndian(high), dropped, isDescending(field.flags));
                index->prefixLength = shared;
            }
        }
    }
    std::uint64_t image = 0;
    keyImage(index, bytes, length, &image);
    return image;
}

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

namespace {

// The binary search over entries in key order, run on positions alone: given that the entries
// before `first` sort before the key, those from `end` on after it and those between equal it,
// every probe's comparison is known, so this visits the positions the search visits and returns
// what it returns.
std::int32_t replayProbes(const RecIndex* index, std::int32_t count, std::int32_t first,
                          std::int32_t end, std::int32_t* position, std::int32_t matchKind) {
    *position = 0;
    std::int32_t lo = 0;
    std::int32_t hi = count - 1;
    while (lo <= hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (mid >= end) {
            hi = mid - 1;
        } else if (mid < first) {
            lo = mid + 1;
        } else {
            std::int32_t found = mid;
            if (index->key.uniqueMode == 0 && matchKind != RSTORE_MATCH_ANY) {
                if (matchKind == RSTORE_MATCH_FIRST) {
                    found = first;
                } else if (matchKind == RSTORE_MATCH_LAST) {
                    found = end - 1;
                } else {
                    return RSTORE_E_BAD_MODE;
                }
            }
            *position = found;
            return 1;
        }
    }
    *position = lo;
    return 0;
}

// What replayProbes returns, without the probes where they cannot matter: with no equal entry
// the search narrows to the insertion point, `first`; with a single one it meets that entry,
// whatever the match kind (a bad kind aside). Only a longer run needs the probes, to know which
// of its entries the search meets first.
std::int32_t replaySearch(const RecIndex* index, std::int32_t count, std::int32_t first,
                          std::int32_t end, std::int32_t* position, std::int32_t matchKind) {
    if (end - first > 1) {
        return replayProbes(index, count, first, end, position, matchKind);
    }
    std::int32_t rc = end > first ? 1 : 0;
    *position = first;
    if (rc == 1 && index->key.uniqueMode == 0 && matchKind != RSTORE_MATCH_ANY &&
        matchKind != RSTORE_MATCH_FIRST && matchKind != RSTORE_MATCH_LAST) {
        rc = RSTORE_E_BAD_MODE;
        *position = 0;
    }
    [[maybe_unused]] std::int32_t probed = -1;
    NUTROVA_ASSERT(replayProbes(index, count, first, end, &probed, matchKind) == rc &&
                   probed == *position);
    return rc;
}

// indexSearchSized on an index whose images may stand in for its records (see RecIndex): the
// run of entries equal to the key is bounded by two descents over the images, and records are
// read only where images are equal and do not decide. The set-aside entry's record is never
// read, as the search over the records never reads it: an update may be handing in that
// record's own bytes, rewritten since its image was made. *compared (when not null) receives a
// position whose record was compared equal to the key, or -1.
std::int32_t searchByImages(RecIndex* index, const void* key, std::int32_t keyLength,
                            std::int32_t* position, std::int32_t matchKind, std::int32_t skip,
                            std::int32_t* compared = nullptr) {
    if (compared != nullptr) {
        *compared = -1;
    }
    std::uint64_t image = 0;
    const std::int32_t where = keyImage(index, key, keyLength, &image);
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (where > 0) {
        first = index->count;
        end = index->count;
    } else if (where == 0) {
        treeImageRun(index, image, &first, &end);
    }
    std::int32_t count = index->count;
    if (skip >= 0) {
        // Without the set-aside entry the images still run in order: the run loses that entry
        // when it held it, and positions past it count one lower.
        first -= skip < first ? 1 : 0;
        end -= skip < end ? 1 : 0;
        --count;
    }
    if (!index->keyExact && first < end) {
        EntryReader reader(index);
        auto order = [&](std::int32_t at) {
            RecordBlock* block = nullptr;
            reader.at(skip >= 0 && at >= skip ? at + 1 : at, &block);
            const std::int32_t result =
                compareKeys(index, recordData(block), block->length, key, keyLength);
            if (result == 0 && compared != nullptr) {
                *compared = at;
            }
            return result;
        };
        std::int32_t lo = first;
        std::int32_t hi = end;
        while (lo < hi) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            if (order(mid) < 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        first = lo;
        hi = end;
        while (lo < hi) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            if (order(mid) <= 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        end = lo;
    }
    return replaySearch(index, count, first, end, position, matchKind);
}

}  // namespace

bool rstore::internal::imagesUsable(const RecIndex* index) {
    NUTROVA_ASSERT(!index->imagesTrusted || !indexSuspended(index));
    return index->imagesTrusted && index->keyKind != KeyImageKind::None && keyImagesEnabled();
}

std::int32_t rstore::internal::entryPosition(RecIndex* index, std::int32_t record) {
    // Longest run of equal images searched entry by entry before the locator is asked instead.
    constexpr std::int32_t kRunScanLimit = 32;
    const RecStore* store = index->store;
    if (imagesUsable(index) && record >= 0 && record < store->slotCount &&
        store->slots[record] != nullptr) {
        RecordBlock* block = store->slots[record];
        std::uint64_t image = 0;
        if (keyImage(index, recordData(block), block->length, &image) == 0) {
            // An entry of the record has the image of its stored bytes, so it lies in this run,
            // unless the caller has rewritten its key bytes and not yet updated it: then the
            // locator answers.
            std::int32_t first = 0;
            std::int32_t end = 0;
            treeImageRun(index, image, &first, &end);
            if (end - first <= kRunScanLimit) {
                EntryReader reader(index);
                for (std::int32_t at = first; at < end; ++at) {
                    if (reader.at(at) == record) {
                        return at;
                    }
                }
            }
        }
    }
    return treeFind(index, record);
}

void rstore::internal::indexPrefetch(const RecIndex* index, std::int32_t record,
                                     std::int32_t length, const void* bytes) {
    std::uint64_t image = 0;
    if (indexSuspended(index) || !imagesUsable(index) ||
        keyImage(index, bytes, length, &image) != 0) {
        return;
    }
    if (record >= 0 && record < index->store->slotCount) {
        const RecordBlock* own = index->store->slots[record];
        std::uint64_t ownImage = 0;
        if (own != nullptr && keyImage(index, recordData(own), own->length, &ownImage) == 0 &&
            ownImage == image) {
            // The image is kept, so the entry most likely stays in its leaf, which an index
            // without equal keys does not even look at when the key is kept (see entryStays).
            if (!keptKeyStays(index)) {
                treePrefetchRecord(index, record);
            }
            return;
        }
        treePrefetchRecord(index, record);
    }
    treePrefetchImage(index, image);
}

namespace {

// From the entry *mid, equal to the key, walks the run of equal entries one by one to its first
// (RSTORE_MATCH_FIRST) or last (RSTORE_MATCH_LAST) entry, comparing each neighbour through
// compareAt(position, &rc) over positions 0 to count - 1. Returns 0 with *mid on that entry, a
// failed comparison's code, or RSTORE_E_BAD_MODE for any other kind (comparing nothing).
template <typename CompareAt>
std::int32_t walkEqualRun(CompareAt& compareAt, std::int32_t count, std::int32_t matchKind,
                          std::int32_t* mid) {
    const std::int32_t step = matchKind == RSTORE_MATCH_FIRST  ? -1
                              : matchKind == RSTORE_MATCH_LAST ? 1
                                                               : 0;
    if (step == 0) {
        return RSTORE_E_BAD_MODE;
    }
    for (std::int32_t next = *mid + step; next >= 0 && next < count; next += step) {
        std::int32_t rc = 0;
        const std::int32_t order = compareAt(next, &rc);
        if (rc != 0) {
            return rc;
        }
        if (order != 0) {
            break;
        }
        *mid = next;
    }
    return 0;
}

// The binary search over the entries, reading their records.
std::int32_t searchByRecords(RecIndex* index, const void* key, std::int32_t keyLength,
                             std::int32_t* position, std::int32_t matchKind, std::int32_t skip) {
    RecStore* store = index->store;
    EntryReader reader(index);
    // The binary search runs over positions as over a plain array of the entries; with skip set,
    // positions from skip on read the entry one further on.
    const std::int32_t count = skip >= 0 ? index->count - 1 : index->count;
    // Compares the record of entry `at` with the key; 0 or an error through *rc.
    // An entry whose slot holds no block (a marked entry, or a damaged index's) is reported as
    // the slot table reports its number.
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
                rc = walkEqualRun(compareAt, count, matchKind, &mid);
                if (rc != 0) {
                    return rc;
                }
            }
            *position = mid;
            return 1;
        }
    }
    *position = lo;
    return 0;
}

}  // namespace

std::int32_t rstore::internal::indexSearchSized(RecIndex* index, const void* key,
                                                std::int32_t keyLength, std::int32_t* position,
                                                std::int32_t matchKind, std::int32_t skip) {
    if (imagesUsable(index)) {
        return searchByImages(index, key, keyLength, position, matchKind, skip);
    }
    return searchByRecords(index, key, keyLength, position, matchKind, skip);
}

std::int32_t rstore::internal::indexSearch(RecIndex* index, const void* key, std::int32_t* position,
                                           std::int32_t matchKind) {
    if (!imagesUsable(index)) {
        return searchByRecords(index, key, -1, position, matchKind, -1);
    }
    std::int32_t compared = -1;
    const std::int32_t rc = searchByImages(index, key, -1, position, matchKind, -1, &compared);
    if (rc != 1 || compared == *position) {
        return rc;
    }
    // In key order the entry found has the key, and the caller is about to read its record. A
    // record whose key bytes a caller rewrote and has not yet updated (see rstore.h) can break
    // that order, or leave an image that no longer stands for its key; the search over the
    // records then decides, as it reports only entries it compared equal.
    RecordBlock* block = nullptr;
    treeEntryAt(index, *position, &block);
    if (compareKeys(index, recordData(block), block->length, key, -1) == 0) {
        return rc;
    }
    return searchByRecords(index, key, -1, position, matchKind, -1);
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

std::int32_t rstore::internal::indexInsert(RecIndex* index, std::int32_t record,
                                           std::int32_t length, const void* bytes, bool checkOnly,
                                           std::int32_t skip, std::int32_t* where, bool* distinct) {
    if (indexSuspended(index)) {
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
    const bool found = rc == 1;  // an entry of the key
    if (found) {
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
        if (distinct != nullptr) {
            *distinct = !found;
        }
        return 0;
    }
    rc = treeReserve(index, record);
    if (rc != 0) {
        return rc;
    }
    treeInsert(index, position, record, entryImage(index, bytes, length), !found);
    setCursor(index, position);
    return 0;
}

std::int32_t rstore::internal::indexRemove(RecIndex* index, std::int32_t record) {
    if (index == nullptr) {
        return 0;
    }
    const std::int32_t position = entryPosition(index, record);
    if (position < 0) {
        return 0;
    }
    if (indexSuspended(index)) {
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
    made->keysDistinct = true;  // no entry yet
    made->magic = RSTORE_INDEX_MAGIC;
    made->number = static_cast<std::int16_t>(number);
    made->store = store;
    made->key = key;
    setKeyKind(made);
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
            rc = indexInsert(made, r, block->length, recordData(block), false);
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
    return indexInsert(store->indexes[index], -1, length, bytes, true);
}
