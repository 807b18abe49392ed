// Running out of memory anywhere in a run, on one core and on many: each allocation (malloc and
// operator new; operator new alone under a sanitizer, which owns malloc) is made to fail in turn,
// in a child process running the command line of an import of several databases or an export of
// several, once pinned to one core and once on every core. On one core every run ends normally
// or through the fatal path (exit status 3), with every output file its
// whole old or whole new self and no temporary file beside it. On every core each run ends
// exactly as some run on one core ends, or as the run without a failure: the same messages, the
// same files, the same exit status. The inputs are large enough for the threads to take part:
// the lines are parsed in pieces, the records formatted in parts, the files flushed on workers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/run.h"
#include "food_lines.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"

// malloc is put in front of the C library's where the C library lets a program do so.
#if defined(__GLIBC__) && !NUTROVA_TEST_SANITIZED
#define NUTROVA_TEST_FAILS_MALLOC 1
#else
#define NUTROVA_TEST_FAILS_MALLOC 0
#endif

namespace {

// Which allocation fails (counted from 1 since the countdown started, over every thread); 0:
// none.
std::atomic<long> gFailAt{0};
std::atomic<long> gAllocations{0};

bool failsNow() {
    return gFailAt.load(std::memory_order_relaxed) > 0 &&
           gAllocations.fetch_add(1, std::memory_order_relaxed) + 1 ==
               gFailAt.load(std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
#if !NUTROVA_TEST_FAILS_MALLOC
    if (failsNow()) {
        throw std::bad_alloc();
    }
#endif
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

#if NUTROVA_TEST_FAILS_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void __libc_free(void* memory);

// A failure as the C library reports it: null, with errno ENOMEM.
void* refused() {
    errno = ENOMEM;
    return nullptr;
}
void* malloc(std::size_t size) {
    return failsNow() ? refused() : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    return failsNow() ? refused() : __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
    return failsNow() ? refused() : __libc_realloc(memory, size);
}
void free(void* memory) {
    __libc_free(memory);
}
}
#endif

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

using nutrova::testing::filesWithoutDates;
using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

// What a run left: how it ended, what it printed, and the files of its directory with the bytes
// that tell their version (a database's three dates, bytes 36 to 47, are the time it was made,
// so they are left out).
struct Outcome {
    int status = 0;  // wait status of the child
    std::string output;
    std::map<std::string, std::string> files;
    long allocations = 0;  // made before it ended normally (not known after a fatal end)

    auto key() const { return std::tie(status, output, files); }
    bool operator<(const Outcome& other) const { return key() < other.key(); }
    bool operator==(const Outcome& other) const { return key() == other.key(); }
};

// Runs args in a fresh directory made by setUp, in a child whose allocation failAt fails (none
// for 0), on the first core it may use when oneCore.
Outcome runFailing(void (*setUp)(const TempDir&), const std::vector<std::string>& args, long failAt,
                   bool oneCore, const TempDir& scratch) {
    TempDir dir;
    setUp(dir);
    const std::string outputPath = scratch.file("output");
    const std::string countPath = scratch.file("count");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        std::FILE* output = std::freopen(outputPath.c_str(), "w", stdout);
        if (output == nullptr || ::chdir(dir.path().c_str()) != 0) {
            ::_exit(100);
        }
        if (oneCore) {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
                ::_exit(101);
            }
            int first = 0;
            while (!CPU_ISSET(first, &allowed)) {
                ++first;
            }
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                ::_exit(101);
            }
        }
        gAllocations = 0;
        gFailAt = failAt;
        const int status = runCommandLine(args);
        gFailAt = 0;
        std::fflush(stdout);
        if (std::FILE* count = std::fopen(countPath.c_str(), "w")) {
            std::fprintf(count, "%ld", gAllocations.load());
            std::fclose(count);
        }
        ::_exit(status);
    }
    Outcome outcome;
    ::waitpid(child, &outcome.status, 0);
    outcome.output = readFile(outputPath);
    outcome.files = filesWithoutDates(dir);
    if (std::filesystem::exists(countPath)) {
        outcome.allocations = std::stol(readFile(countPath));
        std::filesystem::remove(countPath);
    }
    return outcome;
}

