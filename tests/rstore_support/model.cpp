/*
 * Predicts the store's results by doing each operation on plain vectors: records in slots, freed
 * numbers on a stack, and per index a vector of record numbers with a cursor. Changes to records
 * reach the indexes through indexInsert and indexRemove. Entries known to be in key order are
 * searched with equalRun, while loose ones go through probe, whose result depends on the entries
 * it meets. Where equal keys leave a new entry's place open, place reads the store's choice
 * through view_, so the store must perform an insertion before the model does. Failures are
 * negative status codes, and violation_ keeps the first disagreement.
 */
#include "rstore_support/model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace rstore_support {
namespace {

// ---- Key rules ------------------------------------------------------------------------------

// How the values of a key field compare, by its type code.
enum class Compare { Int16, UInt16, Int32, Float32, Float64, Text, TextPointer, Run };

struct TypeRule {
    std::int32_t code;
    Compare compare;
};

// Every type code a key definition can hold (positive codes are recorded as byte runs).
constexpr TypeRule kTypeRules[] = {
    {0, Compare::Int16},    {-11, Compare::Int16},      {-1, Compare::UInt16},
    {-12, Compare::UInt16}, {-2, Compare::Int32},       {-3, Compare::Int32},
    {-4, Compare::Int32},   {-5, Compare::Int32},       {-13, Compare::Int32},
    {-14, Compare::Int32},  {-9, Compare::Float32},     {-10, Compare::Float64},
    {-7, Compare::Text},    {-8, Compare::TextPointer}, {-6, Compare::Run},
};

Compare comparisonOf(std::int32_t type) {
    for (const TypeRule& rule : kTypeRules) {
        if (rule.code == type) {
            return rule.compare;
        }
    }
    // A code that is not in the table, such as a positive one, compares as plain bytes.
    return Compare::Run;
}

// Flags are one of four values, not bits: 1 descending, 2 case-insensitive, 3 both.
bool descending(std::int32_t flags) {
    return flags == 1 || flags == 3;
}
bool ignoresCase(std::int32_t flags) {
    return flags == 2 || flags == 3;
}
// Folds the ASCII letters alone, whatever the locale, so bytes from 128 up keep their value.
std::uint8_t fold(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// A text pointer does not count as text here: it fills a fixed number of bytes in the record, and
// its text lies elsewhere.
bool isText(const KeyField& field) {
    return comparisonOf(field.type) == Compare::Text;
}
// Where the field ends for the length test: a text needs only its first byte.
std::int64_t fieldEnd(const KeyField& field) {
    // Added in 64 bits so that a large offset cannot overflow. A text of length 20 at offset 8
    // ends at 9 for this test, a 4-byte integer there at 12.
    return std::int64_t{field.offset} + (isText(field) ? 1 : field.length);
}

// One side of a comparison; a length of -1 holds every field.
struct Side {
    const std::uint8_t* bytes;
    std::int32_t length;

    bool holds(const KeyField& field) const { return length < 0 || fieldEnd(field) <= length; }
    // The text from offset on, ending at its zero byte or at the buffer's end.
    std::string textFrom(std::int64_t offset, bool folded) const {
        std::string text;
        // The length is tested before the byte is read. With length -1 nothing but the zero byte
        // ends the loop, so such a buffer must hold one.
        for (std::int64_t i = offset; (length < 0 || i < length) && bytes[i] != 0; ++i) {
            text.push_back(static_cast<char>(folded ? fold(bytes[i]) : bytes[i]));
        }
        return text;
    }
};

template <typename T>
T valueAt(const std::uint8_t* at) {
    // Copied instead of read through a cast pointer, because a field may lie at an offset that is
    // not aligned for T.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
int ordered(T a, T b) {
    // NaN sorts above every number and equal to another NaN. With plain comparisons it would seem
    // equal to everything, and the entries would have no consistent order for a binary search.
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) {
            return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
        }
    }
    return a < b ? -1 : (b < a ? 1 : 0);
}

int orderedTexts(const std::string& a, const std::string& b) {
    // Unsigned bytes, a shorter text first.
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    // memcmp may return any negative or positive value. Reducing it to -1 or 1 lets compareKey
    // negate it without overflow.
    return c != 0 ? (c < 0 ? -1 : 1) : ordered(a.size(), b.size());
}

// The field holds an address, so the text must still exist when keys are compared. A null pointer
// counts as an empty text and equals a pointer to one.
std::string pointedText(const std::uint8_t* at, bool folded) {
    const auto* text = valueAt<const std::uint8_t*>(at);
    return text == nullptr ? std::string() : Side{text, -1}.textFrom(0, folded);
}

// One field, ascending.
int compareField(const KeyField& field, Side a, Side b) {
    // A field that the record is too short for sorts below one that is present, and two missing
    // ones are equal. compareKey turns the result round for a descending field, so short records
    // then come last.
    if (!a.holds(field) || !b.holds(field)) {
        return a.holds(field) == b.holds(field) ? 0 : (a.holds(field) ? 1 : -1);
    }
    const std::uint8_t* pa = a.bytes + field.offset;
    const std::uint8_t* pb = b.bytes + field.offset;
    const bool folded = ignoresCase(field.flags);
    switch (comparisonOf(field.type)) {
        case Compare::Int16:
            return ordered(valueAt<std::int16_t>(pa), valueAt<std::int16_t>(pb));
        case Compare::UInt16:
            return ordered(valueAt<std::uint16_t>(pa), valueAt<std::uint16_t>(pb));
        case Compare::Int32:
            return ordered(valueAt<std::int32_t>(pa), valueAt<std::int32_t>(pb));
        case Compare::Float32:
            return ordered(valueAt<float>(pa), valueAt<float>(pb));
        case Compare::Float64:
            return ordered(valueAt<double>(pa), valueAt<double>(pb));
        case Compare::Text:
            return orderedTexts(a.textFrom(field.offset, folded), b.textFrom(field.offset, folded));
        case Compare::TextPointer:
            return orderedTexts(pointedText(pa, folded), pointedText(pb, folded));
        case Compare::Run:
            break;
    }
    // A run is compared over its full length, zero bytes included, unlike a text, which ends at
    // its first zero byte.
    std::string x(pa, pa + field.length);
    std::string y(pb, pb + field.length);
    if (folded) {
        std::transform(x.begin(), x.end(), x.begin(), [](char c) {
            return static_cast<char>(fold(static_cast<std::uint8_t>(c)));
        });
        std::transform(y.begin(), y.end(), y.begin(), [](char c) {
            return static_cast<char>(fold(static_cast<std::uint8_t>(c)));
        });
    }
    return orderedTexts(x, y);
}

std::int32_t lengthOf(const Bytes& bytes) {
    return static_cast<std::int32_t>(bytes.size());
}

}  // namespace

