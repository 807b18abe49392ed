// Store files (save, load, damaged files, allocation failures), page sizes, the page size
// suggestion and the operations the store does not offer.
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "rstore/cursor_support.h"
#include "support/temp_dir.h"

using namespace rstore::internal;

namespace cursor_test {
namespace {

using nutrova::testing::readFile;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;
using rstore_support::hookAlloc;
using rstore_support::hookFree;
using rstore_support::hookRealloc;

// ---- A model of the file format -----------------------------------------------------------

void appendBE(std::string& out, std::uint32_t value, int bytes) {
    // Writes the highest byte first. For 2 bytes the shifts are 8 and then 0, so 258 comes out as
    // 01 02. Bits above the requested width are dropped, which is how a negative or oversized test
    // value still fills exactly its field.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Lays out a 10-byte header (magic in 4 bytes, page size in 2, record count in 4), then each
// record as a 2-byte length and its bytes. Nothing is checked or rounded, and the count is
// separate from the records, so a test can write a header that promises more than follows.
std::string encodeFile(std::uint32_t magic, std::int32_t pageSize, std::int32_t count,
                       const std::vector<Bytes>& records) {
    std::string out;
    appendBE(out, magic, 4);
    appendBE(out, static_cast<std::uint32_t>(pageSize), 2);
    appendBE(out, static_cast<std::uint32_t>(count), 4);
    for (const Bytes& r : records) {
        appendBE(out, static_cast<std::uint32_t>(r.size()), 2);
        out.append(r.begin(), r.end());
    }
    return out;
}

// The consistent form: the right magic and a count that matches the records given.
std::string encodeFile(std::int32_t pageSize, const std::vector<Bytes>& records) {
    return encodeFile(RSTORE_MAGIC, pageSize, static_cast<std::int32_t>(records.size()), records);
}

// The outcome a load should have. When rc is not 0, the page size and records are left 0 and empty
// and the tests do not compare them.
struct Predicted {
    std::int32_t rc;
    std::int32_t pageSize;
    std::vector<Bytes> records;
};

// What loading these bytes must give, worked out from the format alone.
Predicted predictLoad(const std::string& file) {
    // Read position. It moves only after a length check, so it never passes the end of the file
    // and the unsigned subtractions below cannot wrap.
    std::size_t at = 0;
    auto take = [&](std::size_t n, std::uint32_t* value) {
        // All or nothing: when fewer than n bytes remain, neither the position nor the value
        // changes.
        if (file.size() - at < n) {
            return false;
        }
        *value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            *value = (*value << 8) | static_cast<std::uint8_t>(file[at++]);
        }
        return true;
    };
    std::uint32_t magic = 0, rawPage = 0, rawCount = 0;
    // The order of the checks is part of the prediction. Fewer than 4 bytes is an input error,
    // while a complete but wrong magic is a bad file even if the rest of the header is absent.
    if (!take(4, &magic)) {
        return {RSTORE_E_IO, 0, {}};
    }
    if (magic != RSTORE_MAGIC) {
        return {RSTORE_E_BAD_FILE, 0, {}};
    }
    // Both fields must be present before either is judged, so a header cut after a bad page size
    // still counts as an input error.
    if (!take(2, &rawPage) || !take(4, &rawCount)) {
        return {RSTORE_E_IO, 0, {}};
    }
    // The fields are signed. A page size written as 0x8000 becomes -32768 and is refused just
    // below.
    const auto page = static_cast<std::int16_t>(rawPage);
    const auto count = static_cast<std::int32_t>(rawCount);
    if (page < 1) {
        return {RSTORE_E_BAD_PAGE_SIZE, 0, {}};
    }
    // Rounds up to a multiple of 8: 505 gives (504 | 7) + 1 = 512, while 504 gives (503 | 7) + 1 =
    // 504 and stays under the minimum. The range test applies to the rounded value, so 505 is
    // accepted and 504 is not.
    const std::int32_t rounded = ((page - 1) | 7) + 1;
    if (rounded < 512 || rounded > 32000) {
        return {RSTORE_E_BAD_PAGE_SIZE, 0, {}};
    }
    Predicted result{0, rounded, {}};
    // A count with its top bit set is negative, so the loop does not run and the file is predicted
    // to load as an empty store. The flipped-byte test reaches this case through the first byte of
    // the count.
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint32_t rawLength = 0;
        if (!take(2, &rawLength)) {
            return {RSTORE_E_IO, 0, {}};
        }
        const auto length = static_cast<std::int16_t>(rawLength);
        // Compares with the page size as written, not as rounded. With a field of 505, a length of
        // 506 is a bad file although the rounded page is 512 bytes, while 489 passes here and is
        // refused further down as too big.
        if (length < 0 || length > page) {
            return {RSTORE_E_BAD_FILE, 0, {}};
        }
        // Missing record bytes are reported before the fit is tested, so a record that is both cut
        // short and too long for its page gives the input error.
        if (file.size() - at < static_cast<std::size_t>(length)) {
            return {RSTORE_E_IO, 0, {}};
        }
        // The longest record a page holds: the page's whole free area as its block.
        if (!fitsBlock(length, rounded - 12)) {
            return {RSTORE_E_TOO_BIG, 0, {}};
        }
        result.records.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                    file.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += static_cast<std::size_t>(length);
    }
    return result;
}

// Every stored record in physical order.
std::vector<Bytes> storedRecords(RecStore* store) {
    // Walks the physical order with the store's own cursor, so the call moves that cursor. The
    // walk ends at the first nonzero code, whether that is the end or an error, and a walk that
    // breaks off early shows up as a shorter list in the caller's comparison.
    std::vector<Bytes> all;
    std::int32_t length = 0;
    void* bytes = nullptr;
    for (std::int32_t rc = rstore_first(store, RSTORE_NO_INDEX, &length, &bytes); rc == 0;
         rc = rstore_next(store, RSTORE_NO_INDEX, &length, &bytes)) {
        auto* p = static_cast<std::uint8_t*>(bytes);
        all.emplace_back(p, p + length);
    }
    return all;
}

// Repeatable contents that depend on both the seed and the offset: filled(3, 1) is 1, 8, 15.
// Because 7 is odd the pattern repeats only after 256 bytes, so bytes shifted by a few places or
// taken from a record with another seed do not compare equal.
Bytes filled(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Adds a temporary directory and load and save helpers to the store fixture. Loads go through the
// same allocation hooks that the tests query, which lets them count the blocks a load leaves
// behind.
class FileTest : public StoreFixture {
  protected:
    std::int32_t load(const std::string& path, RecStore** out) {
        return rstore_load(path.c_str(), out, hookAlloc, hookRealloc, hookFree);
    }
    // Loads a file of these bytes; on success checks the store and hands it back.
    std::int32_t loadBytes(const std::string& bytes, StorePtr* loaded) {
        const std::string path = dir_.file("in.rst");
        writeFile(path, bytes);
        // The handle starts at an address no load can return, so a failing load that writes
        // anything to it, even null, is noticed.
        RecStore* out = &sentinel_;
        std::int32_t rc = load(path, &out);
        if (rc != 0) {
            EXPECT_EQ(out, &sentinel_) << "a failed load wrote the handle";
            return rc;
        }
        EXPECT_EQ(rstore_checkIntegrity(out), "");
        // Replaces a store the caller already held here. After a failed load this line is not
        // reached, and the caller's pointer stays as it was.
        loaded->reset(out);
        return 0;
    }
    std::int32_t save(const std::string& path) { return rstore_save(store(), path.c_str()); }
    void insertAll(const std::vector<Bytes>& records) {
        for (const Bytes& r : records) {
            insert(r);
        }
    }

    TempDir dir_;
    // Only its address is used, as the marker value for a handle that has not been written.
    RecStore sentinel_{};
};

// ---- Saving and loading -------------------------------------------------------------------

TEST_F(FileTest, EmptyStoreIsTenBytes) {
    struct Case {
        std::int32_t pageSize;
        std::string bytes;
    };
    // The expected bytes are spelled out instead of built with encodeFile, so they also check that
    // model's byte order. The explicit length of 10 is needed because the literals contain zero
    // bytes, at which a plain string conversion would stop. The page size fields are 0x2000 = 8192
    // and 0x0200 = 512.
    const Case cases[] = {
        {8192, std::string("\x2b\xad\x00\x01\x20\x00\x00\x00\x00\x00", 10)},
        {512, std::string("\x2b\xad\x00\x01\x02\x00\x00\x00\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pageSize);
        ASSERT_EQ(rstore_setPageSize(store(), c.pageSize), 0);
        const std::string path = dir_.file("empty.rst");
        ASSERT_EQ(save(path), 0);
        EXPECT_EQ(readFile(path), c.bytes);

        StorePtr loaded;
        ASSERT_EQ(loadBytes(c.bytes, &loaded), 0);
        std::int32_t value = -1;
        EXPECT_EQ(rstore_count(loaded.get(), RSTORE_NO_INDEX, &value), 0);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(rstore_getPageSize(loaded.get(), &value), 0);
        EXPECT_EQ(value, c.pageSize);
        // The file has no field for index slots, so a loaded store reports 2 whatever page size it
        // was saved with.
        EXPECT_EQ(rstore_getIndexSlots(loaded.get(), &value), 0);
        EXPECT_EQ(value, 2);
    }
}

// Deleted records leave no gap in the file; a loaded store numbers the records afresh.
TEST_F(FileTest, DeletedRecordsRoundTrip) {
    // The length 258 is 0x0102: its two bytes differ and neither is zero, so a swapped or
    // truncated length field would be seen.
    const std::vector<Bytes> records = {filled(3, 1), filled(9, 2), filled(258, 3), filled(1, 4),
                                        filled(40, 5)};
    insertAll(records);
    // Deleting does not renumber the records in the live store. After record 1 goes, number 3
    // still means the one-byte record, which leaves 0, 2 and 4.
    deleteRecord(1);
    deleteRecord(3);
    const std::vector<Bytes> kept = {records[0], records[2], records[4]};
    const std::string path = dir_.file("deleted.rst");
    ASSERT_EQ(save(path), 0);
    const std::string file = readFile(path);
    EXPECT_EQ(file, encodeFile(8192, kept));
    // Guards the substr calls below, which throw when they start beyond the end. The second
    // record's length stands at offset 10 + 2 + 3 = 15, after the header and the first record.
    ASSERT_GE(file.size(), 10u + 2 + 3 + 2);
    EXPECT_EQ(file.substr(6, 4), std::string("\x00\x00\x00\x03", 4));  // big-endian count
    EXPECT_EQ(file.substr(15, 2), std::string("\x01\x02", 2));         // length 258

    RecStore* out = nullptr;
    ASSERT_EQ(load(path, &out), 0);
    StorePtr loaded(out);
    EXPECT_EQ(rstore_checkIntegrity(out), "");
    // In the loaded store the three survivors are numbered 0 to 2 without gaps, so position 3 must
    // be refused.
    for (std::int32_t r = 0; r < 3; ++r) {
        std::int32_t length = 0;
        void* bytes = nullptr;
        ASSERT_EQ(rstore_moveTo(out, RSTORE_NO_INDEX, r, &length, &bytes), 0);
        auto* p = static_cast<std::uint8_t*>(bytes);
        EXPECT_EQ(Bytes(p, p + length), kept[static_cast<std::size_t>(r)]) << r;
    }
    std::int32_t length = 0;
    EXPECT_EQ(rstore_moveTo(out, RSTORE_NO_INDEX, 3, &length, nullptr), RSTORE_E_BAD_POSITION);
}

// A record that took a page's whole free area and then grew in place to the longest length a
// page holds (4 bytes past what an insertion takes) is saved, and loads as the store held it:
// alone in a page, its block that page's whole free area, every record keeping its number.
TEST_F(FileTest, ARecordGrownInPlaceToTheLongestLengthRoundTrips) {
    for (const std::int32_t pageSize :
         {std::int32_t{RSTORE_DEFAULT_PAGE_SIZE}, std::int32_t{512}}) {
        SCOPED_TRACE(pageSize);
        // With a page size of 512 the longest record is 488 bytes, while an insertion takes at
        // most 484. The extra length can therefore be reached only by updating a record that is
        // already in place.
        const std::int32_t whole = pageSize - RSTORE_PAGE_HEADER;
        const auto grownLength = static_cast<std::size_t>(whole - RSTORE_BLOCK_OVERHEAD);
        store_.reset(rstore_support::makeStore());
        ASSERT_EQ(rstore_setPageSize(store(), pageSize), 0);
        insert(filled(30, 1));
        insert(filled(static_cast<std::size_t>(longestRecordFor(pageSize)), 2));
        insert(filled(20, 3));
        // The scenario depends on this: the middle record's block must already cover the whole
        // free area, or the update below would have no room to grow where it stands.
        ASSERT_EQ(store()->slots[1]->blockSize, whole);
        const Bytes grown = filled(grownLength, 4);
        std::int32_t length = 0;
        // rstore_update takes no record number and works on the current record, so the cursor must
        // be moved to record 1 first.
        ASSERT_EQ(rstore_moveTo(store(), RSTORE_NO_INDEX, 1, &length, nullptr), 0);
        RecordBlock* const before = store()->slots[1];
        ASSERT_EQ(rstore_update(store(), RSTORE_NO_INDEX, static_cast<std::int32_t>(grown.size()),
                                grown.data()),
                  0);
        // An unchanged block address shows that the update did not move the record to another
        // block. Without this the test could pass while exercising the ordinary relocation path.
        ASSERT_EQ(store()->slots[1], before) << "the record was to grow in place";
        const std::vector<Bytes> records = {filled(30, 1), grown, filled(20, 3)};
        const std::string path = dir_.file("grown.rst");
        ASSERT_EQ(save(path), 0);
        EXPECT_EQ(readFile(path), encodeFile(pageSize, records));

        StorePtr loaded;
        ASSERT_EQ(loadBytes(readFile(path), &loaded), 0);
        EXPECT_EQ(storedRecords(loaded.get()), records);
        for (std::int32_t r = 0; r < 3; ++r) {
            void* bytes = nullptr;
            ASSERT_EQ(rstore_moveTo(loaded.get(), RSTORE_NO_INDEX, r, &length, &bytes), 0);
            auto* p = static_cast<std::uint8_t*>(bytes);
            EXPECT_EQ(Bytes(p, p + length), records[static_cast<std::size_t>(r)]) << r;
        }
        const RecordBlock* block = loaded->slots[1];
        EXPECT_EQ(block->length, static_cast<std::int32_t>(grownLength));
        EXPECT_EQ(block->blockSize, whole);
        // Nothing is left free in the page, so the third record must have been placed in a
        // different one.
        EXPECT_EQ(loaded->pageTable[block->page]->largestFree, 0) << "the page holds it alone";
        EXPECT_NE(loaded->slots[2]->page, block->page);
        // The loop above ended on record 2, and inspecting the blocks directly must not have moved
        // the cursor.
        std::int32_t at = -1;
        EXPECT_EQ(rstore_getPosition(loaded.get(), RSTORE_NO_INDEX, &at), 0);
        EXPECT_EQ(at, 2);
    }
}

// A file's record is refused when even a page's whole free area cannot hold it; the records
// loaded before it are released with the store.
TEST_F(FileTest, ARecordLongerThanAPageHoldsIsRefused) {
    struct Case {
        std::int32_t pageSize;
        std::int32_t length;
        std::int32_t rc;
    };
    // Each page size is tried on both sides of its limit: 8168 and 8169 bytes for the default
    // size, 488 and 489 for 512.
    const Case cases[] = {
        {RSTORE_DEFAULT_PAGE_SIZE, RSTORE_DEFAULT_PAGE_SIZE - 24, 0},
        {RSTORE_DEFAULT_PAGE_SIZE, RSTORE_DEFAULT_PAGE_SIZE - 23, RSTORE_E_TOO_BIG},
        {512, 512 - 24, 0},
        {512, 512 - 23, RSTORE_E_TOO_BIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pageSize << " " << c.length);
        // The short first record loads without trouble, so by the time the second one is refused
        // there is already a page and a record to release.
        const std::vector<Bytes> records = {filled(10, 1),
                                            filled(static_cast<std::size_t>(c.length), 2)};
        StorePtr loaded;
        ASSERT_EQ(loadBytes(encodeFile(c.pageSize, records), &loaded), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(storedRecords(loaded.get()), records);
        }
    }
    EXPECT_EQ(hooks_.liveBlocks(), 1u);  // the fixture's own store alone
}

TEST_F(FileTest, LoadedStoreEndsOnTheLastRecordAndTakesIndexes) {
    insertKeys({30, 10, 20});
    const std::string path = dir_.file("keys.rst");
    ASSERT_EQ(save(path), 0);
    RecStore* out = nullptr;
    ASSERT_EQ(load(path, &out), 0);
    StorePtr loaded(out);
    std::int32_t at = -1;
    // The load leaves the physical cursor on the last record read, number 2, as if the records had
    // just been inserted.
    EXPECT_EQ(rstore_getPosition(out, RSTORE_NO_INDEX, &at), 0);
    EXPECT_EQ(at, 2);
    std::int32_t ix = -1;
    KeyDef key = intKey(0, 1);
    // The file holds records but no index definitions, so an index has to be added after loading.
    // The lowest key, 10, was stored second, which shows that the index orders the loaded records
    // by key and not by position.
    ASSERT_EQ(rstore_addIndex(out, &ix, &key, nullptr), 0);
    EXPECT_EQ(rstore_checkIntegrity(out), "");
    std::int32_t length = 0;
    void* record = nullptr;
    ASSERT_EQ(rstore_first(out, ix, &length, &record), 0);
    EXPECT_EQ(readInt(record, 0), 10);
}

TEST_F(FileTest, EmptyRecordsAreSavedAndLoaded) {
    // An empty record is just a zero length field in the file. Having them first, last and next to
    // each other shows that they are neither taken for deleted records nor merged.
    const std::vector<Bytes> records = {Bytes{}, filled(3, 9), Bytes{}, Bytes{}};
    insertAll(records);
    const std::string path = dir_.file("empties.rst");
    ASSERT_EQ(save(path), 0);
    EXPECT_EQ(readFile(path), encodeFile(8192, records));
    StorePtr loaded;
    ASSERT_EQ(loadBytes(readFile(path), &loaded), 0);
    EXPECT_EQ(storedRecords(loaded.get()), records);
}

TEST_F(FileTest, SaveLeavesThePhysicalCursorOnTheLastRecord) {
    std::int32_t ix = addIndex(intKey(0, 0));
    insertKeys({10, 20, 30, 40});
    // With record 3 gone the last live record is 2, so the expected cursor position differs from
    // the last number ever used.
    deleteRecord(3);
    std::int32_t length = 0;
    // Both cursors are put away from the end first. The save walks the physical order and so moves
    // the physical cursor from 0 to 2, while the index cursor must still be at 1 afterwards.
    ASSERT_EQ(rstore_moveTo(store(), RSTORE_NO_INDEX, 0, &length, nullptr), 0);
    ASSERT_EQ(rstore_moveTo(store(), ix, 1, &length, nullptr), 0);
    ASSERT_EQ(save(dir_.file("cursor.rst")), 0);
    EXPECT_EQ(position(RSTORE_NO_INDEX), 2);
    EXPECT_EQ(position(ix), 1);
    EXPECT_EQ(rstore_checkIntegrity(store()), "");
}

TEST_F(FileTest, SaveReplacesAnEarlierFile) {
    const std::string path = dir_.file("again.rst");
    insertKeys({1, 2, 3});
    ASSERT_EQ(save(path), 0);
    deleteRecord(0);
    ASSERT_EQ(save(path), 0);
    EXPECT_EQ(readFile(path), encodeFile(8192, {makeRecord(2, 1), makeRecord(3, 2)}));
    // The directory holds nothing but the target, so neither save left a temporary file beside it.
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"again.rst"});
}

// A store of several megabytes goes out in many writes; records of every length up to the
// longest, with deleted ones between, still come out whole and in order across each write's end.
TEST_F(FileTest, AStoreOfManyMegabytesSavesEveryRecordWhole) {
    ASSERT_EQ(rstore_setPageSize(store(), RSTORE_MAX_PAGE_SIZE), 0);
    std::vector<Bytes> kept;
    const std::int32_t longest = rstore::internal::longestRecordFor(RSTORE_MAX_PAGE_SIZE);
    for (std::int32_t i = 0; i < 700; ++i) {
        // Multiplying by 7919 spreads the lengths between 0 and the longest, both possible. With a
        // longest of 31972, i = 4 gives 31676 and i = 5 wraps round to 39595 % 31973 = 7622. The
        // largest product, 699 * 7919, is far below the 32-bit limit.
        const Bytes record = filled(static_cast<std::size_t>((i * 7919) % (longest + 1)),
                                    static_cast<std::uint8_t>(i));
        insert(record);
        kept.push_back(record);
    }
    // Runs from the highest number down because erasing from the vector shifts what follows. In
    // this order index r in kept is still record number r in the store when its turn comes. It
    // removes 51 records, 650 down to 0.
    for (std::int32_t r = 650; r >= 0; r -= 13) {
        deleteRecord(r);
        kept.erase(kept.begin() + r);
    }
    const std::string path = dir_.file("large.rst");
    ASSERT_EQ(save(path), 0);
    const std::string file = readFile(path);
    // Makes sure the scenario really is large; a small file would not exercise the joins between
    // writes.
    ASSERT_GT(file.size(), std::size_t{8} << 20);
    EXPECT_EQ(file, encodeFile(RSTORE_MAX_PAGE_SIZE, kept));
    StorePtr loaded;
    ASSERT_EQ(loadBytes(file, &loaded), 0);
    EXPECT_EQ(storedRecords(loaded.get()), kept);
}

// A save that cannot complete leaves whatever stood at the target as it was and leaves no
// temporary file behind.
TEST_F(FileTest, FailedSaveLeavesTheTargetIntact) {
    insertKeys({1, 2});
    // A directory with a file in it stands where the store file should go, so the finished file
    // cannot take its place. The file inside shows whether the failed save disturbed anything.
    const std::filesystem::path target = dir_.path() / "taken";
    std::filesystem::create_directory(target);
    writeFile((target / "inside").string(), "kept");
    EXPECT_EQ(save(target.string()), RSTORE_E_IO);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(readFile((target / "inside").string()), "kept");
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"taken"});