struct OomCase {
    const char* name;
    std::vector<std::string> args;
    void (*setUp)(const TempDir& dir);  // the input and the old output files
};

// lines food lines in each of groups, about 110 record bytes each.
std::string foodList(const std::vector<std::string>& groups, int lines) {
    std::string csv;
    for (const std::string& group : groups) {
        for (int i = 0; i < lines; ++i) {
            csv += foodLine(group, "Food number " + std::to_string(i), 100 + i % 50, "1.25");
        }
    }
    return csv;
}

// foodList's lines with a description too long for the handheld every 40th line, which the
// import cuts with a warning: warnings come out while the lines are read, piece after piece.
std::string foodListWithCutTexts(const std::vector<std::string>& groups, int lines) {
    std::string csv;
    for (const std::string& group : groups) {
        for (int i = 0; i < lines; ++i) {
            const std::string description = "Food number " + std::to_string(i);
            csv += foodLine(group, i % 40 == 0 ? description + std::string(230, 'x') : description,
                            100 + i % 50, "1.25");
        }
    }
    return csv;
}

// A UTF-8 sheet with a title row, lines in each of groups, accented texts, quoted texts holding
// "" and percentages; every 40th line's description holds a character the handheld lacks and is
// cut.
std::string sheetList(const std::vector<std::string>& groups, int lines) {
    std::string csv = "Group,Category,Serving,Description,Calories\n";
    for (const std::string& group : groups) {
        for (int i = 0; i < lines; ++i) {
            std::string row = group + ",\"Crème, \"\"brûlée\"\"\",1 cup,";
            row += i % 40 == 0 ? "Phở " + std::to_string(i) + std::string(230, 'x')
                               : "Pho " + std::to_string(i);
            row += "," + std::to_string(100 + i % 50);
            for (int k = 0; k < 21; ++k) {
                row += k % 2 == 0 ? ",12.5%" : ",\"1,234.5\"";
            }
            csv += row + "\n";
        }
    }
    return csv;
}

// A database of count food records of group.
void makeFoods(const std::string& path, const std::string& group, int count) {
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(storedRecord(foodLine(group, "Food " + std::to_string(i), i % 900)));
    }
    makeDatabase(path, records);
}

class OutOfMemoryTest : public ::testing::TestWithParam<OomCase> {};

