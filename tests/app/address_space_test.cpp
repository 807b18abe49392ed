// Under an address-space limit (as `ulimit -v` sets it), a run on every core succeeds wherever
// the same run on one core succeeds, with the same messages and the same files: threads, their
// stacks and their memory never make a run fail that one core finishes. The built program runs
// an import and an export large enough to keep every thread busy, under limits from below the
// least at which it starts up to well above what one core needs, once pinned to one core and
// once on every core, and a database whose 65,535 records overlap. Wherever it starts, it ends
// normally or through the fatal path, never on a signal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "food_lines.h"
#include "support/child_process.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::ChildOptions;
using nutrova::testing::ChildProcess;
using nutrova::testing::describeStatus;
using nutrova::testing::filesWithoutDates;
using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

constexpr long long kMiB = 1024 * 1024;

struct Outcome {
    int status = 0;  // wait status
    std::string output;
    std::map<std::string, std::string> files;  // databases with their dates blanked
};

// Runs the program with args in a fresh directory holding a link to each of inputs, under limit
// bytes of address space.
Outcome runUnder(long long limit, bool oneCore, const std::vector<std::string>& args,
                 const std::vector<std::string>& inputs, const TempDir& scratch) {
    TempDir dir;
    for (const std::string& input : inputs) {
        std::filesystem::create_hard_link(input,
                                          dir.path() / std::filesystem::path(input).filename());
    }
    ChildOptions options;
    options.workDir = dir.path().string();
    options.outputPath = scratch.file("output");
    options.errorPath = scratch.file("errors");
    options.addressSpaceLimit = limit;
    options.oneCore = oneCore;
    Outcome outcome;
    {
        ChildProcess child(NUTROVADB_EXE, args, options);
        outcome.status = child.wait();
    }
    outcome.output = readFile(options.outputPath);
    outcome.files = filesWithoutDates(dir);
    return outcome;
}

struct LimitCase {
    const char* name;
    std::vector<std::string> args;
    // Makes the inputs in dir and returns their paths.
    std::vector<std::string> (*makeInputs)(const TempDir& dir);
};

class AddressSpaceLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AddressSpaceLimitTest, EveryCoreSucceedsWhereverOneCoreDoes) {
    if (NUTROVA_TEST_SANITIZED) {
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
    }
    const LimitCase& c = GetParam();
    TempDir inputs;
    const std::vector<std::string> paths = c.makeInputs(inputs);
    std::uintmax_t inputBytes = 0;
    for (const std::string& path : paths) {
        inputBytes += std::filesystem::file_size(path);
    }
    TempDir scratch;
    // From below the least limit at which the program starts to far above what the work needs,
    // where every thread the cores allow takes part.
    std::vector<long long> limits;
    for (long long limit = 4 * kMiB; limit <= 3 * static_cast<long long>(inputBytes) + 64 * kMiB;
         limit += kMiB) {
        limits.push_back(limit);
    }
    for (long long limit : {256 * kMiB, 1024 * kMiB}) {
        limits.push_back(limit);
    }
    int oneCoreSucceeded = 0;
    int oneCoreFailed = 0;
    for (long long limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit / 1024) + " KiB");
        const Outcome one = runUnder(limit, true, c.args, paths, scratch);
        const Outcome every = runUnder(limit, false, c.args, paths, scratch);
        for (const Outcome* outcome : {&one, &every}) {
            ASSERT_TRUE(WIFEXITED(outcome->status)) << describeStatus(outcome->status) << "\n"
                                                    << outcome->output;
            const int status = WEXITSTATUS(outcome->status);
            // 127: the program could not even be started in so little.
            EXPECT_TRUE(status == 0 || status == 3 || (status == 127 && outcome->output.empty()))
                << "exit " << status << "\n"
                << outcome->output;
        }
        if (WEXITSTATUS(one.status) != 0) {
            ++oneCoreFailed;
            continue;
        }
        ++oneCoreSucceeded;
        ASSERT_EQ(WEXITSTATUS(every.status), 0) << every.output;
        EXPECT_EQ(every.output, one.output);
        EXPECT_EQ(every.files, one.files);
    }
    EXPECT_GT(oneCoreFailed, 0);
    EXPECT_GT(oneCoreSucceeded, 0);
}

// 60,000 lines in four groups: many pieces for the parsers, four databases for the writers.
std::vector<std::string> importInput(const TempDir& dir) {
    std::string csv;
    const char* const groups[] = {"Fruit", "Dairy", "Nuts", "Grains"};
    for (int i = 0; i < 60000; ++i) {
        csv += foodLine(groups[i % 4], "Food number " + std::to_string(i), 100 + i % 300, "2.5");
    }
    writeFile(dir.file("foods.csv"), csv);
    return {dir.file("foods.csv")};
}

// Two databases of 30,000 records: many parts for the formatters, one CSV file flushed while
// the next export runs.
std::vector<std::string> exportInput(const TempDir& dir) {
    std::vector<std::string> records;
    for (int i = 0; i < 30000; ++i) {
        records.push_back(storedRecord(foodLine("Fruit", "Food " + std::to_string(i), i % 900)));
    }
    makeDatabase(dir.file("a.pdb"), records);
    makeDatabase(dir.file("b.pdb"), records);
    return {dir.file("a.pdb"), dir.file("b.pdb")};
}

// The database of 65,535 records that overlap in 655 KB: each record's bytes run on into the
// next ones'.
std::vector<std::string> overlappingInput(const TempDir& dir) {
    const std::string path = dir.file("overlapping.pdb");
    writeFile(path, readFile(OVERLAPPING_PDB));
    return {path};
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AddressSpaceLimitTest,
    ::testing::Values(
        LimitCase{"Import", {"-i", "foods.csv"}, importInput},
        LimitCase{"Export", {"-e", "a.pdb", "-e", "b.pdb"}, exportInput},
        LimitCase{"ExportOfOverlappingRecords", {"-e", "overlapping.pdb"}, overlappingInput}),
    [](const ::testing::TestParamInfo<LimitCase>& described) { return described.param.name; });

}  // namespace