const char* nameOf(IndexState state) {
    switch (state) {
        case IndexState::Complete:
            return "complete";
        case IndexState::Partial:
            return "partial";
        case IndexState::Loose:
            return "loose";
    }
    return "?";
}

std::int32_t modelValidator(std::int32_t length, const void* bytes) {
    const bool bang = length > 0 && *static_cast<const std::uint8_t*>(bytes) == '!';
    // The condition as a whole, length or leading '!', chooses the code. The first byte is read
    // after the length is known to be positive, so an empty record may come with a null pointer.
    return length == kRefusedLength || bang ? kValidatorCode : 0;
}

// The first field that differs decides. If field 0 is equal and a descending field 1 holds 3
// against 7, compareField gives -1 and the result is 1. A length of -1 marks a search key, taken
// to hold every field.
std::int32_t compareKey(const KeyDef& key, const std::uint8_t* a, std::int32_t aLength,
                        const std::uint8_t* b, std::int32_t bLength) {
    for (std::int32_t f = 0; f < key.fieldCount; ++f) {
        const int c = compareField(key.fields[f], Side{a, aLength}, Side{b, bLength});
        if (c != 0) {
            return descending(key.fields[f].flags) ? -c : c;
        }
    }
    return 0;
}

// ---- Records and orders ---------------------------------------------------------------------

std::int32_t Model::liveCount() const {
    // Each empty slot has its number on the free stack exactly once, so five slots with two free
    // numbers leave three records.
    return static_cast<std::int32_t>(slots.size() - freeStack.size());
}

bool Model::live(std::int32_t record) const {
    return record >= 0 && record < static_cast<std::int32_t>(slots.size()) &&
           slots[static_cast<std::size_t>(record)].has_value();
}

// A number out of range is reported before a missing index. Without mustExist an empty slot
// passes, as addIndex needs.
std::int32_t Model::checkIndex(std::int32_t number, bool mustExist) const {
    if (number < 0 || number >= indexSlots) {
        return RSTORE_E_BAD_INDEX;
    }
    return mustExist && !indexes[static_cast<std::size_t>(number)] ? RSTORE_E_NO_SUCH_INDEX : 0;
}

std::int32_t Model::checkOrder(std::int32_t order) const {
    return order == RSTORE_NO_INDEX ? 0 : checkIndex(order, true);
}

bool Model::fits(std::int32_t length) const {
    // A record takes a block of its length plus 12, rounded up to a multiple of 8; a block must
    // fit a page after the page's 12-byte header.
    const std::int64_t block = (std::int64_t{length} + 12 + 7) / 8 * 8;
    // With a page size of 512, 500 bytes remain and the largest block is 496, so a length of 484
    // fits and 485, which needs 504, does not.
    return length >= 0 && block <= pageSize - 12;
}

void Model::broken(const std::string& what) {
    if (violation_.empty()) {
        violation_ = what;
    }
}

// ---- One index ------------------------------------------------------------------------------

std::int32_t Model::admits(const ModelIndex& index, const Bytes& bytes) const {
    // The lengths are tested for all fields before the template is read. A record too short for
    // the key is an error in an index without a filter, but merely stays out of a filtered one.
    const bool filtered = !index.filter.empty();
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        if (fieldEnd(index.key.fields[f]) > lengthOf(bytes)) {
            return filtered ? RSTORE_E_NOT_IN_INDEX : RSTORE_E_SHORT_RECORD;
        }
    }
    // The filter holds the template's field values back to back in key order, not at their record
    // offsets. For fields of lengths 4 and 2, the second value starts at filter byte 4.
    std::size_t packed = 0;
    for (std::int32_t f = 0; filtered && f < index.key.fieldCount; ++f) {
        const KeyField& field = index.key.fields[f];
        const auto want = index.filter.begin() + static_cast<std::ptrdiff_t>(packed);
        packed += static_cast<std::size_t>(field.length);
        const Compare compare = comparisonOf(field.type);
        if (compare == Compare::Text || compare == Compare::Run) {
            // A zero template byte matches anything; so a text template is a prefix.
            for (std::int32_t i = 0; i < field.length; ++i) {
                const std::uint8_t w = want[i];
                const std::int64_t at = std::int64_t{field.offset} + i;
                if (w == 0) {
                    continue;
                }
                // The test at the top asked for just the first byte of a text, so a longer
                // template can still reach past the record's end here.
                if (at >= lengthOf(bytes)) {
                    return RSTORE_E_NOT_IN_INDEX;
                }
                const std::uint8_t have = bytes[static_cast<std::size_t>(at)];
                if (ignoresCase(field.flags) ? fold(have) != fold(w) : have != w) {
                    return RSTORE_E_NOT_IN_INDEX;
                }
            }
            continue;
        }
        // A value whose template bytes are all zero matches anything; another one only itself.
        const bool anyValue = std::all_of(want, want + field.length, [](auto b) { return b == 0; });
        // Bytes are compared here, not values: a pointer field matches the same address only, not
        // an equal text elsewhere.
        if (!anyValue && !std::equal(want, want + field.length, bytes.begin() + field.offset)) {
            return RSTORE_E_NOT_IN_INDEX;
        }
    }
    return 0;
}

