// Randomized model test: long seeded sequences of every store operation, each run against the
// store and against the shared model of the store's rules (rstore_support/model.h); after every
// step the two must agree (results, returned records, record numbers, free-slot stack, every
// index's entries, cursor and definition), the store's choices must be ones the rules allow, and
// the integrity checker must pass.
//
// RSTORE_MODEL_SEEDS and RSTORE_MODEL_STEPS (environment) lengthen the run; RSTORE_MODEL_SEED
// runs one given seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/check.h"
#include "rstore_support/hooks.h"
#include "rstore_support/model.h"
#include "support/temp_dir.h"

using namespace rstore::internal;

namespace {

using rstore_support::Bytes;
using rstore_support::Find;
using rstore_support::Found;
using rstore_support::Model;
using rstore_support::ModelIndex;
using rstore_support::Move;

// Byte offsets of the test record's fixed part: bytes 0 to 3, 4 to 5, and a text that starts at 6.
// The text comes last because its length varies, and randomRecord appends its padding after the
// text's zero byte.
constexpr std::int32_t kNumberAt = 0;  // 32-bit number
constexpr std::int32_t kSmallAt = 4;   // 16-bit number
constexpr std::int32_t kNameAt = 6;    // zero-terminated text

// Only an unset variable gives the fallback. A set value goes through strtoll, so text that
// doesn't start with a number reads as 0.
std::int64_t envNumber(const char* name, std::int64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoll(text, nullptr, 10) : fallback;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Copies the bytes out instead of casting the address, as a string's bytes need not be aligned for
// T. The caller must make sure that offset plus the size of T lies within the bytes; opSearch
// appends eight zeros for this.
template <typename T>
T valueAt(const std::string& bytes, std::int32_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The text at offset, up to its zero byte or the end of the bytes.
std::string textAt(const std::string& bytes, std::int32_t offset) {
    // find gives npos when no zero byte follows, and min turns that into the end of the bytes. The
    // offset must not lie past the end, or substr throws.
    const std::size_t end =
        std::min(bytes.find('\0', static_cast<std::size_t>(offset)), bytes.size());
    return bytes.substr(static_cast<std::size_t>(offset), end - static_cast<std::size_t>(offset));
}

// ---- Key shapes ---------------------------------------------------------------------------

struct Shape {
    // Used only in the step description that failure messages show.
    const char* name;
    KeyDef key;
    // Passed to the store as a bare pointer without a length, so a text field in it must carry its
    // zero byte, which image supplies. An empty optional becomes a null pointer.
    std::optional<std::string> filter;  // a record-shaped template
};

// Stands in for a record when a key is defined: define passes its address as the base and an
// address inside it for each field. Nothing here writes to it.
alignas(8) char gImage[32];

// Builds a key from one to three triples, each holding an offset, a flag number and a type
// constant or byte count. In the shapes' labels, flag 1 goes with descending, 2 with folded and 3
// with both. The last branch reads three triples without checking, so a longer list would lose its
// tail and an empty one would read out of range.
KeyDef define(std::int32_t mode, std::initializer_list<std::array<int, 3>> fields) {
    // Zeroed first because expectDefinition later compares the whole struct with memcmp, so
    // members that rstore_defineKey leaves alone need a known value too.
    KeyDef key{};
    std::vector<std::array<int, 3>> f(fields);
    // rstore_defineKey is variadic; shapes have one to three fields.
    std::int32_t rc = RSTORE_E_BAD_FIELD_COUNT;
    if (f.size() == 1) {
        rc = rstore_defineKey(&key, mode, 1, gImage, gImage + f[0][0], f[0][1], f[0][2]);
    } else if (f.size() == 2) {
        rc = rstore_defineKey(&key, mode, 2, gImage, gImage + f[0][0], f[0][1], f[0][2],
                              gImage + f[1][0], f[1][1], f[1][2]);
    } else {
        rc = rstore_defineKey(&key, mode, 3, gImage, gImage + f[0][0], f[0][1], f[0][2],
                              gImage + f[1][0], f[1][1], f[1][2], gImage + f[2][0], f[2][1],
                              f[2][2]);
    }
    EXPECT_EQ(rc, 0);
    return key;
}

// Lays out a record in the machine's own byte order: six fixed bytes, the name, one zero byte.
// image(0, 3, "") is thus 7 bytes long, the shortest this can return, with 3 stored at offset 4.
std::string image(std::int32_t number, std::int16_t small, const std::string& name) {
    std::string bytes(kNameAt, '\0');
    std::memcpy(bytes.data() + kNumberAt, &number, 4);
    std::memcpy(bytes.data() + kSmallAt, &small, 2);
    return bytes + name + '\0';
}

// The list is built on the first call and then lives until the program ends, so references to a
// shape and pointers into its filter bytes stay valid for a whole run. That first call comes from
// a running test, so a failed expectation in define is charged to that test.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"name, exact, duplicates", define(0, {{kNameAt, 0, RSTORE_TYPE_STRING}}), {}},
        {"name, folded, unique", define(1, {{kNameAt, 2, RSTORE_TYPE_STRING}}), {}},
        {"number, descending", define(0, {{kNumberAt, 1, RSTORE_TYPE_INT32}}), {}},
        {"small then name folded descending, mode 2",
         define(2, {{kSmallAt, 0, RSTORE_TYPE_INT16}, {kNameAt, 3, RSTORE_TYPE_STRING}}),
         {}},
        {"name folded, filtered to prefix b", define(0, {{kNameAt, 2, RSTORE_TYPE_STRING}}),
         image(0, 0, "b")},
        {"small = 3, then number, unique, filtered",
         define(1, {{kSmallAt, 0, RSTORE_TYPE_INT16}, {kNumberAt, 0, RSTORE_TYPE_INT32}}),
         image(0, 3, "")},
        {"number, mode 5", define(5, {{kNumberAt, 0, RSTORE_TYPE_INT32}}), {}},
        {"three name bytes, folded", define(0, {{kNameAt, 2, 3}}), {}},
        {"number, small descending and name, unique",
         define(1, {{kNumberAt, 0, RSTORE_TYPE_INT32},
                    {kSmallAt, 1, RSTORE_TYPE_INT16},
                    {kNameAt, 0, RSTORE_TYPE_STRING}}),
         {}},
    };
    return all;
}

// ---- The test -----------------------------------------------------------------------------

// Which forms a run reads and updates with.
enum class Forms {
    Mixed,     // pointer and copy forms at random, updates of every kind
    CopyOnly,  // every read copies the record out and no update goes through a record's own bytes
    // Every read hands out the stored bytes, as the store's own walks read; updates mostly edit
    // the record's key bytes in place and hand them to rstore_update at once, as the key-bytes
    // contract asks, and bytes outside every key are rewritten in place after reads, unannounced.
    PointerOnly,
};

class ModelRun {
  public:
    ModelRun(std::uint32_t seed, Forms forms) : rng_(seed), forms_(forms) {
        store_ = rstore_support::makeStore();
        EXPECT_NE(store_, nullptr);
        view_.watch(store_);
        model_.observe(&view_);
    }
    ~ModelRun() {
        if (store_ != nullptr) {
            rstore_destroy(store_);
        }
    }

