// Key images: a search that goes by the entries' cached key images lands where the binary search
// over the records lands, for every kind of first key field; a store run with images switched
// off gives the very same results; images stay in use through pointer forms and saves; and no
// index whose key has a pointed text uses them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"
#include "support/temp_dir.h"

using namespace rstore::internal;

namespace {

// Records of 24 bytes: a text of up to 9 characters at 0, a 16-bit number at 10, a 32-bit one
// at 12 and an 8-byte run at 16.
constexpr std::int32_t kRecordSize = 24;
constexpr std::int32_t kTextAt = 0;
constexpr std::int32_t kShortAt = 10;
constexpr std::int32_t kIntAt = 12;
constexpr std::int32_t kRunAt = 16;

struct KeyCase {
    const char* name;
    std::int32_t uniqueMode;
    std::int32_t fields;  // 1 or 2: the second is always the 32-bit number, ascending
    std::int32_t offset;
    std::int32_t flags;
    std::int32_t type;
    const char* textPrefix;  // what every generated text starts with (a shared prefix)
};

const KeyCase kKeyCases[] = {
    {"int16 ascending, duplicates", 0, 1, kShortAt, 0, RSTORE_TYPE_INT16, ""},
    {"uint16 descending, unique", 1, 1, kShortAt, RSTORE_FLAG_DESCENDING, RSTORE_TYPE_UINT16, ""},
    {"int32 ascending, duplicates", 0, 1, kIntAt, 0, RSTORE_TYPE_INT32, ""},
    {"int32 descending, left out when equal", 2, 1, kIntAt, RSTORE_FLAG_DESCENDING, -13, ""},
    {"int32, a mode past 2", 5, 1, kIntAt, 0, -4, ""},
    {"run of 3 bytes, case-blind", 0, 1, kRunAt, RSTORE_FLAG_NO_CASE, 3, ""},
    {"run of 8 bytes then a number", 0, 2, kRunAt, 0, 8, ""},
    {"text ascending, duplicates", 0, 1, kTextAt, 0, RSTORE_TYPE_STRING, ""},
    {"text case-blind descending", 0, 1, kTextAt, RSTORE_FLAG_DESCENDING | RSTORE_FLAG_NO_CASE,
     RSTORE_TYPE_STRING, ""},
    {"text unique with a shared prefix", 1, 1, kTextAt, 0, RSTORE_TYPE_STRING, "aaaaa"},
    {"text then a number, shared prefix", 0, 2, kTextAt, RSTORE_FLAG_NO_CASE, RSTORE_TYPE_STRING,
     "aAa"},
};

class ImageTest : public ::testing::TestWithParam<KeyCase> {
  protected:
    void SetUp() override {
        store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        const KeyCase& c = GetParam();
        std::uint8_t base[kRecordSize] = {};
        KeyDef key{};
        if (c.fields == 1) {
            ASSERT_EQ(
                rstore_defineKey(&key, c.uniqueMode, 1, base, base + c.offset, c.flags, c.type), 0);
        } else {
            ASSERT_EQ(rstore_defineKey(&key, c.uniqueMode, 2, base, base + c.offset, c.flags,
                                       c.type, base + kIntAt, 0, RSTORE_TYPE_INT32),
                      0);
        }
        ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
    }
    void TearDown() override {
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        EXPECT_EQ(rstore_destroy(store), 0);
    }

    RecIndex* index() const { return store->indexes[0]; }

    // A record from a small alphabet, so that equal keys and equal images are common.
    std::vector<std::uint8_t> randomRecord() {
        std::vector<std::uint8_t> r(kRecordSize, 0);
        std::string text = GetParam().textPrefix;
        const std::size_t extra = random() % 5;
        for (std::size_t i = 0; i < extra && text.size() < 9; ++i) {
            text.push_back("aAbB"[random() % 4]);
        }
        std::memcpy(r.data() + kTextAt, text.data(), text.size());
        const auto small = static_cast<std::int16_t>(static_cast<int>(random() % 7) - 3);
        std::memcpy(r.data() + kShortAt, &small, sizeof small);
        const auto number = static_cast<std::int32_t>(random() % 9) - 4;
        std::int32_t wide = number * 0x10000001;
        std::memcpy(r.data() + kIntAt, &wide, sizeof wide);
        for (std::int32_t i = 0; i < 8; ++i) {
            r[static_cast<std::size_t>(kRunAt + i)] =
                static_cast<std::uint8_t>("aAbB\xff"[random() % 5]);
        }
        return r;
    }

