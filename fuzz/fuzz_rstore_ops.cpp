// The input drives a sequence of record store operations (insertions, updates, deletions,
// navigation, key searches, index creation and removal with a few key shapes and filters,
// suspend, resume, rebuild, clearing, index slots, page sizes, the validator, save and load) on
// one store and on the shared model of its rules (rstore_support/model.h). Every operation must
// return the status the model gives and hand back the records the model holds; after every
// operation the store's records, free numbers, cursors and index entries must equal the model's,
// and the store must pass its integrity checker.
//
// The input can also make one allocation of the next operation fail. The store promises that a
// failing operation changes nothing (an insertion may leave index cursors moved, a rebuild of
// every index stops between indexes); that is what is checked then, and the model takes the
// store's cursors over. At the end the store is destroyed and every block it took must have
// been released.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rstore/rstore.h"
#include "rstore/rstore_internal.h"
#include "rstore_support/check.h"
#include "rstore_support/hooks.h"
#include "rstore_support/model.h"

using namespace rstore::internal;

namespace {

using rstore_support::Bytes;
using rstore_support::Find;
using rstore_support::Found;
using rstore_support::Model;
using rstore_support::ModelIndex;
using rstore_support::Move;

// Each step ends in a full comparison and an integrity check, so this bounds the time one long
// input can take. A run stops sooner when the input is used up.
constexpr std::size_t kMaxOperations = 2000;
// Search keys and copy buffers: longer than any record, zero beyond what the input sets.
constexpr std::size_t kBuffer = 33000;
// A relative name, so it lands in the directory fuzz::enterWorkDir() chose before the run started.
// It exists only while saveAndLoad() is at work.
constexpr char kStoreFile[] = "ops.store";

// Set FUZZ_TRACE in the environment to have every checked result printed on standard error.
const bool kTrace = std::getenv("FUZZ_TRACE") != nullptr;

// The input as a stream of bytes; zeros once it is used up.
class Input {
  public:
    // Keeps the pointer without copying, so the caller's bytes must outlive the Input and anything
    // that reads from it.
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // Reading past the end gives 0 and does not move pos_, so an operation that runs out of input
    // halfway still completes with a fixed result. The main loop asks empty() only between steps.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Head bytes from the input in one of three alphabets (raw, four small values that make equal
// keys likely, letters of both cases and zero), the rest a fixed pattern.
void fillHead(Input& in, std::uint8_t* out, std::size_t length) {
    // Holding both cases of two letters makes keys likely that differ in case alone, and the zero
    // ends a text early inside the head.
    static const std::uint8_t kLetters[] = {'a', 'A', 'b', 'B', 0};
    const std::uint8_t alphabet = in.byte() % 3;
    // At most 19 head bytes, and never more than the record has. With length 8 and an input byte
    // of 25, 25 % 20 gives 5 bytes from the input and 3 from the pattern. Both control bytes are
    // read even when length is 0.
    const std::size_t head = std::min<std::size_t>(length, in.byte() % 20);
    for (std::size_t i = 0; i < head; ++i) {
        const std::uint8_t raw = in.byte();
        out[i] = alphabet == 0 ? raw : alphabet == 1 ? raw % 4 : kLetters[raw % 5];
    }
    for (std::size_t i = head; i < length; ++i) {
        // The length is part of the pattern, so records of different lengths differ in their tails
        // too. For length 40, byte 20 is 20 * 37 + 40 = 780, which is stored as 12.
        out[i] = static_cast<std::uint8_t>(i * 37 + length);
    }
}

// Three quarters of the selector values give 0 to 39 bytes, so empty records and records too short
// for some key fields are common. The next 48 values give even lengths from 40 to 550, and the
// last 16 give 7900 to 8399. A selector of 100 gives 100 % 40 = 20.
std::size_t recordLength(Input& in) {
    const std::uint8_t select = in.byte();
    if (select < 192) {
        return select % 40;
    }
    if (select < 240) {
        return 40 + std::size_t{in.byte()} * 2;
    }
    return 7900 + in.u16() % 500;  // around the longest record of a default page
}

// The length is settled first because fillHead() limits its head to it and mixes it into the
// pattern. The bytes are read from the input in that order.
Bytes makeRecord(Input& in) {
    Bytes record(recordLength(in));
    fillHead(in, record.data(), record.size());
    return record;
}

// Only the first 24 bytes carry a key: a head of up to 19 input bytes, then the pattern. The
// buffer is far larger because the copying searches write the record they find over the key.
Bytes makeSearchKey(Input& in) {
    Bytes key(kBuffer, 0);
    fillHead(in, key.data(), 24);
    std::fill(key.begin() + 24, key.end(), 0);
    return key;
}

// Gives the number an operation is aimed at. Values below 80 mean no index, and 80 to 239 give a
// slot number below model.indexSlots, whose slot may still be empty. The rest give odd numbers,
// for example 243 % 5 = 3 picks 1000. Callers must therefore expect a refusal.
std::int32_t pickOrder(Input& in, const Model& model) {
    static const std::int32_t kOdd[] = {-2, 5, 6, 1000, std::numeric_limits<std::int32_t>::min()};
    const std::uint8_t v = in.byte();
    if (v < 80) {
        return RSTORE_NO_INDEX;
    }
    if (v < 240) {
        // With no slots at all the modulo would divide by zero, so 0 is returned, a number that
        // then has no slot.
        return model.indexSlots > 0 ? v % model.indexSlots : 0;
    }
    return kOdd[v % 5];
}

// The common case covers both ends and one step beyond each. For size 3, v % 5 - 1 runs from -1 to
// 3, while valid positions are 0 to 2. The + 2 also keeps the divisor above zero when there are no
// entries.
std::int32_t pickPosition(Input& in, std::size_t size) {
    const std::uint8_t v = in.byte();
    if (v < 240) {
        return static_cast<std::int32_t>(v % (size + 2)) - 1;
    }
    // Extreme values show whether position arithmetic in the store overflows or wraps. size itself
    // is the first position past the end.
    const std::int32_t odd[] = {std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(),
                                static_cast<std::int32_t>(size), -5};
    return odd[v % 4];
}

std::int32_t pickFlags(Input& in) {
    static const std::int32_t kFlags[] = {0, 1, 2, 3, 6};
    return kFlags[in.byte() % 5];
}

// One of five key shapes over the first 16 bytes of a record, with flags, type aliases and the
// uniqueness mode from the input. Returns the key made by rstore_defineKey after checking it
// against the fields it must hold.
KeyDef makeKey(Input& in, std::int32_t mode) {
    // Stands in for a record. Fields are described by their addresses inside it, and the store
    // must turn these back into offsets from its start. That is why made.offset is compared with
    // the chosen offset below.
    std::uint8_t image[16] = {};
    struct Field {
        std::int32_t offset, code, flags;
    };
    std::vector<Field> fields;
    const std::uint8_t shape = in.byte() % 5;
    // Read for every shape, including the two that ignore it, so the flag bytes sit at the same
    // place in the input whatever the shape.
    const std::uint8_t alias = in.byte();
    switch (shape) {
        case 0: {
            // Different type codes for the same four-byte field at offset 0. All of them must come
            // back with a length of 4.
            static const std::int32_t kInt32[] = {-2, -3, -4, -5, -13, -14};
            fields = {{0, kInt32[alias % 6], pickFlags(in)}};
            break;
        }
        case 1:
            fields = {{4, RSTORE_TYPE_STRING, pickFlags(in)}};
            break;
        case 2:
            // A positive code is a width in bytes, so the second field is 3 raw bytes that start
            // right after the two-byte first field. Braced lists are evaluated left to right,
            // which fixes which input byte gives which field's flags.
            fields = {{0, alias % 2 == 0 ? -1 : -12, pickFlags(in)}, {2, 3, pickFlags(in)}};
            break;
        case 3:
            // The two-byte field covers offsets 6 and 7 and the double 8 to 15, so this shape
            // reaches the last of the 16 bytes.
            fields = {{6, alias % 2 == 0 ? 0 : -11, pickFlags(in)},
                      {8, RSTORE_TYPE_DOUBLE, pickFlags(in)}};
            break;
        default:
            // The text starts at 3 and the float at 8, so a text of more than five characters runs
            // into the bytes of the second field.
            fields = {{3, RSTORE_TYPE_STRING, pickFlags(in)},
                      {8, RSTORE_TYPE_FLOAT, pickFlags(in)}};
            break;
    }
    KeyDef key{};
    std::int32_t rc = 0;
    const auto& f = fields;
    // The number of fields is passed as an argument and the address, flags and code of each field
    // follow it, so each field count needs a call of its own.
    if (f.size() == 1) {
        rc = rstore_defineKey(&key, mode, 1, image, image + f[0].offset, f[0].flags, f[0].code);
    } else {
        rc = rstore_defineKey(&key, mode, 2, image, image + f[0].offset, f[0].flags, f[0].code,
                              image + f[1].offset, f[1].flags, f[1].code);
    }
    FUZZ_CHECK(rc == 0, "rstore_defineKey gave " + std::to_string(rc));
    FUZZ_CHECK(key.fieldCount == static_cast<std::int32_t>(f.size()) && key.uniqueMode == mode,
               "rstore_defineKey: count or mode");
    for (std::size_t i = 0; i < f.size(); ++i) {
        const KeyField& made = key.fields[i];
        // The length the definition must hold. A positive code is its own width, so code 3 gives
        // 3. Text is recorded with length 1, the double with 8, the four listed codes with 2, and
        // what is left, the float among it, with 4.
        const std::int32_t width =
            f[i].code > 0                                                               ? f[i].code
            : f[i].code == RSTORE_TYPE_STRING                                           ? 1
            : f[i].code == RSTORE_TYPE_DOUBLE                                           ? 8
            : f[i].code == 0 || f[i].code == -1 || f[i].code == -11 || f[i].code == -12 ? 2
                                                                                        : 4;
        FUZZ_CHECK(made.offset == f[i].offset && made.flags == f[i].flags &&
                       made.type == (f[i].code > 0 ? RSTORE_TYPE_BYTES : f[i].code) &&
                       made.length == width,
                   "rstore_defineKey: field " + std::to_string(i));
    }
    return key;
}

// One run over one input. The constructor creates the store, step() is called any number of times,
// and finish() must come last, once, because it destroys the store. Each step applies one
// operation to store_ and to model_, then compare() holds the two against each other.
class Run {
  public:
    // The store gets the hook functions for all its memory, which is what lets hooks_ make a
    // chosen allocation fail and count the blocks still held at the end. view_ has to watch the
    // new store before the model is told to observe it.
    explicit Run(Input& in) : in_(in) {
        FUZZ_CHECK(rstore_create(&store_, rstore_support::hookAlloc, rstore_support::hookRealloc,
                                 rstore_support::hookFree) == 0,
                   "rstore_create");
        view_.watch(store_);
        model_.observe(&view_);
    }

