// AtomicFile: the target changes only on a successful commit, and no temporary file outlives it.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fatal.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/umask.h"

namespace {

using nutrova::AtomicFile;
using nutrova::testing::FileSizeLimit;
using nutrova::testing::readFile;
using nutrova::testing::TempDir;
using nutrova::testing::Umask;
using nutrova::testing::writeFile;

using Names = std::vector<std::string>;
using Temporary = AtomicFile::Temporary;

// Every behaviour holds for both kinds of temporary file: an unnamed one (where the file system
// has them, as here) and a named one beside the target.
class AtomicFileTest : public ::testing::TestWithParam<Temporary> {};

INSTANTIATE_TEST_SUITE_P(Kinds, AtomicFileTest,
                         ::testing::Values(Temporary::UnnamedWherePossible, Temporary::Named),
                         [](const ::testing::TestParamInfo<Temporary>& described) {
                             return described.param == Temporary::Named ? "Named" : "Unnamed";
                         });

TEST_P(AtomicFileTest, CommitCreatesTheTarget) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    AtomicFile file;
    ASSERT_TRUE(file.open(target, GetParam()));
    EXPECT_TRUE(file.write("abc", 3));
    EXPECT_TRUE(file.write("", 0));
    std::fprintf(file.stream(), "%d", 42);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(file.stream(), nullptr);
    EXPECT_EQ(readFile(target), "abc42");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

TEST_P(AtomicFileTest, CommitReplacesAnExistingFile) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    writeFile(target, "old contents, longer than the new ones");
    AtomicFile file;
    ASSERT_TRUE(file.open(target, GetParam()));
    file.write("new", 3);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

TEST_P(AtomicFileTest, CommitWithoutWritesGivesAnEmptyFile) {
    TempDir dir;
    AtomicFile file;
    ASSERT_TRUE(file.open(dir.file("empty"), GetParam()));
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(readFile(dir.file("empty")), "");
}

// Until the commit the data sits in one temporary file beside the target (no entry at all when it
// is unnamed); abandoning it, by discard or by the destructor, removes that file and leaves the
// target alone.
TEST_P(AtomicFileTest, AbandonedFileLeavesTheTargetAsItWas) {
    for (bool byDestructor : {false, true}) {
        SCOPED_TRACE(byDestructor ? "destructor" : "discard");
        TempDir dir;
        const std::string target = dir.file("out.pdb");
        writeFile(target, "old");
        {
            AtomicFile file;
            ASSERT_TRUE(file.open(target, GetParam()));
            file.write("new", 3);
            const Names during = dir.list();
            if (GetParam() == Temporary::Named) {
                EXPECT_FALSE(file.unnamed());
            }
            ASSERT_EQ(during.size(), file.unnamed() ? 1u : 2u);
            EXPECT_EQ(during[0], "out.pdb");
            if (!file.unnamed()) {
                EXPECT_EQ(during[1].rfind("out.pdb.tmp-", 0), 0u) << during[1];
            }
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

TEST_P(AtomicFileTest, SecondOpenDropsTheFirstTemporaryFile) {
    TempDir dir;
    AtomicFile file;
    ASSERT_TRUE(file.open(dir.file("a"), GetParam()));
    file.write("first", 5);
    ASSERT_TRUE(file.open(dir.file("b"), GetParam()));
    file.write("second", 6);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(dir.list(), Names{"b"});
    EXPECT_EQ(readFile(dir.file("b")), "second");
}

TEST_P(AtomicFileTest, UnopenedFileRefusesEverything) {
    AtomicFile file;
    EXPECT_EQ(file.stream(), nullptr);
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_FALSE(file.commit());
}

TEST_P(AtomicFileTest, TargetInAMissingDirectoryDoesNotOpen) {
    TempDir dir;
    AtomicFile file;
    EXPECT_FALSE(file.open(dir.file("missing") + "/out.pdb", GetParam()));
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_TRUE(dir.list().empty());
}

TEST_P(AtomicFileTest, TargetThatIsADirectoryFailsTheCommit) {
    TempDir dir;
    const std::string target = dir.file("taken");
    std::filesystem::create_directory(target);
    AtomicFile file;
    ASSERT_TRUE(file.open(target, GetParam()));
    file.write("data", 4);
    EXPECT_FALSE(file.commit());
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_TRUE(std::filesystem::is_empty(target));
    EXPECT_EQ(dir.list(), Names{"taken"});
}

// A write past the process's file size limit fails, as on a full disk.
TEST_P(AtomicFileTest, ShortWriteFailsTheCommit) {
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
        const bool opened = file.open(target, GetParam());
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

// Bytes sent on to the device as they are written end up in the file just as the others: a long
// file written in pieces of every size comes out whole, and one that outgrows the file size limit
// after its first megabytes went on fails its commit and leaves the target as it was.
TEST_P(AtomicFileTest, BytesSentOnAsWrittenMakeTheSameFile) {
    TempDir dir;
    const std::string target = dir.file("long.pdb");
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < (std::size_t{5} << 20); ++i) {
        bytes.append(1 + (i * 7919) % 300000, static_cast<char>('a' + i % 26));
    }
    {
        AtomicFile file;
        file.setWritebackAsWritten(true);
        ASSERT_TRUE(file.open(target, GetParam()));
        for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
            const std::size_t piece = std::min(bytes.size() - at, 1 + (i * 104729) % 700000);
            ASSERT_TRUE(file.write(bytes.data() + at, piece));
            at += piece;
        }
        EXPECT_TRUE(file.commit());
    }
    EXPECT_EQ(readFile(target), bytes);

    bool committed;
    {
        const FileSizeLimit limit(3 << 20);
        ASSERT_TRUE(limit.active());
        AtomicFile file;
        file.setWritebackAsWritten(true);
        const bool opened = file.open(target, GetParam());
        for (std::size_t at = 0; opened && at < bytes.size(); at += 1 << 20) {
            file.write(bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20));
        }
        committed = opened && file.commit();
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_EQ(dir.list(), Names{"long.pdb"});
}

}  // namespace

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

bool writeWhole(const std::string& target, const std::string& bytes, Temporary kind) {
    AtomicFile file;
    return file.open(target, kind) && file.write(bytes.data(), bytes.size()) && file.commit();
}

}  // namespace

// ---- Permissions -----------------------------------------------------------------------------

TEST_P(AtomicFileTest, ReplacedFileKeepsItsPermissionBits) {
    const Umask mask(022);
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0755}, mode_t{0444}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string target = dir.file("out.pdb");
        writeFile(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(writeWhole(target, "new", GetParam()));
        EXPECT_EQ(modeOf(target) & 07777, mode);
        EXPECT_EQ(readFile(target), "new");
    }
}

