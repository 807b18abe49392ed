/*
 * Models the record store in memory: records sit in numbered slots, freed slots are reused from a
 * stack, and an index is a vector of record numbers kept in key order. Inserts, deletes and
 * updates keep slots and indexes in step through indexInsert and indexRemove, and key lookups go
 * through search, which relies on that order. Operations answer with a status code, 0 for success,
 * and navigation also moves the current record or the index's cursor. selfCheck tests the rules
 * that tie entries to slots, leaving out indexes marked loose.
 */
#include "rstore_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "rstore/rstore_internal.h"

namespace fuzz {
namespace {

// Flag values 1 and 3 reverse a field's order, 2 and 3 ignore case, so 3 does both.
bool descending(std::int32_t flags) {
    return flags == 1 || flags == 3;
}
bool noCase(std::int32_t flags) {
    return flags == 2 || flags == 3;
}
// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes from 128 up
// stay as they are.
std::uint8_t fold(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

// Goes through memcpy because a field may start at an unaligned offset, where reading through a
// cast pointer would be undefined. The bytes are taken in the host's order.
template <typename T>
T read(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Three-way comparison giving -1, 0 or 1. A NaN sorts after every number and equals another NaN;
// with plain < it would seem equal to everything and break the ordering that search depends on.
template <typename T>
std::int32_t order(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) {
            return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? 1 : -1);
        }
    }
    return a < b ? -1 : (b < a ? 1 : 0);
}

// A negative length means that the side's end is unknown, as for the key given to find, and counts
// as holding the field. The sum is made in 64 bits so that a large offset cannot overflow.
bool holds(KeySide side, std::int32_t offset, std::int32_t width) {
    return side.length < 0 || std::int64_t{offset} + width <= side.length;
}

// The byte at i of a string field that ends at its buffer's end.
std::uint8_t textByte(KeySide side, std::int32_t offset, std::int64_t i) {
    // Past the end of a bounded side the string reads as if terminated, so a record that ends
    // right after "ab" equals the key "ab". A side of unknown length must bring its own
    // terminator.
    if (side.length >= 0 && offset + i >= side.length) {
        return 0;
    }
    return side.bytes[offset + i];
}

// Compares one field in ascending order; modelCompare applies the descending flag. A string needs
// just its first byte to be present, the other types their full length.
std::int32_t compareField(const KeyField& field, KeySide a, KeySide b) {
    const std::int32_t width = field.type == RSTORE_TYPE_STRING ? 1 : field.length;
    const bool aHas = holds(a, field.offset, width);
    const bool bHas = holds(b, field.offset, width);
    // A side too short for the field sorts before one that holds it, and two short sides count as
    // equal.
    if (!aHas || !bHas) {
        return aHas == bHas ? 0 : (aHas ? 1 : -1);
    }
    const std::uint8_t* pa = a.bytes + field.offset;
    const std::uint8_t* pb = b.bytes + field.offset;
    switch (field.type) {
        // The numeric cases read a width fixed by the type, so field.length has to equal that
        // width for the check above to cover the read.
        case 0:
        case -11:
            return order(read<std::int16_t>(pa), read<std::int16_t>(pb));
        case -1:
        case -12:
            return order(read<std::uint16_t>(pa), read<std::uint16_t>(pb));
        case -2:
        case -3:
        case -4:
        case -5:
        case -13:
        case -14:
            return order(read<std::int32_t>(pa), read<std::int32_t>(pb));
        case RSTORE_TYPE_FLOAT:
            return order(read<float>(pa), read<float>(pb));
        case RSTORE_TYPE_DOUBLE:
            return order(read<double>(pa), read<double>(pb));
        case RSTORE_TYPE_STRING:
            for (std::int64_t i = 0;; ++i) {
                std::uint8_t ca = textByte(a, field.offset, i);
                std::uint8_t cb = textByte(b, field.offset, i);
                if (noCase(field.flags)) {
                    ca = fold(ca);
                    cb = fold(cb);
                }
                if (ca != cb) {
                    return ca < cb ? -1 : 1;
                }
                // Both bytes are equal here, so a zero ends both strings at once; without this
                // stop the loop would run on past the terminators.
                if (ca == 0) {
                    return 0;
                }
            }
        default:  // a run of bytes
            for (std::int32_t i = 0; i < field.length; ++i) {
                std::uint8_t ca = noCase(field.flags) ? fold(pa[i]) : pa[i];
                std::uint8_t cb = noCase(field.flags) ? fold(pb[i]) : pb[i];
                if (ca != cb) {
                    return ca < cb ? -1 : 1;
                }
            }
            return 0;
    }
}

KeySide sideOf(const Bytes& bytes) {
    return KeySide{bytes.data(), static_cast<std::int32_t>(bytes.size())};
}

}  // namespace