    // Removing a file that is not there only returns an error, which is ignored here.
    ~Run() { std::remove(kStoreFile); }

    // Destroying comes first, since the count of live blocks can only be expected to reach zero
    // afterwards. store_ is dangling from here on, so no step may follow.
    void finish() {
        FUZZ_CHECK(rstore_destroy(store_) == 0, "rstore_destroy");
        FUZZ_CHECK(hooks_.liveBlocks() == 0,
                   "destroy left " + std::to_string(hooks_.liveBlocks()) + " block(s) behind");
    }

    // A failure chosen in one step is armed at the start of the next, so it hits that operation's
    // allocations. Insertions get three of the 21 operation values and updates, navigation and
    // searches two each, which keeps the store filled and its cursors moving.
    void step() {
        const std::uint8_t op = in_.byte() % 21;
        armed_ = pendingFailure_ > 0;
        failed_ = false;
        takeCursors_ = false;
        if (armed_) {
            // The copy has to be taken before the operation touches the model, because
            // outOfMemory() restores from it. It is made only for armed steps, as it duplicates
            // all the records and entries.
            before_ = model_;
            hooks_.failAt(pendingFailure_);
            // Cleared before the switch, so that the default case can choose a new failure for the
            // following step without having it wiped.
            pendingFailure_ = 0;
        }
        switch (op) {
            case 0:
            case 1:
            case 2:
                insert();
                break;
            case 3:
            case 4:
                update();
                break;
            case 5:
                remove();
                break;
            case 6:
            case 7:
                navigate();
                break;
            case 8:
            case 9:
                find();
                break;
            case 10:
                addIndex();
                break;
            case 11: {
                const std::int32_t number = pickOrder(in_, model_);
                // Goes straight to check() without asking outOfMemory(), so the status must equal
                // the model's even in a step with an armed failure. The same holds for the other
                // operations here that skip that question.
                check(rstore_dropIndex(store_, number), model_.dropIndex(number), "dropIndex");
                break;
            }
            case 12:
                indexControl();
                break;
            case 13:
                clear();
                break;
            case 14: {
                // Gives -1 to 5, so a negative count and a count of zero are tried as well.
                // Setting fewer slots than before is just as possible.
                const std::int32_t count = static_cast<std::int32_t>(in_.byte() % 7) - 1;
                const std::int32_t rc = rstore_setIndexSlots(store_, count);
                if (!outOfMemory(rc)) {
                    check(rc, model_.setIndexSlots(count), "setIndexSlots");
                }
                break;
            }
            case 15:
                saveAndLoad();
                break;
            case 16:
                setPageSize();
                break;
            case 17:
                checkRecord();
                break;
            case 18:
                information();
                break;
            case 19: {
                // The validator on or off, and the key images with it: the model holds for both.
                const std::uint8_t choice = in_.byte();
                // Bit 0 of the choice switches the validator and bit 1 the key images, each off
                // when its bit is set. Choice 1 turns the validator off and leaves the images on,
                // and choice 3 turns both off.
                const bool on = choice % 2 == 0;
                FUZZ_CHECK(
                    rstore_setValidator(store_, on ? rstore_support::modelValidator : nullptr) == 0,
                    "setValidator");
                model_.validator = on;
                rstore::internal::setKeyImagesEnabled(choice / 2 % 2 == 0);
                break;
            }
            default:
                // Which allocation of the next operation fails, from the first to the eighth. It
                // is never 0, since 0 means that no failure is pending. If the next operation
                // makes fewer allocations, nothing fails.
                pendingFailure_ = 1 + in_.byte() % 8;
                break;
        }
        // An armed failure that was not reached must not survive into the comparison or into the
        // next step.
        hooks_.failAt(0);
        compare();
    }

