// Key searches in both forms: the result table on a run of equal keys, ascending and descending,
// unique indexes, missing keys, marked entries.
#include <climits>
#include <string>
#include <vector>

#include "rstore/cursor_support.h"

using namespace rstore::internal;

namespace cursor_test {
namespace {

using Find = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void**);
using FindCopy = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void*);

struct Search {
    const char* name;
    Find pointer;
    FindCopy copy;
};

const Search kEqual{"findEqual", rstore_findEqual, rstore_findEqualCopy};
const Search kLess{"findLess", rstore_findLess, rstore_findLessCopy};
const Search kGreater{"findGreater", rstore_findGreater, rstore_findGreaterCopy};
const Search kAtOrBefore{"findAtOrBefore", rstore_findAtOrBefore, rstore_findAtOrBeforeCopy};
const Search kAtOrAfter{"findAtOrAfter", rstore_findAtOrAfter, rstore_findAtOrAfterCopy};
const Search kAllSearches[] = {kEqual, kLess, kGreater, kAtOrBefore, kAtOrAfter};

constexpr std::size_t kRecordExtra = 8;  // 16-byte records: the copy buffer must hold them
constexpr std::int32_t kStart = 2;       // the cursor before each search
constexpr std::int32_t kNone = -1;       // expected: RSTORE_E_NOT_FOUND

class SearchTest : public StoreFixture {
  protected:
    // Runs one search in both forms from cursor kStart and checks its outcome: the position it
    // lands on (or kNone), the record handed back, and that a miss leaves cursor and key alone.
    void expectSearch(std::int32_t ix, const Search& search, std::int32_t key,
                      std::int32_t expected) {
        SCOPED_TRACE(std::string(search.name) + " " + std::to_string(key));
        const std::int32_t physical = position(RSTORE_NO_INDEX);
        Bytes probe = makeRecord(key, -7, kRecordExtra);

        ASSERT_EQ(rstore_moveTo(store(), ix, kStart, &scratchLength_, nullptr), 0);
        std::int32_t length = -1;
        void* keyPointer = probe.data();
        std::int32_t rc = search.pointer(store(), ix, &length, &keyPointer);
        if (expected == kNone) {
            EXPECT_EQ(rc, RSTORE_E_NOT_FOUND);
            EXPECT_EQ(keyPointer, probe.data());
            EXPECT_EQ(length, -1);
            EXPECT_EQ(position(ix), kStart);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(position(ix), expected);
            void* current = nullptr;
            std::int32_t currentLength = 0;
            ASSERT_EQ(rstore_current(store(), ix, &currentLength, &current), 0);
            EXPECT_EQ(keyPointer, current);
            EXPECT_EQ(length, currentLength);
            EXPECT_EQ(readInt(current, 0), keyAt(expected));
        }

        ASSERT_EQ(rstore_moveTo(store(), ix, kStart, &scratchLength_, nullptr), 0);
        Bytes buffer = probe;
        length = -1;
        rc = search.copy(store(), ix, &length, buffer.data());
        if (expected == kNone) {
            EXPECT_EQ(rc, RSTORE_E_NOT_FOUND);
            EXPECT_EQ(buffer, probe);  // the key is still there
            EXPECT_EQ(position(ix), kStart);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(position(ix), expected);
            EXPECT_EQ(length, static_cast<std::int32_t>(buffer.size()));
            void* current = nullptr;
            ASSERT_EQ(rstore_current(store(), ix, &length, &current), 0);
            const auto* bytes = static_cast<const std::uint8_t*>(current);
            EXPECT_EQ(buffer, Bytes(bytes, bytes + length));  // the whole record
        }
        EXPECT_EQ(position(RSTORE_NO_INDEX), physical);
    }

    std::int32_t keyAt(std::int32_t at) const { return keys_[static_cast<std::size_t>(at)]; }

    std::vector<std::int32_t> keys_;  // the keys in index order
    std::int32_t scratchLength_ = 0;
};

struct SearchCase {
    const Search* search;
    std::int32_t key;
    std::int32_t expected;  // position, or kNone
};

// Keys 10, 20, 20, 20, 30 at positions 0 to 4 of an index that allows duplicates.
const SearchCase kRunOfEqualKeys[] = {
    {&kEqual, 20, 1},         {&kAtOrBefore, 20, 1},    {&kAtOrAfter, 20, 3},
    {&kLess, 20, 0},          {&kGreater, 20, 4},       {&kLess, 10, kNone},
    {&kGreater, 30, kNone},   {&kAtOrBefore, 5, kNone}, {&kAtOrAfter, 25, 4},
    {&kLess, 35, 4},          {&kAtOrBefore, 35, 4},    {&kEqual, 25, kNone},
    {&kEqual, 10, 0},         {&kEqual, 30, 4},         {&kEqual, 5, kNone},
    {&kEqual, 35, kNone},     {&kLess, 25, 3},          {&kGreater, 25, 4},
    {&kAtOrBefore, 25, 3},    {&kGreater, 5, 0},        {&kAtOrAfter, 5, 0},
    {&kAtOrAfter, 35, kNone}, {&kGreater, 10, 1},       {&kLess, 30, 3},
    {&kAtOrBefore, 10, 0},    {&kAtOrAfter, 30, 4},     {&kLess, 5, kNone},
    {&kGreater, 35, kNone},
};