// The first field that differs decides, and later ones matter only for ties. compareField gives
// -1, 0 or 1, so negation reverses it exactly; in a descending field a side too short for it
// therefore sorts last.
std::int32_t modelCompare(const KeyDef& key, KeySide a, KeySide b) {
    for (std::int32_t f = 0; f < key.fieldCount; ++f) {
        const std::int32_t result = compareField(key.fields[f], a, b);
        if (result != 0) {
            return descending(key.fields[f].flags) ? -result : result;
        }
    }
    return 0;
}

// ---- Helpers ------------------------------------------------------------------------------

std::int32_t Model::liveCount() const {
    // A number on freeStack names one emptied slot, so the difference is the count of filled ones.
    return static_cast<std::int32_t>(slots.size() - freeStack.size());
}

// Points *bytes into the slot without copying, so the pointer holds only until the slot or the
// vector changes. A record of -1, which indexRemove writes into a suspended index, counts as an
// empty slot rather than a bad position.
std::int32_t Model::fetch(std::int32_t record, const Bytes** bytes) const {
    *bytes = nullptr;
    if (record == -1) {
        return RSTORE_E_EMPTY_SLOT;
    }
    if (record < 0 || record >= static_cast<std::int32_t>(slots.size())) {
        return RSTORE_E_BAD_POSITION;
    }
    if (!slots[record]) {
        return RSTORE_E_EMPTY_SLOT;
    }
    *bytes = &*slots[record];
    return 0;
}

// mustExist is false for addIndex, which wants a number in range whose place is still free.
std::int32_t Model::checkIndex(std::int32_t number, bool mustExist) const {
    if (number < 0 || number >= indexSlots) {
        return RSTORE_E_BAD_INDEX;
    }
    if (mustExist && !indexes[number]) {
        return RSTORE_E_NO_SUCH_INDEX;
    }
    return 0;
}

// An order is either RSTORE_NO_INDEX, meaning slot order, or the number of an existing index.
std::int32_t Model::checkOrder(std::int32_t order) const {
    return order == RSTORE_NO_INDEX ? 0 : checkIndex(order, true);
}

// insert and update ask this first, so a refusal wins over size, order and cursor errors.
bool Model::refuses(const Bytes& bytes) const {
    return validator && static_cast<std::int32_t>(bytes.size()) == kRefusedLength;
}

// Binary search; entries must be in key order. Returns 1 with the position of a match, 0 with the
// place where the key would be inserted, or fetch's error code when a probed entry has no record.
// Among equal keys, kind 0 takes whichever match is hit, 1 the first of the run and 2 the last.
std::int32_t Model::search(const ModelIndex& index, KeySide key, std::int32_t kind,
                           std::int32_t* position) const {
    const std::int32_t count = static_cast<std::int32_t>(index.entries.size());
    auto compareAt = [&](std::int32_t at, std::int32_t* rc) {
        const Bytes* record = nullptr;
        *rc = fetch(index.entries[at], &record);
        // The record is on the left, so a positive result means that the entry sorts after the key
        // and the search goes on in the lower half.
        return *rc != 0 ? 0 : modelCompare(index.key, sideOf(*record), key);
    };
    *position = 0;
    std::int32_t lo = 0;
    std::int32_t hi = count - 1;
    while (lo <= hi) {
        std::int32_t mid = lo + (hi - lo) / 2;
        std::int32_t rc = 0;
        const std::int32_t c = compareAt(mid, &rc);
        if (rc != 0) {
            return rc;
        }
        if (c > 0) {
            hi = mid - 1;
        } else if (c < 0) {
            lo = mid + 1;
        } else {
            // The walk is needed just where equal keys may stand side by side. With keys 10, 20,
            // 20, 20, 30 and a search for 20, the first probe hits position 2; kind 1 walks back
            // to 1 and kind 2 on to 3.
            if (index.key.uniqueMode == 0 && kind != 0) {
                const std::int32_t step = kind == 1 ? -1 : 1;
                if (kind != 1 && kind != 2) {
                    return RSTORE_E_BAD_MODE;
                }
                while (mid + step >= 0 && mid + step < count) {
                    const std::int32_t next = compareAt(mid + step, &rc);
                    if (rc != 0) {
                        return rc;
                    }
                    if (next != 0) {
                        break;
                    }
                    mid += step;
                }
            }
            *position = mid;
            return 1;
        }
    }
    *position = lo;
    // The range is used up: entries before lo sort below the key and those from lo on above it.
    // Searching 20 among 10 and 30 ends with position 1.
    return 0;
}

