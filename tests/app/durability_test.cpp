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
#include "platform/atomic_file.h"
#include "rstore/rstore.h"
#include "support/temp_dir.h"

namespace {

// What the job did, one letter a call: F a file flushed, D a directory flushed, T a file given
// the name of its target, t a file given a temporary name (".tmp-") on the way there.
std::string gEvents;
bool gRecording = false;

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void recordName(const char* path) {
    if (gRecording) {
        gEvents += std::string(path).find(".tmp-") == std::string::npos ? 'T' : 't';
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

    // How a file replacing another takes its name: an unnamed temporary gets a temporary name
    // first (t), then the target's (T); a named temporary (where the file system has no unnamed
    // ones) is only renamed (T).
    std::string replacing() const {
        nutrova::AtomicFile probe;
        EXPECT_TRUE(probe.open(dir.file("probe")));
        return probe.unnamed() ? "tT" : "T";
    }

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
    // Dairy, Fruit, Nuts: a new file is linked in at its name at once; Fruit replaces a file, so
    // it takes a temporary name after its flush and is renamed over the old file right away.
    EXPECT_EQ(events, "FTF" + replacing() + "FTD");
}

TEST_F(DurabilityTest, ExportFlushesTheCsvBeforeNamingItThenTheDirectory) {
    makeDatabase("foods.pdb", {storedRecord(foodLine("Fruit"))});
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a CSV" : "new CSV");
        testing::internal::CaptureStdout();
        const std::string events = eventsOf([] { exportPdb("foods.pdb"); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(events, "F" + (existing ? replacing() : "T") + "D");
    }
}

TEST_F(DurabilityTest, StoreSaveFlushesTheFileBeforeNamingItThenTheDirectory) {
    RecStore* store = nullptr;
    ASSERT_EQ(rstore_create(&store, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(rstore_insert(store, 5, "apple"), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new file" : "replacing it");
        EXPECT_EQ(eventsOf([&] { EXPECT_EQ(rstore_save(store, "foods.store"), 0); }),
                  "F" + (round == 0 ? "T" : replacing()) + "D");
    }
    rstore_destroy(store);
}

// A write that fails never takes the target's name, and the directory is not flushed.
TEST_F(DurabilityTest, FailedExportNamesNothing) {
    makeDatabase("foods.pdb", {storedRecord(foodLine("Fruit"))});
    std::filesystem::create_directory("foods.csv");
    testing::internal::CaptureStdout();
    const std::string events = eventsOf([] { exportPdb("foods.pdb"); });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(events.find_first_of("TD"), std::string::npos) << events;
}

}  // namespace
