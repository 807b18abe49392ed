// Files written by pdb_close, byte for byte, their reading back, and the atomic write.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "pdb_fixture.h"
#include "platform/atomic_file.h"
#include "support/file_size_limit.h"

namespace {

using nutrova::testing::FileSizeLimit;
using nutrova::testing::readFile;
using nutrova::testing::withoutDates;
using nutrova::testing::writeFile;
using pdbtest::be16;
using pdbtest::be32;
using pdbtest::PdbTest;
using pdbtest::readBe;
using pdbtest::recordOf;

using PdbWriteTest = PdbTest;

// With no records the list takes no space, so the file is the 78-byte header plus the two zero
// bytes that follow the list: 80 bytes.
TEST_F(PdbWriteTest, EmptyDatabaseIsItsHeaderAndTwoZeroBytes) {
    const std::string path = dir_.file("empty.pdb");
    // The clock is read on both sides of pdb_create, so the creation date is checked against a
    // range and a second that ticks over in between does no harm.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    Pdb* pdb = pdb_create(path.c_str());
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    pdb_close(pdb);

    const std::string file = readFile(path);
    ASSERT_EQ(file.size(), 80u);
    EXPECT_EQ(file.substr(0, 32), std::string("Default Name") + std::string(20, '\0'));
    EXPECT_EQ(file.substr(32, 4), std::string(4, '\0'));  // attributes, version
    const std::uint32_t created = readBe(file, 36, 4);
    EXPECT_GE(created, before + PALM_EPOCH_OFFSET);
    EXPECT_LE(created, after + PALM_EPOCH_OFFSET);
    // The other two dates are compared with the creation date, not with the clock, so all three
    // have to carry the same second.
    EXPECT_EQ(readBe(file, 40, 4), created);                // modification date
    EXPECT_EQ(readBe(file, 44, 4), created);                // last backup date
    EXPECT_EQ(file.substr(48, 12), std::string(12, '\0'));  // modification number, IDs
    EXPECT_EQ(file.substr(60, 8), "nonenone");              // type, creator
    EXPECT_EQ(file.substr(68, 12), std::string(12, '\0'));  // seed, next list, count, gap
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"empty.pdb"});
}

// The list ends at 78 + 3 * 8 = 102 and the data starts two bytes later, at 104. The first record
// fills 104 to 113. The empty one takes no bytes, so it shares offset 114 with the third, which
// ends the file at 114 + 5 = 119.
TEST_F(PdbWriteTest, RecordsFollowTheListBackToBack) {
    const std::string path = dir_.file("three.pdb");
    const std::string first = "0123456789";
    const std::string third = "abcde";
    Pdb* pdb = pdb_create(path.c_str());
    pdb_addRecord(pdb, 10, first.data());
    pdb_addRecord(pdb, 0, nullptr);
    pdb_addRecord(pdb, 5, third.data());
    pdb_close(pdb);

    const std::string file = readFile(path);
    ASSERT_EQ(file.size(), 119u);
    EXPECT_EQ(readBe(file, 76, 2), 3u);
    const std::string entries = file.substr(78, 24);
    // Each four-byte tail is one attribute byte and three unique-ID bytes. The explicit length 4
    // is needed because a string built from the bare literal would stop at its first zero byte.
    EXPECT_EQ(entries, be32(104) + std::string("\0\0\x01\0", 4) + be32(114) +
                           std::string("\0\0\x02\0", 4) + be32(114) + std::string("\0\0\x03\0", 4));
    EXPECT_EQ(file.substr(102, 2), std::string(2, '\0'));
    EXPECT_EQ(file.substr(104), first + third);
}

TEST_F(PdbWriteTest, UniqueIdHoldsThePositionLowByteFirst) {
    const std::string path = dir_.file("many.pdb");
    Pdb* pdb = pdb_create(path.c_str());
    for (int i = 0; i < 300; ++i) {
        // This byte is gone after each pass, so the test relies on pdb_addRecord taking a copy.
        // Its value isn't checked below, only the record's place and ID.
        const char byte = static_cast<char>(i);
        pdb_addRecord(pdb, 1, &byte);
    }
    pdb_close(pdb);

    const std::string file = readFile(path);
    const std::size_t dataStart = 78 + 8 * 300 + 2;
    ASSERT_EQ(file.size(), dataStart + 300);
    // Positions count from 1 and lie around the carry into the second byte: 255 gives 255 and 0,
    // 256 gives 0 and 1, 257 gives 1 and 1, 300 gives 44 and 1.
    for (std::size_t position : {1u, 255u, 256u, 257u, 300u}) {
        const std::size_t entry = 78 + 8 * (position - 1);
        EXPECT_EQ(readBe(file, entry, 4), dataStart + position - 1) << position;
        EXPECT_EQ(file.substr(entry + 4, 2), std::string(2, '\0')) << position;
        EXPECT_EQ(static_cast<unsigned char>(file[entry + 6]), position % 256) << position;
        EXPECT_EQ(static_cast<unsigned char>(file[entry + 7]), position / 256) << position;
    }
}