std::int32_t Model::compareEntry(const ModelIndex& index, std::int32_t at, const std::uint8_t* key,
                                 std::int32_t keyLength, std::int32_t* rc) const {
    const std::int32_t record = index.entries[static_cast<std::size_t>(at)];
    // An entry without a record has no key to compare. A -1 mark or a freed number gives
    // RSTORE_E_EMPTY_SLOT, another number outside the slots RSTORE_E_BAD_POSITION. The 0 returned
    // with it looks like equality, so callers must test rc first.
    if (!live(record)) {
        *rc = record == -1 || (record >= 0 && record < static_cast<std::int32_t>(slots.size()))
                  ? RSTORE_E_EMPTY_SLOT
                  : RSTORE_E_BAD_POSITION;
        return 0;
    }
    *rc = 0;
    const Bytes& bytes = *slots[static_cast<std::size_t>(record)];
    return compareKey(index.key, bytes.data(), lengthOf(bytes), key, keyLength);
}

// Returns 1 with the position of an equal entry, 0 with the insertion point, or a negative code
// when it meets an entry without a record. In a loose index the answer depends on which entries
// are visited, so another midpoint rule would give other results. For keys 10, 20, 30 and the key
// 25 it visits positions 1 and 2 and ends with insertion point 2.
std::int32_t Model::probe(const ModelIndex& index, const std::uint8_t* key, std::int32_t keyLength,
                          std::int32_t kind, std::int32_t* position) const {
    const auto count = static_cast<std::int32_t>(index.entries.size());
    std::int32_t rc = 0;
    std::int32_t lo = 0;
    std::int32_t hi = count - 1;
    *position = 0;
    while (lo <= hi) {
        std::int32_t mid = (lo + hi) / 2;
        const std::int32_t c = compareEntry(index, mid, key, keyLength, &rc);
        if (rc != 0) {
            return rc;
        }
        if (c > 0) {
            hi = mid - 1;
            continue;
        }
        if (c < 0) {
            lo = mid + 1;
            continue;
        }
        // Kind 0 accepts whichever equal entry was met, kind 1 walks to the first of its equal
        // neighbours and kind 2 to the last. The walk is made just for keys with uniqueMode 0.
        if (index.key.uniqueMode == 0 && kind != 0) {
            const std::int32_t step = kind == 1 ? -1 : 1;
            while (mid + step >= 0 && mid + step < count &&
                   compareEntry(index, mid + step, key, keyLength, &rc) == 0 && rc == 0) {
                mid += step;
            }
            // compareEntry returns 0 for a dead neighbour too, so the loop also stops on rc, and
            // the whole search then fails.
            if (rc != 0) {
                return rc;
            }
        }
        *position = mid;
        return 1;
    }
    *position = lo;
    return 0;
}

// Sets the half-open range of entries equal to key; when there are none, both ends are the
// insertion point. Keys 10, 20, 20, 30 give 1 and 3 for 20, and 3 and 3 for 25. The entries must
// be live and in key order, since slots are dereferenced without a test, so loose indexes must not
// come here.
void Model::equalRun(const ModelIndex& index, const std::uint8_t* key, std::int32_t keyLength,
                     std::int32_t* first, std::int32_t* end) const {
    auto sign = [&](std::int32_t record) {
        const Bytes& bytes = *slots[static_cast<std::size_t>(record)];
        return compareKey(index.key, bytes.data(), lengthOf(bytes), key, keyLength);
    };
    const auto& e = index.entries;
    const auto below =
        std::partition_point(e.begin(), e.end(), [&](auto r) { return sign(r) < 0; });
    const auto upTo = std::partition_point(below, e.end(), [&](auto r) { return sign(r) == 0; });
    *first = static_cast<std::int32_t>(below - e.begin());
    *end = static_cast<std::int32_t>(upTo - e.begin());
}

std::int32_t Model::place(std::int32_t number, const ModelIndex& index, std::int32_t record,
                          std::int32_t first, std::int32_t end) {
    // Without equal entries the key order fixes the place, and without a view there is no choice
    // to read.
    if (first == end || view_ == nullptr) {
        return first;
    }
    const auto stored = view_->entries(number);
    if (!stored) {
        return first;  // the store dropped the index again: nothing to observe
    }
    // The place the store's entries show for record among the equal entries already there
    // (the entries below them stand before it anyway); when the store gave the record up again,
    // the cursor stayed where the record stood.
    std::vector<std::int32_t> run(index.entries.begin() + first, index.entries.begin() + end);
    // Sorted by record number for binary_search; the order within the run no longer matters, only
    // membership.
    std::sort(run.begin(), run.end());
    std::int32_t at = view_->cursor(number);
    std::int32_t before = 0;
    // Counts the run's records that the store lists ahead of the new one. If the equal entries
    // from position 4 are records 7, 2, 9 and the store lists 7, 11, 2, 9, record 11 has one
    // before it and goes to position 5.
    for (const std::int32_t other : *stored) {
        if (other == record) {
            at = first + before;
            break;
        }
        before += std::binary_search(run.begin(), run.end(), other) ? 1 : 0;
    }
    // A new entry takes the position of an equal one and pushes that one up, so end, the place
    // behind the last equal entry, is already outside.
    if (at < first || at >= end) {
        broken("index " + std::to_string(number) + ": record " + std::to_string(record) +
               " entered at " + std::to_string(at) + ", outside the equal keys at " +
               std::to_string(first) + " to " + std::to_string(end - 1));
        return first;
    }
    return at;
}

