// Randomized model test: long seeded sequences of every store operation, each run against the
// store and against a small model built on standard containers; after every step the two must
// agree (results, returned records, record numbers, free-slot stack, every index's entries and
// cursor) and the integrity checker must pass.
//
// The model keeps its own key comparison and filter test, written from the key rules alone.
// Where the store's behaviour is an algorithm (the binary search that places a new duplicate in
// front of the equal entry it meets, the walk over equal keys of a search) the model follows the
// same steps over its own entry arrays, so entry order and cursors can be compared exactly.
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
#include "rstore/test_hooks.h"
#include "support/temp_dir.h"

namespace {

constexpr std::int32_t kValidatorCode = 77;  // what the model's validator returns for '!'
constexpr std::int32_t kNumberAt = 0;        // 32-bit number
constexpr std::int32_t kSmallAt = 4;         // 16-bit number
constexpr std::int32_t kNameAt = 6;          // zero-terminated text

std::int64_t envNumber(const char* name, std::int64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoll(text, nullptr, 10) : fallback;
}

// ---- Key rules, as the model sees them ----------------------------------------------------

std::uint8_t fold(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}
bool descending(std::int32_t flags) {
    return flags == 1 || flags == 3;
}
bool noCase(std::int32_t flags) {
    return flags == 2 || flags == 3;
}
std::int32_t fieldEnd(const KeyField& f) {
    return f.offset + (f.type == RSTORE_TYPE_STRING ? 1 : f.length);
}
std::string textAt(const std::string& bytes, std::int32_t offset, bool folded) {
    std::string text;
    for (std::size_t i = static_cast<std::size_t>(offset); i < bytes.size() && bytes[i] != 0; ++i) {
        text.push_back(static_cast<char>(folded ? fold(static_cast<std::uint8_t>(bytes[i]))
                                                : static_cast<std::uint8_t>(bytes[i])));
    }
    return text;
}
template <typename T>
T valueAt(const std::string& bytes, std::int32_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}
template <typename T>
int sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// One field, ascending; a field missing from a buffer sorts first.
int compareField(const KeyField& f, const std::string& a, const std::string& b) {
    const bool aHas = fieldEnd(f) <= static_cast<std::int32_t>(a.size());
    const bool bHas = fieldEnd(f) <= static_cast<std::int32_t>(b.size());
    if (!aHas || !bHas) {
        return aHas == bHas ? 0 : (aHas ? 1 : -1);
    }
    switch (f.type) {
        case RSTORE_TYPE_INT16:
            return sign(valueAt<std::int16_t>(a, f.offset), valueAt<std::int16_t>(b, f.offset));
        case RSTORE_TYPE_INT32:
            return sign(valueAt<std::int32_t>(a, f.offset), valueAt<std::int32_t>(b, f.offset));
        case RSTORE_TYPE_STRING: {
            int c =
                textAt(a, f.offset, noCase(f.flags)).compare(textAt(b, f.offset, noCase(f.flags)));
            return (c > 0) - (c < 0);
        }
        default: {  // byte run
            std::string x =
                a.substr(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.length));
            std::string y =
                b.substr(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.length));
            if (noCase(f.flags)) {
                for (char& c : x)
                    c = static_cast<char>(fold(static_cast<std::uint8_t>(c)));
                for (char& c : y)
                    c = static_cast<char>(fold(static_cast<std::uint8_t>(c)));
            }
            int c = x.compare(y);
            return (c > 0) - (c < 0);
        }
    }
}

int compareKey(const KeyDef& key, const std::string& a, const std::string& b) {
    for (std::int32_t i = 0; i < key.fieldCount; ++i) {
        int c = compareField(key.fields[i], a, b);
        if (c != 0) {
            return descending(key.fields[i].flags) ? -c : c;
        }
    }
    return 0;
}

// ---- Key shapes ---------------------------------------------------------------------------

struct Shape {
    const char* name;
    KeyDef key;
    std::optional<std::string> filter;  // a record-shaped template
};

alignas(8) char gImage[32];

