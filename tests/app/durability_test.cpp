// Output files reach stable storage before they take their names: this executable puts its own
// fsync, rename and linkat in front of the C library's and records the order in which an import,
// an export and a store save call them. Every file is flushed before it is named, and the
// directory once, after the last file of the job has its name.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "food_lines.h"
#include "rstore/rstore.h"
#include "support/temp_dir.h"

namespace {

// What the job did, one letter a call: F a file flushed, D a directory flushed, T a file given
// the name of a target (a temporary name on the way, ".tmp-", is left out).
std::string gEvents;
bool gRecording = false;

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void recordName(const char* path) {
    if (gRecording && std::string(path).find(".tmp-") == std::string::npos) {
        gEvents += 'T';
    }
}

}  // namespace

extern "C" int fsync(int descriptor) {
    static const auto real = next<int (*)(int)>("fsync");
    struct stat st {};
    if (gRecording && ::fstat(descriptor, &st) == 0) {
        gEvents += S_ISDIR(st.st_mode) ? 'D' : 'F';
    }
    return real(descriptor);
}

extern "C" int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    if (result == 0) {
        recordName(to);
    }
    return result;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    const int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) {
        recordName(to);
    }
    return result;
}

namespace {

using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

// Runs job in a fresh directory (as its current directory) and returns its events.
class DurabilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override { std::filesystem::current_path(saved_); }

    template <typename Job>
    static std::string eventsOf(Job job) {
        gEvents.clear();
        gRecording = true;
        job();
        gRecording = false;
        return gEvents;
    }

    TempDir dir;

  private:
    std::filesystem::path saved_;
};

TEST_F(DurabilityTest, ImportFlushesEachDatabaseBeforeNamingItAndTheDirectoryOnceAtTheEnd) {
    writeFile("a.csv", foodLine("Fruit") + foodLine("Dairy") + foodLine("Nuts"));
    writeFile("Nutrova_Fruit.pdb", "old");  // replaced; the others are new
    testing::internal::CaptureStdout();
    const std::string events = eventsOf([] { importCsv("a.csv"); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(events, "FTFTFTD");
}

TEST_F(DurabilityTest, ExportFlushesTheCsvBeforeNamingItThenTheDirectory) {
    makeDatabase("foods.pdb", {storedRecord(foodLine("Fruit"))});
    for (bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a CSV" : "new CSV");
        testing::internal::CaptureStdout();
        const std::string events = eventsOf([] { exportPdb("foods.pdb"); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(events, "FTD");
    }
}

TEST_F(DurabilityTest, StoreSaveFlushesTheFileBeforeNamingItThenTheDirectory) {
    RecStore* store = nullptr;
    ASSERT_EQ(rstore_create(&store, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(rstore_insert(store, 5, "apple"), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new file" : "replacing it");
        EXPECT_EQ(eventsOf([&] { EXPECT_EQ(rstore_save(store, "foods.store"), 0); }), "FTD");
    }
    rstore_destroy(store);
}

// A write that fails names nothing: no flush of the directory either.
TEST_F(DurabilityTest, FailedExportNamesNothing) {
    makeDatabase("foods.pdb", {storedRecord(foodLine("Fruit"))});
    std::filesystem::create_directory("foods.csv");
    testing::internal::CaptureStdout();
    const std::string events = eventsOf([] { exportPdb("foods.pdb"); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(events.find_first_of("TD"), std::string::npos) << events;
}

}  // namespace
