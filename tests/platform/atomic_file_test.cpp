// AtomicFile: the target changes only on a successful commit, and no temporary file outlives it.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using nutrova::AtomicFile;
using nutrova::testing::FileSizeLimit;
using nutrova::testing::readFile;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

using Names = std::vector<std::string>;

TEST(AtomicFileTest, CommitCreatesTheTarget) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    AtomicFile file;
    ASSERT_TRUE(file.open(target));
    EXPECT_TRUE(file.write("abc", 3));
    EXPECT_TRUE(file.write("", 0));
    std::fprintf(file.stream(), "%d", 42);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(file.stream(), nullptr);
    EXPECT_EQ(readFile(target), "abc42");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

TEST(AtomicFileTest, CommitReplacesAnExistingFile) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    writeFile(target, "old contents, longer than the new ones");
    AtomicFile file;
    ASSERT_TRUE(file.open(target));
    file.write("new", 3);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

TEST(AtomicFileTest, CommitWithoutWritesGivesAnEmptyFile) {
    TempDir dir;
    AtomicFile file;
    ASSERT_TRUE(file.open(dir.file("empty")));
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(readFile(dir.file("empty")), "");
}

// Until the commit the data sits in one temporary file beside the target; abandoning it, by
// discard or by the destructor, removes that file and leaves the target alone.
TEST(AtomicFileTest, AbandonedFileLeavesTheTargetAsItWas) {
    for (bool byDestructor : {false, true}) {
        SCOPED_TRACE(byDestructor ? "destructor" : "discard");
        TempDir dir;
        const std::string target = dir.file("out.pdb");
        writeFile(target, "old");
        {
            AtomicFile file;
            ASSERT_TRUE(file.open(target));
            file.write("new", 3);
            const Names during = dir.list();
            ASSERT_EQ(during.size(), 2u);
            EXPECT_EQ(during[0], "out.pdb");
            EXPECT_EQ(during[1].rfind("out.pdb.tmp-", 0), 0u) << during[1];
            EXPECT_EQ(readFile(target), "old");
            if (!byDestructor) {
                file.discard();
                EXPECT_EQ(file.stream(), nullptr);
                EXPECT_FALSE(file.write("x", 1));
                EXPECT_FALSE(file.commit());
            }
        }
        EXPECT_EQ(readFile(target), "old");
        EXPECT_EQ(dir.list(), Names{"out.pdb"});
    }
}

TEST(AtomicFileTest, SecondOpenDropsTheFirstTemporaryFile) {
    TempDir dir;
    AtomicFile file;
    ASSERT_TRUE(file.open(dir.file("a")));
    file.write("first", 5);
    ASSERT_TRUE(file.open(dir.file("b")));
    file.write("second", 6);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(dir.list(), Names{"b"});
    EXPECT_EQ(readFile(dir.file("b")), "second");
}

TEST(AtomicFileTest, UnopenedFileRefusesEverything) {
    AtomicFile file;
    EXPECT_EQ(file.stream(), nullptr);
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_FALSE(file.commit());
}

TEST(AtomicFileTest, TargetInAMissingDirectoryDoesNotOpen) {
    TempDir dir;
    AtomicFile file;
    EXPECT_FALSE(file.open(dir.file("missing") + "/out.pdb"));
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_TRUE(dir.list().empty());
}

TEST(AtomicFileTest, TargetThatIsADirectoryFailsTheCommit) {
    TempDir dir;
    const std::string target = dir.file("taken");
    std::filesystem::create_directory(target);
    AtomicFile file;
    ASSERT_TRUE(file.open(target));
    file.write("data", 4);
    EXPECT_FALSE(file.commit());
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_EQ(dir.list(), Names{"taken"});
}

// A write past the process's file size limit fails, as on a full disk.
TEST(AtomicFileTest, ShortWriteFailsTheCommit) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    writeFile(target, "old");
    const std::string big(100000, 'b');

    bool wrote;
    bool committed;
    {
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active());
        AtomicFile file;
        const bool opened = file.open(target);
        wrote = opened && file.write(big.data(), big.size());
        // A failed write is remembered even when later writes fit.
        file.write("x", 1);
        committed = opened && file.commit();
    }

    EXPECT_FALSE(wrote);
    EXPECT_FALSE(committed);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

}  // namespace