// Tells whether a record belongs in the index. One that lacks a key field is an error in an
// unfiltered index, but is merely passed over by a filtered one; indexInsert relies on the two
// codes to tell these apart.
std::int32_t Model::admits(const ModelIndex& index, const Bytes& bytes) const {
    const bool filtered = !index.filter.empty();
    const auto length = static_cast<std::int64_t>(bytes.size());
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        const KeyField& field = index.key.fields[f];
        const std::int64_t end =
            std::int64_t{field.offset} + (field.type == RSTORE_TYPE_STRING ? 1 : field.length);
        if (end > length) {
            return filtered ? RSTORE_E_NOT_IN_INDEX : RSTORE_E_SHORT_RECORD;
        }
    }
    if (!filtered) {
        return 0;
    }
    // The filter holds the template's key fields end to end in field order, as addIndex packed
    // them, so packed must advance past each field whether or not it was compared. Fields of
    // length 4 and 3 start at 0 and 4.
    std::size_t packed = 0;
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        const KeyField& field = index.key.fields[f];
        if (field.type == RSTORE_TYPE_BYTES || field.type == RSTORE_TYPE_STRING) {
            for (std::int32_t i = 0; i < field.length; ++i) {
                const std::uint8_t want = index.filter[packed + static_cast<std::size_t>(i)];
                // A zero template byte matches anything. Since a string's terminator is zero too,
                // a string filter works as a prefix: the template "ab" admits "abc".
                if (want == 0) {
                    continue;
                }
                // For a string the loop above checked only the first byte, so each later byte
                // needs its own bound.
                if (std::int64_t{field.offset} + i >= length) {
                    return RSTORE_E_NOT_IN_INDEX;  // the record's text ends before the template's
                }
                const std::uint8_t have = bytes[static_cast<std::size_t>(field.offset + i)];
                if (noCase(field.flags) ? fold(have) != fold(want) : have != want) {
                    return RSTORE_E_NOT_IN_INDEX;
                }
            }
        } else {
            const auto from = index.filter.begin() + static_cast<std::ptrdiff_t>(packed);
            const auto to = from + field.length;
            // For the other types an all-zero value is the wildcard, so a template number of 0
            // admits any number; a different value must match byte for byte.
            const bool anyValue = std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
            if (!anyValue && !std::equal(from, to, bytes.begin() + field.offset)) {
                return RSTORE_E_NOT_IN_INDEX;
            }
        }
        packed += static_cast<std::size_t>(field.length);
    }
    return 0;
}

// Enters a record in key order, or with checkOnly just tells whether it would go in. The key is
// read from bytes and not from slots, because insertRecord calls this before the slot is filled. A
// suspended index accepts anything and enters nothing.
std::int32_t Model::indexInsert(ModelIndex& index, std::int32_t record, const Bytes& bytes,
                                bool checkOnly) const {
    if (index.suspended) {
        return 0;
    }
    std::int32_t rc = admits(index, bytes);
    if (rc == RSTORE_E_SHORT_RECORD) {
        return rc;
    }
    if (rc == RSTORE_E_NOT_IN_INDEX) {
        // For a check, being passed over is the answer; for an insert it is a success, and the
        // record is stored without an entry in this index.
        return checkOnly ? rc : 0;
    }
    std::int32_t position = 0;
    // With kind 0 the new entry goes in front of whichever equal key the search hits first, not at
    // an end of the run: among 20, 20, 20 the first probe is position 1, and another 20 is
    // inserted there.
    rc = search(index, sideOf(bytes), 0, &position);
    if (rc < 0) {
        return rc;
    }
    if (rc == 1) {
        // Mode 2 leaves a duplicate out quietly and mode 1 refuses it, which makes insertRecord
        // undo the whole insert. A check reports the duplicate in both modes.
        if (index.key.uniqueMode == 2) {
            return checkOnly ? RSTORE_E_DUPLICATE : 0;
        }
        if (index.key.uniqueMode == 1) {
            return RSTORE_E_DUPLICATE;
        }
    }
    if (checkOnly) {
        return 0;
    }
    index.entries.insert(index.entries.begin() + position, record);
    index.cursor = position;
    return 0;
}

// Const because it changes the index passed in and not this model, which lets update use it on the
// indexes of its copy.
void Model::indexRemove(ModelIndex& index, std::int32_t record) const {
    auto at = std::find(index.entries.begin(), index.entries.end(), record);
    // A record can rightly have no entry: a filter passed it over, mode 2 left it out, or it was
    // added while the index was suspended.
    if (at == index.entries.end()) {
        return;
    }
    // A suspended index keeps the place and marks it -1, so positions do not shift. Otherwise
    // later entries move down by one, and a cursor that stood on the removed entry now names the
    // one after it.
    if (index.suspended) {
        *at = -1;
    } else {
        index.entries.erase(at);
    }
}

// ---- Records ------------------------------------------------------------------------------