  private:
    std::int32_t pick() { return pickOrder(in_, model_); }

    // The trace line is printed before the check, so the last line of a trace shows the status
    // that did not match.
    void check(std::int32_t actual, std::int32_t expected, const char* what) {
        if (kTrace) {
            std::fprintf(stderr, "%s: %d (model %d)\n", what, actual, expected);
        }
        FUZZ_CHECK(actual == expected, std::string(what) + " gave " + std::to_string(actual) +
                                           ", model " + std::to_string(expected));
    }

    // True when the armed allocation failure happened and the operation reported it; the store
    // must then be as before the operation, which the model becomes again.
    bool outOfMemory(std::int32_t rc) {
        // Both conditions are needed. If an allocation failed but the operation coped and returned
        // another status, the result is false and the caller compares that status with the model
        // as usual. A no-memory status without an armed failure is also left to that comparison.
        failed_ = armed_ && hooks_.failedSinceArmed();
        if (!failed_ || rc != RSTORE_E_NO_MEMORY) {
            return false;
        }
        model_ = before_;
        return true;
    }

    // Runs after every operation, including refused ones, so an error shows up at the step that
    // caused it rather than at a later one.
    void compare() {
        FUZZ_CHECK(model_.violation().empty(), model_.violation());
        // The last argument says whether cursors are compared. It is false only after an insertion
        // that ran out of memory, where records, free numbers and entries must still match.
        const std::string diff = rstore_support::compareWithModel(store_, model_, !takeCursors_);
        FUZZ_CHECK(diff.empty(), "store and model differ: " + diff);
        // The model adopts the store's cursors here, before the integrity check and the self check
        // use the model. Without this the next step would report the moved cursors as a
        // difference.
        if (takeCursors_) {
            for (std::int32_t i = 0; i < model_.indexSlots; ++i) {
                if (model_.indexes[i]) {
                    model_.indexes[i]->cursor = view_.cursor(i);
                }
            }
        }
        const std::string report = rstore_support::checkIntegrity(store_, model_);
        FUZZ_CHECK(report.empty(), "integrity: " + report);
        if (kTrace) {
            dump();
        }
        // Checks the model against itself, so that a mistake in the model is not mistaken for one
        // in the store.
        const std::string self = model_.selfCheck();
        FUZZ_CHECK(self.empty(), self);
    }