    // Here the parent directory does not exist, so the save fails without creating it.
    EXPECT_EQ(save((dir_.path() / "missing" / "file.rst").string()), RSTORE_E_IO);
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"taken"});
}

TEST_F(FileTest, BadHandlesTouchNoFile) {
    // A zeroed structure that no library call created, standing for a handle that is not a live
    // store.
    RecStore dead{};
    const std::string path = dir_.file("never.rst");
    EXPECT_EQ(rstore_save(&dead, path.c_str()), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_save(nullptr, path.c_str()), RSTORE_E_BAD_HANDLE);
    EXPECT_TRUE(dir_.list().empty());
    std::int32_t size = -1;
    EXPECT_EQ(rstore_getPageSize(&dead, &size), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_setPageSize(&dead, 1024), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(size, -1);
    // A load with nowhere to put the new store makes none.
    writeFile(path, std::string("\x2b\xad\x00\x01\x20\x00\x00\x00\x00\x00", 10));
    // The file written above is a valid empty store, so only the null output pointer can cause the
    // refusal. The unchanged allocation count shows that no store was built and then thrown away.
    const std::int64_t before = hooks_.allocations();
    EXPECT_EQ(rstore_load(path.c_str(), nullptr, hookAlloc, hookRealloc, hookFree),
              RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(hooks_.allocations(), before);
}

// ---- Damaged files ------------------------------------------------------------------------

TEST_F(FileTest, FileWithTheMagicInTheOtherByteOrderIsRefused) {
    // The page size and count are valid here, so the reversed magic alone must cause the refusal.
    StorePtr loaded;
    EXPECT_EQ(loadBytes(std::string("\x01\x00\xad\x2b\x20\x00\x00\x00\x00\x00", 10), &loaded),
              RSTORE_E_BAD_FILE);
    EXPECT_EQ(hooks_.liveBlocks(), 1u);
}

TEST_F(FileTest, MissingFileIsAnInputError) {
    RecStore* out = &sentinel_;
    EXPECT_EQ(load(dir_.file("absent.rst"), &out), RSTORE_E_IO);
    EXPECT_EQ(out, &sentinel_);
    // A null path gives the same error as a file that does not exist, and also leaves the handle
    // unwritten.
    EXPECT_EQ(rstore_load(nullptr, &out, nullptr, nullptr, nullptr), RSTORE_E_IO);
    EXPECT_EQ(out, &sentinel_);
}

// Every proper prefix of a valid file ends before something the file promises.
TEST_F(FileTest, EveryPrefixOfAValidFileFailsCleanly) {
    const std::string file =
        encodeFile(8192, {filled(5, 1), Bytes{}, filled(300, 2), filled(2, 3)});
    // Stops one byte short of the full 325-byte file, which must load and is tried afterwards. The
    // cuts fall inside the header, inside length fields, inside record bytes and exactly between
    // records; at 10 bytes, for instance, the header is whole but its four records are missing.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        StorePtr loaded;
        EXPECT_EQ(loadBytes(file.substr(0, cut), &loaded), RSTORE_E_IO) << cut;
        EXPECT_EQ(hooks_.liveBlocks(), 1u) << cut;  // only the fixture's own store
    }
    StorePtr loaded;
    ASSERT_EQ(loadBytes(file, &loaded), 0);
    EXPECT_EQ(storedRecords(loaded.get()), predictLoad(file).records);
    // Bytes after the last counted record are never read.
    StorePtr longer;
    ASSERT_EQ(loadBytes(file + "trailing", &longer), 0);
    EXPECT_EQ(storedRecords(longer.get()), predictLoad(file).records);
}

// Any single damaged byte gives exactly what the format says: an error, or a consistent store
// holding the records the damaged file describes.
TEST_F(FileTest, FlippedBytesFailCleanlyOrLoadWhatTheFileSays) {
    // Page size 600 holds records up to 576 bytes; the file's records reach that limit.
    const std::string file =
        encodeFile(600, {Bytes{}, filled(7, 1), filled(300, 2), filled(576, 3)});
    int loadedCount = 0;
    for (std::size_t at = 0; at < file.size(); ++at) {
        // The masks flip the lowest bit, a middle bit, the sign bit of a byte, and all eight bits.
        for (std::uint8_t mask : {0x01, 0x04, 0x80, 0xFF}) {
            std::string damaged = file;
            damaged[at] = static_cast<char>(damaged[at] ^ mask);
            // The prediction is made from the damaged bytes, because some damage yields a
            // different but valid file. Flipping the lowest bit of the page size field turns 600
            // into 601, which loads with a page size of 608.
            const Predicted expected = predictLoad(damaged);
            StorePtr loaded;
            const std::int32_t rc = loadBytes(damaged, &loaded);
            ASSERT_EQ(rc, expected.rc) << "byte " << at << " mask " << int{mask};
            if (rc == 0) {
                ++loadedCount;
                EXPECT_EQ(storedRecords(loaded.get()), expected.records) << at;
                std::int32_t size = 0;
                EXPECT_EQ(rstore_getPageSize(loaded.get(), &size), 0);
                EXPECT_EQ(size, expected.pageSize);
            }
        }
    }
    EXPECT_GT(loadedCount, 0);  // damage inside record bytes still loads
    EXPECT_EQ(hooks_.liveBlocks(), 1u);
}

TEST_F(FileTest, PageSizeFieldOfAFile) {
    struct Case {
        std::int32_t field;  // the 16-bit field as written
        std::int32_t rc;
        std::int32_t pageSize;  // of the loaded store
        std::size_t recordLength;
    };
    // Rows with a refused page size carry a 10-byte record, so the record cannot be the cause. For
    // the field 505 the limit follows the rounded size 512, giving 488; length 489 is still below
    // 505 and is therefore too big, not a bad file. 32001 would round to 32008, above the maximum.
    const Case cases[] = {
        {256, RSTORE_E_BAD_PAGE_SIZE, 0, 10},
        {504, RSTORE_E_BAD_PAGE_SIZE, 0, 10},
        {505, 0, 512, 10},
        {511, 0, 512, 10},
        {505, 0, 512, 488},  // the longest record of the rounded page size
        {505, RSTORE_E_TOO_BIG, 0, 489},
        {32000, 0, 32000, 31972},  // the longest insertion into the largest page
        {32000, 0, 32000, 31976},  // the longest record of the largest page
        {32000, RSTORE_E_TOO_BIG, 0, 31977},
        {32001, RSTORE_E_BAD_PAGE_SIZE, 0, 10},
        {0x7FFF, RSTORE_E_BAD_PAGE_SIZE, 0, 10},
        {0, RSTORE_E_BAD_PAGE_SIZE, 0, 10},
        {0x8000, RSTORE_E_BAD_PAGE_SIZE, 0, 10},  // negative as a signed 16-bit value
        {0xFFFF, RSTORE_E_BAD_PAGE_SIZE, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const Bytes record = filled(c.recordLength, 7);
        StorePtr loaded;
        ASSERT_EQ(loadBytes(encodeFile(c.field, {record}), &loaded), c.rc);
        if (c.rc == 0) {
            std::int32_t size = 0;
            EXPECT_EQ(rstore_getPageSize(loaded.get(), &size), 0);
            EXPECT_EQ(size, c.pageSize);
            EXPECT_EQ(storedRecords(loaded.get()), std::vector<Bytes>{record});
        }
    }
    EXPECT_EQ(hooks_.liveBlocks(), 1u);
}

// A length the page size cannot hold is refused before any record byte is read: the file holds
// only the length, so reading on would be an input error instead.
TEST_F(FileTest, RecordLengthFieldOfAFile) {
    struct Case {
        std::int32_t length;
        std::int32_t rc;
    };
    // With a page size of 512, lengths from 489 to 512 pass the check against the page size and
    // fail only on the fit, after their bytes are read. 513 already fails the first check, and
    // 0x8000 and 0xFFFF fail it as -32768 and -1.
    const Case cases[] = {
        {484, 0},
        {488, 0},
        {489, RSTORE_E_TOO_BIG},
        {512, RSTORE_E_TOO_BIG},
        {513, RSTORE_E_BAD_FILE},
        {0x7FFF, RSTORE_E_BAD_FILE},
        {0x8000, RSTORE_E_BAD_FILE},
        {0xFFFF, RSTORE_E_BAD_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The header promises one record but none is written. The test then appends only the
        // length field, which encodeFile cannot do on its own.
        std::string header = encodeFile(RSTORE_MAGIC, 512, 1, {});
        appendBE(header, static_cast<std::uint32_t>(c.length), 2);
        StorePtr loaded;
        if (c.rc == RSTORE_E_BAD_FILE) {
            EXPECT_EQ(loadBytes(header, &loaded), c.rc);
        } else {
            // The length alone is acceptable so far, so the missing bytes are reported first. Once
            // they are supplied, the same length gives its own result.
            EXPECT_EQ(loadBytes(header, &loaded), RSTORE_E_IO);
            EXPECT_EQ(
                loadBytes(header + std::string(static_cast<std::size_t>(c.length), 'x'), &loaded),
                c.rc);
        }
    }
}

// A store whose page size was lowered after longer records were stored still saves them, but
// its file does not load.
TEST_F(FileTest, LoweredPageSizeSavesButDoesNotLoad) {
    struct Case {
        std::size_t length;
        std::int32_t rc;
    };
    // Both records go in under the default page size. In the file they meet a page size of 512:
    // 1000 exceeds that outright, while 500 is below it but above the 488 bytes such a page can
    // hold.
    for (Case c : {Case{1000, RSTORE_E_BAD_FILE}, Case{500, RSTORE_E_TOO_BIG}}) {
        SCOPED_TRACE(c.length);
        // Each case needs a new store, since the previous round left the page size lowered to 512.
        store_.reset(rstore_support::makeStore());
        insert(filled(c.length, 1));
        insert(filled(20, 2));
        ASSERT_EQ(rstore_setPageSize(store(), 512), 0);
        const std::string path = dir_.file("lowered.rst");
        ASSERT_EQ(save(path), 0);
        EXPECT_EQ(readFile(path), encodeFile(512, {filled(c.length, 1), filled(20, 2)}));
        StorePtr loaded;
        EXPECT_EQ(loadBytes(readFile(path), &loaded), c.rc);
    }
}

// Every allocation a load makes can fail; each failure gives RSTORE_E_NO_MEMORY and leaves
// nothing behind.
TEST_F(FileTest, AllocationFailuresDuringLoad) {
    // Enough records for many pages (the page table grows), and the slot table grows.
    std::vector<Bytes> records;
    for (int i = 0; i < 600; ++i) {
        records.push_back(filled(100, static_cast<std::uint8_t>(i)));
    }
    records.push_back(filled(4096 - 24, 7));  // takes a page of its own, whole
    const std::string path = dir_.file("big.rst");
    writeFile(path, encodeFile(4096, records));
    // Releases the fixture's own store, so that after a failed load the number of live blocks must
    // be exactly 0.
    store_.reset();
    // Fails the first allocation, then the second, and so on, with a new load each time. The loop
    // ends when a load finishes before reaching its n-th allocation, which means each earlier one
    // has had its turn.
    for (std::int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        const std::int64_t failedBefore = hooks_.failedCalls();
        hooks_.failAt(n);
        RecStore* out = &sentinel_;
        const std::int32_t rc = load(path, &out);
        // Decided by the hook's own counter and not by the return code, so a load that met a
        // failed allocation but still reported success is caught.
        const bool hit = hooks_.failedCalls() > failedBefore;
        // Disarmed before anything else runs, so the integrity check, the walk and the release of
        // the store are not hit by a failure meant for the load.
        hooks_.disarm();
        if (hit) {
            EXPECT_EQ(rc, RSTORE_E_NO_MEMORY);
            EXPECT_EQ(out, &sentinel_);
            ASSERT_EQ(hooks_.liveBlocks(), 0u);
        } else {
            ASSERT_EQ(rc, 0);
            StorePtr loaded(out);
            EXPECT_EQ(rstore_checkIntegrity(out), "");
            EXPECT_EQ(storedRecords(out), records);
            EXPECT_GT(n, 20);  // the scenario allocates more than a handful of blocks
            break;
        }
    }
    EXPECT_TRUE(hooks_.allReleased()) << hooks_.report();
}

TEST_F(FileTest, SavingAllocatesNothing) {
    insertKeys({1, 2, 3});
    // Covers both new blocks and resized ones, so a buffer grown through the realloc hook would be
    // noticed as well.
    const std::int64_t before = hooks_.allocations() + hooks_.reallocations();
    ASSERT_EQ(save(dir_.file("quiet.rst")), 0);
    EXPECT_EQ(hooks_.allocations() + hooks_.reallocations(), before);
}

// ---- Page sizes ---------------------------------------------------------------------------

TEST_F(FileTest, SetPageSizeRoundsUpAndRefusesOutOfRange) {
    struct Case {
        std::int32_t requested;
        std::int32_t rc;
        std::int32_t result;  // page size afterwards
    };
    // The rows share one store and run in order, since a refused request must leave the previous
    // size in force: 504 leaves 512, and the refusals after 31993 leave 32000. INT_MIN and INT_MAX
    // are included because rounding them before a range check would overflow. The final 1000 shows
    // that a valid size is still accepted after the refusals.
    const Case cases[] = {
        {511, 0, 512},
        {512, 0, 512},
        {505, 0, 512},
        {504, RSTORE_E_BAD_PAGE_SIZE, 512},
        {8193, 0, 8200},
        {8192, 0, 8192},
        {32000, 0, 32000},
        {31993, 0, 32000},
        {32001, RSTORE_E_BAD_PAGE_SIZE, 32000},
        {0, RSTORE_E_BAD_PAGE_SIZE, 32000},
        {-1, RSTORE_E_BAD_PAGE_SIZE, 32000},
        {-8192, RSTORE_E_BAD_PAGE_SIZE, 32000},
        {INT_MIN, RSTORE_E_BAD_PAGE_SIZE, 32000},
        {INT_MAX, RSTORE_E_BAD_PAGE_SIZE, 32000},
        {1000, 0, 1000},
    };
    std::int32_t size = 0;
    ASSERT_EQ(rstore_getPageSize(store(), &size), 0);
    EXPECT_EQ(size, 8192);
    for (const Case& c : cases) {
        EXPECT_EQ(rstore_setPageSize(store(), c.requested), c.rc) << c.requested;
        ASSERT_EQ(rstore_getPageSize(store(), &size), 0);
        EXPECT_EQ(size, c.result) << c.requested;
    }
}

// The page size bounds records inserted afterwards; pages already made keep their size.
TEST_F(FileTest, PageSizeBoundsLaterInsertions) {
    insert(filled(3000, 1));
    ASSERT_EQ(rstore_setPageSize(store(), 512), 0);
    // For a page size of 512 the longest insertion is 484 bytes, 4 fewer than the longest record a
    // file may bring in, so these two lengths sit on either side of the limit.
    const Bytes fits = filled(484, 2), tooBig = filled(485, 3);
    EXPECT_EQ(rstore_insert(store(), 485, tooBig.data()), RSTORE_E_TOO_BIG);
    EXPECT_EQ(rstore_checkIntegrity(store()), "");
    insert(fits);
    // The 3000-byte record, far longer than the new page size, is still there unchanged, and the
    // refused insertion left no trace.
    EXPECT_EQ(storedRecords(store()), (std::vector<Bytes>{filled(3000, 1), fits}));
}

TEST(SuggestPageSize, FollowsTheRecordSizeAndCount) {
    struct Case {
        std::int32_t recordSize, count, result;
    };
    // Many rows follow one pattern: the record size plus 12, rounded up to a multiple of 8, times
    // a number of records, plus 18. For 84 and 100 that is 96 * 100 + 18 = 9618; for 10 and 50 it
    // is 24 * 50 + 18 = 1218. Counts of 0 and -3 give the same result, a small need is raised to
    // 512, and the pairs 100 and 101, and 1000 and 1001, mark where the result jumps.
    const Case cases[] = {
        {84, 0, 978},      {84, 100, 9618},   {84, 101, 19218},  {84, 1001, 32000},
        {10, 5, 512},      {10, 50, 1218},    {4, 6000, 19218},  {16000, 1, 16034},
        {84, -3, 978},     {84, 1000, 19218}, {84, 5000, 32000}, {84, 1, 512},
        {31972, 1, 32002}, {0, 100, 1618},    {200, 101, 32000}, {16, 5001, 32000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rstore_suggestPageSize(c.recordSize, c.count), c.result)
            << c.recordSize << " " << c.count;
    }
}

// ---- Operations the store does not offer --------------------------------------------------

TEST_F(FileTest, UnsupportedOperationsReadNothing) {
    KeyDef key = intKey(0, 0);
    Bytes tmpl = makeRecord(7, 0);
    std::int32_t ix = addIndex(key, tmpl.data());
    RecStore dead{};
    std::int32_t attributes = -1;
    // A live store, a zeroed one and a null pointer must give the same answer, which shows that
    // these calls refuse before looking at the handle.
    for (RecStore* s : {store(), &dead, static_cast<RecStore*>(nullptr)}) {
        // A filter record is live; an operation that checked the handle would release it.
        KeyDef read{};
        std::int32_t length = 0;
        const void* filter = nullptr;
        // Asks the fixture's store, not s, because s may be no store at all. It is repeated each
        // round so that a filter record is live just before the block count is taken.
        ASSERT_EQ(rstore_getIndexDef(store(), ix, &read, &length, &filter), 0);
        const std::size_t live = hooks_.liveBlocks();
        const std::int32_t results[] = {
            rstore_beginTransaction(s),
            rstore_commitTransaction(s),
            rstore_rollbackTransaction(s),
            rstore_lockRecord(s, 0),
            rstore_unlockRecord(s, 0),
            rstore_compact(s),
            rstore_getRecordAttributes(s, 0, &attributes),
            rstore_setRecordCategory(s, 0, 3),
            rstore_syncToFile(s, nullptr),
        };
        for (std::int32_t rc : results) {
            EXPECT_EQ(rc, RSTORE_E_UNSUPPORTED);
        }
        EXPECT_EQ(hooks_.liveBlocks(), live);
    }
    // The output argument was never written, and no call created a file.
    EXPECT_EQ(attributes, -1);
    EXPECT_TRUE(dir_.list().empty());
}

}  // namespace
}  // namespace cursor_test