    // One random step; false once a mismatch was reported.
    bool step(std::int64_t n) {
        step_ = n;
        // The limits are running totals out of 1000. Inserts get 300 plus the last 60, or 36
        // percent, against 8 percent for deletes, so the store tends to fill up. Rare steps stay
        // rare: 1500 steps bring about three clears and four or five save and load rounds.
        std::uint32_t pick = roll(1000);
        if (pick < 300) {
            opInsert();
        } else if (pick < 430) {
            opUpdate();
        } else if (pick < 510) {
            opDelete();
        } else if (pick < 640) {
            opNavigate();
        } else if (pick < 760) {
            opSearch();
        } else if (pick < 810) {
            opAddIndex();
        } else if (pick < 820) {
            opDropIndex();
        } else if (pick < 860) {
            opIndexControl();
        } else if (pick < 910) {
            opQuery();
        } else if (pick < 920) {
            opSetIndexSlots();
        } else if (pick < 922) {
            opClear();
        } else if (pick < 925) {
            opSaveLoad();
        } else if (pick < 935) {
            opValidator();
        } else if (pick < 940) {
            opPageSize();
        } else {
            opInsert();
        }
        // Checked after every step, so a disagreement is reported at the step that caused it
        // rather than at a later one that trips over it.
        return verify();
    }