    // The model's records and indexes on standard error, for FUZZ_TRACE.
    void dump() const {
        for (std::size_t r = 0; r < model_.slots.size(); ++r) {
            std::fprintf(stderr, "  record %zu:", r);
            if (model_.slots[r]) {
                for (std::size_t i = 0; i < model_.slots[r]->size() && i < 20; ++i) {
                    std::fprintf(stderr, " %02x", (*model_.slots[r])[i]);
                }
                std::fprintf(stderr, " (%zu bytes)", model_.slots[r]->size());
            }
            std::fprintf(stderr, "\n");
        }
        for (std::int32_t i = 0; i < model_.indexSlots; ++i) {
            if (!model_.indexes[i]) {
                continue;
            }
            const ModelIndex& index = *model_.indexes[i];
            std::fprintf(stderr, "  index %d mode %d%s %s cursor %d:", i, index.key.uniqueMode,
                         index.suspended ? " suspended" : "", rstore_support::nameOf(index.state),
                         index.cursor);
            for (std::int32_t f = 0; f < index.key.fieldCount; ++f) {
                const KeyField& field = index.key.fields[f];
                std::fprintf(stderr, " [%d %d %d %d]", field.offset, field.length, field.flags,
                             field.type);
            }
            std::fprintf(stderr, " filter %zu bytes, entries", index.filter.size());
            for (std::int32_t entry : index.entries) {
                std::fprintf(stderr, " %d", entry);
            }
            std::fprintf(stderr, "\n");
        }
    }

    // The record (length and bytes) a successful operation handed back must be the model's.
    void checkRecord(const Found& found, std::int32_t length, const void* bytes, bool pointer,
                     const char* what) {
        // Only valid for a successful operation: found.record must name an occupied slot. Callers
        // ensure this by checking the status against found.status first and coming here only when
        // it is 0.
        const Bytes& want = *model_.slots[static_cast<std::size_t>(found.record)];
        FUZZ_CHECK(length == static_cast<std::int32_t>(want.size()),
                   std::string(what) + ": length");
        // The comparison reads want.size() bytes from the given address, so the length is checked
        // before it.
        FUZZ_CHECK(std::equal(want.begin(), want.end(), static_cast<const std::uint8_t*>(bytes)),
                   std::string(what) + ": bytes");
        // The pointer forms must hand out the address of the stored bytes. Equal bytes at another
        // address would be a copy and are refused.
        if (pointer) {
            FUZZ_CHECK(bytes == recordData(store_->slots[found.record]),
                       std::string(what) + ": not the stored record's address");
        }
    }

