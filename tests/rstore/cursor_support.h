// Small builders shared by the cursor, search and store-file tests: records with a 32-bit key at
// offset 0 and a 32-bit tag at offset 4, keys over them, and a store that owns its hooks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "rstore/rstore.h"
#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

namespace cursor_test {

using rstore::internal::rstore_checkIntegrity;

using rstore_support::HookSession;
using rstore_support::StorePtr;

using Bytes = std::vector<std::uint8_t>;

// A record: key at 0, tag at 4, then `extra` bytes of filler derived from the tag.
inline Bytes makeRecord(std::int32_t key, std::int32_t tag, std::size_t extra = 0) {
    Bytes bytes(8 + extra);
    std::memcpy(bytes.data(), &key, 4);
    std::memcpy(bytes.data() + 4, &tag, 4);
    for (std::size_t i = 0; i < extra; ++i) {
        bytes[8 + i] = static_cast<std::uint8_t>(tag * 31 + static_cast<std::int32_t>(i));
    }
    return bytes;
}

inline std::int32_t readInt(const void* bytes, std::size_t offset) {
    std::int32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(bytes) + offset, 4);
    return value;
}

// One 32-bit signed key field at offset 0.
inline KeyDef intKey(std::int32_t flags, std::int32_t uniqueMode) {
    KeyDef key{};
    std::uint8_t image[8] = {};
    EXPECT_EQ(rstore_defineKey(&key, uniqueMode, 1, image, image + 0, flags, RSTORE_TYPE_INT32), 0);
    return key;
}

// A store made with the counting hooks, checked and destroyed at the end of the test.
class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        store_.reset(rstore_support::makeStore());
        ASSERT_NE(store_, nullptr);
    }
    void TearDown() override {
        store_.reset();
        EXPECT_TRUE(hooks_.allReleased()) << hooks_.report();
    }

    RecStore* store() const { return store_.get(); }

    void insert(const Bytes& bytes) {
        ASSERT_EQ(rstore_insert(store(), static_cast<std::int32_t>(bytes.size()), bytes.data()), 0);
        ASSERT_EQ(rstore_checkIntegrity(store()), "");
    }
    // Inserts records with these keys, tagged with their record numbers 0, 1, 2, ...
    void insertKeys(std::initializer_list<std::int32_t> keys, std::size_t extra = 0) {
        std::int32_t tag = 0;
        for (std::int32_t key : keys) {
            insert(makeRecord(key, tag++, extra));
        }
    }
    std::int32_t addIndex(const KeyDef& key, const void* filter = nullptr) {
        std::int32_t number = -1;
        EXPECT_EQ(rstore_addIndex(store(), &number, &key, filter), 0);
        EXPECT_EQ(rstore_checkIntegrity(store()), "");
        return number;
    }
    // Deletes the record with this record number (through physical order).
    void deleteRecord(std::int32_t record) {
        std::int32_t length = 0;
        ASSERT_EQ(rstore_moveTo(store(), RSTORE_NO_INDEX, record, &length, nullptr), 0);
        ASSERT_EQ(rstore_delete(store(), RSTORE_NO_INDEX), 0);
        ASSERT_EQ(rstore_checkIntegrity(store()), "");
    }
    std::int32_t position(std::int32_t order) {
        std::int32_t at = -100;
        EXPECT_EQ(rstore_getPosition(store(), order, &at), 0);
        return at;
    }

    HookSession hooks_;  // declared first: it must outlive the store
    StorePtr store_;
};

}  // namespace cursor_test