std::int32_t Model::indexInsert(std::int32_t number, ModelIndex& index, std::int32_t record,
                                const Bytes& bytes, bool checkOnly) {
    // A suspended index takes nothing and objects to nothing, so even a check-only call succeeds.
    if (index.suspended) {
        return 0;
    }
    const std::int32_t admitted = admits(index, bytes);
    // A short record is refused in either mode. One that the filter rejects is reported to a
    // check-only call, while an insertion quietly leaves it out of this index.
    if (admitted == RSTORE_E_SHORT_RECORD || (admitted != 0 && checkOnly)) {
        return admitted;
    }
    if (admitted != 0) {
        return 0;
    }
    std::int32_t first = 0;
    std::int32_t end = 0;
    // A loose index may be out of order or hold -1 marks, which equalRun cannot handle. probe
    // tests each entry it meets.
    if (index.state == IndexState::Loose) {
        const std::int32_t rc = probe(index, bytes.data(), lengthOf(bytes), 0, &first);
        if (rc < 0) {
            return rc;
        }
        end = first + rc;  // the entry met, or the insertion point
    } else {
        equalRun(index, bytes.data(), lengthOf(bytes), &first, &end);
    }
    if (first < end && index.key.uniqueMode == 1) {
        return RSTORE_E_DUPLICATE;
    }
    // Mode 2 keeps the entry already there: the record is stored all the same, without an entry in
    // this index. Mode 1 above refuses the record.
    if (first < end && index.key.uniqueMode == 2) {
        return checkOnly ? RSTORE_E_DUPLICATE : 0;
    }
    if (checkOnly) {
        return 0;
    }
    const std::int32_t at =
        index.state == IndexState::Loose ? first : place(number, index, record, first, end);
    index.entries.insert(index.entries.begin() + at, record);
    // An insertion leaves the index cursor on the new entry, and place depends on the store doing
    // so too.
    index.cursor = at;
    return 0;
}

void Model::indexRemove(ModelIndex& index, std::int32_t record) {
    const auto at = std::find(index.entries.begin(), index.entries.end(), record);
    if (at == index.entries.end()) {
        return;
    }
    // A suspended index keeps its positions and marks the entry with -1, which later reads report
    // as an empty slot. Otherwise the gap closes and the cursor stays put, so it may now stand on
    // the following entry.
    if (index.suspended) {
        *at = -1;
    } else {
        index.entries.erase(at);
    }
}

// ---- Records --------------------------------------------------------------------------------

std::int32_t Model::insertRecord(const Bytes& bytes) {
    if (!fits(lengthOf(bytes))) {
        return RSTORE_E_TOO_BIG;
    }
    // The number freed last is reused first; a new number is taken when none is free.
    const std::int32_t record =
        freeStack.empty() ? static_cast<std::int32_t>(slots.size()) : freeStack.back();
    // The record is not in slots yet, so its bytes are passed along. Slots and free stack change
    // after all indexes have accepted it.
    for (std::int32_t i = 0; i < indexSlots; ++i) {
        auto& index = indexes[static_cast<std::size_t>(i)];
        const std::int32_t rc = index ? indexInsert(i, *index, record, bytes, false) : 0;
        if (rc != 0) {
            // One refusal takes the record out of the indexes that had accepted it. Their cursors
            // are not put back and stay where the entry stood.
            for (auto& each : indexes) {
                if (each) {
                    indexRemove(*each, record);
                }
            }
            return rc;
        }
    }
    if (freeStack.empty()) {
        slots.emplace_back(bytes);
    } else {
        freeStack.pop_back();
        slots[static_cast<std::size_t>(record)] = bytes;
    }
    current = record;
    return 0;
}

// The validator comes before the size test. A record that moves in update goes straight to
// insertRecord, so it is not validated a second time.
std::int32_t Model::insert(const Bytes& bytes) {
    if (validator && modelValidator(lengthOf(bytes), bytes.data()) != 0) {
        return kValidatorCode;
    }
    return insertRecord(bytes);
}

std::int32_t Model::deleteRecord(std::int32_t record) {
    if (!live(record)) {
        return RSTORE_E_BAD_POSITION;
    }
    for (auto& index : indexes) {
        if (index) {
            indexRemove(*index, record);
        }
    }
    slots[static_cast<std::size_t>(record)].reset();
    // On top of the stack, so the next insertion takes this number. The physical cursor does not
    // move and may now stand on an empty slot.
    freeStack.push_back(record);
    return 0;
}