    void insert() {
        // One selector value in 256 tries the negative length. The model is not asked in that
        // case, and the comparison after the step shows that nothing was stored.
        if (in_.byte() == 255) {
            std::uint8_t byte = 0;
            // A negative length names no record to copy.
            check(rstore_insert(store_, -1, &byte), RSTORE_E_BAD_POSITION, "insert(-1)");
            return;
        }
        const Bytes record = makeRecord(in_);
        const std::int32_t rc =
            rstore_insert(store_, static_cast<std::int32_t>(record.size()), record.data());
        if (outOfMemory(rc)) {
            takeCursors_ = true;  // indexes that took the record and gave it up keep the cursor
            return;
        }
        check(rc, model_.insert(record), "insert");
    }

    void update() {
        const std::int32_t order = pick();
        // One update in four passes the record's own stored bytes as the new data, provided the
        // cursor is on a record.
        const bool own = in_.byte() % 4 == 0;
        // The record the update will act on, and its block, when there is one.
        std::int32_t record = -1;
        std::int32_t blockSize = 0;
        const Bytes* stored = nullptr;
        // checkOrder() goes first, so underCursor() is only asked about a number the model
        // accepts. If either refuses, stored stays null and the update is still sent, with fresh
        // data, so that its error status is compared.
        if (model_.checkOrder(order) == 0 && model_.underCursor(order, true, &record) == 0) {
            stored = &*model_.slots[static_cast<std::size_t>(record)];
            blockSize = store_->slots[record]->blockSize;
        }
        if (!own || stored == nullptr) {
            const Bytes data = makeRecord(in_);
            const std::int32_t rc =
                rstore_update(store_, order, static_cast<std::int32_t>(data.size()), data.data());
            if (!outOfMemory(rc)) {
                check(rc, model_.update(order, data, false, blockSize), "update");
            }
            return;
        }
        // In place through the stored bytes: edit them, then hand their own address back.
        const Bytes old = *stored;
        auto* bytes = recordData(store_->slots[record]);
        // The longest length treated as fitting the present block. Edits and the copy below stay
        // within it, so the test itself never reads or writes past the block.
        const std::int32_t room = blockSize - 12;
        const std::uint8_t select = in_.byte();
        // Mostly a length that fits, from 0 to room, otherwise one that is 1 to 8 bytes too long.
        // With a block size of 52, room is 40: a selector of 100 gives 100 % 41 = 18, and 230
        // gives 41 + 230 % 8 = 47.
        const std::int32_t length = select < 224 ? select % (room + 1) : room + 1 + select % 8;
        if (length <= room) {
            // Up to three single-byte edits, made directly in the store's memory without its
            // knowledge. The test for length > 0 prevents a modulo by zero when the record is cut
            // to nothing.
            for (int edits = in_.byte() % 4; edits > 0 && length > 0; --edits) {
                bytes[in_.byte() % length] = in_.byte();
            }
        }
        // Taken after the edits and before the call, because afterwards the bytes may have been
        // put back to the old ones. For a length beyond the block only room bytes are read.
        const Bytes data(bytes, bytes + std::min(length, room));
        const std::int32_t rc = rstore_update(store_, order, length, bytes);
        // Has to happen before compare(), which would otherwise find the edited bytes in a record
        // the model holds unchanged.
        if (rc != 0) {
            // A refused update leaves the record at its old length; undoing the edit is the
            // caller's part.
            std::copy(old.begin(), old.end(), bytes);
        }
        if (!outOfMemory(rc)) {
            Bytes wanted = data;
            wanted.resize(static_cast<std::size_t>(length));  // beyond the block: never stored
            check(rc, model_.update(order, wanted, true, blockSize), "update (own bytes)");
        }
    }

    void remove() {
        const std::int32_t order = pick();
        const std::int32_t rc = rstore_delete(store_, order);
        if (!outOfMemory(rc)) {
            check(rc, model_.remove(order), "delete");
        }
    }

    void navigate() {
        const std::int32_t order = pick();
        const auto move = static_cast<Move>(in_.byte() % 6);
        // Positions are chosen around the end of the list being walked: the entries of the index
        // if the order names one, otherwise the record slots. An order the model refuses also uses
        // the slots, since it has no entries to measure.
        std::size_t size = model_.slots.size();
        if (model_.checkOrder(order) == 0 && order != RSTORE_NO_INDEX) {
            size = model_.indexes[order]->entries.size();
        }
        const std::int32_t position = pickPosition(in_, size);
        const bool copy = in_.byte() % 2 == 0;
        // The model moves once for either form, and the result names the record both forms must
        // deliver. The store is called afterwards exactly once, so the two cursors stay in step.
        const Found found = model_.navigate(order, move, position);
        std::int32_t length = -1;
        std::int32_t rc = 0;
        if (copy) {
            // Filled with a value other than zero, so that bytes the store fails to write do not
            // pass for the zeros that records often hold.
            Bytes buffer(kBuffer, 0xA5);
            void* out = buffer.data();
            rc = rstore_support::storeMoveCopy(store_, order, move, position, &length, out);
            check(rc, found.status, "navigation (copy)");
            if (rc == 0) {
                checkRecord(found, length, buffer.data(), false, "navigation (copy)");
            }
            return;
        }
        void* bytes = nullptr;
        rc = rstore_support::storeMove(store_, order, move, position, &length, &bytes);
        check(rc, found.status, "navigation");
        if (rc == 0) {
            checkRecord(found, length, bytes, true, "navigation");
        }
    }

