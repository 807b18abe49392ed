// Reading .pdb files made by hand: where records begin and end, and every fatal error.
#include <gtest/gtest.h>

#include <functional>

#include "pdb_fixture.h"

namespace {

using nutrova::testing::writeFile;
using pdbtest::headerBytes;
using pdbtest::listBytes;
using pdbtest::PdbTest;
using pdbtest::recordOf;

using PdbOpenTest = PdbTest;

// Bytes 0 to n-1 as a string: every byte tells where it came from (modulo 251).
std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t k = 0; k < n; ++k) {
        // The period 251 does not divide 65536, so bytes 65536 apart differ (65536 % 251 is 25)
        // and a record read from an offset cut to 16 bits would not match.
        bytes[k] = static_cast<char>(k % 251);
    }
    return bytes;
}

TEST_F(PdbOpenTest, RecordsRunFromTheirOffsetToTheNextOrToTheEndOfTheFile) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> offsets;
        std::size_t fileSize;  // the list follows the header; the rest is pattern bytes
        std::vector<std::pair<std::size_t, std::size_t>> records;  // start and length in file
    };
    // Expected lengths are the distance to the next offset modulo 65536: from 104 to 104 + 65540
    // gives 4, and a distance of exactly 65536 gives 0. The last record has no next offset and
    // runs to the end of the file. With three entries the list ends at 78 + 24 = 102, so an offset
    // of 104 leaves two bytes that belong to no record.
    const std::vector<Case> cases = {
        {"records back to back", {104, 108, 118}, 121, {{104, 4}, {108, 10}, {118, 3}}},
        {"equal offsets give an empty record",
         {104, 104, 107},
         113,
         {{104, 0}, {104, 3}, {107, 6}}},
        {"bytes after the last record belong to it", {88}, 200, {{88, 112}}},
        {"the gap before the first record is skipped", {120, 125}, 130, {{120, 5}, {125, 5}}},
        {"an offset inside the header reads the header's bytes", {0, 10}, 94, {{0, 10}, {10, 84}}},
        {"offsets 65,536 apart give an empty record",
         {96, 96 + 65536},
         96 + 65536 + 7,
         {{96, 0}, {96 + 65536, 7}}},
        {"a last record ending exactly at the end of the file", {86}, 86, {{86, 0}}},
        {"records apart in the file are each read from their own offset",
         {104, 104 + 65536 + 4, 104 + 65536 + 9},
         104 + 65536 + 12,
         {{104, 4}, {104 + 65536 + 4, 5}, {104 + 65536 + 9, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.file("read.pdb");
        const auto count = static_cast<std::uint16_t>(c.offsets.size());
        std::string file = headerBytes("Read", count) + listBytes(c.offsets);
        // A case whose file size is smaller than its header and list would make the substr below
        // throw; this reports it as a plain failure first.
        ASSERT_LE(file.size(), c.fileSize);
        const std::string all = pattern(c.fileSize);
        // Drops as many pattern bytes as the header and list occupy, so that past the list the
        // byte at position p is still p % 251.
        file += all.substr(file.size());
        writeFile(path, file);

        Pdb* pdb = pdb_open(path.c_str());
        ASSERT_EQ(pdb_getNumRecords(pdb), c.records.size());
        for (std::uint16_t i = 0; i < c.records.size(); ++i) {
            const auto [start, length] = c.records[i];
            // The expectation is cut from the bytes that were written, so records that overlap the
            // header or the list are checked too.
            EXPECT_EQ(recordOf(pdb, i), file.substr(start, length)) << "record " << i;
        }
        pdb_close(pdb);
    }
}

TEST_F(PdbOpenTest, ZeroRecordCountReadsNoListHoweverLongTheFile) {
    const std::string path = dir_.file("none.pdb");
    // The bytes after the header look like a list of three entries. Only the zero count tells the
    // reader to leave them alone.
    writeFile(path, headerBytes("Empty", 0) + listBytes({0, 0, 0}) + pattern(500));
    Pdb* pdb = pdb_open(path.c_str());
    EXPECT_EQ(pdb_getNumRecords(pdb), 0);
    EXPECT_EQ(pdb_getRecord(pdb, 0, nullptr), -1);
    EXPECT_STREQ(pdb_getName(pdb), "Empty");
    pdb_close(pdb);
}

TEST_F(PdbOpenTest, NameWithoutZeroByteReadsAsItsThirtyTwoBytes) {
    const std::string path = dir_.file("full-name.pdb");
    // A name of 32 characters fills the field and leaves no room for a terminator, so the reader
    // has to limit the length itself.
    std::string file = headerBytes(std::string(32, 'N'), 0);
    file[32] = 'A';  // the attributes follow the name: they must not show in it
    file[33] = 'B';
    writeFile(path, file);
    Pdb* pdb = pdb_open(path.c_str());
    EXPECT_EQ(std::string(pdb_getName(pdb)), std::string(32, 'N'));
    pdb_close(pdb);
}

TEST_F(PdbOpenTest, UnreadableFilesEndTheRun) {
    struct Case {
        const char* what;
        std::string bytes;     // the file's content
        bool exists;           // false: no file at all
        std::string expected;  // message with %s for the path
    };
    // The count promises three entries, or 24 bytes, but only two entries, or 16 bytes, follow.
    const std::string shortList = headerBytes("L", 3) + listBytes({102, 103});
    // The record number in a message counts from 1. With offsets 102, 108, 113 and a file of 108
    // bytes, record 1 is complete and record 2 starts where the file ends, so the message names 2.
    // Decreasing offsets are not refused as such: 100 followed by 96 gives a length of 65532,
    // which runs past the 114 bytes of the file.
    const std::vector<Case> cases = {
        {"missing file", "", false, "Unable to open %s"},
        {"empty file", "", true, "%s is not a valid PDB file"},
        {"77 bytes", std::string(77, 'h'), true, "%s is not a valid PDB file"},
        {"list shorter than the count", shortList, true, "Error reading record list in file %s"},
        {"header alone announcing records", headerBytes("L", 1), true,
         "Error reading record list in file %s"},
        {"record starting at the end of the file",
         headerBytes("R", 3) + listBytes({102, 108, 113}) + std::string(6, 'd'), true,
         "Error reading record 2 in %s"},
        {"first record past the end",
         headerBytes("R", 2) + listBytes({500, 510}) + std::string(6, 'd'), true,
         "Error reading record 1 in %s"},
        {"offsets near 4 GiB",
         headerBytes("R", 2) + listBytes({0xFFFFFFF0u, 0xFFFFFFF8u}) + std::string(6, 'd'), true,
         "Error reading record 1 in %s"},
        {"decreasing offsets", headerBytes("R", 2) + listBytes({100, 96}) + std::string(20, 'd'),
         true, "Error reading record 1 in %s"},
        {"last record beyond the end of the file",
         headerBytes("R", 3) + listBytes({102, 104, 104 + 65536 + 2}) + std::string(10, 'd'), true,
         "Error reading record 3 in %s"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.what);
        // Each case has its own file name, so the missing file stays missing whatever the other
        // cases write.
        const std::string path = dir_.file("case" + std::to_string(k) + ".pdb");
        if (c.exists) {
            writeFile(path, c.bytes);
        }
        std::string expected = c.expected;
        expected.replace(expected.find("%s"), 2, path);
        // If the open succeeds after all, the database is closed at once and fatalMessageOf
        // records the failure, so nothing leaks.
        EXPECT_EQ(fatalMessageOf([&] { pdb_close(pdb_open(path.c_str())); }), expected);
    }
}

// Counts and offsets can make the records of a small file add up to gigabytes (lengths come from
// offset differences modulo 65,536, and records may overlap); the records still keep those
// lengths and bytes, but the database holds no more than the file's own bytes.
TEST_F(PdbOpenTest, CraftedFilesHoldNoMoreBytesThanTheFile) {
    constexpr std::uint32_t kMax = PDB_MAX_RECORDS;
    // The header takes 78 bytes, each list entry 8, and two zero bytes follow the list.
    constexpr std::uint32_t kDataStart = 78 + 8 * kMax + 2;
    struct Case {
        const char* what;
        std::function<std::uint32_t(std::uint32_t)> offset;  // of record i
        std::size_t dataSize;                                // bytes after the list
        std::function<std::uint16_t(std::uint32_t)> length;  // expected length of record i
    };
    // In the first case each offset is one less than the previous, and -1 modulo 65536 is 65535.
    // In the second the distance alternates between +65535 and -65535, which gives 65535 and 1.
    // The data size of 131071 lets records of 65535 bytes fit wherever they start, and makes the
    // last record 65535 bytes long by the same modulo rule.
    const std::vector<Case> cases = {
        {"decreasing offsets: every record 65535 bytes",
         [](std::uint32_t i) { return kDataStart + kMax - 1 - i; }, 2 * 65536 - 1,
         [](std::uint32_t) -> std::uint16_t { return 65535; }},
        {"alternating offsets: 65535 bytes, 1 byte, ...",
         [](std::uint32_t i) { return kDataStart + (i % 2 == 0 ? 0 : 65535); }, 2 * 65536 - 1,
         [](std::uint32_t i) -> std::uint16_t { return i % 2 == 0 ? 65535 : 1; }},
        {"one offset for all: empty records and a last one to the end",
         [](std::uint32_t) { return kDataStart; }, 1000,
         [](std::uint32_t i) -> std::uint16_t { return i + 1 < kMax ? 0 : 1000; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> offsets(kMax);
        for (std::uint32_t i = 0; i < kMax; ++i) {
            offsets[i] = c.offset(i);
        }
        std::string file = headerBytes("Crafted", kMax) + listBytes(offsets) + std::string(2, '\0');
        // The offset lambdas rely on kDataStart, so a mismatch here would make every later
        // expectation meaningless.
        ASSERT_EQ(file.size(), kDataStart);
        file += pattern(c.dataSize);
        const std::string path = dir_.file("crafted.pdb");
        writeFile(path, file);

        Pdb* pdb = pdb_open(path.c_str());
        ASSERT_EQ(pdb_getNumRecords(pdb), kMax);
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < kMax; ++i) {
            const int length = pdb_getRecord(pdb, static_cast<std::uint16_t>(i), nullptr);
            // An ASSERT ends the test at the first wrong length, where an EXPECT could report tens
            // of thousands of them.
            ASSERT_EQ(length, c.length(i)) << "record " << i;
            total += static_cast<std::uint64_t>(length);
        }
        // Bytes are compared for the first, middle and last records only, since copying out every
        // record would move gigabytes.
        for (std::uint32_t i : {0u, 1u, kMax / 2, kMax - 2, kMax - 1}) {
            const auto index = static_cast<std::uint16_t>(i);
            EXPECT_EQ(recordOf(pdb, index), file.substr(offsets[i], c.length(i))) << "record " << i;
        }
        // In the first case 65535 records of 65535 bytes add up to 4,294,836,225 bytes, while the
        // file has 655,431. Separate copies of the records would break this bound at once; the
        // total appears only in the failure message.
        EXPECT_LE(pdb_getBytesHeld(pdb), file.size() + 64) << total << " bytes of records";
        pdb_close(pdb);
    }
}

// A valid database holds its file's bytes once, however it was read.
TEST_F(PdbOpenTest, ValidFileHoldsItsOwnSizeOnce) {
    const std::string path = dir_.file("valid.pdb");
    Pdb* made = pdb_create(path.c_str());
    const std::string record = pattern(300);
    for (int i = 0; i < 1000; ++i) {
        pdb_addRecord(made, static_cast<std::uint16_t>(record.size()), record.data());
    }
    // Closing writes the file, so its size can be read only after this call.
    pdb_close(made);
    const std::size_t size = nutrova::testing::readFile(path).size();
    Pdb* pdb = pdb_open(path.c_str());
    // The lower bound shows that the file's bytes are counted at all. The upper bound leaves 64
    // bytes to spare, far less than the 300,000 that a second copy of the records would add.
    EXPECT_GE(pdb_getBytesHeld(pdb), size);
    EXPECT_LE(pdb_getBytesHeld(pdb), size + 64);
    EXPECT_EQ(recordOf(pdb, 999), record);
    pdb_close(pdb);
}

}  // namespace
