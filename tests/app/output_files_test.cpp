// What the program's output files and exit status look like when the run is limited, interrupted
// or cannot print: the built executable in a fresh directory, limited and signalled for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "food_lines.h"
#include "support/child_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/umask.h"

namespace {

using nutrova::testing::ChildOptions;
using nutrova::testing::ChildProcess;
using nutrova::testing::describeStatus;
using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::runProgram;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::Umask;
using nutrova::testing::writeFile;
using Names = std::vector<std::string>;

mode_t permissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class OutputFilesTest : public ::testing::Test {
  protected:
    // Runs the program to its end and returns its wait status; its output lands in output().
    int runChild(const std::vector<std::string>& args, ChildOptions options = {}) {
        options.workDir = dir.path().string();
        if (options.outputPath.empty()) {
            options.outputPath = out.file("output");
        }
        ChildProcess child(NUTROVADB_EXE, args, options);
        return child.wait();
    }
    std::string output() const { return readFile(out.file("output")); }

    // A CSV of n Fruit lines.
    static std::string fruitLines(int n) {
        std::string text;
        const std::string line = foodLine("Fruit");
        for (int i = 0; i < n; ++i) {
            text += line;
        }
        return text;
    }

    TempDir dir;
    TempDir out;  // outside dir, so that dir holds only what the program made
};

// ---- Permissions -----------------------------------------------------------------------------

TEST_F(OutputFilesTest, ImportKeepsThePermissionBitsOfTheDatabasesItReplaces) {
    const Umask mask(022);
    writeFile(dir.file("a.csv"), foodLine("Fruit") + foodLine("Dairy") + foodLine("Nuts"));
    writeFile(dir.file("Nutrova_Fruit.pdb"), "old");
    ::chmod(dir.file("Nutrova_Fruit.pdb").c_str(), 0600);
    writeFile(dir.file("Nutrova_Dairy.pdb"), "old");
    ::chmod(dir.file("Nutrova_Dairy.pdb").c_str(), 0664);
    EXPECT_EQ(runChild({"-i", "a.csv"}), 0) << output();
    EXPECT_EQ(permissionsOf(dir.file("Nutrova_Fruit.pdb")), 0600u);
    EXPECT_EQ(permissionsOf(dir.file("Nutrova_Dairy.pdb")), 0664u);
    EXPECT_EQ(permissionsOf(dir.file("Nutrova_Nuts.pdb")), 0644u);  // new: the default mode
    EXPECT_NE(readFile(dir.file("Nutrova_Fruit.pdb")), "old");
}

TEST_F(OutputFilesTest, ExportKeepsThePermissionBitsOfTheCsvItReplaces) {
    const Umask mask(022);
    makeDatabase(dir.file("foods.pdb"), {storedRecord(foodLine("Fruit"))});
    writeFile(dir.file("foods.csv"), "old");
    ::chmod(dir.file("foods.csv").c_str(), 0640);
    EXPECT_EQ(runChild({"-e", "foods.pdb"}), 0) << output();
    EXPECT_EQ(permissionsOf(dir.file("foods.csv")), 0640u);
    EXPECT_EQ(readFile(dir.file("foods.csv")), foodLine("Fruit"));
}

// ---- The file size limit ---------------------------------------------------------------------

// Past `ulimit -f` a write fails like on a full disk: reported, the old file kept, no temporary
// file, and the run goes on (it is not ended by SIGXFSZ).
TEST_F(OutputFilesTest, WritePastTheFileSizeLimitIsReportedAndKeepsTheOldFiles) {
    writeFile(dir.file("a.csv"), fruitLines(200) + foodLine("Dairy"));  // Fruit: about 20 KB
    writeFile(dir.file("Nutrova_Fruit.pdb"), "old fruit");
    makeDatabase(dir.file("big.pdb"), std::vector<std::string>(200, storedRecord(foodLine("X"))));
    writeFile(dir.file("big.csv"), "old csv");
    ChildOptions limited;
    limited.fileSizeLimit = 8192;
    const int status = runChild({"-i", "a.csv", "-e", "big.pdb"}, limited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describeStatus(status);
    EXPECT_EQ(output(),
              "Importing from file a.csv\n"
              "Creating PDB Nutrova_Dairy.pdb with 1 record(s)\n"
              "Creating PDB Nutrova_Fruit.pdb with 200 record(s)\n"
              "Error - unable to write file Nutrova_Fruit.pdb.\n"
              "Processed 201 record(s) from a.csv\n"
              "Exporting from PDB big.pdb\n"
              "Error - unable to write file big.csv.\n");
    EXPECT_EQ(readFile(dir.file("Nutrova_Fruit.pdb")), "old fruit");
    EXPECT_EQ(readFile(dir.file("big.csv")), "old csv");
    EXPECT_EQ(dir.list(),
              (Names{"Nutrova_Dairy.pdb", "Nutrova_Fruit.pdb", "a.csv", "big.csv", "big.pdb"}));
}

// ---- Signals ---------------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int signal;
};

class SignalTest : public OutputFilesTest, public ::testing::WithParamInterface<SignalCase> {};

// The signal arrives at moments spread over a large export: whenever it comes, the process ends
// as the signal ends it (or finished before it), the CSV file is the whole old or the whole new
// one, and no temporary file is left.
TEST_P(SignalTest, SignalDuringAnExportLeavesTheOldOrTheNewFileAndNoTemporary) {
    const int signal = GetParam().signal;
    makeDatabase(
        dir.file("foods.pdb"),
        std::vector<std::string>(30000, storedRecord(foodLine("Fruit", "Apple", 52, "1.5"))));
    ASSERT_EQ(runChild({"-e", "foods.pdb"}), 0);
    const std::string fresh = readFile(dir.file("foods.csv"));
    int signalled = 0;
    for (int delayMs : {0, 1, 2, 3, 5, 8, 12, 18, 25, 35, 50}) {
        SCOPED_TRACE(delayMs);
        writeFile(dir.file("foods.csv"), "old");
        ChildOptions options;
        options.workDir = dir.path().string();
        ChildProcess child(NUTROVADB_EXE, {"-e", "foods.pdb"}, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        child.signal(signal);
        const int status = child.wait();
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal);
            ++signalled;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
        }
        const std::string csv = readFile(dir.file("foods.csv"));
        EXPECT_TRUE(csv == "old" || csv == fresh) << csv.size() << " bytes";
        EXPECT_EQ(dir.list(), (Names{"foods.csv", "foods.pdb"}));
    }
    EXPECT_GT(signalled, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& described) {
                             return described.param.name;
                         });