    // Names the running step in failure messages. It relies on each operation setting last_ before
    // it calls the store; otherwise the message would name the previous operation.
    std::string where() const { return "step " + std::to_string(step_) + " (" + last_ + ")"; }

  private:
    std::mt19937 rng_;
    Forms forms_;
    // Owned by this object and destroyed with it. A copy of a ModelRun would destroy the same
    // store twice, and its model would still refer to the first object's view_.
    RecStore* store_ = nullptr;
    rstore_support::StoreState view_;
    Model model_;
    std::int64_t step_ = 0;
    std::string last_;
    nutrova::testing::TempDir dir_;

    // Gives 0 to n - 1; n must not be 0. Every draw advances the one generator, so adding,
    // removing or moving a draw anywhere changes all that follows for a given seed.
    std::uint32_t roll(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    bool chance(std::uint32_t percent) { return roll(100) < percent; }

    // An order: physical, an index that exists, or (rarely) a number that names none.
    std::int32_t pickOrder(bool allowPhysical = true) {
        std::vector<std::int32_t> orders;
        if (allowPhysical) {
            orders.push_back(RSTORE_NO_INDEX);
        }
        for (std::int32_t i = 0; i < model_.indexSlots; ++i) {
            if (model_.indexes[i]) {
                orders.push_back(i);
            }
        }
        // The fallback draws from -1 up to one past the last slot: with 4 slots, -1 to 4. It may
        // hit an empty slot, a number out of range or, by luck, an index that exists. It can
        // return -1 even when allowPhysical is false, so callers must cope with that.
        if (orders.empty() || chance(3)) {
            return static_cast<std::int32_t>(
                       roll(static_cast<std::uint32_t>(model_.indexSlots) + 2)) -
                   1;
        }
        return orders[roll(static_cast<std::uint32_t>(orders.size()))];
    }

    std::string randomName() {
        // A small set on purpose to be tested closely: names equal but for case, names that share
        // a prefix, an empty one and one with a byte outside ASCII. With so few names, duplicates
        // are frequent, which is what unique and folded keys need. The draw below must match the
        // number of entries, 12.
        static const char* stems[] = {"bean", "Bean",  "apple",    "BASIL", "b",    "",
                                      "bran", "Cress", "\xE4pfel", "dill",  "BEAN", "basil"};
        std::string name = stems[roll(12)];
        if (chance(40)) {
            name.push_back(static_cast<char>("aZbY"[roll(4)]));
        }
        return name;
    }
    std::string randomRecord() {
        // Gives 0 to 8 bytes, so a record may be empty, end inside a fixed field, or hold at most
        // two bytes of name. Index 3 of the letter string is a zero byte.
        if (chance(1)) {  // short, arbitrary bytes
            std::string bytes(roll(9), '\0');
            for (char& c : bytes) {
                c = static_cast<char>("abB\0z"[roll(5)]);
            }
            return bytes;
        }
        // Narrow ranges, -10 to 10 and 0 to 5, make equal keys common, so duplicates, refusals by
        // unique keys and ties in the order all come up.
        std::string bytes = image(static_cast<std::int32_t>(roll(21)) - 10,
                                  static_cast<std::int16_t>(roll(6)), randomName());
        // Mostly 0 to 39 bytes of padding, now and then up to 899, so that updates with fresh data
        // both shrink and grow records.
        std::uint32_t pad = chance(10) ? roll(900) : roll(40);
        if (chance(1)) {
            pad = static_cast<std::uint32_t>(model_.pageSize);  // too big for a page
        }
        bytes.append(pad, '.');
        if (model_.validator && chance(20)) {
            bytes[0] = '!';
        }
        if (chance(3)) {  // a name that runs to the end of the record
            // image returns at least 7 bytes and padding only adds to that, so the subtraction
            // can't wrap. A record named "bean" is cut to 9 bytes and ends in "bea" with no zero
            // byte, while one with an empty name and no padding keeps its 7.
            bytes.resize(kNameAt + std::min<std::size_t>(3, bytes.size() - kNameAt));
        }
        return bytes;
    }

    bool fail(const std::string& what) {
        ADD_FAILURE() << where() << ": " << what;
        return false;
    }
    // A mismatch is recorded but doesn't stop the operation; verify sees it at the end of the step
    // and ends the run.
    void expectRc(std::int32_t got, std::int32_t want, const char* op) {
        EXPECT_EQ(got, want) << where() << ": " << op;
    }
    // A record handed back by a successful read must be the model's record; a pointer form
    // hands back the stored bytes themselves.
    void expectRecord(const Found& found, std::int32_t length, const void* bytes, bool pointer) {
        // Call this only when both sides reported success, since only then does found.record name
        // a live slot that can be dereferenced.
        const Bytes& want = *model_.slots[static_cast<std::size_t>(found.record)];
        const auto* got = static_cast<const std::uint8_t*>(bytes);
        EXPECT_EQ(Bytes(got, got + length), want) << where();
        if (pointer) {
            // Two records may hold equal bytes, so the comparison above can't tell them apart; the
            // address shows that the store found the very record the model did.
            EXPECT_EQ(bytes, recordData(store_->slots[found.record])) << where();
        }
    }

    void opInsert() {
        std::string bytes = randomRecord();
        last_ = "insert " + std::to_string(bytes.size());
        // Taking the result in its own statement fixes the order: the store acts first, and the
        // model, which watches the store through view_, follows. Inside one argument list the
        // order of two calls is unspecified.
        const std::int32_t got =
            rstore_insert(store_, static_cast<std::int32_t>(bytes.size()), bytes.data());
        expectRc(got, model_.insert(bytesOf(bytes)), "insert");
    }

    void opUpdate() {
        std::int32_t order = pickOrder();
        last_ = "update through " + std::to_string(order);
        std::int32_t record = -1;
        std::int32_t rc = model_.checkOrder(order);
        if (rc == 0) {
            rc = model_.underCursor(order, true, &record);
        }
        const std::int32_t blockSize = rc == 0 ? store_->slots[record]->blockSize : 0;
        std::int32_t variant = static_cast<std::int32_t>(roll(6));
        if (forms_ == Forms::CopyOnly && (variant == 3 || variant == 4)) {
            variant = 5;
        } else if (forms_ == Forms::PointerOnly && variant == 5) {
            variant = static_cast<std::int32_t>(3 + roll(2));
        }
        if (rc == 0 && variant == 5) {
            // The record's own contents with its padding changed: every key the record had
            // usually stays as it was.
            Bytes data = *model_.slots[static_cast<std::size_t>(record)];
            for (std::uint8_t& byte : data) {
                byte = byte == '.' ? ',' : byte == ',' ? '.' : byte;
            }
            last_ += " with its padding changed";
            const std::int32_t got =
                rstore_update(store_, order, static_cast<std::int32_t>(data.size()), data.data());
            expectRc(got, model_.update(order, data, false, blockSize), "update");
            return;
        }
        if (rc != 0 || variant < 3) {
            // Fresh data of any size: shrinking, in place, or growing past the block.
            std::string data = randomRecord();
            if (rc == 0 && variant == 1) {  // the record's own size: in place
                data.resize(model_.slots[static_cast<std::size_t>(record)]->size(), '-');
            }
            last_ += " with " + std::to_string(data.size()) + " fresh bytes";
            const std::int32_t got =
                rstore_update(store_, order, static_cast<std::int32_t>(data.size()), data.data());
            expectRc(got, model_.update(order, bytesOf(data), false, blockSize), "update");
            return;
        }
        // Through the record's own bytes: edit them in place, then hand the same address back,
        // sometimes with a shorter length, sometimes (refused) with a longer one.
        RecordBlock* block = store_->slots[record];
        const Bytes before = rstore_support::storedBytes(store_, record);
        std::string edited(before.begin(), before.end());
        for (std::size_t i = 0; i < edited.size() && i < 8; ++i) {
            if (chance(30)) {
                edited[i] = static_cast<char>("abB\0-"[roll(5)]);
            }
        }
        if (edited.size() > kNameAt && chance(50)) {
            std::string name = randomName();
            for (std::size_t i = 0; i + kNameAt < edited.size(); ++i) {
                edited[kNameAt + i] = i < name.size() ? name[i] : '\0';
            }
        }
        if (model_.validator && !edited.empty() && edited[0] == '!') {
            edited[0] = '-';
        }
        std::int32_t length = static_cast<std::int32_t>(edited.size());
        if (variant == 4) {
            length = static_cast<std::int32_t>(roll(static_cast<std::uint32_t>(length) + 1));
        } else if (chance(30)) {
            length = block->blockSize - 11;  // one byte more than the block holds
        }
        std::memcpy(recordData(block), edited.data(), edited.size());
        // Beyond the stored bytes the data is never read: the update must refuse to grow.
        std::string data = edited;
        data.resize(static_cast<std::size_t>(length), '?');
        last_ += " with its own bytes, length " + std::to_string(length);
        const std::int32_t got = rstore_update(store_, order, length, recordData(block));
        expectRc(got, model_.update(order, bytesOf(data), true, blockSize),
                 "update through the record's own bytes");
        if (got != 0) {
            // A refused update leaves the edit in place; the caller writes the old bytes back.
            std::memcpy(recordData(store_->slots[record]), before.data(), before.size());
        }
    }

    void opDelete() {
        // Short records keep unfiltered indexes from being made: often pick one out.
        for (std::int32_t r = 0; r < static_cast<std::int32_t>(model_.slots.size()) && chance(50);
             ++r) {
            if (model_.live(r) && model_.slots[static_cast<std::size_t>(r)]->size() < 10) {
                // Deletion takes the record under an order's cursor, so the physical cursor is put
                // on the chosen record first, in the store and in the model.
                expectRc(rstore_moveTo(store_, RSTORE_NO_INDEX, r, nullptr, nullptr),
                         model_.navigate(RSTORE_NO_INDEX, Move::To, r).status, "move to");
                last_ = "delete short record " + std::to_string(r);
                expectRc(rstore_delete(store_, RSTORE_NO_INDEX), model_.remove(RSTORE_NO_INDEX),
                         "delete");
                return;
            }
        }
        std::int32_t order = pickOrder();
        last_ = "delete through " + std::to_string(order);
        expectRc(rstore_delete(store_, order), model_.remove(order), "delete");
    }

    // Navigation on one order, pointer or copy form; the record must match the model's.
    void opNavigate() {
        std::int32_t order = pickOrder();
        const auto move = static_cast<Move>(roll(6));
        std::int32_t position =
            static_cast<std::int32_t>(roll(static_cast<std::uint32_t>(model_.slots.size()) + 3)) -
            1;
        last_ = "navigate " + std::to_string(static_cast<int>(move)) + " in " +
                std::to_string(order) + " to " + std::to_string(position);
        const Found found = model_.navigate(order, move, position);
        const bool copy = forms_ == Forms::CopyOnly || (forms_ == Forms::Mixed && chance(50));
        std::vector<char> buffer(
            static_cast<std::size_t>(std::max<std::int32_t>(model_.pageSize, 32000)));
        void* pointer = nullptr;
        std::int32_t length = -5;
        const std::int32_t got =
            copy ? rstore_support::storeMoveCopy(store_, order, move, position, &length,
                                                 buffer.data())
                 : rstore_support::storeMove(store_, order, move, position, &length, &pointer);
        expectRc(got, found.status, "navigation");
        if (got == 0 && found.status == 0) {
            expectRecord(found, length, copy ? buffer.data() : pointer, !copy);
            if (!copy) {
                rewriteOutsideKeys(found.record);
            }
        }
    }

    // In a pointer-form run, sometimes rewrites bytes of the record that no key reads, in place
    // through the address a read handed out, and tells the model only: the store needs no word
    // of it. The padding after the name's terminator from offset 9 on lies outside every key
    // (the three-byte name run ends at 9).
    void rewriteOutsideKeys(std::int32_t record) {
        if (forms_ != Forms::PointerOnly || !chance(30)) {
            return;
        }
        Bytes& modelBytes = *model_.slots[static_cast<std::size_t>(record)];
        auto* stored = recordData(store_->slots[record]);
        std::size_t end = kNameAt;  // the name's terminator
        while (end < modelBytes.size() && modelBytes[end] != 0) {
            ++end;
        }
        const std::size_t from = std::max<std::size_t>(9, end + 1);
        if (from >= modelBytes.size()) {
            return;
        }
        for (std::size_t i = from; i < modelBytes.size(); ++i) {
            const std::uint8_t now = modelBytes[i] == '.' ? ',' : modelBytes[i] == ',' ? '.' : 0;
            if (now != 0) {
                modelBytes[i] = now;
                stored[i] = now;
            }
        }
        last_ += ", then padding rewritten in place";
    }

    void opSearch() {
        std::int32_t order = pickOrder(false);
        const auto kind = static_cast<Find>(roll(5));
        // A key from a stored record (often found) or a fresh one.
        std::string key = randomRecord();
        std::vector<std::int32_t> live;
        for (std::int32_t r = 0; r < static_cast<std::int32_t>(model_.slots.size()); ++r) {
            if (model_.live(r)) {
                live.push_back(r);
            }
        }
        if (!live.empty() && chance(60)) {
            const Bytes& stored = *model_.slots[static_cast<std::size_t>(
                live[roll(static_cast<std::uint32_t>(live.size()))])];
            key.assign(stored.begin(), stored.end());
        }
        // Search keys are complete: every field present and every text terminated.
        key = image(valueAt<std::int32_t>(key + std::string(8, '\0'), 0),
                    valueAt<std::int16_t>(key + std::string(8, '\0'), 4),
                    key.size() > kNameAt ? textAt(key, kNameAt) : "");
        key.resize(std::max<std::size_t>(key.size(), 16), '\0');  // room for a byte-run field
        last_ = "search " + std::to_string(static_cast<int>(kind)) + " in " + std::to_string(order);
        const Bytes keyBytes = bytesOf(key);
        const Found found = model_.find(order, kind, keyBytes.data());
        const bool copy = forms_ == Forms::CopyOnly || (forms_ == Forms::Mixed && chance(50));
        std::vector<char> buffer(32000);
        std::memcpy(buffer.data(), key.data(), key.size());
        void* pointer = buffer.data();
        std::int32_t length = -5;
        const std::int32_t got =
            copy ? rstore_support::storeFindCopy(store_, order, kind, &length, buffer.data())
                 : rstore_support::storeFind(store_, order, kind, &length, &pointer);
        expectRc(got, found.status, "search");
        if (got == 0 && found.status == 0) {
            expectRecord(found, length, copy ? buffer.data() : pointer, !copy);
            if (!copy) {
                rewriteOutsideKeys(found.record);
            }
        } else if (copy) {
            EXPECT_EQ(std::memcmp(buffer.data(), key.data(), key.size()), 0) << where();
        }
    }

    void opAddIndex() {
        const Shape& shape = shapes()[roll(static_cast<std::uint32_t>(shapes().size()))];
        // Either the store picks the number and reports it, or the drawn one is asked for. That
        // one runs from -1 to one past the last slot and may already be taken, so refusals are
        // compared too.
        bool lowest = chance(60);
        std::int32_t number =
            static_cast<std::int32_t>(roll(static_cast<std::uint32_t>(model_.indexSlots) + 2)) - 1;
        last_ = std::string("add index ") + shape.name +
                (lowest ? " at the lowest number" : " at " + std::to_string(number));
        const auto* filter =
            shape.filter ? reinterpret_cast<const std::uint8_t*>(shape.filter->data()) : nullptr;
        std::int32_t reported = -1;
        const std::int32_t got = lowest ? rstore_addIndex(store_, &reported, &shape.key, filter)
                                        : rstore_addIndexAt(store_, number, &shape.key, filter);
        std::int32_t made = -1;
        expectRc(got, model_.addIndex(lowest, number, shape.key, filter, &made), "add index");
        // The reported number means something only after a success in the lowest-number form, so
        // it is compared only then.
        if (got == 0 && lowest) {
            EXPECT_EQ(reported, made) << where();
        }
    }

    void opDropIndex() {
        std::int32_t number = pickOrder(false);
        last_ = "drop index " + std::to_string(number);
        expectRc(rstore_dropIndex(store_, number), model_.dropIndex(number), "drop index");
    }

    // Suspension, resumption, rebuilds and clearing of one index or all.
    void opIndexControl() {
        std::int32_t number = pickOrder(false);
        std::int32_t what = static_cast<std::int32_t>(roll(5));
        // pickOrder can return -1 here, when no index exists or through its rare fallback.
        // Switching to the last case keeps case 3 for single indexes and makes the step
        // description tell the truth.
        if (what == 3 && number == RSTORE_NO_INDEX) {
            what = 4;  // -1 rebuilds every index
        }
        last_ = "index control " + std::to_string(what) + " on " + std::to_string(number);
        std::int32_t got = 0;
        switch (what) {
            case 0:
                got = rstore_suspendIndex(store_, number);
                expectRc(got, model_.suspend(number, true), "suspend");
                break;
            case 1:
                got = rstore_resumeIndex(store_, number);
                expectRc(got, model_.suspend(number, false), "resume");
                break;
            case 2:
                got = rstore_clearIndex(store_, number);
                expectRc(got, model_.clearIndex(number), "clear index");
                break;
            case 3:
                got = rstore_rebuildIndex(store_, number);
                expectRc(got, model_.rebuild(number), "rebuild");
                break;
            default:
                got = rstore_rebuildIndex(store_, RSTORE_NO_INDEX);
                expectRc(got, model_.rebuild(RSTORE_NO_INDEX), "rebuild all");
                break;
        }
    }

    // Reads that change no record: counts, positions, translations, definitions, dry runs.
    void opQuery() {
        std::int32_t order = pickOrder();
        std::int32_t what = static_cast<std::int32_t>(roll(4));
        last_ = "query " + std::to_string(what) + " on " + std::to_string(order);
        std::int32_t value = -7;
        std::int32_t want = -7;
        if (what == 0) {
            const std::int32_t rc = model_.count(order, &want);
            expectRc(rstore_count(store_, order, &value), rc, "count");
            // The outputs are compared only on success; after an error just the two return codes
            // have to agree.
            if (rc == 0) {
                EXPECT_EQ(value, want) << where();
            }
        } else if (what == 1) {
            const std::int32_t rc = model_.position(order, &want);
            expectRc(rstore_getPosition(store_, order, &value), rc, "get position");
            if (rc == 0) {
                EXPECT_EQ(value, want) << where();
            }
        } else if (what == 2) {
            std::int32_t to = pickOrder();
            std::int32_t position = static_cast<std::int32_t>(
                                        roll(static_cast<std::uint32_t>(model_.slots.size()) + 2)) -
                                    1;
            last_ += " to " + std::to_string(to) + " from position " + std::to_string(position);
            const std::int32_t rc = model_.translate(order, position, to, &want);
            expectRc(rstore_translatePosition(store_, order, position, to, &value), rc,
                     "translate");
            if (rc == 0) {
                EXPECT_EQ(value, want) << where();
            }
        } else if (order >= 0) {
            // The physical order has no definition and no keys, so this choice then does nothing
            // but the checks that follow every step.
            if (chance(50)) {
                std::string bytes = randomRecord();
                expectRc(rstore_checkRecord(store_, order, static_cast<std::int32_t>(bytes.size()),
                                            bytes.data()),
                         model_.checkRecord(order, bytesOf(bytes)), "check record");
                return;
            }
            KeyDef key{};
            std::int32_t filterLength = -1;
            const void* filter = nullptr;
            const std::int32_t rc = model_.checkIndex(order, true);
            expectRc(rstore_getIndexDef(store_, order, &key, &filterLength, &filter), rc,
                     "get index def");
            if (rc == 0) {
                expectDefinition(*model_.indexes[static_cast<std::size_t>(order)], key,
                                 filterLength, filter);
            }
        }
    }

    void expectDefinition(const ModelIndex& ix, const KeyDef& key, std::int32_t filterLength,
                          const void* filter) {
        // The whole definition as given, string lengths taken from the filter.
        EXPECT_EQ(std::memcmp(&key, &ix.key, sizeof key), 0) << where();
        if (ix.filter.empty()) {
            EXPECT_EQ(filterLength, 0) << where();
            EXPECT_EQ(filter, nullptr) << where();
            return;
        }
        const Bytes record = model_.filterRecord(ix);
        EXPECT_EQ(filterLength, static_cast<std::int32_t>(record.size())) << where();
        // Fatal, unlike the other checks, because the next lines read through the pointer.
        ASSERT_NE(filter, nullptr);
        const auto* got = static_cast<const std::uint8_t*>(filter);
        EXPECT_EQ(Bytes(got, got + record.size()), record) << where();
    }

    void opSetIndexSlots() {
        // Asks for -1 to 6 slots, so the number of index slots stays small and new indexes often
        // meet taken numbers.
        std::int32_t count = static_cast<std::int32_t>(roll(8)) - 1;
        last_ = "set index slots " + std::to_string(count);
        const std::int32_t got = rstore_setIndexSlots(store_, count);
        expectRc(got, model_.setIndexSlots(count), "set index slots");
    }

    void opClear() {
        // Only the store gets this flag. The model's clear has no such choice, so both settings
        // must leave the same visible state.
        std::int32_t release = chance(50) ? 1 : 0;
        last_ = "clear " + std::to_string(release);
        expectRc(rstore_clear(store_, release), model_.clear(), "clear");
    }

    void opSaveLoad() {
        last_ = "save and load";
        std::string path = dir_.file("model.store");
        expectRc(rstore_save(store_, path.c_str()), 0, "save");
        model_.saved();
        RecStore* loaded = nullptr;
        // The rules may say that this file can't be loaded. Then the load must fail with that
        // status and give no store, and the run goes on with the old one.
        const std::int32_t want = model_.loadStatus();
        // The loaded store gets the same allocation hooks, so its memory counts in the check at
        // the end of runModelSeeds.
        expectRc(rstore_load(path.c_str(), &loaded, rstore_support::hookAlloc,
                             rstore_support::hookRealloc, rstore_support::hookFree),
                 want, "load");
        if (want != 0 || loaded == nullptr) {
            EXPECT_EQ(loaded, nullptr) << where();
            return;
        }
        // The old store is given up only once the new one exists. view_ must then be moved over,
        // since it would otherwise watch a destroyed store, and the model takes on the state it
        // expects after a load.
        rstore_destroy(store_);
        store_ = loaded;
        view_.watch(store_);
        model_ = model_.loaded();
    }

    void opValidator() {
        const bool on = !model_.validator;
        last_ = on ? "install validator" : "remove validator";
        expectRc(rstore_setValidator(store_, on ? rstore_support::modelValidator : nullptr), 0,
                 "validator");
        // There is no model call for this, so the flag is set by hand. randomRecord and opUpdate
        // read it to decide about a leading '!'.
        model_.validator = on;
    }

    void opPageSize() {
        static const std::int32_t sizes[] = {1024, 2048, 8192};
        std::int32_t size = sizes[roll(3)];
        last_ = "page size " + std::to_string(size);
        expectRc(rstore_setPageSize(store_, size), model_.setPageSize(size), "set page size");
    }

    // Goes from the specific to the general: a choice by the store that the model objected to,
    // then the store's own structure, then the comparison of the two, then the model's own
    // consistency. The last line catches mismatches recorded by expectations inside the operation,
    // which did not stop it.
    bool verify() {
        if (!model_.violation().empty()) {
            return fail(model_.violation());
        }
        std::string report = rstore_support::checkIntegrity(store_, model_);
        if (!report.empty()) {
            return fail("integrity: " + report);
        }
        const std::string diff = rstore_support::compareWithModel(store_, model_, true);
        if (!diff.empty()) {
            return fail("store and model differ: " + diff);
        }
        const std::string self = model_.selfCheck();
        if (!self.empty()) {
            return fail(self);
        }
        return !::testing::Test::HasFailure();
    }
};

void runModelSeeds(Forms forms) {
    const std::int64_t seeds = envNumber("RSTORE_MODEL_SEEDS", 4);
    const std::int64_t steps = envNumber("RSTORE_MODEL_STEPS", 1500);
    const std::int64_t only = envNumber("RSTORE_MODEL_SEED", -1);
    for (std::int64_t seed = only >= 0 ? only : 1; seed <= (only >= 0 ? only : seeds); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rstore_support::HookSession hooks;
        {
            ModelRun run(static_cast<std::uint32_t>(seed), forms);
            for (std::int64_t n = 0; n < steps; ++n) {
                if (!run.step(n)) {
                    return;
                }
            }
        }
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }
}

TEST(ModelTest, RandomSequencesAgreeWithTheModel) {
    runModelSeeds(Forms::Mixed);
}

// Copy forms only: no read hands out stored bytes.
TEST(ModelTest, CopyFormSequencesAgreeWithTheModel) {
    runModelSeeds(Forms::CopyOnly);
}

// Pointer forms only, the key bytes rewritten in place and updated at once, other bytes rewritten
// unannounced: the key images stay in use throughout and every result still follows the rules.
TEST(ModelTest, PointerFormSequencesAgreeWithTheModel) {
    runModelSeeds(Forms::PointerOnly);
}

}  // namespace