KeyDef define(std::int32_t mode, std::initializer_list<std::array<int, 3>> fields) {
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

std::string image(std::int32_t number, std::int16_t small, const std::string& name) {
    std::string bytes(kNameAt, '\0');
    std::memcpy(bytes.data() + kNumberAt, &number, 4);
    std::memcpy(bytes.data() + kSmallAt, &small, 2);
    return bytes + name + '\0';
}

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

// ---- The model ----------------------------------------------------------------------------

struct MIndex {
    KeyDef key;
    std::optional<std::string> filter;
    bool suspended = false;
    bool stale = false;  // resumed, cleared or partly rebuilt: checked loosely
    std::vector<std::int32_t> entries;
    std::int32_t cursor = 0;
};

struct Model {
    std::vector<std::optional<std::string>> slots;
    std::vector<std::int32_t> freeSlots;
    std::int32_t currentRecord = 0;
    std::int32_t indexSlots = 2;
    std::vector<std::optional<MIndex>> indexes = std::vector<std::optional<MIndex>>(2);
    std::int32_t pageSize = 8192;
    bool validator = false;

    std::int32_t slotCount() const { return static_cast<std::int32_t>(slots.size()); }
    bool live(std::int32_t r) const { return r >= 0 && r < slotCount() && slots[r].has_value(); }
    std::int32_t recordCount() const {
        return slotCount() - static_cast<std::int32_t>(freeSlots.size());
    }
    MIndex* index(std::int32_t n) {
        return n >= 0 && n < indexSlots && indexes[n] ? &*indexes[n] : nullptr;
    }

    bool fits(std::int32_t length) const {
        return length <= pageSize && blockSizeFor(length) <= pageSize - RSTORE_PAGE_HEADER;
    }
    bool refusedByValidator(const std::string& bytes) const {
        return validator && !bytes.empty() && bytes[0] == '!';
    }

    static bool lengthOk(const MIndex& ix, const std::string& bytes) {
        for (std::int32_t i = 0; i < ix.key.fieldCount; ++i) {
            if (fieldEnd(ix.key.fields[i]) > static_cast<std::int32_t>(bytes.size())) {
                return false;
            }
        }
        return true;
    }
    // A string field's template text must begin the record's text; a number whose template
    // bytes are all zero matches anything, another must match exactly.
    static bool filterOk(const MIndex& ix, const std::string& bytes) {
        const std::string& tmpl = *ix.filter;
        for (std::int32_t i = 0; i < ix.key.fieldCount; ++i) {
            const KeyField& f = ix.key.fields[i];
            if (f.type == RSTORE_TYPE_STRING) {
                std::string want = textAt(tmpl, f.offset, noCase(f.flags));
                if (textAt(bytes, f.offset, noCase(f.flags)).compare(0, want.size(), want) != 0) {
                    return false;
                }
                continue;
            }
            std::string want =
                tmpl.substr(static_cast<std::size_t>(f.offset), static_cast<std::size_t>(f.length));
            if (want != std::string(want.size(), '\0') &&
                bytes.compare(static_cast<std::size_t>(f.offset), want.size(), want) != 0) {
                return false;
            }
        }
        return true;
    }

    // The binary search over an index's entries, with the walk over equal keys.
    std::int32_t search(const MIndex& ix, const std::string& key, std::int32_t kind,
                        std::int32_t* position) const {
        *position = 0;
        std::int32_t lo = 0;
        std::int32_t hi = static_cast<std::int32_t>(ix.entries.size()) - 1;
        auto compareAt = [&](std::int32_t at, std::int32_t* rc) {
            std::int32_t r = ix.entries[static_cast<std::size_t>(at)];
            if (!live(r)) {
                *rc = r == -1 ? RSTORE_E_EMPTY_SLOT : RSTORE_E_BAD_POSITION;
                return 0;
            }
            *rc = 0;
            return compareKey(ix.key, *slots[static_cast<std::size_t>(r)], key);
        };
        while (lo <= hi) {
            std::int32_t mid = (lo + hi) / 2;
            std::int32_t rc = 0;
            int c = compareAt(mid, &rc);
            if (rc != 0) {
                return rc;
            }
            if (c > 0) {
                hi = mid - 1;
            } else if (c < 0) {
                lo = mid + 1;
            } else {
                if (ix.key.uniqueMode == 0 && kind != 0) {
                    if (kind != 1 && kind != 2) {
                        return RSTORE_E_BAD_MODE;
                    }
                    std::int32_t step = kind == 1 ? -1 : 1;
                    std::int32_t last = static_cast<std::int32_t>(ix.entries.size()) - 1;
                    while (kind == 1 ? mid > 0 : mid < last) {
                        c = compareAt(mid + step, &rc);
                        if (rc != 0) {
                            return rc;
                        }
                        if (c != 0) {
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
        return 0;
    }

    std::int32_t enter(MIndex& ix, std::int32_t record, const std::string& bytes,
                       bool checkOnly) const {
        if (ix.suspended) {
            return 0;
        }
        if (!lengthOk(ix, bytes)) {
            if (!ix.filter) {
                return RSTORE_E_SHORT_RECORD;
            }
            return checkOnly ? RSTORE_E_NOT_IN_INDEX : 0;
        }
        if (ix.filter && !filterOk(ix, bytes)) {
            return checkOnly ? RSTORE_E_NOT_IN_INDEX : 0;
        }
        std::int32_t position = 0;
        std::int32_t rc = search(ix, bytes, 0, &position);
        if (rc < 0) {
            return rc;
        }
        if (rc == 1 && ix.key.uniqueMode == 2) {
            return checkOnly ? RSTORE_E_DUPLICATE : 0;
        }
        if (rc == 1 && ix.key.uniqueMode == 1) {
            return RSTORE_E_DUPLICATE;
        }
        if (!checkOnly) {
            ix.entries.insert(ix.entries.begin() + position, record);
            ix.cursor = position;
        }
        return 0;
    }

    static void remove(MIndex& ix, std::int32_t record) {
        auto it = std::find(ix.entries.begin(), ix.entries.end(), record);
        if (it == ix.entries.end()) {
            return;
        }
        if (ix.suspended) {
            *it = -1;
        } else {
            ix.entries.erase(it);
        }
    }

    std::int32_t insert(const std::string& bytes) {
        if (refusedByValidator(bytes)) {
            return kValidatorCode;
        }
        if (!fits(static_cast<std::int32_t>(bytes.size()))) {
            return RSTORE_E_TOO_BIG;
        }
        std::int32_t record = freeSlots.empty() ? slotCount() : freeSlots.back();
        for (std::int32_t i = 0; i < indexSlots; ++i) {
            if (!indexes[i]) {
                continue;
            }
            std::int32_t rc = enter(*indexes[i], record, bytes, false);
            if (rc != 0) {
                for (std::int32_t j = i; j >= 0; --j) {
                    if (indexes[j]) {
                        remove(*indexes[j], record);
                    }
                }
                return rc;
            }
        }
        if (freeSlots.empty()) {
            slots.emplace_back();
        } else {
            freeSlots.pop_back();
        }
        slots[static_cast<std::size_t>(record)] = bytes;
        currentRecord = record;
        return 0;
    }

    void erase(std::int32_t record) {
        for (auto& ix : indexes) {
            if (ix) {
                remove(*ix, record);
            }
        }
        slots[static_cast<std::size_t>(record)].reset();
        freeSlots.push_back(record);
    }

    // The record under the cursor of order that update and delete act on.
    std::int32_t underCursor(std::int32_t order, std::int32_t* record, bool forUpdate) {
        if (order == RSTORE_NO_INDEX) {
            *record = currentRecord;
            return live(currentRecord) ? 0 : RSTORE_E_BAD_POSITION;
        }
        const MIndex& ix = *index(order);
        if (ix.cursor < 0 || ix.cursor >= static_cast<std::int32_t>(ix.entries.size())) {
            return RSTORE_E_BAD_POSITION;
        }
        *record = ix.entries[static_cast<std::size_t>(ix.cursor)];
        if (!live(*record)) {
            return forUpdate ? RSTORE_E_EMPTY_SLOT : RSTORE_E_BAD_POSITION;
        }
        return 0;
    }

    std::int32_t remove(std::int32_t order) {
        std::int32_t record = -1;
        std::int32_t rc = underCursor(order, &record, false);
        if (rc == 0) {
            erase(record);
        }
        return rc;
    }

    // blockSize: the record's block in the store; ownBytes: the data is the stored record.
    std::int32_t update(std::int32_t order, const std::string& data, std::int32_t blockSize,
                        bool ownBytes, std::int32_t record) {
        const auto length = static_cast<std::int32_t>(data.size());
        const bool moves = length + 12 > blockSize;
        if (moves && (ownBytes || !fits(length))) {
            return RSTORE_E_TOO_BIG;
        }
        for (std::int32_t i = 0; i < indexSlots; ++i) {
            if (!indexes[i] || indexes[i]->suspended) {
                continue;
            }
            MIndex trial = *indexes[i];
            remove(trial, record);
            std::int32_t rc = enter(trial, -1, data, true);
            if (rc == RSTORE_E_NOT_IN_INDEX ||
                (rc == RSTORE_E_DUPLICATE && trial.key.uniqueMode == 2)) {
                rc = 0;
            }
            if (rc != 0) {
                return rc;
            }
        }
        (void)order;
        if (moves) {
            erase(record);
            freeSlots.pop_back();  // the record gets its own number back
            for (auto& ix : indexes) {
                if (ix) {
                    EXPECT_EQ(enter(*ix, record, data, false), 0);
                }
            }
            slots[static_cast<std::size_t>(record)] = data;
            currentRecord = record;
            return 0;
        }
        slots[static_cast<std::size_t>(record)] = data;
        for (auto& ix : indexes) {
            if (ix && !ix->suspended) {
                remove(*ix, record);
                EXPECT_EQ(enter(*ix, record, data, false), 0);
            }
        }
        return 0;
    }

    // Fills ix from every stored record; the first refusal stops it.
    std::int32_t fill(MIndex& ix) const {
        ix.entries.clear();
        ix.cursor = 0;
        for (std::int32_t r = 0; r < slotCount(); ++r) {
            if (slots[static_cast<std::size_t>(r)]) {
                std::int32_t rc = enter(ix, r, *slots[static_cast<std::size_t>(r)], false);
                if (rc != 0) {
                    return rc;
                }
            }
        }
        return 0;
    }

    void clear() {
        slots.clear();
        freeSlots.clear();
        currentRecord = 0;
        for (auto& ix : indexes) {
            if (ix) {
                ix->entries.clear();
                ix->cursor = 0;
                ix->stale = false;
            }
        }
    }
};

// ---- The test -----------------------------------------------------------------------------

std::int32_t refuseBang(std::int32_t length, const void* bytes) {
    return length > 0 && *static_cast<const char*>(bytes) == '!' ? kValidatorCode : 0;
}

class ModelRun {
  public:
    explicit ModelRun(std::uint32_t seed) : rng_(seed) {
        store_ = rstore_test::makeStore();
        EXPECT_NE(store_, nullptr);
    }
    ~ModelRun() {
        if (store_ != nullptr) {
            rstore_destroy(store_);
        }
    }

    // One random step; false once a mismatch was reported.
    bool step(std::int64_t n) {
        step_ = n;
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
        return verify();
    }

    std::string where() const { return "step " + std::to_string(step_) + " (" + last_ + ")"; }

  private:
    std::mt19937 rng_;
    RecStore* store_ = nullptr;
    Model model_;
    std::int64_t step_ = 0;
    std::string last_;
    nutrova::testing::TempDir dir_;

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
        if (orders.empty() || chance(3)) {
            return static_cast<std::int32_t>(
                       roll(static_cast<std::uint32_t>(model_.indexSlots) + 2)) -
                   1;
        }
        return orders[roll(static_cast<std::uint32_t>(orders.size()))];
    }
    // The error an order number gives before anything else, or 0.
    std::int32_t orderError(std::int32_t order, bool allowPhysical = true) {
        if (order == RSTORE_NO_INDEX) {
            return allowPhysical ? 0 : RSTORE_E_BAD_INDEX;
        }
        if (order < 0 || order >= model_.indexSlots) {
            return RSTORE_E_BAD_INDEX;
        }
        return model_.indexes[order] ? 0 : RSTORE_E_NO_SUCH_INDEX;
    }

    std::string randomName() {
        static const char* stems[] = {"bean", "Bean",  "apple",    "BASIL", "b",    "",
                                      "bran", "Cress", "\xE4pfel", "dill",  "BEAN", "basil"};
        std::string name = stems[roll(12)];
        if (chance(40)) {
            name.push_back(static_cast<char>("aZbY"[roll(4)]));
        }
        return name;
    }
    std::string randomRecord() {
        if (chance(1)) {  // short, arbitrary bytes
            std::string bytes(roll(9), '\0');
            for (char& c : bytes) {
                c = static_cast<char>("abB\0z"[roll(5)]);
            }
            return bytes;
        }
        std::string bytes = image(static_cast<std::int32_t>(roll(21)) - 10,
                                  static_cast<std::int16_t>(roll(6)), randomName());
        std::uint32_t pad = chance(10) ? roll(900) : roll(40);
        if (chance(1)) {
            pad = static_cast<std::uint32_t>(model_.pageSize);  // too big for a page
        }
        bytes.append(pad, '.');
        if (model_.validator && chance(20)) {
            bytes[0] = '!';
        }
        if (chance(3)) {  // a name that runs to the end of the record
            bytes.resize(kNameAt + std::min<std::size_t>(3, bytes.size() - kNameAt));
        }
        return bytes;
    }

    bool fail(const std::string& what) {
        ADD_FAILURE() << where() << ": " << what;
        return false;
    }
    void expectRc(std::int32_t got, std::int32_t want, const char* op) {
        EXPECT_EQ(got, want) << where() << ": " << op;
    }
    std::string storedBytes(std::int32_t record) const {
        RecordBlock* b = store_->slots[record];
        return {reinterpret_cast<const char*>(recordData(b)), static_cast<std::size_t>(b->length)};
    }

    void opInsert() {
        std::string bytes = randomRecord();
        last_ = "insert " + std::to_string(bytes.size());
        std::int32_t want = model_.insert(bytes);
        expectRc(rstore_insert(store_, static_cast<std::int32_t>(bytes.size()), bytes.data()), want,
                 "insert");
    }

    void opUpdate() {
        std::int32_t order = pickOrder();
        last_ = "update through " + std::to_string(order);
        std::int32_t rc = orderError(order);
        std::int32_t record = -1;
        std::string data = randomRecord();
        const std::int32_t variant = static_cast<std::int32_t>(roll(5));
        if (rc == 0) {
            rc = model_.underCursor(order, &record, true);
        }
        if (rc != 0 || variant < 3) {
            // Fresh data of any size: shrinking, in place, or growing past the block. The
            // validator sees the data before the cursor is looked at.
            if (rc == 0 && variant == 1) {  // the record's own size: in place
                data.resize(model_.slots[static_cast<std::size_t>(record)]->size(), '-');
            }
            if (model_.refusedByValidator(data)) {
                rc = kValidatorCode;
            } else if (rc == 0) {
                rc = model_.update(order, data, store_->slots[record]->blockSize, false, record);
            }
            last_ += " with " + std::to_string(data.size()) + " fresh bytes";
            expectRc(
                rstore_update(store_, order, static_cast<std::int32_t>(data.size()), data.data()),
                rc, "update");
            return;
        }
        // Through the record's own bytes: edit them in place, then hand the same address back,
        // sometimes with a shorter length, sometimes (refused) with a longer one.
        RecordBlock* block = store_->slots[record];
        std::string before = storedBytes(record);
        std::string edited = before;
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
        std::string data2 =
            length <= static_cast<std::int32_t>(edited.size())
                ? edited.substr(0, static_cast<std::size_t>(length))
                : edited + std::string(static_cast<std::size_t>(length) - edited.size(), '?');
        last_ += " with its own bytes, length " + std::to_string(length);
        if (length > static_cast<std::int32_t>(edited.size())) {
            // The caller's own bytes cannot grow: only the block limit is tested.
            rc = length + 12 > block->blockSize ? RSTORE_E_TOO_BIG : 0;
            ASSERT_EQ(rc, RSTORE_E_TOO_BIG);
        } else {
            rc = model_.update(order, data2, block->blockSize, true, record);
        }
        std::int32_t got = rstore_update(store_, order, length, recordData(block));
        expectRc(got, rc, "update through the record's own bytes");
        if (got != 0) {
            // A refused update leaves the edit in place; the caller writes the old bytes back.
            std::memcpy(recordData(store_->slots[record]), before.data(), before.size());
        }
    }

    void opDelete() {
        // Short records keep unfiltered indexes from being made: often pick one out.
        for (std::int32_t r = 0; r < model_.slotCount() && chance(50); ++r) {
            if (model_.live(r) && model_.slots[static_cast<std::size_t>(r)]->size() < 10) {
                expectRc(rstore_moveTo(store_, RSTORE_NO_INDEX, r, nullptr, nullptr), 0, "move to");
                model_.currentRecord = r;
                last_ = "delete short record " + std::to_string(r);
                expectRc(rstore_delete(store_, RSTORE_NO_INDEX), model_.remove(RSTORE_NO_INDEX),
                         "delete");
                return;
            }
        }
        std::int32_t order = pickOrder();
        last_ = "delete through " + std::to_string(order);
        std::int32_t rc = orderError(order);
        if (rc == 0) {
            rc = model_.remove(order);
        }
        expectRc(rstore_delete(store_, order), rc, "delete");
    }

    // Navigation on one order, pointer or copy form; the record must match the model's.
    void opNavigate() {
        std::int32_t order = pickOrder();
        std::int32_t move = static_cast<std::int32_t>(roll(6));
        std::int32_t position =
            static_cast<std::int32_t>(roll(static_cast<std::uint32_t>(model_.slotCount()) + 3)) - 1;
        last_ = "navigate " + std::to_string(move) + " in " + std::to_string(order) + " to " +
                std::to_string(position);
        std::int32_t want = orderError(order);
        std::int32_t target = -1;
        if (want == 0 && order == RSTORE_NO_INDEX) {
            want = predictPhysical(move, position, &target);
        } else if (want == 0) {
            want = predictIndex(*model_.index(order), move, position, &target);
        }
        bool copy = chance(50);
        std::vector<char> buffer(
            static_cast<std::size_t>(std::max<std::int32_t>(model_.pageSize, 32000)));
        void* pointer = nullptr;
        std::int32_t length = -5;
        std::int32_t got = 0;
        switch (move) {
            case 0:
                got = copy ? rstore_currentCopy(store_, order, &length, buffer.data())
                           : rstore_current(store_, order, &length, &pointer);
                break;
            case 1:
                got = copy ? rstore_firstCopy(store_, order, &length, buffer.data())
                           : rstore_first(store_, order, &length, &pointer);
                break;
            case 2:
                got = copy ? rstore_lastCopy(store_, order, &length, buffer.data())
                           : rstore_last(store_, order, &length, &pointer);
                break;
            case 3:
                got = copy ? rstore_nextCopy(store_, order, &length, buffer.data())
                           : rstore_next(store_, order, &length, &pointer);
                break;
            case 4:
                got = copy ? rstore_previousCopy(store_, order, &length, buffer.data())
                           : rstore_previous(store_, order, &length, &pointer);
                break;
            default:
                got = copy ? rstore_moveToCopy(store_, order, position, &length, buffer.data())
                           : rstore_moveTo(store_, order, position, &length, &pointer);
                break;
        }
        expectRc(got, want, "navigation");
        if (got == 0 && want == 0) {
            const std::string& expected = *model_.slots[static_cast<std::size_t>(target)];
            const char* bytes = copy ? buffer.data() : static_cast<const char*>(pointer);
            EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(length)), expected) << where();
        }
    }

    std::int32_t predictPhysical(std::int32_t move, std::int32_t position, std::int32_t* target) {
        Model& m = model_;
        auto scan = [&](std::int32_t from, std::int32_t step) {
            for (std::int32_t r = from; r >= 0 && r < m.slotCount(); r += step) {
                if (m.live(r)) {
                    return r;
                }
            }
            return -1;
        };
        std::int32_t r = -1;
        switch (move) {
            case 0:
                if (m.slotCount() < 1) {
                    return RSTORE_E_NOT_FOUND;
                }
                *target = m.currentRecord;
                if (m.currentRecord == -1) {
                    return RSTORE_E_EMPTY_SLOT;
                }
                if (m.currentRecord < 0 || m.currentRecord >= m.slotCount()) {
                    return RSTORE_E_BAD_POSITION;
                }
                return m.live(m.currentRecord) ? 0 : RSTORE_E_EMPTY_SLOT;
            case 1:
                r = scan(0, 1);
                break;
            case 2:
                r = scan(m.slotCount() - 1, -1);
                break;
            case 3:
                r = scan(m.currentRecord + 1, 1);
                break;
            case 4:
                r = scan(std::min(m.currentRecord - 1, m.slotCount() - 1), -1);
                break;
            default:
                if (position < 0 || position >= m.slotCount()) {
                    return RSTORE_E_BAD_POSITION;
                }
                m.currentRecord = position;
                *target = position;
                return m.live(position) ? 0 : RSTORE_E_EMPTY_SLOT;
        }
        if (r < 0) {
            return RSTORE_E_NOT_FOUND;
        }
        m.currentRecord = r;
        *target = r;
        return 0;
    }

    std::int32_t predictIndex(MIndex& ix, std::int32_t move, std::int32_t position,
                              std::int32_t* target) {
        const auto count = static_cast<std::int32_t>(ix.entries.size());
        if (move != 5 && count < 1) {
            return RSTORE_E_NOT_FOUND;
        }
        std::int32_t c = ix.cursor;
        switch (move) {
            case 0:
                if (c >= count) {
                    return RSTORE_E_BAD_POSITION;
                }
                break;
            case 1:
                c = 0;
                break;
            case 2:
                c = count - 1;
                break;
            case 3:
                if (c + 1 >= count) {
                    return RSTORE_E_NOT_FOUND;
                }
                ++c;
                break;
            case 4:
                if (c <= 0) {
                    return RSTORE_E_NOT_FOUND;
                }
                c = std::min(c, count) - 1;
                break;
            default:
                if (position < 0 || position >= count) {
                    return RSTORE_E_BAD_POSITION;
                }
                c = position;
                break;
        }
        ix.cursor = c;
        *target = ix.entries[static_cast<std::size_t>(c)];
        return model_.live(*target) ? 0 : RSTORE_E_EMPTY_SLOT;
    }

    struct Rule {
        std::int32_t kind;
        std::int32_t foundOffset;
        bool missAllowed;
        std::int32_t missOffset;
    };

    void opSearch() {
        std::int32_t order = pickOrder(false);
        static const Rule rules[] = {{1, 0, false, 0},
                                     {1, -1, true, -1},
                                     {2, 1, true, 0},
                                     {1, 0, true, -1},
                                     {2, 0, true, 0}};
        std::int32_t which = static_cast<std::int32_t>(roll(5));
        const Rule& rule = rules[which];
        // A key from a stored record (often found) or a fresh one.
        std::string key = randomRecord();
        std::vector<std::int32_t> live;
        for (std::int32_t r = 0; r < model_.slotCount(); ++r) {
            if (model_.live(r)) {
                live.push_back(r);
            }
        }
        if (!live.empty() && chance(60)) {
            key = *model_.slots[static_cast<std::size_t>(
                live[roll(static_cast<std::uint32_t>(live.size()))])];
        }
        // Search keys are complete: every field present and every text terminated.
        key = image(valueAt<std::int32_t>(key + std::string(8, '\0'), 0),
                    valueAt<std::int16_t>(key + std::string(8, '\0'), 4),
                    key.size() > kNameAt ? textAt(key, kNameAt, false) : "");
        key.resize(std::max<std::size_t>(key.size(), 16), '\0');  // room for a byte-run field
        last_ = "search " + std::to_string(which) + " in " + std::to_string(order);

        std::int32_t want = orderError(order, false);
        std::int32_t target = -1;
        if (want == 0) {
            MIndex& ix = *model_.index(order);
            std::int32_t position = 0;
            std::int32_t rc = model_.search(ix, key, rule.kind, &position);
            if (rc < 0) {
                want = rc;
            } else if (rc == 0 && !rule.missAllowed) {
                want = RSTORE_E_NOT_FOUND;
            } else {
                std::int32_t result = position + (rc == 1 ? rule.foundOffset : rule.missOffset);
                if (result < 0 || result >= static_cast<std::int32_t>(ix.entries.size())) {
                    want = RSTORE_E_NOT_FOUND;
                } else {
                    ix.cursor = result;
                    target = ix.entries[static_cast<std::size_t>(result)];
                    want = model_.live(target) ? 0 : RSTORE_E_EMPTY_SLOT;
                }
            }
        }
        bool copy = chance(50);
        std::vector<char> buffer(32000);
        std::memcpy(buffer.data(), key.data(), key.size());
        void* pointer = buffer.data();
        std::int32_t length = -5;
        using PointerForm = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void**);
        using CopyForm = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void*);
        static const PointerForm pointerForms[] = {rstore_findEqual, rstore_findLess,
                                                   rstore_findGreater, rstore_findAtOrBefore,
                                                   rstore_findAtOrAfter};
        static const CopyForm copyForms[] = {rstore_findEqualCopy, rstore_findLessCopy,
                                             rstore_findGreaterCopy, rstore_findAtOrBeforeCopy,
                                             rstore_findAtOrAfterCopy};
        std::int32_t got = copy ? copyForms[which](store_, order, &length, buffer.data())
                                : pointerForms[which](store_, order, &length, &pointer);
        expectRc(got, want, "search");
        if (got == 0 && want == 0) {
            const char* bytes = copy ? buffer.data() : static_cast<const char*>(pointer);
            EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(length)),
                      *model_.slots[static_cast<std::size_t>(target)])
                << where();
        } else if (copy) {
            EXPECT_EQ(std::memcmp(buffer.data(), key.data(), key.size()), 0) << where();
        }
    }

    void opAddIndex() {
        const Shape& shape = shapes()[roll(static_cast<std::uint32_t>(shapes().size()))];
        bool lowest = chance(60);
        std::int32_t number =
            static_cast<std::int32_t>(roll(static_cast<std::uint32_t>(model_.indexSlots) + 2)) - 1;
        last_ = std::string("add index ") + shape.name +
                (lowest ? " at the lowest number" : " at " + std::to_string(number));
        std::int32_t want = 0;
        if (lowest) {
            number = 0;
            while (number < model_.indexSlots && model_.indexes[number]) {
                ++number;
            }
            if (number >= model_.indexSlots) {
                want = RSTORE_E_NO_FREE_INDEX;
            }
        } else if (number < 0 || number >= model_.indexSlots) {
            want = RSTORE_E_BAD_INDEX;
        } else if (model_.indexes[number]) {
            want = RSTORE_E_INDEX_EXISTS;
        }
        MIndex made;
        made.key = shape.key;
        made.filter = shape.filter;
        if (want == 0) {
            want = model_.fill(made);
        }
        const void* filter = shape.filter ? shape.filter->data() : nullptr;
        std::int32_t got = 0;
        if (lowest) {
            std::int32_t reported = -1;
            got = rstore_addIndex(store_, &reported, &shape.key, filter);
            if (got == 0) {
                EXPECT_EQ(reported, number) << where();
            }
        } else {
            got = rstore_addIndexAt(store_, number, &shape.key, filter);
        }
        expectRc(got, want, "add index");
        if (want == 0) {
            model_.indexes[static_cast<std::size_t>(number)] = made;
        }
    }

    void opDropIndex() {
        std::int32_t number = pickOrder(false);
        last_ = "drop index " + std::to_string(number);
        std::int32_t want = orderError(number, false);
        expectRc(rstore_dropIndex(store_, number), want, "drop index");
        if (want == 0) {
            model_.indexes[static_cast<std::size_t>(number)].reset();
        }
    }

    // Suspension, resumption, rebuilds and clearing of one index or all.
    void opIndexControl() {
        std::int32_t number = pickOrder(false);
        std::int32_t what = static_cast<std::int32_t>(roll(5));
        if (what == 3 && number == RSTORE_NO_INDEX) {
            what = 4;  // -1 rebuilds every index
        }
        last_ = "index control " + std::to_string(what) + " on " + std::to_string(number);
        std::int32_t want = orderError(number, false);
        MIndex* ix = want == 0 ? model_.index(number) : nullptr;
        switch (what) {
            case 0:
                expectRc(rstore_suspendIndex(store_, number), want, "suspend");
                if (ix) {
                    ix->suspended = true;
                }
                break;
            case 1:
                expectRc(rstore_resumeIndex(store_, number), want, "resume");
                if (ix) {
                    ix->stale = ix->stale || ix->suspended;
                    ix->suspended = false;
                }
                break;
            case 2:
                expectRc(rstore_clearIndex(store_, number), want, "clear index");
                if (ix) {
                    ix->entries.clear();
                    ix->cursor = 0;
                    ix->stale = true;
                }
                break;
            case 3:
                if (ix) {
                    want = model_.fill(*ix);
                    ix->stale = want != 0;
                }
                expectRc(rstore_rebuildIndex(store_, number), want, "rebuild");
                break;
            default: {
                want = 0;
                for (auto& each : model_.indexes) {
                    if (each && want == 0) {
                        want = model_.fill(*each);
                        each->stale = want != 0;
                    }
                }
                expectRc(rstore_rebuildIndex(store_, RSTORE_NO_INDEX), want, "rebuild all");
                break;
            }
        }
    }

    // Reads that change no record: counts, positions, translations, definitions, dry runs.
    void opQuery() {
        std::int32_t order = pickOrder();
        std::int32_t what = static_cast<std::int32_t>(roll(4));
        last_ = "query " + std::to_string(what) + " on " + std::to_string(order);
        std::int32_t want = orderError(order);
        const MIndex* ix = want == 0 && order >= 0 ? model_.index(order) : nullptr;
        std::int32_t value = -7;
        if (what == 0) {
            expectRc(rstore_count(store_, order, &value), want, "count");
            if (want == 0) {
                EXPECT_EQ(value,
                          ix ? static_cast<std::int32_t>(ix->entries.size()) : model_.recordCount())
                    << where();
            }
        } else if (what == 1) {
            std::int32_t expected = ix ? ix->cursor : model_.currentRecord;
            if (want == 0 && (ix ? ix->entries.empty() : model_.slotCount() < 1)) {
                want = RSTORE_E_NOT_FOUND;
            }
            expectRc(rstore_getPosition(store_, order, &value), want, "get position");
            if (want == 0) {
                EXPECT_EQ(value, expected) << where();
            }
        } else if (what == 2) {
            std::int32_t to = pickOrder();
            std::int32_t position = static_cast<std::int32_t>(
                                        roll(static_cast<std::uint32_t>(model_.slotCount()) + 2)) -
                                    1;
            last_ += " to " + std::to_string(to) + " from position " + std::to_string(position);
            std::int32_t record = -1;
            if (want == 0) {
                want = orderError(to);
            }
            if (want == 0 && !ix) {
                want = position >= 0 && position < model_.slotCount() ? 0 : RSTORE_E_BAD_POSITION;
                record = position;
            } else if (want == 0) {
                if (position < 0 || position >= static_cast<std::int32_t>(ix->entries.size())) {
                    want = RSTORE_E_BAD_POSITION;
                } else {
                    record = ix->entries[static_cast<std::size_t>(position)];
                    want = record < 0 ? RSTORE_E_EMPTY_SLOT : 0;
                }
            }
            std::int32_t expected = record;
            if (want == 0 && to >= 0) {
                const auto& entries = model_.index(to)->entries;
                auto it = std::find(entries.rbegin(), entries.rend(), record);
                want = it == entries.rend() ? RSTORE_E_NOT_FOUND : 0;
                expected = static_cast<std::int32_t>(entries.rend() - it) - 1;
            }
            expectRc(rstore_translatePosition(store_, order, position, to, &value), want,
                     "translate");
            if (want == 0) {
                EXPECT_EQ(value, expected) << where();
            }
        } else if (order >= 0) {
            if (chance(50)) {
                std::string bytes = randomRecord();
                if (want == 0) {
                    MIndex trial = *model_.index(order);
                    want = model_.enter(trial, -1, bytes, true);
                }
                expectRc(rstore_checkRecord(store_, order, static_cast<std::int32_t>(bytes.size()),
                                            bytes.data()),
                         want, "check record");
                return;
            }
            KeyDef key{};
            std::int32_t filterLength = -1;
            const void* filter = nullptr;
            expectRc(rstore_getIndexDef(store_, order, &key, &filterLength, &filter), want,
                     "get index def");
            if (want == 0) {
                expectDefinition(*ix, key, filterLength, filter);
            }
        }
    }

    void expectDefinition(const MIndex& ix, const KeyDef& key, std::int32_t filterLength,
                          const void* filter) {
        KeyDef expected = ix.key;
        std::int32_t span = 0;
        std::string record;
        if (ix.filter) {
            for (std::int32_t f = 0; f < expected.fieldCount; ++f) {
                KeyField& field = expected.fields[f];
                if (field.type == RSTORE_TYPE_STRING) {
                    field.length =
                        static_cast<std::int32_t>(textAt(*ix.filter, field.offset, false).size()) +
                        1;
                }
                span = std::max(span, field.offset + field.length);
            }
            record.assign(static_cast<std::size_t>(span), '\0');
            for (std::int32_t f = 0; f < expected.fieldCount; ++f) {
                const KeyField& field = expected.fields[f];
                record.replace(static_cast<std::size_t>(field.offset),
                               static_cast<std::size_t>(field.length),
                               ix.filter->substr(static_cast<std::size_t>(field.offset),
                                                 static_cast<std::size_t>(field.length)));
            }
        }
        EXPECT_EQ(std::memcmp(&key, &expected, sizeof key), 0) << where();
        EXPECT_EQ(filterLength, span) << where();
        if (ix.filter) {
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(std::string(static_cast<const char*>(filter), static_cast<std::size_t>(span)),
                      record)
                << where();
        } else {
            EXPECT_EQ(filter, nullptr) << where();
        }
    }

    void opSetIndexSlots() {
        std::int32_t count = static_cast<std::int32_t>(roll(8)) - 1;
        last_ = "set index slots " + std::to_string(count);
        std::int32_t want = count < 0 ? RSTORE_E_BAD_INDEX : 0;
        for (std::int32_t i = std::max(count, 0); want == 0 && i < model_.indexSlots; ++i) {
            if (model_.indexes[i]) {
                want = RSTORE_E_BAD_INDEX;
            }
        }
        expectRc(rstore_setIndexSlots(store_, count), want, "set index slots");
        if (want == 0) {
            model_.indexSlots = count;
            model_.indexes.resize(static_cast<std::size_t>(count));
        }
    }

    void opClear() {
        std::int32_t release = chance(50) ? 1 : 0;
        last_ = "clear " + std::to_string(release);
        expectRc(rstore_clear(store_, release), 0, "clear");
        model_.clear();
    }

    void opSaveLoad() {
        last_ = "save and load";
        std::string path = dir_.file("model.store");
        expectRc(rstore_save(store_, path.c_str()), 0, "save");
        std::vector<std::string> saved;
        for (const auto& slot : model_.slots) {
            if (slot) {
                saved.push_back(*slot);
                model_.currentRecord = static_cast<std::int32_t>(&slot - model_.slots.data());
            }
        }
        std::int32_t want = 0;
        for (const std::string& bytes : saved) {
            if (want == 0 && static_cast<std::int32_t>(bytes.size()) > model_.pageSize) {
                want = RSTORE_E_BAD_FILE;
            } else if (want == 0 && !model_.fits(static_cast<std::int32_t>(bytes.size()))) {
                want = RSTORE_E_TOO_BIG;
            }
        }
        RecStore* loaded = nullptr;
        expectRc(rstore_load(path.c_str(), &loaded, rstore_test::testAlloc,
                             rstore_test::testRealloc, rstore_test::testFree),
                 want, "load");
        if (want != 0 || loaded == nullptr) {
            EXPECT_EQ(loaded, nullptr) << where();
            return;
        }
        rstore_destroy(store_);
        store_ = loaded;
        Model fresh;
        fresh.pageSize = model_.pageSize;
        for (const std::string& bytes : saved) {
            fresh.slots.emplace_back(bytes);
        }
        fresh.currentRecord = saved.empty() ? 0 : static_cast<std::int32_t>(saved.size()) - 1;
        model_ = fresh;
    }

    void opValidator() {
        model_.validator = !model_.validator;
        last_ = model_.validator ? "install validator" : "remove validator";
        expectRc(rstore_setValidator(store_, model_.validator ? refuseBang : nullptr), 0,
                 "validator");
    }

    void opPageSize() {
        static const std::int32_t sizes[] = {1024, 2048, 8192};
        std::int32_t size = sizes[roll(3)];
        last_ = "page size " + std::to_string(size);
        expectRc(rstore_setPageSize(store_, size), 0, "set page size");
        model_.pageSize = size;
    }

    bool verify() {
        std::vector<std::int32_t> loose;
        for (std::int32_t i = 0; i < model_.indexSlots; ++i) {
            if (model_.indexes[i] && model_.indexes[i]->stale) {
                loose.push_back(i);
            }
        }
        std::string report = rstore_checkIntegrity(store_, loose);
        if (!report.empty()) {
            return fail("integrity: " + report);
        }
        const RecStore& s = *store_;
        if (s.slotCount != model_.slotCount() || s.currentRecord != model_.currentRecord ||
            s.indexSlots != model_.indexSlots || s.pageSize != model_.pageSize) {
            return fail("slot count " + std::to_string(s.slotCount) + "/" +
                        std::to_string(model_.slotCount()) + ", current record " +
                        std::to_string(s.currentRecord) + "/" +
                        std::to_string(model_.currentRecord) + ", index slots " +
                        std::to_string(s.indexSlots) + "/" + std::to_string(model_.indexSlots));
        }
        if (std::vector<std::int32_t>(s.freeSlots, s.freeSlots + s.freeSlotCount) !=
            model_.freeSlots) {
            return fail("free-slot stack differs");
        }
        for (std::int32_t r = 0; r < s.slotCount; ++r) {
            if ((s.slots[r] != nullptr) != model_.live(r)) {
                return fail("record " + std::to_string(r) + " stored in one and not the other");
            }
            if (s.slots[r] != nullptr &&
                storedBytes(r) != *model_.slots[static_cast<std::size_t>(r)]) {
                return fail("record " + std::to_string(r) + " differs");
            }
        }
        for (std::int32_t i = 0; i < model_.indexSlots; ++i) {
            const RecIndex* real = s.indexes != nullptr ? s.indexes[i] : nullptr;
            const auto& mine = model_.indexes[static_cast<std::size_t>(i)];
            if ((real != nullptr) != mine.has_value()) {
                return fail("index " + std::to_string(i) + " exists in one and not the other");
            }
            if (real == nullptr) {
                continue;
            }
            if (treeEntries(real) != mine->entries) {
                return fail("index " + std::to_string(i) + " entries differ");
            }
            if (real->cursor != mine->cursor || (real->suspended != 0) != mine->suspended) {
                return fail("index " + std::to_string(i) + " cursor " +
                            std::to_string(real->cursor) + "/" + std::to_string(mine->cursor));
            }
        }
        return !::testing::Test::HasFailure();
    }
};

TEST(ModelTest, RandomSequencesAgreeWithTheModel) {
    const std::int64_t seeds = envNumber("RSTORE_MODEL_SEEDS", 4);
    const std::int64_t steps = envNumber("RSTORE_MODEL_STEPS", 1500);
    const std::int64_t only = envNumber("RSTORE_MODEL_SEED", -1);
    for (std::int64_t seed = only >= 0 ? only : 1; seed <= (only >= 0 ? only : seeds); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rstore_test::HookSession hooks;
        {
            ModelRun run(static_cast<std::uint32_t>(seed));
            for (std::int64_t n = 0; n < steps; ++n) {
                if (!run.step(n)) {
                    return;
                }
            }
        }
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }
}

}  // namespace