std::int32_t Model::insertRecord(const Bytes& bytes) {
    const auto length = static_cast<std::int32_t>(bytes.size());
    if (length > pageSize || blockSizeFor(length) > pageSize - RSTORE_PAGE_HEADER) {
        return RSTORE_E_TOO_BIG;
    }
    const bool popped = !freeStack.empty();
    // The number is picked now, but the slot is filled only once the indexes have accepted the
    // record, so a refusal leaves slots and freeStack as they were. The slot freed last is reused
    // first: after deleting 2 and then 5, the next insert gets 5.
    const std::int32_t record = popped ? freeStack.back() : static_cast<std::int32_t>(slots.size());
    for (std::int32_t i = 0; i < indexSlots; ++i) {
        if (!indexes[i]) {
            continue;
        }
        const std::int32_t rc = indexInsert(*indexes[i], record, bytes, false);
        if (rc != 0) {
            // Takes back the entries made so far. The index that refused has none, which
            // indexRemove tolerates. Cursors that indexInsert moved are not put back.
            for (std::int32_t j = i; j >= 0; --j) {
                if (indexes[j]) {
                    indexRemove(*indexes[j], record);
                }
            }
            return rc;
        }
    }
    if (popped) {
        freeStack.pop_back();
        slots[record] = bytes;
    } else {
        slots.emplace_back(bytes);
    }
    current = record;
    return 0;
}

std::int32_t Model::insert(const Bytes& bytes) {
    if (refuses(bytes)) {
        return kValidatorCode;
    }
    return insertRecord(bytes);
}

std::int32_t Model::insertNegative() const {
    return RSTORE_E_BAD_POSITION;
}

// Slots never shift, so the other record numbers stay valid. current is not touched and may go on
// naming the emptied slot.
std::int32_t Model::deleteRecord(std::int32_t record) {
    const Bytes* bytes = nullptr;
    if (fetch(record, &bytes) != 0) {
        return RSTORE_E_BAD_POSITION;
    }
    for (auto& index : indexes) {
        if (index) {
            indexRemove(*index, record);
        }
    }
    freeStack.push_back(record);
    slots[record].reset();
    return 0;
}

// Gives the record that an order stands on. It may be -1 or an emptied slot, which the caller
// finds out through fetch. The order must have passed checkOrder, since indexes[order] is
// dereferenced here.
std::int32_t Model::underCursor(std::int32_t order, std::int32_t* record) const {
    if (order == RSTORE_NO_INDEX) {
        *record = current;
        return 0;
    }
    const ModelIndex& index = *indexes[order];
    if (index.cursor < 0 || index.cursor >= static_cast<std::int32_t>(index.entries.size())) {
        return RSTORE_E_BAD_POSITION;
    }
    *record = index.entries[index.cursor];
    return 0;
}

std::int32_t Model::update(std::int32_t order, const Bytes& data, bool own,
                           std::int32_t blockSize) {
    if (refuses(data)) {
        return kValidatorCode;
    }
    std::int32_t rc = checkOrder(order);
    std::int32_t record = -1;
    if (rc == 0) {
        rc = underCursor(order, &record);
    }
    if (rc != 0) {
        return rc;
    }
    const Bytes* old = nullptr;
    rc = fetch(record, &old);
    if (rc != 0) {
        // In slot order an empty slot is reported as a bad position; through an index, fetch's own
        // code is passed on.
        return order == RSTORE_NO_INDEX ? RSTORE_E_BAD_POSITION : rc;
    }
    const auto length = static_cast<std::int32_t>(data.size());
    // A failing update leaves everything as it was: work on a copy.
    Model after = *this;
    // Decides between replacing in place and moving: a blockSize of 40 takes up to 28 bytes in
    // place, and 29 no longer fit. With own set, data that does not fit is refused instead of
    // moved.
    if (length + 12 > blockSize) {
        if (own || length > pageSize || blockSizeFor(length) > pageSize - RSTORE_PAGE_HEADER) {
            return RSTORE_E_TOO_BIG;
        }
        // deleteRecord pushes the slot on freeStack and insertRecord pops it straight away, so the
        // record keeps its number. It also becomes the current one, which the in-place branch does
        // not bring about.
        after.deleteRecord(record);
        rc = after.insertRecord(data);
    } else {
        after.slots[record] = data;
        for (auto& index : after.indexes) {
            // A suspended index is passed over, so its entry stays where the old key put it until
            // a rebuild.
            if (index && !index->suspended) {
                // The old entry must go first: the slot already holds the new data, so a unique
                // index would meet the record's own entry as a duplicate, and other indexes would
                // enter it twice.
                indexRemove(*index, record);
                rc = after.indexInsert(*index, record, data, false);
                if (rc != 0) {
                    break;
                }
            }
        }
    }
    if (rc == 0) {
        *this = std::move(after);
    }
    return rc;
}

