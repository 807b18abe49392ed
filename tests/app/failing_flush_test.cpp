// Flushes that fail on the workers while the next files are made, on named temporaries (as on a
// file system without unnamed files): the drivers on 8 threads give the messages and files of
// one thread, every failed file is reported at its turn and leaves no temporary file behind.
// A file size limit makes the files fail: the small ones fit, those that stay in the stream's
// buffer until the flush fail in the flush, on a worker, and the large ones fail while written.
// Run under ThreadSanitizer (the tsan preset), this shows that a failed flush, its temporary's
// removal and the naming of the next files never race.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "food_lines.h"
#include "platform/atomic_file.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::FileSizeLimit;
using nutrova::testing::filesWithoutDates;
using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

// Files of more bytes than this cannot be written.
constexpr rlim_t kLimit = 2000;

struct Outcome {
    std::string out;
    std::map<std::string, std::string> files;  // databases with their dates blanked
};

// Every temporary file is named while it lives.
class NamedTemporaries {
  public:
    NamedTemporaries() { nutrova::setNamedTemporariesOnly(true); }
    ~NamedTemporaries() { nutrova::setNamedTemporariesOnly(false); }
    NamedTemporaries(const NamedTemporaries&) = delete;
    NamedTemporaries& operator=(const NamedTemporaries&) = delete;
};

// Runs job in dir (its current directory meanwhile) under the file size limit, with named
// temporaries.
Outcome runLimited(const TempDir& dir, const std::function<void()>& job) {
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    testing::internal::CaptureStdout();
    {
        const NamedTemporaries named;
        const FileSizeLimit limit(kLimit);
        EXPECT_TRUE(limit.active());
        job();
        std::fflush(stdout);
    }
    Outcome outcome;
    outcome.out = testing::internal::GetCapturedStdout();
    std::filesystem::current_path(saved);
    outcome.files = filesWithoutDates(dir);
    return outcome;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Both sizes of failure and success happened, and no temporary file is left.
void expectEveryKindOfEnd(const Outcome& outcome, const std::string& written) {
    EXPECT_GT(countOf(outcome.out, "Error - unable to write file"), 2u) << outcome.out;
    EXPECT_GT(countOf(outcome.out, written), 2u) << outcome.out;
    for (const auto& [name, bytes] : outcome.files) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << name;
    }
}

// Groups of 1 to 48 records: databases from a few hundred bytes to several stream buffers.
std::string groupsOfEverySize() {
    std::string csv;
    for (int group = 1; group <= 48; ++group) {
        for (int i = 0; i < group; ++i) {
            csv += foodLine("Group " + std::to_string(group), "Food " + std::to_string(i));
        }
    }
    return csv;
}

TEST(ImportFailingFlushTest, NamedTemporariesFailingOnWorkersGiveWhatOneThreadGives) {
    const std::string csv = groupsOfEverySize();
    auto importWith = [&csv](unsigned threads) {
        TempDir dir;
        writeFile(dir.file("foods.csv"), csv);
        return runLimited(dir, [threads] { importCsv("foods.csv", WorkPlan{threads, 2048}); });
    };
    const Outcome one = importWith(1);
    expectEveryKindOfEnd(one, "Creating PDB");
    for (int round = 0; round < 4; ++round) {
        const Outcome many = importWith(8);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.files, one.files);
    }
}

TEST(ExportFailingFlushTest, NamedTemporariesFailingOnWorkersGiveWhatOneThreadGives) {
    // Databases of 1 to 120 records, exported one after the other as one run.
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::string>> databases;
    for (int size = 1; size <= 120; size += 3) {
        const std::string name = "foods" + std::to_string(size) + ".pdb";
        names.push_back(name);
        for (int i = 0; i < size; ++i) {
            databases[name].push_back(storedRecord(foodLine("Fruit", "Food " + std::to_string(i))));
        }
    }
    auto exportWith = [&](unsigned threads) {
        TempDir dir;
        for (const auto& [name, records] : databases) {
            makeDatabase(dir.file(name), records);
        }
        return runLimited(dir, [&names, threads] {
            ExportRun run(WorkPlan{threads, 2048});
            for (const std::string& name : names) {
                run.add(name);
            }
            run.complete();
            EXPECT_TRUE(run.failed());
        });
    };
    const Outcome one = exportWith(1);
    expectEveryKindOfEnd(one, "Processed");
    for (int round = 0; round < 4; ++round) {
        const Outcome many = exportWith(8);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.files, one.files);
    }
}

}  // namespace
