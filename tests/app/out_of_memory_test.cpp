// Running out of memory anywhere in a run: each allocation through operator new is made to fail
// in turn, in a child process running a small import or export. Every run either ends normally
// or through the fatal path ("Out of memory in ...", exit status 3), and every output file is
// then its whole old or whole new self, with no temporary file beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "app/run.h"
#include "food_lines.h"
#include "support/temp_dir.h"

namespace {

// Which allocation fails (counted from 1 since the countdown started); 0: none.
long gFailAt = 0;
long gAllocations = 0;

void* allocate(std::size_t size) {
    if (gFailAt > 0 && ++gAllocations == gFailAt) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

// The program's every use of new and of the standard containers goes through these.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

struct Outcome {
    int status = 0;        // wait status of the child
    std::string output;    // what it printed
    long allocations = 0;  // made before it ended normally (not known after a fatal end)
};

// Runs args in dir in a child whose allocation failAt fails.
Outcome runFailing(const TempDir& dir, const std::vector<std::string>& args, long failAt,
                   const TempDir& scratch) {
    const std::string outputPath = scratch.file("output");
    const std::string countPath = scratch.file("count");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::FILE* output = std::freopen(outputPath.c_str(), "w", stdout);
        if (output == nullptr || ::chdir(dir.path().c_str()) != 0) {
            ::_exit(100);
        }
        gAllocations = 0;
        gFailAt = failAt;
        const int status = runCommandLine(args);
        gFailAt = 0;
        std::fflush(stdout);
        if (std::FILE* count = std::fopen(countPath.c_str(), "w")) {
            std::fprintf(count, "%ld", gAllocations);
            std::fclose(count);
        }
        ::_exit(status);
    }
    Outcome outcome;
    ::waitpid(child, &outcome.status, 0);
    outcome.output = readFile(outputPath);
    if (std::filesystem::exists(countPath)) {
        outcome.allocations = std::stol(readFile(countPath));
        std::filesystem::remove(countPath);
    }
    return outcome;
}

// The files of dir with the bytes that tell their version: a database's three dates (bytes 36
// to 47) are the time it was made, so they are left out.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.list()) {
        std::string bytes = readFile(dir.file(name));
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdb") == 0 &&
            bytes.size() >= 48) {
            bytes.replace(36, 12, 12, '\0');
        }
        files[name] = bytes;
    }
    return files;
}

struct OomCase {
    const char* name;
    std::vector<std::string> args;
    void (*setUp)(const TempDir& dir);  // the input and the old output files
};

class OutOfMemoryTest : public ::testing::TestWithParam<OomCase> {};

TEST_P(OutOfMemoryTest, EveryFailedAllocationEndsThroughTheFatalPathWithWholeFiles) {
    const OomCase& c = GetParam();
    TempDir scratch;
    // The files before, and after a run without failures.
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    {
        TempDir dir;
        c.setUp(dir);
        before = snapshot(dir);
        const Outcome clean = runFailing(dir, c.args, 0, scratch);
        ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.output;
        after = snapshot(dir);
        ASSERT_NE(before, after);
    }
    int fatalEnds = 0;
    for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        TempDir dir;
        c.setUp(dir);
        const Outcome outcome = runFailing(dir, c.args, failAt, scratch);
        ASSERT_TRUE(WIFEXITED(outcome.status)) << "ended by signal " << WTERMSIG(outcome.status);
        const int status = WEXITSTATUS(outcome.status);
        if (status == 0) {
            // A run goes on without what it can do without (a worker, room to queue a task).
            EXPECT_EQ(snapshot(dir), after);
            if (outcome.allocations < failAt) {
                break;  // the countdown ran past the last allocation: every one has failed once
            }
            continue;
        }
        ASSERT_EQ(status, 3) << outcome.output;
        ++fatalEnds;
        const std::size_t at = outcome.output.rfind("Out of memory in ");
        ASSERT_NE(at, std::string::npos) << outcome.output;
        const std::string operation = outcome.output.substr(at + 17);
        EXPECT_TRUE(operation == "importCsv" || operation == "exportPdb") << operation;
        for (const auto& [name, bytes] : snapshot(dir)) {
            ASSERT_TRUE(before.count(name) + after.count(name) > 0) << "left behind: " << name;
            EXPECT_TRUE((before.count(name) && before[name] == bytes) ||
                        (after.count(name) && after[name] == bytes))
                << name << " is neither the old nor the new file";
        }
    }
    EXPECT_GT(fatalEnds, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutOfMemoryTest,
    ::testing::Values(OomCase{"Import",
                              {"-i", "a.csv"},
                              [](const TempDir& dir) {
                                  writeFile(dir.file("a.csv"),
                                            foodLine("Fruit") + foodLine("Dairy", "Milk") +
                                                "#setdbsuffix _2\n" + foodLine("Nuts") +
                                                foodLine("Fruit", "Pear"));
                                  writeFile(dir.file("Nutrova_Fruit.pdb"), "old fruit");
                              }},
                      OomCase{"Export",
                              {"-e", "foods.pdb"},
                              [](const TempDir& dir) {
                                  makeDatabase(
                                      dir.file("foods.pdb"),
                                      {storedRecord(foodLine("Fruit")), std::string(5, 'x'),
                                       storedRecord(foodLine("Dairy", "Milk, 2%", 122, "1.5"))});
                                  writeFile(dir.file("foods.csv"), "old csv");
                              }}),
    [](const ::testing::TestParamInfo<OomCase>& described) { return described.param.name; });

}  // namespace