    void find() {
        const std::int32_t index = pick();
        const auto kind = static_cast<Find>(in_.byte() % 5);
        // Odd: copy form. 0: null key pointer, 1: null buffer, 2: no address for the key pointer.
        const std::uint8_t form = in_.byte() % 16;
        const bool copy = form % 2 == 1;
        // Forms 0, 1 and 2 all count as a search without a key and the model gets a null pointer
        // for each. Form 1 is odd and so uses the copy form. Forms 3 to 15 are ordinary searches.
        const bool noKey = form <= 2;
        Bytes key = makeSearchKey(in_);
        const Found found = model_.find(index, kind, noKey ? nullptr : key.data());
        std::int32_t length = -1;
        if (copy) {
            // The copying search reads the key from this buffer and writes the record into it. key
            // is kept apart so that a failed search can be shown to have left the buffer alone.
            Bytes buffer = key;
            const std::int32_t rc = rstore_support::storeFindCopy(store_, index, kind, &length,
                                                                  noKey ? nullptr : buffer.data());
            check(rc, found.status, "search (copy)");
            if (rc == 0) {
                checkRecord(found, length, buffer.data(), false, "search (copy)");
            } else {
                FUZZ_CHECK(buffer == key, "a failed search changed the key buffer");
            }
            return;
        }
        void* const given = form == 0 ? nullptr : key.data();
        // Goes in as the address of the key and comes out as the address of the record found.
        // given remembers what went in, for the check that a failure leaves it as it was.
        void* pointer = given;
        const std::int32_t rc =
            rstore_support::storeFind(store_, index, kind, &length, form == 2 ? nullptr : &pointer);
        check(rc, found.status, "search");
        if (rc == 0) {
            checkRecord(found, length, pointer, true, "search");
        } else {
            FUZZ_CHECK(pointer == given, "a failed search changed the key pointer");
        }
    }

    void addIndex() {
        const std::int32_t mode = in_.byte() % 4;
        const KeyDef key = makeKey(in_, mode);
        Bytes filter;
        // One index in three gets a filter. Its first 20 bytes come from fillHead() and the other
        // 44 are zero.
        if (in_.byte() % 3 == 0) {
            filter.assign(64, 0);
            fillHead(in_, filter.data(), 20);
            std::fill(filter.begin() + 20, filter.end(), 0);
        }
        const std::uint8_t* tmpl = filter.empty() ? nullptr : filter.data();
        // Half of the additions let the store choose the number and report it in made, the others
        // name a slot, which may be occupied or out of range. pick() reads from the input only in
        // the second case.
        const bool lowest = in_.byte() % 2 == 0;
        const std::int32_t number = lowest ? 0 : pick();
        std::int32_t made = -1;
        const std::int32_t rc = lowest ? rstore_addIndex(store_, &made, &key, tmpl)
                                       : rstore_addIndexAt(store_, number, &key, tmpl);
        if (outOfMemory(rc)) {
            return;
        }
        std::int32_t modelMade = -1;
        check(rc, model_.addIndex(lowest, number, key, tmpl, &modelMade), "addIndex");
        if (rc == 0 && lowest) {
            FUZZ_CHECK(made == modelMade, "addIndex reported number " + std::to_string(made));
        }
    }

    void indexControl() {
        const std::uint8_t what = in_.byte() % 3;
        const std::int32_t number = pick();
        if (what == 0) {
            check(rstore_suspendIndex(store_, number), model_.suspend(number, true), "suspend");
        } else if (what == 1) {
            check(rstore_resumeIndex(store_, number), model_.suspend(number, false), "resume");
        } else {
            const std::int32_t rc = rstore_rebuildIndex(store_, number);
            // The model's rebuild runs on a copy, because after a failure some indexes may match
            // the old state and others the rebuilt one. Both states are needed to tell them apart.
            Model after = model_;
            const std::int32_t expected = after.rebuild(number);
            failed_ = armed_ && hooks_.failedSinceArmed();
            if (failed_ && rc == RSTORE_E_NO_MEMORY && expected != rc) {
                // Running out of memory stops a rebuild before it empties its index: every
                // index is either rebuilt or as it was, the rebuilt ones first.
                bool stopped = false;
                // Walks the indexes in number order. If the memory ran out at the second of three,
                // the first may match the rebuilt state, while the second and third must be as
                // they were. An index that a rebuild would not alter counts as both, so it does
                // not set stopped.
                for (std::int32_t i = 0; i < model_.indexSlots; ++i) {
                    auto& was = model_.indexes[i];
                    if (!was) {
                        continue;
                    }
                    const auto entries = view_.entries(i);
                    const std::int32_t cursor = view_.cursor(i);
                    const bool unchanged = entries == was->entries && cursor == was->cursor;
                    const auto& rebuilt = after.indexes[i];
                    // Once one index was found not rebuilt, no later one may count as done. A
                    // later index that differs from its old state then fails the check.
                    const bool done =
                        !stopped && entries == rebuilt->entries && cursor == rebuilt->cursor;
                    FUZZ_CHECK(unchanged || done, "rebuild out of memory: index " +
                                                      std::to_string(i) + " half rebuilt");
                    if (done && !unchanged) {
                        was = rebuilt;
                    } else if (!done) {
                        stopped = true;
                    }
                }
                return;
            }
            check(rc, expected, "rebuild");
            model_ = std::move(after);
        }
    }