// Ascending, and descending with every key k replaced by 40 - k: below and above follow the
// index's own order, so the positions are the same.
class RunOfEqualKeys : public SearchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunOfEqualKeys, SearchesLandWhereTheTableSays) {
    const bool descending = GetParam();
    auto mirror = [descending](std::int32_t k) { return descending ? 40 - k : k; };
    std::int32_t ix = addIndex(intKey(descending ? RSTORE_FLAG_DESCENDING : 0, 0));
    // Inserted out of order, so that the index has to sort them.
    std::int32_t tag = 0;
    for (std::int32_t k : {20, 30, 20, 10, 20}) {
        insert(makeRecord(mirror(k), tag++, kRecordExtra));
    }
    for (std::int32_t k : {10, 20, 20, 20, 30}) {
        keys_.push_back(mirror(k));
    }
    for (const SearchCase& c : kRunOfEqualKeys) {
        expectSearch(ix, *c.search, mirror(c.key), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, RunOfEqualKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Descending" : "Ascending";
                         });

// In a unique index the found entry is the only one with its key.
TEST_F(SearchTest, UniqueIndexSearches) {
    std::int32_t ix = addIndex(intKey(0, 1));
    insertKeys({40, 10, 30, 20, 50}, kRecordExtra);
    keys_ = {10, 20, 30, 40, 50};
    const SearchCase cases[] = {
        {&kEqual, 30, 2},     {&kLess, 30, 1},       {&kGreater, 30, 3},   {&kAtOrBefore, 30, 2},
        {&kAtOrAfter, 30, 2}, {&kAtOrBefore, 35, 2}, {&kAtOrAfter, 35, 3}, {&kGreater, 50, kNone},
        {&kLess, 10, kNone},  {&kEqual, 15, kNone},
    };
    for (const SearchCase& c : cases) {
        expectSearch(ix, *c.search, c.key, c.expected);
    }
}

TEST_F(SearchTest, SearchesOnAnEmptyIndexFindNothing) {
    std::int32_t ix = addIndex(intKey(0, 0));
    for (const Search& search : kAllSearches) {
        Bytes probe = makeRecord(10, 0);
        void* key = probe.data();
        std::int32_t length = -1;
        EXPECT_EQ(search.pointer(store(), ix, &length, &key), RSTORE_E_NOT_FOUND) << search.name;
        EXPECT_EQ(search.copy(store(), ix, &length, probe.data()), RSTORE_E_NOT_FOUND)
            << search.name;
        EXPECT_EQ(length, -1);
    }
}

// A missing key is reported only after the handle and the index number have passed.
TEST_F(SearchTest, MissingKeyIsCheckedAfterHandleAndIndex) {
    std::int32_t ix = addIndex(intKey(0, 0));
    insertKeys({10, 20});
    RecStore dead{};
    struct Case {
        RecStore* store;
        std::int32_t index;
        std::int32_t expected;
    };
    const Case cases[] = {
        {store(), ix, RSTORE_E_NO_KEY},   {store(), 1, RSTORE_E_NO_SUCH_INDEX},
        {store(), 2, RSTORE_E_BAD_INDEX}, {store(), RSTORE_NO_INDEX, RSTORE_E_BAD_INDEX},
        {&dead, ix, RSTORE_E_BAD_HANDLE},
    };
    for (const Search& search : kAllSearches) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(search.name) + " index " + std::to_string(c.index));
            std::int32_t length = -1;
            void* nullKey = nullptr;
            EXPECT_EQ(search.pointer(c.store, c.index, &length, nullptr), c.expected);
            EXPECT_EQ(search.pointer(c.store, c.index, &length, &nullKey), c.expected);
            EXPECT_EQ(search.copy(c.store, c.index, &length, nullptr), c.expected);
            EXPECT_EQ(length, -1);
        }
    }
    EXPECT_EQ(position(ix), 1);
}

// A search whose binary search meets a marked entry fails with the cursor where it was; one whose
// result position is a marked entry leaves the cursor there.
TEST_F(SearchTest, MarkedEntriesOfASuspendedIndex) {
    std::int32_t ix = addIndex(intKey(0, 1));
    insertKeys({10, 20, 30, 40, 50, 60, 70}, kRecordExtra);
    keys_ = {10, 20, 30, 40, 50, 60, 70};
    ASSERT_EQ(rstore_suspendIndex(store(), ix), 0);
    deleteRecord(0);  // key 10, position 0 now marked

    struct Case {
        const Search* search;
        std::int32_t key;
        std::int32_t rc;
        std::int32_t cursorAfter;
    };
    const Case cases[] = {
        {&kEqual, 40, 0, 3},                    // meets 40 first
        {&kLess, 20, RSTORE_E_EMPTY_SLOT, 0},   // result position 0 is marked
        {&kEqual, 10, RSTORE_E_EMPTY_SLOT, 5},  // the binary search meets the mark
        {&kAtOrAfter, 5, RSTORE_E_EMPTY_SLOT, 5},
        {&kGreater, 60, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.search->name) + " " + std::to_string(c.key));
        ASSERT_EQ(rstore_moveTo(store(), ix, 5, &scratchLength_, nullptr), 0);
        Bytes probe = makeRecord(c.key, 0, kRecordExtra);
        void* key = probe.data();
        std::int32_t length = 0;
        EXPECT_EQ(c.search->pointer(store(), ix, &length, &key), c.rc);
        EXPECT_EQ(position(ix), c.cursorAfter);
        if (c.rc != 0) {
            EXPECT_EQ(key, probe.data());
        } else {
            EXPECT_EQ(readInt(key, 0), keyAt(c.cursorAfter));
        }
    }
}

}  // namespace
}  // namespace cursor_test
