// A database in memory: records, list growth, the record limit, name, codes and version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pdb_fixture.h"

namespace {

using nutrova::testing::readFile;
using pdbtest::PdbTest;
using pdbtest::readBe;
using pdbtest::recordOf;

using PdbRecordsTest = PdbTest;

// A created database, released at the end of the test without being written.
class CreatedPdb {
  public:
    explicit CreatedPdb(const std::string& path) : pdb_(pdb_create(path.c_str())) {}
    ~CreatedPdb() { pdb_discard(pdb_); }
    // A copy would hold the same pointer, and both destructors would then discard it.
    CreatedPdb(const CreatedPdb&) = delete;
    CreatedPdb& operator=(const CreatedPdb&) = delete;
    Pdb* get() const { return pdb_; }

  private:
    Pdb* pdb_;
};

TEST_F(PdbRecordsTest, CreatedDatabaseHoldsTheDefaults) {
    CreatedPdb pdb(dir_.file("new.pdb"));
    // This flag is set from the start in a created database, even though no record has been added.
    EXPECT_NE(pdb.get()->writeOnClose, 0u);
    EXPECT_STREQ(pdb.get()->path, dir_.file("new.pdb").c_str());
    EXPECT_STREQ(pdb_getName(pdb.get()), "Default Name");
    EXPECT_STREQ(pdb_getType(pdb.get()), "none");
    EXPECT_STREQ(pdb_getCreator(pdb.get()), "none");
    EXPECT_EQ(pdb_getVersion(pdb.get()), 0);
    EXPECT_EQ(pdb_getNumRecords(pdb.get()), 0);
    EXPECT_EQ(pdb.get()->capacity, PDB_LIST_GROWTH);
    EXPECT_TRUE(dir_.list().empty());  // nothing on disk before pdb_close
}

TEST_F(PdbRecordsTest, GetRecordCopiesExactlyTheRecordOrAnswersMinusOne) {
    CreatedPdb pdb(dir_.file("get.pdb"));
    pdb_addRecord(pdb.get(), 4, "wxyz");
    // A null source is allowed with length 0: the record exists and counts, but has no bytes.
    pdb_addRecord(pdb.get(), 0, nullptr);

    char buffer[8];
    // The filler shows how far a copy reached: after a record of four bytes the last four must
    // still be #.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(pdb_getRecord(pdb.get(), 0, buffer), 4);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "wxyz####");
    EXPECT_EQ(pdb_getRecord(pdb.get(), 0, nullptr), 4);
    // An empty record answers 0 and leaves the buffer alone, which sets it apart from the -1 for
    // an index that does not exist.
    EXPECT_EQ(pdb_getRecord(pdb.get(), 1, buffer), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "wxyz####");
    EXPECT_EQ(pdb_getRecord(pdb.get(), 2, buffer), -1);
    EXPECT_EQ(pdb_getRecord(pdb.get(), 65535, nullptr), -1);
}

TEST_F(PdbRecordsTest, AddedRecordIsACopy) {
    CreatedPdb pdb(dir_.file("copy.pdb"));
    char bytes[] = "abc";
    pdb_addRecord(pdb.get(), 3, bytes);
    // Changing the caller's array after the call would show through if the database had kept the
    // pointer.
    bytes[0] = 'X';
    EXPECT_EQ(recordOf(pdb.get(), 0), "abc");
}

TEST_F(PdbRecordsTest, SetRecordReplacesLengthAndBytes) {
    CreatedPdb pdb(dir_.file("set.pdb"));
    pdb_addRecord(pdb.get(), 3, "one");
    pdb_addRecord(pdb.get(), 3, "two");
    // The lengths grow, shrink, drop to zero and reach 65535, the largest a 16-bit length can
    // hold. Record 1 is read after each step to show that resizing its neighbour does not disturb
    // it.
    for (const std::string& bytes :
         {std::string("longer text"), std::string("x"), std::string(), std::string(65535, 'm')}) {
        EXPECT_EQ(
            pdb_setRecord(pdb.get(), 0, static_cast<std::uint16_t>(bytes.size()), bytes.data()), 0);
        EXPECT_EQ(recordOf(pdb.get(), 0), bytes);
        EXPECT_EQ(recordOf(pdb.get(), 1), "two");
    }
    // Its own bytes as the source.
    pdb_setRecord(pdb.get(), 1, 2, pdb.get()->records[1].bytes + 1);
    // The source was the last two bytes of the record being replaced, so the call has to read them
    // before the old storage is released or overwritten.
    EXPECT_EQ(recordOf(pdb.get(), 1), "wo");

    // An index equal to the record count is refused rather than treated as an append, so the count
    // stays at 2.
    EXPECT_EQ(pdb_setRecord(pdb.get(), 2, 3, "new"), -1);
    EXPECT_EQ(pdb_getNumRecords(pdb.get()), 2);
}

TEST_F(PdbRecordsTest, ListGrowsByFiftyEntriesWhenFull) {
    CreatedPdb pdb(dir_.file("grow.pdb"));
    const std::vector<std::pair<int, std::uint16_t>> steps = {
        {50, 50}, {51, 100}, {100, 100}, {101, 150}};
    int added = 0;
    for (const auto& [count, capacity] : steps) {
        // The count carries over from step to step, so each step adds only what is missing and the
        // checks fall just before and just after a full list.
        while (added < count) {
            const char byte = static_cast<char>(added);
            pdb_addRecord(pdb.get(), 1, &byte);
            ++added;
        }
        EXPECT_EQ(pdb.get()->capacity, capacity) << count << " records";
    }
    // Reads every record again, because growing the list must carry over the entries already in
    // it.
    for (std::uint16_t i = 0; i < added; ++i) {
        EXPECT_EQ(recordOf(pdb.get(), i), std::string(1, static_cast<char>(i)));
    }
}

// A database read from a file reports the capacity that appending its records one by one gives.
TEST_F(PdbRecordsTest, OpenedDatabaseReportsTheCapacityOfItsRecords) {
    // The expected capacity is the count rounded up to a multiple of 50, with 50 as the minimum
    // and 65535 as the maximum: 120 gives 150, and 65501 would give 65550 but is capped.
    const std::pair<int, std::uint16_t> cases[] = {
        {0, 50}, {1, 50}, {50, 50}, {51, 100}, {120, 150}, {65500, 65500}, {65501, 65535}};
    const std::string path = dir_.file("opened.pdb");
    for (const auto& [count, capacity] : cases) {
        SCOPED_TRACE(count);
        Pdb* made = pdb_create(path.c_str());
        for (int i = 0; i < count; ++i) {
            const char byte = static_cast<char>(i);
            pdb_addRecord(made, 1, &byte);
        }
        pdb_close(made);

        Pdb* pdb = pdb_open(path.c_str());
        ASSERT_EQ(pdb_getNumRecords(pdb), count);
        EXPECT_EQ(pdb->capacity, capacity);
        if (count < 65535) {
            // One more record: the capacity steps on only when the records filled it.
            pdb_addRecord(pdb, 3, "new");
            // At 50 of 50 the list grows to 100, and at 65500 of 65500 to 65535 instead of 65550.
            // With 51 of 100 there is still room and the capacity stays.
            const auto next = count == capacity ? std::min(capacity + 50, 65535) : capacity;
            EXPECT_EQ(pdb->capacity, next);
            EXPECT_EQ(recordOf(pdb, static_cast<std::uint16_t>(count)), "new");
        }
        if (count > 0) {
            // The last record that came from the file must survive the append, which may have made
            // the list grow.
            EXPECT_EQ(recordOf(pdb, static_cast<std::uint16_t>(count - 1)),
                      std::string(1, static_cast<char>(count - 1)));
        }
        pdb_close(pdb);
    }
}

TEST_F(PdbRecordsTest, DatabaseHoldsAtMost65535Records) {
    const std::string path = dir_.file("full.pdb");
    Pdb* pdb = pdb_create(path.c_str());
    for (int i = 0; i < 65535; ++i) {
        // Empty records fill the list without adding any data, which also makes the file size
        // below easy to predict.
        pdb_addRecord(pdb, 0, nullptr);
    }
    EXPECT_EQ(pdb_getNumRecords(pdb), 65535);
    EXPECT_EQ(pdb->capacity, 65535);
    // The fatal error arrives as an exception, so the test goes on and can check that the refused
    // record left the database unchanged and fit to be closed.
    EXPECT_EQ(fatalMessageOf([&] { pdb_addRecord(pdb, 1, "x"); }), "Too many records in " + path);
    EXPECT_EQ(pdb_getNumRecords(pdb), 65535);
    pdb_close(pdb);

    // The full list is still written whole, the last position being FF FF.
    const std::string file = readFile(path);
    const std::size_t dataStart = 78 + 8 * 65535 + 2;
    ASSERT_EQ(file.size(), dataStart);
    EXPECT_EQ(readBe(file, 76, 2), 65535u);
    const std::size_t last = 78 + 8 * 65534;
    // All records are empty, so even the last one starts where the data would begin, at 524360,
    // which is also the end of the file.
    EXPECT_EQ(readBe(file, last, 4), dataStart);
    // The entry with index 65534 holds 65535 in its second half, so the number stored there is one
    // more than the index.
    EXPECT_EQ(readBe(file, last + 4, 4), 0xFFFFu);
}

TEST_F(PdbRecordsTest, NameKeepsAtMost31Characters) {
    CreatedPdb pdb(dir_.file("name.pdb"));
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    for (const std::string& name :
         {forty, forty.substr(0, 32), forty.substr(0, 31), std::string("Short"), std::string()}) {
        // A long name first, so that the shorter one must clear what it leaves behind.
        pdb_setName(pdb.get(), forty.c_str());
        pdb_setName(pdb.get(), name.c_str());
        const std::string kept = name.substr(0, 31);
        EXPECT_EQ(pdb_getName(pdb.get()), kept);
        // The length is given explicitly because the field contains zero bytes, at which a plain C
        // string would end. For Short the comparison covers 5 letters and 27 zeros.
        const std::string field(pdb.get()->header.name, 32);
        EXPECT_EQ(field, kept + std::string(32 - kept.size(), '\0'));
    }
    // The returned text follows later changes.
    const char* name = pdb_getName(pdb.get());
    pdb_setName(pdb.get(), "Later");
    EXPECT_STREQ(name, "Later");
}

TEST_F(PdbRecordsTest, CodesHoldFourBytesInReadingOrder) {
    struct Case {
        const char* text;
        // Four bytes without a terminator, so they are compared with memcmp and turned into a
        // string only with an explicit length.
        const char bytes[4];
        const char* readBack;
    };
    const Case cases[] = {
        {"xprt", {'x', 'p', 'r', 't'}, "xprt"},
        {"ab", {'a', 'b', 0, 0}, "ab"},
        {"abcdef", {'a', 'b', 'c', 'd'}, "abcd"},
        {"", {0, 0, 0, 0}, ""},
    };
    const std::string path = dir_.file("codes.pdb");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Pdb* pdb = pdb_create(path.c_str());
        pdb_setType(pdb, c.text);
        pdb_setCreator(pdb, "NuVo");
        EXPECT_EQ(std::memcmp(pdb->header.type, c.bytes, 4), 0);
        EXPECT_STREQ(pdb_getType(pdb), c.readBack);
        EXPECT_STREQ(pdb_getCreator(pdb), "NuVo");
        // The two codes change places, so each setter is tried with every text while the other
        // field holds a known code. A setter that wrote outside its own four bytes would damage
        // its neighbour.
        pdb_setCreator(pdb, c.text);
        pdb_setType(pdb, "NuVo");
        EXPECT_EQ(std::memcmp(pdb->header.creator, c.bytes, 4), 0);
        EXPECT_STREQ(pdb_getCreator(pdb), c.readBack);
        pdb_close(pdb);
        const std::string file = readFile(path);
        // In the file the type stands at offset 60 and the creator directly after it at 64, and
        // codes shorter than four characters keep their zero bytes.
        EXPECT_EQ(file.substr(60, 4), "NuVo");
        EXPECT_EQ(file.substr(64, 4), std::string(c.bytes, 4));
    }
}

TEST_F(PdbRecordsTest, TypeAndCreatorShareOneBuffer) {
    CreatedPdb pdb(dir_.file("shared.pdb"));
    pdb_setType(pdb.get(), "TYPE");
    pdb_setCreator(pdb.get(), "CRTR");
    const char* type = pdb_getType(pdb.get());
    EXPECT_STREQ(type, "TYPE");
    // Both getters return the same address, so asking for the creator overwrites the type text
    // obtained before. A caller that needs both has to copy the first one.
    EXPECT_EQ(pdb_getCreator(pdb.get()), type);
    EXPECT_STREQ(type, "CRTR");
}

TEST_F(PdbRecordsTest, VersionIsWrittenBigEndian) {
    const std::string path = dir_.file("version.pdb");
    Pdb* pdb = pdb_create(path.c_str());
    // The two bytes of 0xBEEF differ, so a wrong byte order would read back from the file as
    // 0xEFBE.
    pdb_setVersion(pdb, 0xBEEF);
    EXPECT_EQ(pdb_getVersion(pdb), 0xBEEF);
    pdb_close(pdb);
    EXPECT_EQ(readBe(readFile(path), 34, 2), 0xBEEFu);
}

}  // namespace