    // Every search the index can be asked, by images and record by record, must agree.
    void expectSearchesAgree() {
        RecIndex* ix = index();
        ASSERT_TRUE(imagesUsable(ix));
        const std::int32_t lengths[] = {-1, kRecordSize, 0, 1, 5, 11, 13, 17};
        for (int probe = 0; probe < 300; ++probe) {
            const std::vector<std::uint8_t> key = randomRecord();
            const std::int32_t length = lengths[random() % 8];
            const std::int32_t kind = static_cast<std::int32_t>(random() % 4);  // 3: unknown
            const std::int32_t skip =
                ix->count > 0 && random() % 2 == 0
                    ? static_cast<std::int32_t>(random() % static_cast<unsigned>(ix->count))
                    : -1;
            std::int32_t byImages = -9;
            const std::int32_t rcImages =
                indexSearchSized(ix, key.data(), length, &byImages, kind, skip);
            setKeyImagesEnabled(false);
            std::int32_t byRecords = -9;
            const std::int32_t rcRecords =
                indexSearchSized(ix, key.data(), length, &byRecords, kind, skip);
            setKeyImagesEnabled(true);
            ASSERT_EQ(rcImages, rcRecords) << "probe " << probe << " length " << length;
            ASSERT_EQ(byImages, byRecords) << "probe " << probe << " length " << length;
        }
    }

    std::uint32_t random() { return static_cast<std::uint32_t>(engine()); }

    RecStore* store = nullptr;
    std::mt19937 engine{14};
};

// Insertions, in-place updates and deletions keep the images true to the records (the checker
// compares each with its record's bytes), and searches by images agree with the records'.
TEST_P(ImageTest, SearchesByImagesAgreeWithTheRecords) {
    for (int step = 0; step < 600; ++step) {
        const std::uint32_t what = random() % 10;
        std::int32_t count = 0;
        ASSERT_EQ(rstore_count(store, RSTORE_NO_INDEX, &count), 0);
        if (what < 6 || count == 0) {
            const std::vector<std::uint8_t> r = randomRecord();
            const std::int32_t rc = rstore_insert(store, kRecordSize, r.data());
            ASSERT_TRUE(rc == 0 || rc == RSTORE_E_DUPLICATE) << rc;
        } else {
            const auto record = static_cast<std::int32_t>(random() % store->slotCount);
            if (store->slots[record] == nullptr) {
                continue;
            }
            ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, record, nullptr, nullptr), 0);
            if (what < 9) {
                const std::vector<std::uint8_t> r = randomRecord();
                const std::int32_t rc =
                    rstore_update(store, RSTORE_NO_INDEX, kRecordSize, r.data());
                ASSERT_TRUE(rc == 0 || rc == RSTORE_E_DUPLICATE) << rc;
            } else {
                ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
            }
        }
        ASSERT_EQ(rstore_checkIntegrity(store), "") << "step " << step;
        if (step % 100 == 99) {
            expectSearchesAgree();
        }
    }
}