TEST_F(PdbWriteTest, EveryHeaderFieldAndRecordSurvivesAWriteAndARead) {
    const std::string path = dir_.file("trip.pdb");
    // The lengths include both ends of the 16-bit range, 0 and 65535. The last record has a zero
    // byte inside and a byte above 0x7F, so handling records as C strings would lose data.
    const std::vector<std::string> records = {"first", "", std::string(65535, '\x5A'),
                                              std::string("\0\x01\xFF", 3)};
    Pdb* pdb = pdb_create(path.c_str());
    pdb_setName(pdb, "Nutrova_Fruit");
    pdb_setType(pdb, "xprt");
    pdb_setCreator(pdb, "NuVo");
    pdb_setVersion(pdb, 0x0102);
    // The bytes within each number differ, so a wrong byte order or a field written in another's
    // place changes the result.
    pdb->header.attributes = 0x8001;
    pdb->header.creationDate = 0x01020304;
    pdb->header.modificationDate = 0x05060708;
    pdb->header.backupDate = 0x090A0B0C;
    pdb->header.modificationNumber = 0xA0B0C0D0;
    const std::uint8_t appInfo[4] = {1, 2, 3, 4};
    const std::uint8_t sortInfo[4] = {5, 6, 7, 8};
    const std::uint8_t nextList[4] = {9, 10, 11, 12};
    std::memcpy(pdb->header.appInfoId, appInfo, 4);
    std::memcpy(pdb->header.sortInfoId, sortInfo, 4);
    std::memcpy(pdb->header.nextRecordListId, nextList, 4);
    pdb->header.uniqueIdSeed = 0x11223344;
    for (const auto& r : records) {
        pdb_addRecord(pdb, static_cast<std::uint16_t>(r.size()), r.data());
    }
    // The copy is taken after the last change and before pdb_close, because the comparison below
    // needs the header once pdb has been closed.
    const PdbHeader written = pdb->header;
    pdb_close(pdb);

    // The file holds the numbers big-endian and the raw fields as they were.
    const std::string file = readFile(path);
    EXPECT_EQ(readBe(file, 32, 2), 0x8001u);
    EXPECT_EQ(readBe(file, 36, 4), 0x01020304u);
    EXPECT_EQ(readBe(file, 48, 4), 0xA0B0C0D0u);
    // The two four-byte IDs are byte arrays, not numbers, so they must appear in memory order with
    // no swapping.
    EXPECT_EQ(file.substr(52, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
    EXPECT_EQ(readBe(file, 68, 4), 0x11223344u);
    EXPECT_EQ(file.substr(72, 4), std::string("\x09\x0A\x0B\x0C"));

    Pdb* read = pdb_open(path.c_str());
    EXPECT_EQ(read->writeOnClose, 0u);
    // Comparing the whole struct at once also covers fields that the checks above don't name, and
    // any field added to PdbHeader later.
    EXPECT_EQ(std::memcmp(&read->header, &written, sizeof written), 0);
    EXPECT_STREQ(pdb_getName(read), "Nutrova_Fruit");
    EXPECT_STREQ(pdb_getType(read), "xprt");
    EXPECT_STREQ(pdb_getCreator(read), "NuVo");
    EXPECT_EQ(pdb_getVersion(read), 0x0102);
    ASSERT_EQ(pdb_getNumRecords(read), records.size());
    for (std::uint16_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(recordOf(read, i), records[i]) << i;
    }
    pdb_close(read);
}

// Enough records of mixed lengths for many storage blocks, some of them replaced (longer,
// shorter, emptied, twice): the file holds each record's current bytes, back to back.
TEST_F(PdbWriteTest, ManyAndReplacedRecordsAreWrittenInOrder) {
    const std::string path = dir_.file("mixed.pdb");
    std::vector<std::string> model;
    Pdb* pdb = pdb_create(path.c_str());
    for (int i = 0; i < 3000; ++i) {
        // 37 and 700 share no factor, so any 700 successive records run through every length from
        // 0 to 699, with an empty one at each multiple of 700. Record 1234 gets the largest length
        // a record can have.
        const std::size_t length = i == 1234 ? 65535 : static_cast<std::size_t>(i * 37 % 700);
        model.push_back(std::string(length, static_cast<char>('a' + i % 26)));
        pdb_addRecord(pdb, static_cast<std::uint16_t>(length), model.back().data());
    }
    // The old lengths decide what each entry tests: record 0 grows from 0 to 29 bytes, record 1
    // shrinks from 37 to 1, record 2 drops from 74 to 0, and record 1500 goes from 200 to 900 and
    // then to 14. Order matters for 1500, where the later entry must win.
    const std::vector<std::pair<std::uint16_t, std::string>> replacements = {
        {0, "first, now longer than before"},
        {1, "x"},
        {2, ""},
        {1500, std::string(900, 'R')},
        {1500, "replaced twice"},
        {2999, "last"},
        {1234, std::string(70, 'Q')}};
    for (const auto& [index, bytes] : replacements) {
        ASSERT_EQ(pdb_setRecord(pdb, index, static_cast<std::uint16_t>(bytes.size()), bytes.data()),
                  0);
        model[index] = bytes;
    }
    pdb_close(pdb);

    const std::string file = readFile(path);
    // The expected offset starts at 78 + 24000 + 2 = 24080 and grows by each current length, so a
    // stale length or a gap shows up at the first record it affects.
    std::size_t offset = 78 + 8 * model.size() + 2;
    for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(readBe(file, 78 + 8 * i, 4), offset) << i;
        ASSERT_EQ(file.substr(offset, model[i].size()), model[i]) << i;
        offset += model[i].size();
    }
    // Nothing may follow the last record, such as bytes left over from a replaced one.
    EXPECT_EQ(file.size(), offset);

    Pdb* read = pdb_open(path.c_str());
    ASSERT_EQ(pdb_getNumRecords(read), model.size());
    for (std::uint16_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(recordOf(read, i), model[i]) << i;
    }
    pdb_close(read);
}

// Borrowed records scattered in memory, short and long, empty and replaced, are written exactly
// as copies of them are, and the database holds none of their bytes.
TEST_F(PdbWriteTest, BorrowedRecordsAreWrittenAsCopiesAre) {
    // Every second piece is a record; the pieces between keep the records apart in memory.
    std::vector<std::string> pieces;
    for (int i = 0; i < 2000; ++i) {
        // Only even pieces become records, so 700 is a long record, while 1401 is a 17000-byte
        // stretch of memory between two neighbouring records.
        const std::size_t length = i == 700 ? 30000 : i == 1401 ? 17000 : (i * 53) % 300;
        pieces.push_back(std::string(length, static_cast<char>('a' + i % 26)));
    }
    const std::string copied = dir_.file("copied.pdb");
    const std::string borrowed = dir_.file("borrowed.pdb");
    Pdb* copy = pdb_create(copied.c_str());
    Pdb* borrow = pdb_create(borrowed.c_str());
    // Borrowing starts only when pieces is complete: a growing vector moves its strings, and the
    // bytes of short ones move with them. From here pieces must stay unchanged until borrow is
    // closed.
    for (std::size_t i = 0; i < pieces.size(); i += 2) {
        const auto length = static_cast<std::uint16_t>(pieces[i].size());
        pdb_addRecord(copy, length, pieces[i].data());
        pdb_addBorrowedRecord(borrow, length, pieces[i].data());
    }
    const std::size_t heldByCopies = pdb_getBytesHeld(copy);
    EXPECT_EQ(pdb_getBytesHeld(borrow), 0u);
    const std::string replacement = "replaced";
    for (Pdb* pdb : {copy, borrow}) {
        // Record 3 is pieces[6], 18 bytes long. Its replacement is copied even in the borrowing
        // database, which then holds exactly those 8 bytes.
        ASSERT_EQ(pdb_setRecord(pdb, 3, static_cast<std::uint16_t>(replacement.size()),
                                replacement.data()),
                  0);
        pdb_setName(pdb, "Same");
    }
    EXPECT_EQ(pdb_getBytesHeld(borrow), replacement.size());
    EXPECT_GT(heldByCopies, 0u);
    pdb_close(copy);
    pdb_close(borrow);
    const std::string copiedBytes = readFile(copied);
    const std::string borrowedBytes = readFile(borrowed);
    // This keeps two empty or header-only files from passing as equal. Dates are left out below
    // because the databases may have been created in different seconds.
    ASSERT_GT(copiedBytes.size(), 78u);
    EXPECT_TRUE(withoutDates(copiedBytes) == withoutDates(borrowedBytes));
}

TEST_F(PdbWriteTest, OpenedDatabaseIsNeverWrittenBack) {
    const std::string path = dir_.file("kept.pdb");
    Pdb* pdb = pdb_create(path.c_str());
    pdb_addRecord(pdb, 3, "abc");
    pdb_close(pdb);
    const std::string original = readFile(path);

    Pdb* read = pdb_open(path.c_str());
    // The changes are accepted in memory, and only the close must not carry them to the file.
    pdb_addRecord(read, 3, "def");
    EXPECT_EQ(pdb_setRecord(read, 0, 1, "x"), 0);
    pdb_setName(read, "Changed");
    pdb_close(read);
    EXPECT_EQ(readFile(path), original);
}

TEST_F(PdbWriteTest, WriteReplacesAnExistingFile) {
    const std::string path = dir_.file("old.pdb");
    writeFile(path, "an older file of the same name");
    Pdb* pdb = pdb_create(path.c_str());
    pdb_close(pdb);
    EXPECT_EQ(readFile(path).size(), 80u);
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"old.pdb"});
}