TEST_P(AtomicFileTest, NewFileGetsTheDefaultMode) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        const Umask set(mask);
        TempDir dir;
        ASSERT_TRUE(writeWhole(dir.file("new.pdb"), "new", GetParam()));
        EXPECT_EQ(modeOf(dir.file("new.pdb")) & 07777, 0666 & ~mask);
    }
}

// The link itself is replaced; the file it pointed to is neither written nor asked for its mode.
TEST_P(AtomicFileTest, SymbolicLinkAtTheTargetIsReplacedNotWrittenThrough) {
    const Umask mask(022);
    TempDir dir;
    writeFile(dir.file("elsewhere"), "kept");
    ASSERT_EQ(::chmod(dir.file("elsewhere").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("elsewhere", dir.file("out.pdb").c_str()), 0);
    ASSERT_TRUE(writeWhole(dir.file("out.pdb"), "new", GetParam()));
    EXPECT_TRUE(S_ISREG(modeOf(dir.file("out.pdb"))));
    EXPECT_EQ(modeOf(dir.file("out.pdb")) & 07777, 0644u);
    EXPECT_EQ(readFile(dir.file("out.pdb")), "new");
    EXPECT_EQ(readFile(dir.file("elsewhere")), "kept");
    EXPECT_EQ(dir.list(), (Names{"elsewhere", "out.pdb"}));
}

// ---- Names too long for a temporary suffix ---------------------------------------------------

// A target whose own name is valid is written whatever its length, new or replacing a file; a
// cut name never splits a UTF-8 character.
TEST_P(AtomicFileTest, LongTargetNamesAreWritable) {
    const std::string twoByte = "\xC3\xA9";  // e with acute accent
    std::vector<std::string> names;
    for (std::size_t length = 240; length <= 255; ++length) {
        names.push_back(std::string(length, 'n'));
    }
    names.push_back(std::string(241, 'n') + twoByte + std::string(12, 'n'));  // 255 bytes
    std::string accents;  // 127 two-byte characters and one more byte: 255 bytes
    for (int i = 0; i < 127; ++i) {
        accents += twoByte;
    }
    names.push_back(accents + "x");
    for (bool existing : {false, true}) {
        for (const std::string& name : names) {
            ASSERT_LE(name.size(), 255u);
            SCOPED_TRACE(std::to_string(name.size()) + (existing ? " bytes, replacing" : " bytes"));
            TempDir dir;
            const std::string target = dir.file(name);
            if (existing) {
                writeFile(target, "old");
            }
            ASSERT_TRUE(writeWhole(target, "new", GetParam()));
            EXPECT_EQ(readFile(target), "new");
            EXPECT_EQ(dir.list(), Names{name});
        }
    }
}

// ---- Writing, flushing and naming as separate steps ------------------------------------------

TEST_P(AtomicFileTest, FinishedFileAppearsOnlyWhenPublished) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    writeFile(target, "old");
    AtomicFile file;
    ASSERT_TRUE(file.open(target, GetParam()));
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.finish());
    EXPECT_FALSE(file.write("more", 4));  // a finished file takes no more bytes
    EXPECT_EQ(readFile(target), "old");
    EXPECT_TRUE(file.publish());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
    EXPECT_FALSE(file.publish());  // nothing is left to publish
    EXPECT_EQ(readFile(target), "new");
}

