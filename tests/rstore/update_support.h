// Builders shared by the update, deletion and index-control tests: records with a 32-bit key at
// offset 0 and a 32-bit tag at offset 4, keys over those fields, and a fixture owning a store made
// with the counting hooks that is checked and destroyed at the end of every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "rstore/rstore.h"
#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

namespace update_test {

using rstore::internal::freeBlockAt;
using rstore::internal::RecIndex;
using rstore::internal::RecordBlock;
using rstore::internal::recordData;
using rstore::internal::rstore_checkIntegrity;
using rstore::internal::StorePage;
using rstore::internal::treeEntries;

using Bytes = std::vector<std::uint8_t>;

// A record of `length` bytes (at least 8): key at 0, tag at 4, then filler derived from both.
inline Bytes makeRecord(std::int32_t key, std::int32_t tag, std::size_t length = 8) {
    Bytes bytes(length < 8 ? 8 : length);
    std::memcpy(bytes.data(), &key, 4);
    std::memcpy(bytes.data() + 4, &tag, 4);
    for (std::size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(key * 7 + tag * 31 + static_cast<std::int32_t>(i));
    }
    bytes.resize(length);
    return bytes;
}

inline std::int32_t readInt(const void* bytes, std::size_t offset) {
    std::int32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(bytes) + offset, 4);
    return value;
}

inline void writeInt(void* bytes, std::size_t offset, std::int32_t value) {
    std::memcpy(static_cast<std::uint8_t*>(bytes) + offset, &value, 4);
}

// One 32-bit signed key field at `offset` (0: the key, 4: the tag).
inline KeyDef intKey(std::int32_t uniqueMode, std::int32_t offset = 0, std::int32_t flags = 0) {
    KeyDef key{};
    std::uint8_t image[8] = {};
    EXPECT_EQ(
        rstore_defineKey(&key, uniqueMode, 1, image, image + offset, flags, RSTORE_TYPE_INT32), 0);
    return key;
}

// The page's free list as (offset, size) pairs, in list order.
inline std::vector<std::pair<int, int>> freeList(StorePage* page) {
    std::vector<std::pair<int, int>> list;
    for (std::int32_t at = page->firstFree; at != 0 && list.size() < 10000;
         at = freeBlockAt(page, at)->next) {
        list.emplace_back(at, freeBlockAt(page, at)->size);
    }
    return list;
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
    }
    void TearDown() override {
        if (store != nullptr) {
            EXPECT_EQ(rstore_checkIntegrity(store, loose), "");
            EXPECT_EQ(rstore_destroy(store), 0);
        }
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }

    // Inserts a record and returns its record number (-1 on failure).
    std::int32_t insert(const Bytes& bytes) {
        std::int32_t rc =
            rstore_insert(store, static_cast<std::int32_t>(bytes.size()), bytes.data());
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rstore_checkIntegrity(store, loose), "");
        return rc == 0 ? store->currentRecord : -1;
    }
    // Inserts records with these keys, tagged with their position in the list.
    std::vector<std::int32_t> insertKeys(const std::vector<std::int32_t>& keys,
                                         std::size_t length = 8) {
        std::vector<std::int32_t> numbers;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            numbers.push_back(insert(makeRecord(keys[i], static_cast<std::int32_t>(i), length)));
        }
        return numbers;
    }
    std::int32_t addIndex(const KeyDef& key, const void* filter = nullptr) {
        std::int32_t number = -1;
        EXPECT_EQ(rstore_addIndex(store, &number, &key, filter), 0);
        EXPECT_EQ(rstore_checkIntegrity(store, loose), "");
        return number;
    }
    // Puts the physical cursor on record.
    void select(std::int32_t record) {
        std::int32_t length = 0;
        EXPECT_EQ(rstore_moveTo(store, RSTORE_NO_INDEX, record, &length, nullptr), 0);
    }
    void expectConsistent() { EXPECT_EQ(rstore_checkIntegrity(store, loose), ""); }

    RecordBlock* block(std::int32_t record) const { return store->slots[record]; }
    // The stored bytes of record.
    Bytes stored(std::int32_t record) const {
        RecordBlock* b = block(record);
        return Bytes(recordData(b), recordData(b) + b->length);
    }
    std::vector<std::int32_t> entries(std::int32_t index) const {
        RecIndex* i = store->indexes[index];
        return treeEntries(i);
    }
    std::int32_t records() const { return store->slotCount - store->freeSlotCount; }

    rstore_support::HookSession hooks;  // declared first: it must outlive the store
    RecStore* store = nullptr;
    std::vector<std::int32_t> loose;  // indexes resumed and not yet rebuilt
};

}  // namespace update_test