// The order must have passed checkOrder, since the index is dereferenced here. An entry without a
// record gives another code for an update than for a removal.
std::int32_t Model::underCursor(std::int32_t order, bool forUpdate, std::int32_t* record) const {
    if (order == RSTORE_NO_INDEX) {
        *record = current;
        return live(current) ? 0 : RSTORE_E_BAD_POSITION;
    }
    const ModelIndex& index = *indexes[static_cast<std::size_t>(order)];
    if (index.cursor < 0 || index.cursor >= static_cast<std::int32_t>(index.entries.size())) {
        return RSTORE_E_BAD_POSITION;
    }
    *record = index.entries[static_cast<std::size_t>(index.cursor)];
    if (!live(*record)) {
        return forUpdate ? RSTORE_E_EMPTY_SLOT : RSTORE_E_BAD_POSITION;
    }
    return 0;
}

std::int32_t Model::update(std::int32_t order, const Bytes& data, bool own,
                           std::int32_t blockSize) {
    if (validator && modelValidator(lengthOf(data), data.data()) != 0) {
        return kValidatorCode;
    }
    std::int32_t record = -1;
    std::int32_t rc = checkOrder(order);
    if (rc == 0) {
        rc = underCursor(order, true, &record);
    }
    if (rc != 0) {
        return rc;
    }
    // A record outgrowing its block moves: deleted and inserted again, under its own number.
    const bool moves = lengthOf(data) + 12 > blockSize;
    // The size limit of fits applies to a moving record. One growing inside its block is not held
    // to it, which loadStatus has to allow for.
    if (moves && (own || !fits(lengthOf(data)))) {
        return RSTORE_E_TOO_BIG;
    }
    Model after = *this;  // a failing update changes nothing
    if (moves) {
        // Deleting puts the number on top of the free stack and the insertion takes it off again,
        // which keeps the number. A suspended index ends up with a -1 mark here, whereas an update
        // in place leaves its entry alone.
        after.deleteRecord(record);
        rc = after.insertRecord(data);
    } else {
        after.slots[static_cast<std::size_t>(record)] = data;
        for (std::int32_t i = 0; i < indexSlots && rc == 0; ++i) {
            auto& index = after.indexes[static_cast<std::size_t>(i)];
            if (index && !index->suspended) {
                // The old entry must go first. Left in place it could be met as a duplicate of its
                // own record, or stand out of order under the new key.
                indexRemove(*index, record);
                rc = after.indexInsert(i, *index, record, data, false);
            }
        }
    }
    if (rc == 0) {
        *this = std::move(after);
    }
    return rc;
}

std::int32_t Model::remove(std::int32_t order) {
    std::int32_t record = -1;
    std::int32_t rc = checkOrder(order);
    if (rc == 0) {
        rc = underCursor(order, false, &record);
    }
    return rc != 0 ? rc : deleteRecord(record);
}

// ---- Reading --------------------------------------------------------------------------------

Found Model::navigate(std::int32_t order, Move move, std::int32_t position) {
    const std::int32_t rc = checkOrder(order);
    if (rc != 0) {
        return Found{rc, -1};
    }
    return order == RSTORE_NO_INDEX
               ? movePhysical(move, position)
               : moveInIndex(*indexes[static_cast<std::size_t>(order)], move, position);
}

Found Model::movePhysical(Move move, std::int32_t position) {
    Found found;
    const auto slotCount = static_cast<std::int32_t>(slots.size());
    // The first stored record from `from` on in direction step, or -1.
    auto scan = [&](std::int32_t from, std::int32_t step) {
        // Empty slots are stepped over here. moveInIndex, by contrast, stops on a marked entry and
        // reports it.
        for (std::int32_t r = from; r >= 0 && r < slotCount; r += step) {
            if (live(r)) {
                return r;
            }
        }
        return -1;
    };
    std::int32_t target = current;
    switch (move) {
        case Move::Current:
            // An empty store has nothing to be found. Otherwise the cursor is judged at the end by
            // what it stands on.
            found.status = slotCount < 1 ? RSTORE_E_NOT_FOUND : 0;
            break;
        case Move::First:
            target = scan(0, 1);
            break;
        case Move::Last:
            target = scan(slotCount - 1, -1);
            break;
        case Move::Next:
            target = scan(std::max(current + 1, 0), 1);
            break;
        case Move::Previous:
            // A cursor past the end starts from the last slot: with four slots and the cursor at
            // 9, the scan begins at 3.
            target = scan(std::min(current - 1, slotCount - 1), -1);
            break;
        case Move::To:
            found.status = position < 0 || position >= slotCount ? RSTORE_E_BAD_POSITION : 0;
            target = position;
            break;
    }
    // For a scan, -1 means that nothing was found. For Current it is a cursor value, reported
    // below as an empty slot.
    const bool scanned = move != Move::Current && move != Move::To;
    if (scanned && target < 0) {
        found.status = RSTORE_E_NOT_FOUND;
    }
    // A move that fails up to here leaves the cursor where it was.
    if (found.status != 0) {
        return found;
    }
    current = target;  // set first: an empty slot is reported with the cursor on it
    found.record = target;
    found.status = live(target)                         ? 0
                   : target == -1 || target < slotCount ? RSTORE_E_EMPTY_SLOT
                                                        : RSTORE_E_BAD_POSITION;
    return found;
}