// Writes a database of about 10 KB to path while the process may write no file beyond 4 KB.
void closeUnderFileSizeLimit(Pdb* pdb) {
    const std::string record(10000, 'r');
    pdb_addRecord(pdb, static_cast<std::uint16_t>(record.size()), record.data());
    // The record is added before the limit applies, and the limit lasts until the function
    // returns, so it covers the whole of pdb_close. The file would need 78 + 8 + 2 + 10000 = 10088
    // bytes.
    const FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    pdb_close(pdb);
}

// Each way a write can fail: a message, the old entry as it was, nothing else left behind.
TEST_F(PdbWriteTest, FailedWriteReportsAndLeavesTheTargetAsItWas) {
    const std::string existing = "the file before the failed write";
    struct Case {
        const char* what;
        std::function<std::string(const nutrova::testing::TempDir&)> prepare;  // returns target
        std::function<void(Pdb*)> close;
    };
    const auto plainClose = [](Pdb* pdb) { pdb_close(pdb); };
    // For AtomicFile these are failures at different steps: a directory in the target's place lets
    // the file open but stops the commit, a missing parent stops the open, and the size limit
    // stops a write.
    const std::vector<Case> cases = {
        {"target names a directory",
         [](const auto& dir) {
             std::filesystem::create_directory(dir.file("taken.pdb"));
             return dir.file("taken.pdb");
         },
         plainClose},
        {"target inside a missing directory",
         [](const auto& dir) { return dir.file("missing") + "/new.pdb"; }, plainClose},
        {"a write falls short",
         [&existing](const auto& dir) {
             writeFile(dir.file("full.pdb"), existing);
             return dir.file("full.pdb");
         },
         closeUnderFileSizeLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nutrova::testing::TempDir dir;
        const std::string target = c.prepare(dir);
        const auto entriesBefore = dir.list();

        // Creating the database succeeds even for a target that can't be written, so the error
        // message is expected only from the close.
        Pdb* pdb = pdb_create(target.c_str());
        ::testing::internal::CaptureStdout();
        c.close(pdb);
        std::fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Error - unable to write file " + target + ".\n");

        // Comparing with the earlier listing catches both a lost entry and a leftover temporary.
        // For the missing directory it is the only check on the file system, since neither branch
        // below applies.
        EXPECT_EQ(dir.list(), entriesBefore);
        if (std::filesystem::is_regular_file(target)) {
            EXPECT_EQ(readFile(target), existing);
        } else if (std::filesystem::is_directory(target)) {
            EXPECT_TRUE(std::filesystem::is_empty(target));
        }
    }
}

// A write that fails is told by pdb_writeTo itself, on the thread that writes, with nothing held
// and nothing left beside the target; the flush is not needed to find it.
TEST_F(PdbWriteTest, WriteToReportsAFailedWriteHoldingNothing) {
    for (const auto kind : {nutrova::AtomicFile::Temporary::UnnamedWherePossible,
                            nutrova::AtomicFile::Temporary::Named}) {
        nutrova::testing::TempDir dir;
        const std::string target = dir.file("big.pdb");
        Pdb* pdb = pdb_create(target.c_str());
        const std::string record(60000, 'r');
        pdb_addRecord(pdb, static_cast<std::uint16_t>(record.size()), record.data());
        // The switch is global, so it is set for each kind and put back after the write to keep it
        // from reaching later tests.
        nutrova::setNamedTemporariesOnly(kind == nutrova::AtomicFile::Temporary::Named);
        nutrova::AtomicFile file;
        {
            const FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.active());
            EXPECT_FALSE(pdb_writeTo(pdb, file));
        }
        nutrova::setNamedTemporariesOnly(false);
        // file is still alive here, so its destructor can't be what removed the temporary:
        // pdb_writeTo must have dropped it before returning.
        EXPECT_EQ(file.stream(), nullptr);
        EXPECT_TRUE(dir.list().empty());
        // The failed pdb_writeTo leaves the database with the caller. It is ended with pdb_discard
        // because pdb_close is the call that writes the target.
        pdb_discard(pdb);
    }
}

}  // namespace
