// The export driver, run through the program in a fresh directory per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food_lines.h"
#include "pdb/pdb.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::readRecords;
using nutrova::testing::runProgram;
using nutrova::testing::RunResult;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

// Gives each test its own empty directory and runs the program in it, so the paths passed to -e
// are relative and appear unchanged in the messages compared.
class ExportTest : public ::testing::Test {
  protected:
    RunResult run(const std::vector<std::string>& args) {
        return runProgram(NUTROVADB_EXE, args, dir.path().string());
    }
    TempDir dir;
};

struct NameCase {
    const char* name;
    // Used both to make the database and as the argument of -e, so it is relative to the test's
    // directory.
    const char* pdbPath;
    const char* csvPath;
};

// GoogleTest finds this by the namespace of NameCase, so it must stay beside the struct. Without
// it a failure would show the case as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.pdbPath << " -> " << c.csvPath;
}

class ExportNameTest : public ExportTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ExportNameTest, CsvNameEndsAtTheLastFullStopOfThePath) {
    const NameCase& c = GetParam();
    // Made for every case, though only data.old/foods needs it.
    std::filesystem::create_directories(dir.path() / "data.old");
    makeDatabase(dir.file(c.pdbPath), {storedRecord(foodLine("Fruit"))});
    auto r = run({"-e", c.pdbPath});
    // The messages repeat the path exactly as given, ./ included.
    EXPECT_EQ(r.out, std::string("Exporting from PDB ") + c.pdbPath +
                         "\nProcessed 1 record(s) from PDB " + c.pdbPath + "\n");
    EXPECT_EQ(r.status, 0);
    // Without -c the export writes the handheld form, which gives back the very line the record
    // was made from.
    EXPECT_EQ(readFile(dir.file(c.csvPath)), foodLine("Fruit"));
}