TEST_P(OutOfMemoryTest, OneCoreEndsWholeAndEveryCoreEndsAsOneCoreDoes) {
    const OomCase& c = GetParam();
    TempDir scratch;
    TempDir before;
    c.setUp(before);
    const std::map<std::string, std::string> old = filesWithoutDates(before);
    const Outcome clean = runFailing(c.setUp, c.args, 0, true, scratch);
    ASSERT_TRUE(WIFEXITED(clean.status) && WEXITSTATUS(clean.status) == 0) << clean.output;
    ASSERT_NE(clean.files, old);
    const Outcome cleanMany = runFailing(c.setUp, c.args, 0, false, scratch);
    ASSERT_EQ(cleanMany, clean) << "every core without a failure";

    // Every way a run on one core ends.
    std::set<Outcome> oneCoreEnds{clean};
    int fatalEnds = 0;
    for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE("one core, allocation " + std::to_string(failAt));
        Outcome outcome = runFailing(c.setUp, c.args, failAt, true, scratch);
        ASSERT_TRUE(WIFEXITED(outcome.status)) << "ended by signal " << WTERMSIG(outcome.status);
        const int status = WEXITSTATUS(outcome.status);
        if (status == 0) {
            // The run did without what it could not have (a worker, room to queue a task).
            ASSERT_EQ(outcome, clean) << outcome.output;
            if (outcome.allocations < failAt) {
                break;  // the countdown ran past the last allocation: every one has failed once
            }
            continue;
        }
        // The fatal path: "Out of memory in ...", or the group cache's own message.
        ASSERT_EQ(status, 3) << outcome.output;
        ++fatalEnds;
        for (const auto& [name, bytes] : outcome.files) {
            const auto wasOld = old.find(name);
            const auto isNew = clean.files.find(name);
            EXPECT_TRUE((wasOld != old.end() && wasOld->second == bytes) ||
                        (isNew != clean.files.end() && isNew->second == bytes))
                << name << " is neither the old nor the new file, nor any file the run makes";
        }
        outcome.allocations = 0;
        oneCoreEnds.insert(outcome);
    }
    EXPECT_GT(fatalEnds, 0);

    // Every core: each failing allocation ends the run as one core ends it somewhere. The
    // allocations are counted over every thread, so the countdown reaches each allocation of
    // the threads in some order; it runs until a run ends past it.
    int manyFatalEnds = 0;
    for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE("every core, allocation " + std::to_string(failAt));
        Outcome outcome = runFailing(c.setUp, c.args, failAt, false, scratch);
        ASSERT_TRUE(WIFEXITED(outcome.status)) << "ended by signal " << WTERMSIG(outcome.status);
        const long allocations = outcome.allocations;
        outcome.allocations = 0;
        EXPECT_EQ(oneCoreEnds.count(outcome), 1u)
            << "no run on one core ends so: exit " << WEXITSTATUS(outcome.status) << "\n"
            << outcome.output;
        if (WEXITSTATUS(outcome.status) == 0 && allocations < failAt) {
            break;
        }
        manyFatalEnds += WEXITSTATUS(outcome.status) == 3 ? 1 : 0;
    }
    EXPECT_GT(manyFatalEnds, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OutOfMemoryTest,
    ::testing::Values(
        // Four databases of more record bytes than a piece of the file: the lines are parsed on
        // workers and the databases flushed on workers while the next are written.
        OomCase{"ImportOfSeveralDatabases",
                {"-i", "foods.csv"},
                [](const TempDir& dir) {
                    writeFile(dir.file("foods.csv"),
                              foodList({"Fruit", "Dairy", "Nuts", "Grains"}, 700));
                    writeFile(dir.file("Nutrova_Fruit.pdb"), "old fruit");
                }},
        // Warnings printed while the lines are read, in every piece, by a check and then by the
        // import: a run on every core that runs out of memory after one has come out ends
        // there, as one core does.
        OomCase{"CheckAndImportWithWarnings",
                {"-t", "foods.csv", "-i", "foods.csv"},
                [](const TempDir& dir) {
                    writeFile(dir.file("foods.csv"),
                              foodListWithCutTexts({"Fruit", "Dairy", "Nuts", "Grains"}, 700));
                }},
        // The sheet form: its title row, its cut and replaced characters reported alike on one
        // core and on many.
        OomCase{"SheetImportWithWarnings",
                {"-c", "sheet", "-i", "sheet.csv"},
                [](const TempDir& dir) {
                    writeFile(dir.file("sheet.csv"), sheetList({"Fruit", "Café", "Nuts"}, 700));
                    writeFile(dir.file("Nutrova_Fruit.pdb"), "old fruit");
                }},
        // Three databases, each with more record bytes than a part: their records are
        // formatted on workers and each CSV file flushed while the next export runs.
        OomCase{"ExportOfSeveralDatabases",
                {"-e", "a.pdb", "-e", "b.pdb", "-e", "c.pdb"},
                [](const TempDir& dir) {
                    makeFoods(dir.file("a.pdb"), "Fruit", 2600);
                    makeFoods(dir.file("b.pdb"), "Dairy", 2600);
                    makeFoods(dir.file("c.pdb"), "Nuts", 2600);
                    writeFile(dir.file("b.csv"), "old csv");
                }},
        // The same in the sheet form: a title row, then the lines in UTF-8.
        OomCase{"SheetExportOfSeveralDatabases",
                {"-c", "sheet", "-e", "a.pdb", "-e", "b.pdb", "-e", "c.pdb"},
                [](const TempDir& dir) {
                    makeFoods(dir.file("a.pdb"), "Fruit", 2600);
                    makeFoods(dir.file("b.pdb"), "Dairy", 2600);
                    makeFoods(dir.file("c.pdb"), "Nuts", 2600);
                    writeFile(dir.file("b.csv"), "old csv");
                }}),
    [](const ::testing::TestParamInfo<OomCase>& described) { return described.param.name; });

}  // namespace