Found Model::moveInIndex(ModelIndex& index, Move move, std::int32_t position) {
    Found found;
    const auto count = static_cast<std::int32_t>(index.entries.size());
    const std::int32_t c = index.cursor;
    // Where each move aims, in the order of Move; a step back from past the end lands on the
    // last entry.
    const std::int32_t aims[] = {
        c,                       // Current
        0,                       // First
        count - 1,               // Last
        std::max(c + 1, 0),      // Next
        std::min(c, count) - 1,  // Previous
        position,                // To
    };
    // With three entries and the cursor at 7, Previous aims at 2. From position 0 it aims at -1
    // and fails below.
    const std::int32_t target = aims[static_cast<std::size_t>(move)];
    const bool stays = move == Move::Current || move == Move::To;  // no step to fail
    // Move::To is left out, so on an empty index it falls through to the range test and reports a
    // bad position, not a missing record.
    if (count < 1 && move != Move::To) {
        found.status = RSTORE_E_NOT_FOUND;
    } else if (target < 0 || target >= count) {
        found.status = stays ? RSTORE_E_BAD_POSITION : RSTORE_E_NOT_FOUND;
    }
    if (found.status != 0) {
        return found;
    }
    index.cursor = target;  // set first: a marked entry is reported with the cursor on it
    found.record = index.entries[static_cast<std::size_t>(target)];
    found.status = live(found.record) ? 0 : RSTORE_E_EMPTY_SLOT;
    return found;
}

Found Model::find(std::int32_t number, Find kind, const std::uint8_t* key) {
    Found found{checkIndex(number, true), -1};
    if (found.status == 0 && key == nullptr) {
        found.status = RSTORE_E_NO_KEY;
    }
    if (found.status != 0) {
        return found;
    }
    ModelIndex& index = *indexes[static_cast<std::size_t>(number)];
    // Picks the end of a run of equal keys that the search starts from. Less must start at the
    // first so that its step back leaves the run, and Greater at the last for its step forward.
    const bool towardFirst = kind == Find::Equal || kind == Find::Less || kind == Find::AtOrBefore;
    // f: the found entry (first or last of the equal ones, or the one met); p: the insertion
    // point when none is equal.
    bool equal = false;
    std::int32_t f = 0;
    // equalRun needs entries in order, so a loose index is probed. With a uniqueMode outside 0 to
    // 2, probe returns the equal entry it met without walking to an end of the run.
    if (index.state == IndexState::Loose || index.key.uniqueMode < 0 || index.key.uniqueMode > 2) {
        const std::int32_t rc = probe(index, key, -1, towardFirst ? 1 : 2, &f);
        if (rc < 0) {
            found.status = rc;
            return found;
        }
        equal = rc == 1;
    } else {
        std::int32_t end = 0;
        equalRun(index, key, -1, &f, &end);
        equal = f < end;
        f = equal && !towardFirst ? end - 1 : f;
    }
    std::int32_t result = f;
    // With keys 10, 20, 20, 30 and the key 20, Less gives position 0, Equal and AtOrBefore 1,
    // AtOrAfter 2 and Greater 3. For 25 the insertion point is 3, so AtOrBefore gives 2, AtOrAfter
    // and Greater 3, and Equal nothing.
    switch (kind) {
        case Find::Equal:
            result = equal ? f : -1;
            break;
        case Find::Less:
            result = f - 1;
            break;
        case Find::Greater:
            result = equal ? f + 1 : f;
            break;
        case Find::AtOrBefore:
            result = equal ? f : f - 1;
            break;
        case Find::AtOrAfter:
            break;
    }
    // Equal uses -1 for no match, and the other kinds can step off either end. The cursor is left
    // alone in all these cases.
    if (result < 0 || result >= static_cast<std::int32_t>(index.entries.size())) {
        found.status = RSTORE_E_NOT_FOUND;
        return found;
    }
    index.cursor = result;
    found.record = index.entries[static_cast<std::size_t>(result)];
    found.status = live(found.record) ? 0 : RSTORE_E_EMPTY_SLOT;
    return found;
}

// An index is counted by its entries, -1 marks included. On failure result is not written.
std::int32_t Model::count(std::int32_t order, std::int32_t* result) const {
    const std::int32_t rc = checkOrder(order);
    if (rc == 0) {
        *result = order == RSTORE_NO_INDEX
                      ? liveCount()
                      : static_cast<std::int32_t>(
                            indexes[static_cast<std::size_t>(order)]->entries.size());
    }
    return rc;
}

// The cursor is written even when the order is empty and the status says not found, so a caller
// can compare both.
std::int32_t Model::position(std::int32_t order, std::int32_t* result) const {
    const std::int32_t rc = checkOrder(order);
    if (rc != 0) {
        return rc;
    }
    if (order == RSTORE_NO_INDEX) {
        *result = current;
        return slots.empty() ? RSTORE_E_NOT_FOUND : 0;
    }
    const ModelIndex& index = *indexes[static_cast<std::size_t>(order)];
    *result = index.cursor;
    return index.entries.empty() ? RSTORE_E_NOT_FOUND : 0;
}

std::int32_t Model::translate(std::int32_t from, std::int32_t position, std::int32_t to,
                              std::int32_t* result) const {
    std::int32_t rc = checkOrder(from);
    if (rc == 0) {
        rc = checkOrder(to);
    }
    if (rc != 0) {
        return rc;
    }
    const std::vector<std::int32_t>* entries =
        from == RSTORE_NO_INDEX ? nullptr : &indexes[static_cast<std::size_t>(from)]->entries;
    // A physical position is the record number itself and is tested against the slots for range,
    // not for holding a record.
    const auto size = entries == nullptr ? slots.size() : entries->size();
    if (position < 0 || position >= static_cast<std::int32_t>(size)) {
        return RSTORE_E_BAD_POSITION;
    }
    const std::int32_t record =
        entries == nullptr ? position : (*entries)[static_cast<std::size_t>(position)];
    // The entry was marked while its index was suspended, so no record number is left to look up.
    if (record < 0) {
        return RSTORE_E_EMPTY_SLOT;
    }
    if (to == RSTORE_NO_INDEX) {
        *result = record;
        return 0;
    }
    const auto& target = indexes[static_cast<std::size_t>(to)]->entries;
    // Searches from the back, so the last position wins if a record occurs twice. For a match at
    // position 3 of 5, rend() - at is 4 and the result 3.
    const auto at = std::find(target.rbegin(), target.rend(), record);
    if (at == target.rend()) {
        return RSTORE_E_NOT_FOUND;
    }
    *result = static_cast<std::int32_t>(target.rend() - at) - 1;
    return 0;
}