// The same operations on two stores, one with the images switched off for its calls, give the
// same results, entries and cursors, step by step: copy-form updates, and pointer-form updates
// that rewrite the record's own bytes and hand them to rstore_update at once.
TEST_P(ImageTest, AStoreWithImagesOffGivesTheSameResults) {
    RecStore* twin = rstore_support::makeStore();
    ASSERT_NE(twin, nullptr);
    KeyDef key{};
    ASSERT_EQ(rstore_getKeyDef(store, 0, &key), 0);
    ASSERT_EQ(rstore_addIndexAt(twin, 0, &key, nullptr), 0);
    // Runs op on the store with images on and on the twin with images off; both must agree.
    auto both = [&](auto op) {
        const std::int32_t rc = op(store);
        setKeyImagesEnabled(false);
        const std::int32_t twinRc = op(twin);
        setKeyImagesEnabled(true);
        EXPECT_EQ(rc, twinRc);
        return rc;
    };
    for (int step = 0; step < 400; ++step) {
        const std::uint32_t what = random() % 10;
        const std::vector<std::uint8_t> r = randomRecord();
        if (what < 4 || store->slotCount == 0) {
            both([&](RecStore* s) { return rstore_insert(s, kRecordSize, r.data()); });
        } else if (what < 9) {
            // Finds a record by a random key, then changes it through either form.
            const std::vector<std::uint8_t> probe = randomRecord();
            const bool pointer = what >= 7;
            both([&](RecStore* s) {
                std::vector<std::uint8_t> buffer = probe;
                void* at = buffer.data();
                std::int32_t rc = rstore_findAtOrAfter(s, 0, nullptr, &at);
                if (rc != 0 || !pointer) {
                    return rc != 0 ? rc : rstore_update(s, 0, kRecordSize, r.data());
                }
                auto* bytes = static_cast<std::uint8_t*>(at);
                const std::vector<std::uint8_t> old(bytes, bytes + kRecordSize);
                std::memcpy(bytes, r.data(), kRecordSize);  // the key bytes change in place
                rc = rstore_update(s, 0, kRecordSize, bytes);
                if (rc != 0) {
                    // Refused (a duplicate): the caller puts the old bytes back.
                    std::memcpy(bytes, old.data(), kRecordSize);
                }
                return rc;
            });
        } else {
            both([&](RecStore* s) {
                const std::int32_t rc = rstore_moveTo(s, 0, 0, nullptr, nullptr);
                return rc != 0 ? rc : rstore_delete(s, 0);
            });
        }
        ASSERT_EQ(treeEntries(index()), treeEntries(twin->indexes[0])) << "step " << step;
        ASSERT_EQ(cursorOf(index()), cursorOf(twin->indexes[0])) << "step " << step;
        ASSERT_EQ(rstore_checkIntegrity(store), "") << "step " << step;
        ASSERT_EQ(rstore_checkIntegrity(twin), "") << "step " << step;
    }
    EXPECT_EQ(rstore_destroy(twin), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ImageTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Whether the index's last search went by its images: only such a search leaves the leaf it
// ended in as the index's hint, and insertions take the hint away.
bool searchedByImages(const RecIndex* index) {
    return index->hintLeaf != nullptr;
}

// Every pointer form, and a save (which reads every record), leave the images in use: a search
// after them and after further insertions still goes by the images.
TEST(ImageUse, PointerFormsAndSavesKeepTheImagesInUse) {
    nutrova::testing::TempDir dir;
    RecStore* store = rstore_support::makeStore();
    ASSERT_NE(store, nullptr);
    std::int32_t base = 0;
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 1, &base, &base, 0, RSTORE_TYPE_INT32), 0);
    ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
    for (std::int32_t i = 0; i < 300; ++i) {
        const std::int32_t value = i * 7 % 300;
        ASSERT_EQ(rstore_insert(store, sizeof value, &value), 0);
    }
    void* at = nullptr;
    std::int32_t probe = 5;
    void* found = &probe;
    ASSERT_EQ(rstore_first(store, RSTORE_NO_INDEX, nullptr, &at), 0);
    ASSERT_EQ(rstore_moveTo(store, 0, 3, nullptr, &at), 0);
    ASSERT_EQ(rstore_findEqual(store, 0, nullptr, &found), 0);
    EXPECT_TRUE(searchedByImages(store->indexes[0]));
    ASSERT_EQ(rstore_save(store, dir.file("store").c_str()), 0);
    for (std::int32_t i = 300; i < 310; ++i) {
        ASSERT_EQ(rstore_insert(store, sizeof i, &i), 0);
        EXPECT_FALSE(searchedByImages(store->indexes[0]));
        std::int32_t wanted = i - 150;
        std::int32_t length = 0;
        ASSERT_EQ(rstore_findEqualCopy(store, 0, &length, &wanted), 0);
        EXPECT_EQ(wanted, i - 150);
        EXPECT_TRUE(searchedByImages(store->indexes[0])) << i;
    }
    // With the images switched off the same search reads records instead.
    setKeyImagesEnabled(false);
    ASSERT_EQ(rstore_insert(store, sizeof base, &base), 0);
    std::int32_t wanted = 17;
    ASSERT_EQ(rstore_findEqualCopy(store, 0, nullptr, &wanted), 0);
    EXPECT_FALSE(searchedByImages(store->indexes[0]));
    setKeyImagesEnabled(true);
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    EXPECT_EQ(rstore_destroy(store), 0);
}

// A key with a pointed text (-8) in any field has no images: the text it points at can change
// without the store. Changing one then must not make a search report a record whose key differs
// from the search key; a miss is what the binary search over an index out of order gives.
TEST(ImageUse, APointedTextKeyNeverReportsARecordWhoseKeyDiffers) {
    struct Shape {
        const char* name;
        bool textFirst;
    };
    for (const Shape shape :
         {Shape{"pointed text second", false}, Shape{"pointed text first", true}}) {
        SCOPED_TRACE(shape.name);
        struct Row {
            std::int32_t number;
            std::int32_t pad;
            const char* text;
        };
        RecStore* store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        Row base{};
        KeyDef key{};
        if (shape.textFirst) {
            ASSERT_EQ(rstore_defineKey(&key, 0, 2, &base, &base.text, 0, RSTORE_TYPE_STRING_PTR,
                                       &base.number, 0, RSTORE_TYPE_INT32),
                      0);
        } else {
            ASSERT_EQ(rstore_defineKey(&key, 0, 2, &base, &base.number, 0, RSTORE_TYPE_INT32,
                                       &base.text, 0, RSTORE_TYPE_STRING_PTR),
                      0);
        }
        ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
        EXPECT_EQ(store->indexes[0]->keyKind, KeyImageKind::None);
        char texts[3][2] = {{'b', 0}, {'d', 0}, {'f', 0}};
        for (auto& text : texts) {
            const Row row{0, 0, text};
            ASSERT_EQ(rstore_insert(store, sizeof row, &row), 0);
        }
        texts[1][0] = 'z';  // behind the store's back: "d" becomes "z"
        for (const char* wanted : {"b", "f", "z", "d"}) {
            SCOPED_TRACE(wanted);
            Row probe{0, 0, wanted};
            std::int32_t length = 0;
            const std::int32_t rc = rstore_findEqualCopy(store, 0, &length, &probe);
            if (rc == 0) {
                EXPECT_STREQ(probe.text, wanted);
                EXPECT_EQ(probe.number, 0);
            } else {
                EXPECT_EQ(rc, RSTORE_E_NOT_FOUND);
            }
        }
        EXPECT_EQ(rstore_destroy(store), 0);
    }
}

}  // namespace
