// Key images: a search that goes by the entries' cached key images lands where the binary search
// over the records lands, for every kind of first key field, and the images stay out of use
// while a pointer form has handed out a record's bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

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
            ix->imagesTrusted = 0;
            std::int32_t byRecords = -9;
            const std::int32_t rcRecords =
                indexSearchSized(ix, key.data(), length, &byRecords, kind, skip);
            ix->imagesTrusted = 1;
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

INSTANTIATE_TEST_SUITE_P(EveryKind, ImageTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// A pointer form that hands out a record's bytes stops searches by images until that record
// leaves (deleted here); a copy form, and a pointer form asked for the length only, do not.
struct Reader {
    const char* name;
    bool handsOut;
    std::int32_t (*read)(RecStore* store, void* buffer);
};

const Reader kReaders[] = {
    {"moveTo with a record pointer", true,
     [](RecStore* s, void*) {
         void* at = nullptr;
         return rstore_moveTo(s, 0, 0, nullptr, &at);
     }},
    {"moveTo for the length only", false,
     [](RecStore* s, void*) {
         std::int32_t length = 0;
         return rstore_moveTo(s, 0, 0, &length, nullptr);
     }},
    {"moveToCopy", false,
     [](RecStore* s, void* buffer) { return rstore_moveToCopy(s, 0, 0, nullptr, buffer); }},
    {"first in physical order", true,
     [](RecStore* s, void*) {
         void* at = nullptr;
         return rstore_first(s, RSTORE_NO_INDEX, nullptr, &at);
     }},
    {"findAtOrAfter", true,
     [](RecStore* s, void* buffer) {
         std::memset(buffer, 0, kRecordSize);
         void* key = buffer;
         return rstore_findAtOrAfter(s, 0, nullptr, &key);
     }},
    {"findAtOrAfterCopy", false,
     [](RecStore* s, void* buffer) {
         std::memset(buffer, 0, kRecordSize);
         return rstore_findAtOrAfterCopy(s, 0, nullptr, buffer);
     }},
};

TEST(ImageUse, PointerFormsStopSearchesByImagesUntilTheRecordLeaves) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        RecStore* store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
        std::int32_t base = 0;
        KeyDef key{};
        ASSERT_EQ(rstore_defineKey(&key, 0, 1, &base, &base, 0, RSTORE_TYPE_INT32), 0);
        ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
        std::uint8_t record[kRecordSize] = {};
        for (std::int32_t i = 0; i < 3; ++i) {
            std::memcpy(record, &i, sizeof i);
            ASSERT_EQ(rstore_insert(store, kRecordSize, record), 0);
        }
        std::uint8_t buffer[kRecordSize] = {};
        ASSERT_EQ(reader.read(store, buffer), 0);
        EXPECT_EQ(imagesUsable(store->indexes[0]), !reader.handsOut);
        ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 0, nullptr, nullptr), 0);
        ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
        EXPECT_TRUE(imagesUsable(store->indexes[0]));
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        EXPECT_EQ(rstore_destroy(store), 0);
    }
}

// A record placed while another's bytes are out may have been placed among rewritten bytes: the
// index stays off images until it is rebuilt, even after the handed-out record leaves.
TEST(ImageUse, PlacementWhileBytesAreOutNeedsARebuild) {
    RecStore* store = rstore_support::makeStore();
    ASSERT_NE(store, nullptr);
    std::int32_t base = 0;
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 1, &base, &base, 0, RSTORE_TYPE_INT32), 0);
    ASSERT_EQ(rstore_addIndexAt(store, 0, &key, nullptr), 0);
    for (std::int32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(rstore_insert(store, 4, &i), 0);
    }
    void* at = nullptr;
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 1, nullptr, &at), 0);
    const std::int32_t seven = 7;
    ASSERT_EQ(rstore_insert(store, 4, &seven), 0);
    ASSERT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, 1, nullptr, nullptr), 0);
    ASSERT_EQ(rstore_delete(store, RSTORE_NO_INDEX), 0);
    EXPECT_FALSE(imagesUsable(store->indexes[0]));
    ASSERT_EQ(rstore_rebuildIndex(store, 0), 0);
    EXPECT_TRUE(imagesUsable(store->indexes[0]));
    EXPECT_EQ(rstore_checkIntegrity(store), "");
    EXPECT_EQ(rstore_destroy(store), 0);
}

}  // namespace