// Undoes the packing of the filter: each value returns to its record offset, and bytes that no
// field covers are zero.
Bytes Model::filterRecord(const ModelIndex& index) const {
    std::int32_t span = 0;
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        // Fields may come in any order of offset, so the record must reach to the furthest end and
        // not just to that of the last field.
        span = std::max(span, index.key.fields[f].offset + index.key.fields[f].length);
    }
    Bytes record(static_cast<std::size_t>(span), 0);
    auto packed = index.filter.begin();
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        const KeyField& field = index.key.fields[f];
        std::copy_n(packed, field.length, record.begin() + field.offset);
        packed += field.length;
    }
    return record;
}

// ---- Indexes --------------------------------------------------------------------------------

std::int32_t Model::addIndex(bool lowest, std::int32_t number, const KeyDef& key,
                             const std::uint8_t* filter, std::int32_t* made) {
    if (lowest) {
        // The number passed in is ignored here; the first empty slot is taken.
        number = 0;
        while (number < indexSlots && indexes[static_cast<std::size_t>(number)]) {
            ++number;
        }
        if (number >= indexSlots) {
            return RSTORE_E_NO_FREE_INDEX;
        }
    } else {
        const std::int32_t rc = checkIndex(number, false);
        if (rc != 0) {
            return rc;
        }
        if (indexes[static_cast<std::size_t>(number)]) {
            return RSTORE_E_INDEX_EXISTS;
        }
    }
    ModelIndex index;
    index.key = key;
    // The template is laid out like a record. Without one the filter stays empty, which admits
    // treats as no filter at all.
    for (std::int32_t f = 0; filter != nullptr && f < key.fieldCount; ++f) {
        KeyField& field = index.key.fields[f];
        if (isText(field)) {  // the template's text and its zero byte
            // The length in the index's own key shrinks to what the template holds: "ab" gives 3.
            // The caller's key is not changed, so the two definitions can differ in this length.
            field.length =
                static_cast<std::int32_t>(Side{filter, -1}.textFrom(field.offset, false).size()) +
                1;
        }
        index.filter.insert(index.filter.end(), filter + field.offset,
                            filter + field.offset + field.length);
    }
    // The index is filled before it is put in its slot, so a failure leaves the slot empty and
    // made unwritten.
    const std::int32_t rc = rebuildOne(number, index);
    if (rc != 0) {
        return rc;  // nothing of the index remains
    }
    indexes[static_cast<std::size_t>(number)] = std::move(index);
    *made = number;
    return 0;
}

std::int32_t Model::dropIndex(std::int32_t number) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc == 0) {
        indexes[static_cast<std::size_t>(number)].reset();
    }
    return rc;
}

std::int32_t Model::suspend(std::int32_t number, bool on) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc == 0) {
        ModelIndex& index = *indexes[static_cast<std::size_t>(number)];
        // The entries stay. Until it is resumed the index misses insertions and collects -1 marks
        // for deletions; rebuilding it after that makes it complete again.
        index.suspended = on;
        if (on) {
            index.state = IndexState::Loose;  // resuming does not restore the order
        }
    }
    return rc;
}

std::int32_t Model::rebuildOne(std::int32_t number, ModelIndex& index) {
    index.entries.clear();
    index.cursor = 0;
    // Must be set before the insertions: a loose state would send them through probe instead of
    // equalRun and place. If one fails, the index stays partial with the entries made so far.
    index.state = IndexState::Partial;
    for (std::int32_t r = 0; r < static_cast<std::int32_t>(slots.size()); ++r) {
        // place works here although the store's index is already finished, because it counts just
        // those equal records that the model has entered up to now.
        const std::int32_t rc =
            live(r) ? indexInsert(number, index, r, *slots[static_cast<std::size_t>(r)], false) : 0;
        if (rc != 0) {
            return rc;
        }
    }
    // A suspended index takes nothing, so it comes out empty.
    index.state = index.suspended ? IndexState::Partial : IndexState::Complete;
    return 0;
}

std::int32_t Model::rebuild(std::int32_t order) {
    if (order != RSTORE_NO_INDEX) {
        const std::int32_t rc = checkIndex(order, true);
        return rc != 0 ? rc : rebuildOne(order, *indexes[static_cast<std::size_t>(order)]);
    }
    // Stops at the first failure: the indexes before it stay rebuilt and those after it are
    // untouched.
    for (std::int32_t i = 0; i < indexSlots; ++i) {
        auto& index = indexes[static_cast<std::size_t>(i)];
        const std::int32_t rc = index ? rebuildOne(i, *index) : 0;
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

// Index definitions, filters and suspension survive. With no slots and no free numbers, the next
// record gets number 0.
std::int32_t Model::clear() {
    slots.clear();
    freeStack.clear();
    current = 0;
    for (auto& index : indexes) {
        if (index) {
            index->entries.clear();
            index->cursor = 0;
            // Empty and so in order; a suspended index misses the records inserted from now on.
            index->state = index->suspended ? IndexState::Partial : IndexState::Complete;
        }
    }
    return 0;
}

std::int32_t Model::clearIndex(std::int32_t number) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc == 0) {
        ModelIndex& index = *indexes[static_cast<std::size_t>(number)];
        index.entries.clear();
        index.cursor = 0;
        // The records are still stored but have no entries, so the index is in order yet not
        // complete, and selfCheck must not demand them.
        index.state = IndexState::Partial;
    }
    return rc;
}