    void clear() {
        if (in_.byte() % 2 == 0) {
            // Both values of release must leave the same contents, which is why the model's
            // clear() takes no argument for it.
            const std::int32_t release = in_.byte() % 2;
            check(rstore_clear(store_, release), model_.clear(), "clear");
        } else {
            const std::int32_t number = pick();
            check(rstore_clearIndex(store_, number), model_.clearIndex(number), "clearIndex");
        }
    }

    void saveAndLoad() {
        // Saving must succeed even in a step with an armed failure, since the expected status is
        // the constant 0.
        check(rstore_save(store_, kStoreFile), 0, "save");
        model_.saved();
        // before_ was taken before model_.saved(). Without a new copy, a load that runs out of
        // memory would also undo what the save changed in the model.
        if (armed_) {
            before_ = model_;  // the save itself takes no memory from the store
        }
        RecStore* loaded = nullptr;
        const std::int32_t rc = rstore_load(kStoreFile, &loaded, rstore_support::hookAlloc,
                                            rstore_support::hookRealloc, rstore_support::hookFree);
        // Removed right after the load and before any check, so the file is gone on every path
        // that follows.
        std::remove(kStoreFile);
        if (outOfMemory(rc)) {
            FUZZ_CHECK(loaded == nullptr, "a failed load handed out a store");
            return;
        }
        // The model may expect the load to be refused. In that case the old store stays in use and
        // the later steps go on with it.
        check(rc, model_.loadStatus(), "load");
        if (rc != 0) {
            FUZZ_CHECK(loaded == nullptr, "a failed load handed out a store");
            return;
        }
        // The old store is given up only once the loaded one is known to be good, so for a moment
        // both hold blocks. view_ must then be pointed at the new store, as it would otherwise
        // look at released memory.
        FUZZ_CHECK(rstore_destroy(store_) == 0, "destroy after load");
        store_ = loaded;
        view_.watch(store_);
        model_ = model_.loaded();
    }

    void setPageSize() {
        // Neighbouring values such as 511, 512 and 513 or 32000 and 32001 show off-by-one errors
        // in the limits, and zero and a negative size are tried too.
        static const std::int32_t kSizes[] = {511,   512,   513,   1024,  2000, 4096, 8192, 8200,
                                              16000, 31993, 32000, 32001, 0,    -8,   700,  100};
        const std::int32_t size = kSizes[in_.byte() % 16];
        check(rstore_setPageSize(store_, size), model_.setPageSize(size), "setPageSize");
        std::int32_t read = 0;
        // Read back after a refused size as well, when the store must still report the size it had
        // before.
        FUZZ_CHECK(rstore_getPageSize(store_, &read) == 0 && read == model_.pageSize,
                   "getPageSize");
    }

    void checkRecord() {
        const std::int32_t number = pick();
        const Bytes record = makeRecord(in_);
        check(rstore_checkRecord(store_, number, static_cast<std::int32_t>(record.size()),
                                 record.data()),
              model_.checkRecord(number, record), "checkRecord");
    }