// The full stop is looked for in the whole path, not just in the file's name. In data.old/foods
// the last one is in the directory's name, so the CSV becomes data.csv beside that directory. In
// ./foods it is the first character, which leaves just .csv.
INSTANTIATE_TEST_SUITE_P(
    Names, ExportNameTest,
    ::testing::Values(NameCase{"ExtensionReplaced", "foods.pdb", "foods.csv"},
                      NameCase{"NoFullStopGetsTheExtension", "foods", "foods.csv"},
                      NameCase{"FullStopAtTheEnd", "foods.", "foods.csv"},
                      NameCase{"OnlyTheLastFullStop", "archive.tar.pdb", "archive.tar.csv"},
                      NameCase{"FullStopInADirectoryName", "data.old/foods", "data.csv"},
                      NameCase{"FullStopOfTheCurrentDirectory", "./foods", ".csv"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportTest, EmptyDatabaseGivesEmptyCsvAndReplacesAnOldOne) {
    makeDatabase(dir.file("foods.pdb"), {});
    // Longer than the new contents, so the check for an empty file fails if the old text survives.
    writeFile(dir.file("foods.csv"), "old contents\n");
    auto r = run({"-e", "foods.pdb"});
    EXPECT_EQ(r.out, "Exporting from PDB foods.pdb\nProcessed 0 record(s) from PDB foods.pdb\n");
    EXPECT_EQ(readFile(dir.file("foods.csv")), "");
}

TEST_F(ExportTest, SkipsEmptyAndMalformedRecordsButCountsThem) {
    // The pattern for the damaged records: two of them are copies of it with one change each, so
    // each tries one fault by itself.
    std::string good = storedRecord(foodLine("Fruit"));
    std::string shortRecord(72, '\0');
    std::string offsetOutside = good;
    offsetOutside[7] = 100;  // Description would start past the record's end
    // Takes away the last byte, the one that ends the last text.
    std::string unterminated = good.substr(0, good.size() - 1);
    std::string longValid = storedRecord(foodLine("Fruit", "Kiwi"));
    // Extra bytes after the last text do not make a record invalid, and they must not reach the
    // CSV.
    longValid.insert(longValid.size(), std::string(600, 'z'));  // bytes after the last text
    // Records are numbered from 1. The empty second one is passed over without a message, 3 to 5
    // are reported, and all six count as processed. Only the first and the sixth give a line in
    // the CSV.
    makeDatabase(dir.file("f.pdb"),
                 {good, "", shortRecord, offsetOutside, unterminated, longValid});
    auto r = run({"-e", "f.pdb"});
    EXPECT_EQ(r.out,
              "Exporting from PDB f.pdb\n"
              "Skipping record 3: not a valid food record\n"
              "Skipping record 4: not a valid food record\n"
              "Skipping record 5: not a valid food record\n"
              "Processed 6 record(s) from PDB f.pdb\n");
    EXPECT_EQ(readFile(dir.file("f.csv")), foodLine("Fruit") + foodLine("Fruit", "Kiwi"));
}

TEST_F(ExportTest, MissingDatabaseIsFatalAndCreatesNothing) {
    auto r = run({"-e", "missing.pdb"});
    // A fatal message has no line end on standard output. The notice of the abnormal end goes to
    // standard error, so the two streams are compared apart.
    EXPECT_EQ(r.out, "Exporting from PDB missing.pdb\nUnable to open missing.pdb");
    EXPECT_EQ(r.err, "\r\nabnormal program termination\r\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(dir.list().empty());
}

TEST_F(ExportTest, UnwritableCsvIsReportedAndTheRunGoesOn) {
    makeDatabase(dir.file("foods.pdb"), {storedRecord(foodLine("Fruit"))});
    std::filesystem::create_directory(dir.path() / "foods.csv");  // cannot be replaced by a file
    makeDatabase(dir.file("more.pdb"), {});
    // The pair that fails comes first, so the second pair's output proves that the run went on.
    auto r = run({"-e", "foods.pdb", "-e", "more.pdb"});
    EXPECT_EQ(r.out,
              "Exporting from PDB foods.pdb\nError - unable to write file foods.csv.\n"
              "Exporting from PDB more.pdb\nProcessed 0 record(s) from PDB more.pdb\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "foods.csv"));
    // No temporary file is left beside the target.
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"foods.csv", "foods.pdb", "more.csv", "more.pdb"}));
}

TEST_F(ExportTest, ExampleRoundTripsToTheSameRecords) {
    std::filesystem::copy_file(EXAMPLE_CSV, dir.file("foods.csv"));
    auto r = run({"-i", "foods.csv"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> databases;
    for (const auto& name : dir.list()) {
        // The length is tested first, as size() - 4 would wrap around for a shorter name.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pdb") {
            databases.push_back(name);
        }
    }
    // Keeps the loop below from passing without having compared enough databases.
    ASSERT_GE(databases.size(), 4u) << r.out;

    // Each exported list imports again into a database with the same records. (The exported
    // lists carry no suffix directive, so the database name may differ.)
    for (const auto& db : databases) {
        ASSERT_EQ(run({"-e", db}).status, 0);
        const std::string csv = db.substr(0, db.size() - 4) + ".csv";
        // A new directory for each database, so the only files in it are the copied CSV and what
        // its import makes.
        TempDir again;
        std::filesystem::copy_file(dir.file(csv), again.file(csv));
        auto r2 = runProgram(NUTROVADB_EXE, {"-i", csv}, again.path().string());
        ASSERT_EQ(r2.status, 0) << r2.out;
        auto names = again.list();
        // The CSV and exactly one database: all the records of one export belong to one group.
        ASSERT_EQ(names.size(), 2u) << r2.out;
        // The database's name may sort before or after the CSV's, so the one that is not the CSV
        // is taken.
        const std::string& reimported = names[0] == csv ? names[1] : names[0];
        EXPECT_EQ(readRecords(again.file(reimported)), readRecords(dir.file(db))) << db;
    }
}

}  // namespace

// ---- The CSV file never replaces the database being exported ---------------------------------

struct SelfCase {
    const char* name;
    const char* database;  // the file made
    const char* argument;  // the path given to -e
    // Expected in the error message with the spelling of the argument, so ./foods.csv keeps its ./
    // there.
    const char* csv;       // the CSV name made from it
    const char* link;      // made beside it: "hard:NAME", "soft:NAME" or empty
};

class ExportOverItselfTest : public ExportTest, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(ExportOverItselfTest, IsRefusedAndLeavesTheDatabaseAsItWas) {
    const SelfCase& c = GetParam();
    std::filesystem::create_directory(dir.path() / "data");
    makeDatabase(dir.file(c.database), {storedRecord(foodLine("Fruit"))});
    const std::string link = c.link;
    // rfind from position 0 tests for the prefix, and substr(5) drops its five characters to leave
    // the link's name.
    if (link.rfind("hard:", 0) == 0) {
        std::filesystem::create_hard_link(dir.file(c.database), dir.file(link.substr(5)));
    } else if (link.rfind("soft:", 0) == 0) {
        // The target is given as a plain name, which a symbolic link resolves from its own
        // directory. That works because link and database lie side by side.
        std::filesystem::create_symlink(c.database, dir.file(link.substr(5)));
    }
    const std::string before = readFile(dir.file(c.database));
    // Listed before next.pdb is made, so that pair's two files have to be removed again before the
    // final comparison.
    const auto files = dir.list();
    makeDatabase(dir.file("next.pdb"), {});
    auto r = run({"-e", c.argument, "-e", "next.pdb"});
    EXPECT_EQ(r.out, std::string("Exporting from PDB ") + c.argument + "\nError - " + c.csv +
                         " is the database being exported.\n" +
                         "Exporting from PDB next.pdb\nProcessed 0 record(s) from PDB next.pdb\n");
    EXPECT_EQ(r.status, 1);
    // Compares the bytes, since a database overwritten by its CSV would still be there under the
    // same name.
    EXPECT_EQ(readFile(dir.file(c.database)), before);
    std::filesystem::remove(dir.file("next.pdb"));
    std::filesystem::remove(dir.file("next.csv"));
    EXPECT_EQ(dir.list(), files);
}

// Comparing names is not enough to find these clashes. foods and foods.csv differ as text, but the
// hard link makes them one file, and the symbolic link leads from foods.csv to foods.pdb. The
// other three cases give a CSV name equal to the argument.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExportOverItselfTest,
    ::testing::Values(
        SelfCase{"DatabaseNamedLikeItsCsv", "foods.csv", "foods.csv", "foods.csv", ""},
        SelfCase{"PathThroughTheCurrentDirectory", "foods.csv", "./foods.csv", "./foods.csv", ""},
        SelfCase{"PathThroughAnotherDirectory", "data/foods.csv", "data/../data/foods.csv",
                 "data/../data/foods.csv", ""},
        SelfCase{"CsvNameIsAHardLinkOfTheDatabase", "foods", "foods", "foods.csv",
                 "hard:foods.csv"},
        SelfCase{"CsvNameIsASymbolicLinkToTheDatabase", "foods.pdb", "foods.pdb", "foods.csv",
                 "soft:foods.csv"}),
    [](const ::testing::TestParamInfo<SelfCase>& described) { return described.param.name; });