std::int32_t Model::setIndexSlots(std::int32_t count) {
    if (count < 0) {
        return RSTORE_E_BAD_INDEX;
    }
    // All slots to be cut are tested before the resize, so a refusal changes nothing. Growing adds
    // empty slots.
    for (std::int32_t i = count; i < indexSlots; ++i) {
        if (indexes[static_cast<std::size_t>(i)]) {
            return RSTORE_E_BAD_INDEX;
        }
    }
    indexes.resize(static_cast<std::size_t>(count));
    indexSlots = count;
    return 0;
}

std::int32_t Model::setPageSize(std::int32_t size) {
    // Raised to a multiple of 8, then it must lie in 512 to 32000.
    const std::int64_t rounded = (std::int64_t{size} + 7) / 8 * 8;
    // A size of 505 is raised to 512 and accepted, while 504 is already a multiple of 8 and is
    // refused. The sum is 64-bit, so sizes near the integer limit do not overflow.
    if (size < 1 || rounded < 512 || rounded > 32000) {
        return RSTORE_E_BAD_PAGE_SIZE;
    }
    pageSize = static_cast<std::int32_t>(rounded);
    return 0;
}

std::int32_t Model::checkRecord(std::int32_t number, const Bytes& bytes) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc != 0) {
        return rc;
    }
    // Check-only: the index is asked and left as it is.
    return indexInsert(number, *indexes[static_cast<std::size_t>(number)], -1, bytes, true);
}

// ---- Files ----------------------------------------------------------------------------------

void Model::saved() {
    // Saving leaves the physical cursor on the last stored record. With none stored the cursor
    // keeps its value.
    for (auto r = static_cast<std::int32_t>(slots.size()) - 1; r >= 0; --r) {
        if (live(r)) {
            current = r;
            return;
        }
    }
}

std::int32_t Model::loadStatus() const {
    for (const auto& slot : slots) {
        // With a page size of 512, a length above 512 is a bad file, 489 to 512 is too big, and up
        // to 488 loads, although insertion stops at 484. The first record over a limit decides the
        // code.
        if (slot && lengthOf(*slot) > pageSize) {
            return RSTORE_E_BAD_FILE;
        }
        // Loading places a record longer than an insertion takes (one grown in place) in the
        // whole free area of a page of its own; only a record that does not fit that is refused.
        if (slot && lengthOf(*slot) + 12 > pageSize - 12) {
            return RSTORE_E_TOO_BIG;
        }
    }
    return 0;
}

Model Model::loaded() const {
    Model result;
    result.pageSize = pageSize;
    // Records are renumbered without gaps, so slots A, empty, C become A as 0 and C as 1, with no
    // free numbers. Indexes and validator are not carried over.
    for (const auto& slot : slots) {
        if (slot) {
            result.slots.push_back(slot);
        }
    }
    // The cursor ends on the last record, or at 0 when there is none.
    result.current = std::max(static_cast<std::int32_t>(result.slots.size()) - 1, 0);
    result.view_ = view_;
    result.violation_ = violation_;
    return result;
}

// ---- Self-check -----------------------------------------------------------------------------

std::string Model::selfCheck() const {
    for (std::int32_t i = 0; i < indexSlots; ++i) {
        const auto& index = indexes[static_cast<std::size_t>(i)];
        // A loose index promises neither order nor completeness, so there is nothing to hold it
        // to.
        if (!index || index->state == IndexState::Loose) {
            continue;
        }
        const std::string name = "model index " + std::to_string(i) + ": ";
        std::vector<bool> present(slots.size(), false);
        for (std::size_t at = 0; at < index->entries.size(); ++at) {
            const std::int32_t record = index->entries[at];
            // Must come first, because the record number is used below as a subscript into present
            // and slots.
            if (!live(record)) {
                return name + "entry without a record";
            }
            if (present[static_cast<std::size_t>(record)]) {
                return name + "record entered twice";
            }
            present[static_cast<std::size_t>(record)] = true;
            const Bytes& bytes = *slots[static_cast<std::size_t>(record)];
            if (admits(*index, bytes) != 0) {
                return name + "holds a record it does not admit";
            }
            // Comparing neighbours is enough, as key order is transitive. The earlier entry was
            // found live on the previous turn.
            if (at > 0) {
                const Bytes& before = *slots[static_cast<std::size_t>(index->entries[at - 1])];
                const std::int32_t c = compareKey(index->key, before.data(), lengthOf(before),
                                                  bytes.data(), lengthOf(bytes));
                if (c > 0) {
                    return name + "entries out of key order";
                }
                if (c == 0 && (index->key.uniqueMode == 1 || index->key.uniqueMode == 2)) {
                    return name + "equal keys in a unique index";
                }
            }
        }
        // A partial index may lack records, and mode 2 leaves out those with equal keys, so
        // neither is searched for missing ones.
        if (index->state != IndexState::Complete || index->key.uniqueMode == 2) {
            continue;
        }
        for (std::size_t r = 0; r < slots.size(); ++r) {
            if (slots[r] && !present[r] && admits(*index, *slots[r]) == 0) {
                return name + "record " + std::to_string(r) + " missing";
            }
        }
    }
    return "";
}

}  // namespace rstore_support