std::int32_t Model::remove(std::int32_t order) {
    std::int32_t rc = checkOrder(order);
    std::int32_t record = -1;
    if (rc == 0) {
        rc = underCursor(order, &record);
    }
    // An entry of -1 passes underCursor and is turned down by deleteRecord as a bad position.
    return rc != 0 ? rc : deleteRecord(record);
}

// ---- Reading ------------------------------------------------------------------------------

Found Model::navigate(std::int32_t order, Move move, std::int32_t position) {
    Found found;
    found.status = checkOrder(order);
    if (found.status != 0) {
        return found;
    }
    const Bytes* bytes = nullptr;
    const auto slotCount = static_cast<std::int32_t>(slots.size());
    if (order == RSTORE_NO_INDEX) {
        // Looks from one slot in the given direction for a filled one. A start outside the vector
        // gives -1 at once, which also covers a store without slots.
        auto scan = [&](std::int32_t from, std::int32_t step) {
            for (std::int32_t r = from; r >= 0 && r < slotCount; r += step) {
                if (slots[r]) {
                    return r;
                }
            }
            return -1;
        };
        std::int32_t target = -1;
        switch (move) {
            case Move::Current:
                if (slotCount < 1) {
                    found.status = RSTORE_E_NOT_FOUND;
                    return found;
                }
                target = current;
                break;
            case Move::First:
                target = scan(0, 1);
                break;
            case Move::Last:
                target = scan(slotCount - 1, -1);
                break;
            case Move::Next:
                target = scan(current < 0 ? 0 : current + 1, 1);
                break;
            case Move::Previous:
                // Clamped to the last slot, because a start beyond it would end the scan before it
                // looked at anything.
                target = scan(std::min(current - 1, slotCount - 1), -1);
                break;
            case Move::To:
                if (position < 0 || position >= slotCount) {
                    found.status = RSTORE_E_BAD_POSITION;
                    return found;
                }
                // current moves even when the slot is empty; the fetch below then reports
                // RSTORE_E_EMPTY_SLOT.
                target = current = position;
                break;
        }
        // Current and To name their slot directly and leave the verdict to fetch. The scanning
        // moves end here when nothing was found, with current unchanged.
        if (move != Move::Current && move != Move::To) {
            if (target < 0) {
                found.status = RSTORE_E_NOT_FOUND;
                return found;
            }
            current = target;
        }
        found.status = fetch(target, &bytes);
        found.record = target;
        return found;
    }

    ModelIndex& index = *indexes[order];
    const auto count = static_cast<std::int32_t>(index.entries.size());
    // To is left out so that an empty index answers it with RSTORE_E_BAD_POSITION from the range
    // check, not with RSTORE_E_NOT_FOUND.
    if (move != Move::To && count < 1) {
        found.status = RSTORE_E_NOT_FOUND;
        return found;
    }
    std::int32_t c = index.cursor;
    switch (move) {
        case Move::Current:
            if (c < 0 || c >= count) {
                found.status = RSTORE_E_BAD_POSITION;
                return found;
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
                found.status = RSTORE_E_NOT_FOUND;
                return found;
            }
            c = c < 0 ? 0 : c + 1;
            break;
        case Move::Previous:
            if (c <= 0) {
                found.status = RSTORE_E_NOT_FOUND;
                return found;
            }
            // Removals can leave the cursor beyond the end, so it is first pulled back to count:
            // cursor 7 with 3 entries leads to 2, the last one.
            c = std::min(c, count) - 1;
            break;
        case Move::To:
            if (position < 0 || position >= count) {
                found.status = RSTORE_E_BAD_POSITION;
                return found;
            }
            c = position;
            break;
    }
    // Set before the fetch, so the cursor also moves onto an entry of -1 and a further Next can
    // get past it.
    index.cursor = c;
    found.record = index.entries[c];
    found.status = fetch(found.record, &bytes);
    return found;
}