    void information() {
        const std::uint8_t what = in_.byte() % 7;
        const std::int32_t order = pick();
        // Both start at the same value, and the outputs are compared only when the call succeeded,
        // since a refused call need not set them.
        std::int32_t value = -100;
        std::int32_t want = -100;
        switch (what) {
            case 0: {
                const std::int32_t rc = rstore_count(store_, order, &value);
                check(rc, model_.count(order, &want), "count");
                FUZZ_CHECK(rc != 0 || value == want, "count " + std::to_string(value));
                break;
            }
            case 1: {
                const std::int32_t rc = rstore_getPosition(store_, order, &value);
                check(rc, model_.position(order, &want), "getPosition");
                FUZZ_CHECK(rc != 0 || value == want, "position " + std::to_string(value));
                break;
            }
            case 2: {
                const std::int32_t to = pick();
                std::size_t size = model_.slots.size();
                if (model_.checkOrder(order) == 0 && order != RSTORE_NO_INDEX) {
                    size = model_.indexes[order]->entries.size();
                }
                const std::int32_t position = pickPosition(in_, size);
                const std::int32_t rc =
                    rstore_translatePosition(store_, order, position, to, &value);
                check(rc, model_.translate(order, position, to, &want), "translatePosition");
                FUZZ_CHECK(rc != 0 || value == want, "translated " + std::to_string(value));
                break;
            }
            case 3:
                FUZZ_CHECK(rstore_getIndexSlots(store_, &value) == 0 && value == model_.indexSlots,
                           "getIndexSlots");
                break;
            case 4: {
                KeyDef key{};
                const std::int32_t rc = rstore_getKeyDef(store_, order, &key);
                check(rc, model_.checkIndex(order, true), "getKeyDef");
                FUZZ_CHECK(rc != 0 || rstore_support::sameKey(key, model_.indexes[order]->key),
                           "getKeyDef key");
                break;
            }
            case 6:
                wrongHandle();
                break;
            default: {
                KeyDef key{};
                std::int32_t length = -1;
                // Starts as a non-null address, and length as -1, so that a call which succeeds
                // for an index without a filter but sets neither is noticed below.
                const void* filter = &key;
                const std::int32_t rc = rstore_getIndexDef(store_, order, &key, &length, &filter);
                if (outOfMemory(rc)) {
                    return;
                }
                check(rc, model_.checkIndex(order, true), "getIndexDef");
                if (rc != 0) {
                    break;
                }
                // Safe to dereference only here: the status was 0 and equal to the model's, so the
                // model has an index at this number.
                const ModelIndex& index = *model_.indexes[order];
                FUZZ_CHECK(rstore_support::sameKey(key, index.key), "getIndexDef key");
                if (index.filter.empty()) {
                    FUZZ_CHECK(length == 0 && filter == nullptr, "getIndexDef: a filter");
                } else {
                    const Bytes want = model_.filterRecord(index);
                    FUZZ_CHECK(length == static_cast<std::int32_t>(want.size()) &&
                                   std::equal(want.begin(), want.end(),
                                              static_cast<const std::uint8_t*>(filter)),
                               "getIndexDef filter record");
                }
                break;
            }
        }
    }

    // Every operation that takes a store refuses a handle without the store's magic, touching
    // nothing; the real store must not notice.
    void wrongHandle() {
        RecStore fake{};
        // Flips exactly one bit of the right magic, so a check that looks at only part of the
        // value would let the handle through. An input byte of 33 flips bit 1.
        fake.magic = RSTORE_MAGIC ^ (1u << (in_.byte() % 32));
        RecStore* bad = &fake;
        std::uint8_t buffer[16] = {};
        void* pointer = buffer;
        std::int32_t value = 0;
        KeyDef key{};
        const void* filter = nullptr;
        // All other members of the handle are zero and it lives on the stack, so each call has to
        // refuse it before using its pointers or, in the last one, releasing it. The results are
        // collected first and checked together afterwards.
        const std::int32_t results[] = {
            rstore_insert(bad, 4, buffer),
            rstore_update(bad, RSTORE_NO_INDEX, 4, buffer),
            rstore_delete(bad, RSTORE_NO_INDEX),
            rstore_first(bad, RSTORE_NO_INDEX, &value, &pointer),
            rstore_moveToCopy(bad, RSTORE_NO_INDEX, 0, &value, buffer),
            rstore_findEqual(bad, 0, &value, &pointer),
            rstore_count(bad, RSTORE_NO_INDEX, &value),
            rstore_getIndexDef(bad, 0, &key, &value, &filter),
            rstore_addIndex(bad, &value, &key, nullptr),
            rstore_dropIndex(bad, 0),
            rstore_rebuildIndex(bad, RSTORE_NO_INDEX),
            rstore_clear(bad, 1),
            rstore_setIndexSlots(bad, 3),
            rstore_setPageSize(bad, 1024),
            rstore_setValidator(bad, nullptr),
            rstore_save(bad, kStoreFile),
            rstore_destroy(bad),
        };
        for (std::int32_t rc : results) {
            check(rc, RSTORE_E_BAD_HANDLE, "operation on a wrong handle");
        }
        // The refusal must come before the file is opened for writing, or an empty file would be
        // left behind.
        FUZZ_CHECK(!fuzz::fileExists(kStoreFile), "a save through a wrong handle made a file");
    }

    Input& in_;
    rstore_support::HookSession hooks_{fuzz::fail};  // first: it outlives the store
    rstore_support::StoreState view_;
    // Owned by the run: made in the constructor, replaced after a successful load and released in
    // finish().
    RecStore* store_ = nullptr;
    Model model_;
    // Meaningful only while armed_ is true. In other steps it holds an older state and must not be
    // restored.
    Model before_;
    std::int64_t pendingFailure_ = 0;
    bool armed_ = false;
    bool failed_ = false;
    // Reset at the start of each step and set only by insert(), so cursors are taken over for that
    // one comparison.
    bool takeCursors_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::enterWorkDir();
    // The setting is global and an earlier input in the same process may have switched it off.
    // Resetting it makes the result depend on this input alone.
    rstore::internal::setKeyImagesEnabled(true);
    Input in(data, size);
    Run run(in);
    // An empty input takes no step at all, yet still creates and destroys a store and checks that
    // no block is left.
    for (std::size_t i = 0; i < kMaxOperations && !in.empty(); ++i) {
        run.step();
    }
    run.finish();
    return 0;
}