TEST_P(AtomicFileTest, PublishWithoutFinishChangesNothing) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    writeFile(target, "old");
    AtomicFile file;
    ASSERT_TRUE(file.open(target, GetParam()));
    file.write("new", 3);
    EXPECT_FALSE(file.publish());
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

// ---- Ending the process while a file is written ----------------------------------------------

struct EndCase {
    const char* name;
    int signal;  // 0: a fatal error
};

class AtomicFileEndTest : public ::testing::TestWithParam<EndCase> {};

// A child process writes a named temporary file beside an old target and is then ended by a
// real signal (or a fatal error): the temporary file goes, the old target stays, and the process
// ends as the signal ends it.
TEST_P(AtomicFileEndTest, EndingProcessRemovesTheNamedTemporary) {
    const EndCase& c = GetParam();
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    writeFile(target, "old");
    // A pipe whose reading end is closed before the fork, so that no process can read it: a
    // write into it raises SIGPIPE at once, whichever process runs first.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // From the default handling, as a program starts: open installs what it needs.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            std::signal(s, SIG_DFL);
        }
        AtomicFile file;
        if (!file.open(target, Temporary::Named) || !file.write("new", 3) ||
            dir.list().size() != 2) {
            ::_exit(100);
        }
        if (c.signal == 0) {
            nutrova::setFatalHandler(nullptr);
            fatalError("Out of memory in %s", "test");
        } else if (c.signal == SIGPIPE) {
            ::write(pipeEnds[1], "x", 1);  // no reader: the kernel raises SIGPIPE
        } else {
            ::raise(c.signal);
        }
        ::_exit(101);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.signal == 0) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 3);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(dir.list(), Names{"out.pdb"});
}

INSTANTIATE_TEST_SUITE_P(Ends, AtomicFileEndTest,
                         ::testing::Values(EndCase{"Interrupt", SIGINT},
                                           EndCase{"Terminate", SIGTERM}, EndCase{"HangUp", SIGHUP},
                                           EndCase{"ClosedPipe", SIGPIPE},
                                           EndCase{"FatalError", 0}),
                         [](const ::testing::TestParamInfo<EndCase>& described) {
                             return described.param.name;
                         });

// Once the temporaries are removed for the end of the process, no thread makes another: a file
// opened on a worker while a signal ends the process on another thread is never left behind.
TEST(AtomicFileEndingTest, NoNamedTemporaryIsMadeOnceTheTemporariesAreRemoved) {
    TempDir dir;
    const std::string target = dir.file("out.pdb");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicFile before;
        if (!before.open(target, Temporary::Named) || dir.list().size() != 1) {
            ::_exit(100);
        }
        nutrova::removeTemporaryFiles();
        AtomicFile after;
        const bool opened = after.open(target, Temporary::Named);
        ::_exit(opened ? 101 : dir.list().empty() ? 0 : 102);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.list(), Names{});
}