// Finds an entry by key and puts the cursor on it. search yields a match or an insertion point,
// and the kind then decides whether to step one place from there. When nothing qualifies the
// cursor stays where it was.
Found Model::find(std::int32_t number, Find kind, const std::uint8_t* key) {
    Found found;
    found.status = checkIndex(number, true);
    if (found.status != 0) {
        return found;
    }
    if (key == nullptr) {
        found.status = RSTORE_E_NO_KEY;
        return found;
    }
    ModelIndex& index = *indexes[number];
    // Picks the end of a run of equal keys. With 10, 20, 20, 30 and key 20, Equal and AtOrBefore
    // give position 1, AtOrAfter gives 2, Less steps back from 1 to 0 and Greater on from 2 to 3.
    const bool firstOfEqual = kind == Find::Equal || kind == Find::Less || kind == Find::AtOrBefore;
    std::int32_t at = 0;
    // The length of -1 marks the key's end as unknown, so the buffer must hold all key fields and
    // terminate its strings.
    const std::int32_t rc = search(index, KeySide{key, -1}, firstOfEqual ? 1 : 2, &at);
    if (rc < 0) {
        found.status = rc;
        return found;
    }
    std::int32_t result = 0;
    // With rc 0, at is the first entry above the key: for 25 among 10, 20, 20, 30 it is 3, so Less
    // and AtOrBefore give 2, Greater and AtOrAfter 3.
    switch (kind) {
        case Find::Equal:
            if (rc == 0) {
                found.status = RSTORE_E_NOT_FOUND;
                return found;
            }
            result = at;
            break;
        case Find::Less:
            result = at - 1;
            break;
        case Find::Greater:
            result = rc == 1 ? at + 1 : at;
            break;
        case Find::AtOrBefore:
            result = rc == 1 ? at : at - 1;
            break;
        case Find::AtOrAfter:
            result = at;
            break;
    }
    // Catches a step off either end: Less on the first entry gives -1, Greater on the last gives
    // the entry count.
    if (result < 0 || result >= static_cast<std::int32_t>(index.entries.size())) {
        found.status = RSTORE_E_NOT_FOUND;
        return found;
    }
    index.cursor = result;
    found.record = index.entries[result];
    const Bytes* bytes = nullptr;
    found.status = fetch(found.record, &bytes);
    return found;
}

// For an index this is the number of entries, including those a suspension has marked -1.
std::int32_t Model::count(std::int32_t order, std::int32_t* result) const {
    const std::int32_t rc = checkOrder(order);
    if (rc == 0) {
        *result = order == RSTORE_NO_INDEX
                      ? liveCount()
                      : static_cast<std::int32_t>(indexes[order]->entries.size());
    }
    return rc;
}

// Hands out the stored position without testing that it still names a record. A store whose
// records are all deleted still has slots, so it gives a position and not RSTORE_E_NOT_FOUND.
std::int32_t Model::position(std::int32_t order, std::int32_t* result) const {
    const std::int32_t rc = checkOrder(order);
    if (rc != 0) {
        return rc;
    }
    if (order == RSTORE_NO_INDEX) {
        if (slots.empty()) {
            return RSTORE_E_NOT_FOUND;
        }
        *result = current;
    } else {
        if (indexes[order]->entries.empty()) {
            return RSTORE_E_NOT_FOUND;
        }
        *result = indexes[order]->cursor;
    }
    return 0;
}

// Maps a position in one order to the same record's position in another, by way of the record
// number. No cursor moves.
std::int32_t Model::translate(std::int32_t from, std::int32_t position, std::int32_t to,
                              std::int32_t* result) const {
    std::int32_t rc = checkOrder(from);
    if (rc == 0) {
        rc = checkOrder(to);
    }
    if (rc != 0) {
        return rc;
    }
    std::int32_t record = position;
    if (from == RSTORE_NO_INDEX) {
        // In slot order the position is the record number itself; only its range is tested, not
        // whether the slot is filled.
        if (position < 0 || position >= static_cast<std::int32_t>(slots.size())) {
            return RSTORE_E_BAD_POSITION;
        }
    } else {
        const auto& entries = indexes[from]->entries;
        if (position < 0 || position >= static_cast<std::int32_t>(entries.size())) {
            return RSTORE_E_BAD_POSITION;
        }
        record = entries[position];
        if (record < 0) {
            return RSTORE_E_EMPTY_SLOT;
        }
    }
    if (to == RSTORE_NO_INDEX) {
        *result = record;
        return 0;
    }
    const auto& entries = indexes[to]->entries;
    // Searched by record number and not by key, since several entries may share a key. A record
    // that the index left out ends in RSTORE_E_NOT_FOUND.
    for (auto at = static_cast<std::int32_t>(entries.size()) - 1; at >= 0; --at) {
        if (entries[at] == record) {
            *result = at;
            return 0;
        }
    }
    return RSTORE_E_NOT_FOUND;
}

// Spreads the packed filter back over a record, with zeros in the gaps. Fields at offset 8 (length
// 4) and offset 0 (length 2) give 12 bytes: packed bytes 0 to 3 go to 8 to 11, and 4 to 5 go to 0
// to 1. The index must have a filter, or the copy would read past its end.
Bytes Model::filterRecord(const ModelIndex& index) const {
    std::int32_t span = 0;
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        span = std::max(span, index.key.fields[f].offset + index.key.fields[f].length);
    }
    Bytes record(static_cast<std::size_t>(span), 0);
    std::size_t packed = 0;
    for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
        const KeyField& field = index.key.fields[f];
        std::copy_n(index.filter.begin() + static_cast<std::ptrdiff_t>(packed), field.length,
                    record.begin() + field.offset);
        packed += static_cast<std::size_t>(field.length);
    }
    return record;
}

