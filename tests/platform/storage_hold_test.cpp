// StorageHold: a held file outlives its last name until the hold is let go, and nothing is held
// that a hold could make visible or that is not a plain file with one name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

using nutrova::StorageHold;
using nutrova::testing::readFile;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

// A hold on a plain file in dir, or a skip where the file system takes none.
#define HOLD_OR_SKIP(hold, path)                                                     \
    StorageHold hold(path);                                                          \
    if (!hold.held()) {                                                              \
        GTEST_SKIP() << "the file system of the temporary directory takes no holds"; \
    }

TEST(StorageHoldTest, ReplacedFileStaysHeldWithoutANameUntilReleased) {
    TempDir dir;
    const std::string target = dir.file("foods.csv");
    writeFile(target, "old export\n");
    HOLD_OR_SKIP(hold, target);
    EXPECT_FALSE(hold.orphaned());
    EXPECT_EQ(readFile(target), "old export\n");  // holding changes nothing under the name

    writeFile(dir.file("new.csv"), "new export\n");
    ASSERT_EQ(std::rename(dir.file("new.csv").c_str(), target.c_str()), 0);
    EXPECT_TRUE(hold.orphaned());
    EXPECT_EQ(readFile(target), "new export\n");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"foods.csv"});  // no hidden name appears

    StorageHold moved(std::move(hold));
    EXPECT_FALSE(hold.held());
    EXPECT_TRUE(moved.orphaned());
    moved.release();
    EXPECT_FALSE(moved.held());
    EXPECT_FALSE(moved.orphaned());
}

TEST(StorageHoldTest, ReleasingAFileThatKeptItsNameLeavesItAsItWas) {
    TempDir dir;
    const std::string target = dir.file("foods.csv");
    writeFile(target, "kept\n");
    {
        HOLD_OR_SKIP(hold, target);
        StorageHold other;
        other = std::move(hold);
        EXPECT_TRUE(other.held());
        EXPECT_FALSE(other.orphaned());
    }
    EXPECT_EQ(readFile(target), "kept\n");
}

TEST(StorageHoldTest, HoldsOnlyAPlainFileWithOneName) {
    TempDir dir;
    writeFile(dir.file("plain"), "bytes");
    writeFile(dir.file("linked"), "bytes");
    std::filesystem::create_hard_link(dir.file("linked"), dir.file("second name"));
    std::filesystem::create_symlink(dir.file("plain"), dir.file("link"));
    std::filesystem::create_directory(dir.file("directory"));
    { HOLD_OR_SKIP(plain, dir.file("plain")); }
    const std::vector<std::string> unheld = {"missing", "linked", "link", "directory"};
    for (const std::string& name : unheld) {
        SCOPED_TRACE(name);
        const StorageHold hold(dir.file(name));
        EXPECT_FALSE(hold.held());
        EXPECT_FALSE(hold.orphaned());
    }
}

// Holds take descriptors, so a process keeps few: an eighth of those it may open, at most 64.
TEST(StorageHoldTest, HoldsAtOnceAreASmallShareOfTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(StorageHold::mostAtOnce(), 64u);
    const std::vector<std::pair<rlim_t, std::size_t>> cases = {
        {1024, 64}, {4096, 64}, {160, 20}, {16, 2}, {7, 0}};
    for (const auto& [descriptors, most] : cases) {
        if (descriptors > saved.rlim_max) {
            continue;
        }
        SCOPED_TRACE(descriptors);
        rlimit lowered = saved;
        lowered.rlim_cur = descriptors;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_EQ(StorageHold::mostAtOnce(), most);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

}  // namespace