// Standard output is a pipe nobody reads: the first block of messages raises SIGPIPE while the
// export's CSV file is being written.
TEST_F(OutputFilesTest, ClosedPipeOnStandardOutputEndsTheRunAndLeavesNoTemporary) {
    std::vector<std::string> records(3000, std::string(10, 'x'));  // each one a skipped record
    records.push_back(storedRecord(foodLine("Fruit")));
    makeDatabase(dir.file("foods.pdb"), records);
    writeFile(dir.file("foods.csv"), "old");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    ChildOptions options;
    options.outputDescriptor = ends[1];
    const int status = runChild({"-e", "foods.pdb"}, options);
    ::close(ends[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << describeStatus(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    EXPECT_EQ(readFile(dir.file("foods.csv")), "old");
    EXPECT_EQ(dir.list(), (Names{"foods.csv", "foods.pdb"}));
}

// ---- Standard output that cannot be written --------------------------------------------------

TEST_F(OutputFilesTest, UnwritableStandardOutputGivesExitStatus3) {
    writeFile(dir.file("a.csv"), foodLine("Fruit"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{"import", {"-i", "a.csv"}}, Case{"usage text", {}}}) {
        SCOPED_TRACE(c.what);
        ChildOptions full;
        full.outputPath = "/dev/full";
        const int status = runChild(c.args, full);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << describeStatus(status);
    }
    // The work itself was done; only its messages are lost.
    EXPECT_EQ(dir.list(), (Names{"Nutrova_Fruit.pdb", "a.csv"}));
}

// ---- Names too long for a temporary suffix ---------------------------------------------------

TEST_F(OutputFilesTest, CsvWithTheLongestNameReplacesTheOldOne) {
    const std::string base(251, 'n');  // with ".pdb" or ".csv": 255 bytes
    makeDatabase(dir.file(base + ".pdb"), {storedRecord(foodLine("Fruit"))});
    writeFile(dir.file(base + ".csv"), "old");
    auto r = runProgram(NUTROVADB_EXE, {"-e", base + ".pdb"}, dir.path().string());
    EXPECT_EQ(r.out, "Exporting from PDB " + base + ".pdb\nProcessed 1 record(s) from PDB " + base +
                         ".pdb\n");
    EXPECT_EQ(readFile(dir.file(base + ".csv")), foodLine("Fruit"));
    EXPECT_EQ(dir.list(), (Names{base + ".csv", base + ".pdb"}));
}

}  // namespace