// ---- Indexes ------------------------------------------------------------------------------

std::int32_t Model::addIndex(bool lowest, std::int32_t number, const KeyDef& key,
                             const std::uint8_t* filter, std::int32_t* made) {
    // With lowest set the number passed in is ignored and the first free one is taken: 1 when 0
    // and 2 are in use.
    if (lowest) {
        if (indexSlots <= 0) {
            return RSTORE_E_NO_FREE_INDEX;
        }
        number = 0;
        while (number < indexSlots && indexes[number]) {
            ++number;
        }
        if (number >= indexSlots) {
            return RSTORE_E_NO_FREE_INDEX;
        }
    } else {
        std::int32_t rc = checkIndex(number, false);
        if (rc != 0) {
            return rc;
        }
        if (indexes[number]) {
            return RSTORE_E_INDEX_EXISTS;
        }
    }
    // Built apart and moved into place only when complete, so a short record or a refused
    // duplicate leaves no half-filled index behind.
    ModelIndex index;
    index.key = key;
    if (filter != nullptr) {
        for (std::int32_t f = 0; f < key.fieldCount; ++f) {
            KeyField& field = index.key.fields[f];
            // A string field takes its length from the template, terminator included, so "ab"
            // gives 3. It is stored in index.key because admits and filterRecord step through the
            // packed filter by these lengths.
            if (field.type == RSTORE_TYPE_STRING) {
                field.length = static_cast<std::int32_t>(std::strlen(
                                   reinterpret_cast<const char*>(filter + field.offset))) +
                               1;
            }
            index.filter.insert(index.filter.end(), filter + field.offset,
                                filter + field.offset + field.length);
        }
    }
    // Slots are entered in number order, so in mode 2 the lowest-numbered of several equal records
    // is the one that gets in.
    for (std::int32_t r = 0; r < static_cast<std::int32_t>(slots.size()); ++r) {
        if (slots[r]) {
            const std::int32_t rc = indexInsert(index, r, *slots[r], false);
            if (rc != 0) {
                return rc;
            }
        }
    }
    indexes[number] = std::move(index);
    *made = number;
    return 0;
}

std::int32_t Model::dropIndex(std::int32_t number) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc == 0) {
        indexes[number].reset();
    }
    return rc;
}

// loose marks an index whose entries may not match the slots. Ending a suspension does not reset
// it, as changes made meanwhile were not entered; a completed rebuild or clear() does.
std::int32_t Model::suspend(std::int32_t number, bool on) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc == 0) {
        indexes[number]->suspended = on;
        indexes[number]->loose = indexes[number]->loose || on;
    }
    return rc;
}

// loose is set first and lowered only after the last record, so a rebuild stopped by an error
// leaves a partial index that selfCheck skips. A suspended index comes out empty, because
// indexInsert enters nothing into it.
std::int32_t Model::rebuildOne(ModelIndex& index) const {
    index.entries.clear();
    index.cursor = 0;
    index.loose = true;
    for (std::int32_t r = 0; r < static_cast<std::int32_t>(slots.size()); ++r) {
        if (slots[r]) {
            const std::int32_t rc = indexInsert(index, r, *slots[r], false);
            if (rc != 0) {
                return rc;
            }
        }
    }
    index.loose = index.suspended;
    return 0;
}

std::int32_t Model::rebuild(std::int32_t order) {
    if (order != RSTORE_NO_INDEX) {
        const std::int32_t rc = checkIndex(order, true);
        return rc != 0 ? rc : rebuildOne(*indexes[order]);
    }
    // Stops at the first error: indexes before it are rebuilt, those after it are untouched.
    for (auto& index : indexes) {
        if (index) {
            const std::int32_t rc = rebuildOne(*index);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

std::int32_t Model::clear() {
    for (auto& index : indexes) {
        if (index) {
            index->entries.clear();
            index->cursor = 0;
            // With no records left an empty index is exact again, unless it is still suspended.
            index->loose = index->suspended;
        }
    }
    slots.clear();
    freeStack.clear();
    current = 0;
    return 0;
}

std::int32_t Model::clearIndex(std::int32_t number) {
    const std::int32_t rc = checkIndex(number, true);
    if (rc == 0) {
        indexes[number]->entries.clear();
        indexes[number]->cursor = 0;
        // The records stay in their slots without entries here, so the index no longer mirrors
        // them.
        indexes[number]->loose = true;
    }
    return rc;
}

std::int32_t Model::setIndexSlots(std::int32_t count) {
    if (count < 0) {
        return RSTORE_E_BAD_INDEX;
    }
    // Shrinking may not cut off an existing index: with index 5 in use, 6 is the smallest count
    // accepted.
    for (std::int32_t i = count; i < indexSlots; ++i) {
        if (indexes[i]) {
            return RSTORE_E_BAD_INDEX;
        }
    }
    indexes.resize(static_cast<std::size_t>(count));
    indexSlots = count;
    return 0;
}

std::int32_t Model::setPageSize(std::int32_t size) {
    if (size < 1) {
        return RSTORE_E_BAD_PAGE_SIZE;
    }
    // Rounds up to a multiple of 8: for 509, 508 | 7 is 511, and adding 1 gives 512, while 512
    // stays as it is. The limits apply to the rounded value, so 505 is accepted and 504 is not. 64
    // bits keep the largest sizes from overflowing.
    const std::int64_t rounded = ((std::int64_t{size} - 1) | 7) + 1;
    if (rounded < 512 || rounded > 32000) {
        return RSTORE_E_BAD_PAGE_SIZE;
    }
    pageSize = static_cast<std::int32_t>(rounded);
    return 0;
}

std::int32_t Model::checkRecord(std::int32_t number, const Bytes& bytes) {
    const std::int32_t rc = checkIndex(number, true);
    // The -1 never reaches the entries, since a check returns before anything is inserted.
    return rc != 0 ? rc : indexInsert(*indexes[number], -1, bytes, true);
}

// ---- Files --------------------------------------------------------------------------------

void Model::saved() {
    // Saving leaves current on the highest filled slot; without any record it stays as it was.
    for (auto r = static_cast<std::int32_t>(slots.size()) - 1; r >= 0; --r) {
        if (slots[r]) {
            current = r;
            return;
        }
    }
}

// Gives the model expected after reading the saved records back. Filled slots close up, so numbers
// can change: with 0 and 2 filled, record 2 becomes 1. Page size and records are carried over, and
// the last record becomes current.
Model Model::loaded() const {
    Model result;
    result.pageSize = pageSize;
    for (const auto& slot : slots) {
        if (slot) {
            result.slots.push_back(slot);
        }
    }
    result.current = result.slots.empty() ? 0 : static_cast<std::int32_t>(result.slots.size()) - 1;
    return result;
}

// setPageSize does not look at stored records, so a page size lowered later can leave one whose
// block no longer fits; loading is then expected to fail.
std::int32_t Model::loadStatus() const {
    for (const auto& slot : slots) {
        if (slot &&
            blockSizeFor(static_cast<std::int32_t>(slot->size())) > pageSize - RSTORE_PAGE_HEADER) {
            return RSTORE_E_TOO_BIG;
        }
    }
    return 0;
}

// ---- Self-check ---------------------------------------------------------------------------

std::string Model::selfCheck() const {
    // Checks each index both ways, from entries to records and then from records to entries, and
    // returns a text for the first mismatch or an empty string. Loose indexes are skipped, as they
    // may rightly differ from the slots.
    for (std::int32_t i = 0; i < indexSlots; ++i) {
        if (!indexes[i] || indexes[i]->loose) {
            continue;
        }
        const ModelIndex& index = *indexes[i];
        const std::string name = "model index " + std::to_string(i) + ": ";
        std::vector<bool> present(slots.size(), false);
        for (std::size_t at = 0; at < index.entries.size(); ++at) {
            const Bytes* bytes = nullptr;
            if (fetch(index.entries[at], &bytes) != 0) {
                return name + "entry without a record";
            }
            if (present[static_cast<std::size_t>(index.entries[at])]) {
                return name + "record entered twice";
            }
            present[static_cast<std::size_t>(index.entries[at])] = true;
            if (admits(index, *bytes) != 0) {
                return name + "holds a record it does not admit";
            }
            if (at > 0) {
                // The previous entry passed fetch in the round before, so its slot is filled.
                // Comparing neighbours is enough, because the order is transitive.
                const Bytes& before = *slots[static_cast<std::size_t>(index.entries[at - 1])];
                const std::int32_t c = modelCompare(index.key, sideOf(before), sideOf(*bytes));
                if (c > 0) {
                    return name + "entries out of key order";
                }
                if (c == 0 && (index.key.uniqueMode == 1 || index.key.uniqueMode == 2)) {
                    return name + "equal keys in a unique index";
                }
            }
        }
        // A record that mode 2 left out as a duplicate stays out when the record it collided
        // with changes or goes, until a rebuild; every other admitted record must be present.
        if (index.key.uniqueMode == 2) {
            continue;
        }
        for (std::size_t r = 0; r < slots.size(); ++r) {
            if (slots[r] && !present[r] && admits(index, *slots[r]) == 0) {
                return name + "record " + std::to_string(r) + " missing";
            }
        }
    }
    return "";
}

}  // namespace fuzz
