// The CSV forms through the program: -c, the sheet form's import and export, the warnings, -t,
// and the exit status of every kind of pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/list_check.h"
#include "food_lines.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::databaseName;
using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::readRecords;
using nutrova::testing::runProgram;
using nutrova::testing::RunResult;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;
using Names = std::vector<std::string>;

// The text has no line end, so a search appends one and lines() adds one. It names a.csv, so a
// test that expects it must give its list that name.
const std::string kUtf8Warning =
    "Warning: a.csv is UTF-8; the handheld shows its accented letters wrongly, -c sheet "
    "converts them";

// A sheet row: the five first cells as given, then amounts cells of "0".
std::string row(const std::string& first5, int amounts = 21) {
    // The cells are pasted in as they stand, so a caller must quote a cell that holds a comma, a
    // quote or a line end. With the default amounts, "Fruit,Fresh,1 cup,Apple,52" becomes a line
    // of 5 + 21 = 26 cells.
    std::string line = first5;
    for (int i = 0; i < amounts; ++i) {
        line += ",0";
    }
    return line + "\n";
}

// A handheld line whose description is quoted with an apostrophe (it may hold a "), its amounts
// all amount.
std::string handheldLine(const std::string& group, const std::string& description, int calories,
                         const std::string& amount = "0") {
    // Nothing is escaped here: an apostrophe in the description would end it early, and a " in the
    // group would end the group.
    std::string line =
        "\"" + group + "\",\"Fresh\",\"1 cup\",'" + description + "'," + std::to_string(calories);
    for (int i = 0; i < 21; ++i) {
        line += "," + amount;
    }
    return line + "\n";
}

// The last text gets a line end too, so the result cannot match the output of a fatal run, whose
// final message has none.
std::string lines(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& line : texts) {
        text += line + "\n";
    }
    return text;
}

// GoogleTest builds a new fixture for each test, so dir starts empty and no test sees files left
// by another. The parameterized suites below derive from this class to share run() and dir.
class CsvFormsTest : public ::testing::Test {
  protected:
    // The program is started with dir as its directory, so the tests can pass plain names such as
    // a.csv and get the same names back in the messages they compare.
    RunResult run(const std::vector<std::string>& args) {
        return runProgram(NUTROVADB_EXE, args, dir.path().string());
    }
    TempDir dir;
};

// ---- Exit status -----------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    // Makes the files the run needs and is called before it. A case that needs none still passes
    // an empty lambda, because calling an empty std::function throws.
    std::function<void(TempDir&)> setUp;
    std::vector<std::string> args;
    // 0 when every pair succeeds, 1 when a pair fails but the run goes on, 3 when a fatal error
    // ends the run at once.
    int status;
};

// The cases import this line in both the handheld and the sheet form, so it has to stay valid in
// both.
void goodList(TempDir& dir) {
    writeFile(dir.file("a.csv"), foodLine("Fruit"));
}

// An export of foods.pdb writes foods.csv, the name that the later cases block with a directory or
// read back.
void goodDatabase(TempDir& dir) {
    makeDatabase(dir.file("foods.pdb"), {storedRecord(foodLine("Fruit"))});
}

class ExitStatusTest : public CsvFormsTest, public ::testing::WithParamInterface<StatusCase> {};

// The output is attached to the status check, because a wrong status alone does not tell which
// pair failed.
TEST_P(ExitStatusTest, EachKindOfPairEndsTheRunWithItsStatus) {
    const StatusCase& c = GetParam();
    c.setUp(dir);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
}

// Order matters inside the argument lists. In FailedPairThenGoodPairs, -t reads the foods.csv that
// -e has just written, and the status stays 1 although both of those pairs succeed. In
// FatalAfterAFailedPairIsFatal the failed import alone would give 1, but the fatal export after it
// raises the status to 3. A form switch with no pair after it does no work and ends with 0.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ExitStatusTest,
    ::testing::Values(
        StatusCase{"CleanImport", goodList, {"-i", "a.csv"}, 0},
        StatusCase{"CleanSheetImport", goodList, {"-c", "sheet", "-i", "a.csv"}, 0},
        StatusCase{"CleanExport", goodDatabase, {"-e", "foods.pdb"}, 0},
        StatusCase{"CleanCheck", goodList, {"-t", "a.csv"}, 0},
        StatusCase{"FormSwitchesAlone", goodList, {"-c", "sheet", "-c", "handheld"}, 0},
        StatusCase{"ImportOfABadLine",
                   [](TempDir& dir) { writeFile(dir.file("a.csv"), "\"Fruit\",5x\n"); },
                   {"-i", "a.csv"},
                   1},
        StatusCase{"ImportOfAGroupClash",
                   [](TempDir& dir) {
                       // Group A_2 has no suffix and group A gets the suffix _2 from the directive
                       // before it, so both would be written to Nutrova_A_2.pdb.
                       writeFile(dir.file("a.csv"),
                                 foodLine("A_2") + "#setdbsuffix _2\n" + foodLine("A"));
                   },
                   {"-i", "a.csv"},
                   1},
        StatusCase{"ImportOfTooManyRecords",
                   [](TempDir& dir) {
                       std::string text;
                       // All the lines share one group, so they would all go into a single
                       // database. 65536 is one more than an unsigned 16-bit count can hold.
                       for (int i = 0; i < 65536; ++i) {
                           text += foodLine("Fruit");
                       }
                       writeFile(dir.file("a.csv"), text);
                   },
                   {"-i", "a.csv"},
                   1},
        StatusCase{"ImportOfAMissingFile", [](TempDir&) {}, {"-i", "a.csv"}, 1},
        StatusCase{"ImportOfAnUnreadableFile",
                   [](TempDir& dir) { std::filesystem::create_directory(dir.file("a.csv")); },
                   {"-i", "a.csv"},
                   1},
        StatusCase{"ImportOfADatabaseThatCannotBeWritten",
                   [](TempDir& dir) {
                       // The list itself is good. A directory already has the name made from group
                       // Fruit, and a file cannot replace a directory, so only the writing step
                       // fails.
                       goodList(dir);
                       std::filesystem::create_directory(dir.file("Nutrova_Fruit.pdb"));
                   },
                   {"-i", "a.csv"},
                   1},
        StatusCase{"ExportOfACsvThatCannotBeWritten",
                   [](TempDir& dir) {
                       // The database is readable, so the failure can only come from foods.csv,
                       // whose name is taken by a directory.
                       goodDatabase(dir);
                       std::filesystem::create_directory(dir.file("foods.csv"));
                   },
                   {"-c", "sheet", "-e", "foods.pdb"},
                   1},
        StatusCase{"ExportOverItsOwnDatabase",
                   [](TempDir& dir) {
                       // The CSV name is made by replacing the extension, so foods.csv gives
                       // foods.csv again and the export would overwrite its own input. That fails
                       // the pair without being fatal.
                       makeDatabase(dir.file("foods.csv"), {storedRecord(foodLine("Fruit"))});
                   },
                   {"-e", "foods.csv"},
                   1},
        StatusCase{"CheckOfABadLine",
                   [](TempDir& dir) {
                       // The first line is good and the second has 5x for its calories, so one bad
                       // line is enough to turn the status of a check to 1.
                       writeFile(dir.file("a.csv"), foodLine("Fruit") + "Fruit,a,b,c,5x\n");
                   },
                   {"-c", "sheet", "-t", "a.csv"},
                   1},
        StatusCase{"CheckOfAMissingFile", [](TempDir&) {}, {"-t", "a.csv"}, 1},
        StatusCase{"FailedPairThenGoodPairs",
                   goodDatabase,
                   {"-i", "missing.csv", "-e", "foods.pdb", "-t", "foods.csv"},
                   1},
        StatusCase{"InvalidSwitchIsFatal", goodList, {"-i", "a.csv", "-x", "a.csv"}, 3},
        StatusCase{"UnknownFormIsFatal", goodList, {"-c", "Sheet", "-i", "a.csv"}, 3},
        StatusCase{"FatalAfterAFailedPairIsFatal",
                   [](TempDir& dir) { writeFile(dir.file("bad.pdb"), "no database"); },
                   {"-i", "missing.csv", "-e", "bad.pdb"},
                   3}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The import fails because missing.csv is not made. Its error takes the place of a "Processed"
// line, the export then prints its usual two lines, and its success does not bring the status back
// to 0.
TEST_F(CsvFormsTest, AFailedPairLetsEveryLaterPairRun) {
    goodDatabase(dir);
    const RunResult r = run({"-i", "missing.csv", "-e", "foods.pdb"});
    EXPECT_EQ(r.out,
              lines({"Importing from file missing.csv", "Error - unable to open file missing.csv.",
                     "Exporting from PDB foods.pdb", "Processed 1 record(s) from PDB foods.pdb"}));
    EXPECT_EQ(r.status, 1);
}

// ---- -c --------------------------------------------------------------------------------------

TEST_F(CsvFormsTest, AFormAppliesToThePairsAfterItUntilTheNext) {
    // "" inside a quoted text is one " in the sheet form; the handheld form ends the text there.
    const std::string line = row("Fruit,Fresh,1 cup,\"Say \"\"hi\"\"\",52");
    // Both imports read this same file, so only the form in force can explain the different
    // results. The handheld reader leaves the description at the first of the doubled quotes and
    // meets the rest of the text where Calories should be, so its error names Calories although 52
    // is a good number.
    writeFile(dir.file("a.csv"), line);
    const RunResult r = run({"-c", "sheet", "-i", "a.csv", "-c", "handheld", "-i", "a.csv"});
    EXPECT_EQ(r.out,
              lines({"Importing from file a.csv", "Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                     "Processed 1 record(s) from a.csv", "Importing from file a.csv",
                     "Error on line 1: Invalid data for Calories, Nonnumeric data found"}));
    EXPECT_EQ(r.status, 1);
}

// The first pair has already written its database when the bad form is met, and the pair after it
// is not started: a second "Importing" line would break the comparison.
TEST_F(CsvFormsTest, AnUnknownFormEndsTheRunAfterTheEarlierPairs) {
    goodList(dir);
    const RunResult r = run({"-i", "a.csv", "-c", "xyz", "-i", "a.csv"});
    // Spelled out instead of built with lines(), because the fatal message is the last thing
    // printed and has no line end.
    EXPECT_EQ(r.out,
              "Importing from file a.csv\nCreating PDB Nutrova_Fruit.pdb with 1 record(s)\n"
              "Processed 1 record(s) from a.csv\nUnknown CSV form: xyz");
    EXPECT_EQ(r.status, 3);
}

// ---- The sheet form's import -----------------------------------------------------------------

struct SheetCase {
    const char* name;
    std::string csv;
    // When a line is bad, its error is the last entry: no "Creating" or "Processed" line follows
    // it.
    std::vector<std::string> messages;  // between "Importing" and the end of the output
    // These names can differ from the ones in the messages. For group Phở the message says
    // Nutrova_Ph?.pdb, in the handheld's characters, while the file on disk is Nutrova_Phở.pdb.
    // They must stand in the order dir.list() gives, with the capital N before a.csv.
    Names files;                        // the directory afterwards, a.csv included
};

class SheetImportTest : public CsvFormsTest, public ::testing::WithParamInterface<SheetCase> {};

// The whole output is compared, so a missing, extra or misplaced message fails the case. The
// directory is compared as well, which shows that an import with a bad line leaves no database
// behind.
TEST_P(SheetImportTest, PrintsAndWritesAsTheHandheldFormWouldForTheSameFoods) {
    const SheetCase& c = GetParam();
    writeFile(dir.file("a.csv"), c.csv);
    const RunResult r = run({"-c", "sheet", "-i", "a.csv"});
    std::vector<std::string> expected = {"Importing from file a.csv"};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(r.out, lines(expected));
    EXPECT_EQ(dir.list(), c.files);
}

// The last cell has a comma inside its quotes, so the title row cannot be split at every comma.
// Below the first line the same text is taken for a food, and the word Calories in the fifth cell
// gives the nonnumeric error.
const std::string kTitle =
    "Group,Category,Serving,Description,Calories,Calcium (mg),\"Carbs, Total (g)\"\n";
// 30 characters over the limit of 200 for a description.
const std::string kLongDescription(230, 'd');

INSTANTIATE_TEST_SUITE_P(
    Cases, SheetImportTest,
    ::testing::Values(
        SheetCase{
            "TitleRowOnTheFirstLineIsSkipped",
            kTitle + row("Fruit,Fresh,1 cup,Apple,52"),
            {"Skipping line 1: a title row, not a food",
             "Creating PDB Nutrova_Fruit.pdb with 1 record(s)", "Processed 2 record(s) from a.csv"},
            {"Nutrova_Fruit.pdb", "a.csv"}},
        SheetCase{"TitleLikeLineLaterIsABadLine",
                  row("Fruit,Fresh,1 cup,Apple,52") + kTitle,
                  {"Error on line 2: Invalid data for Calories, Nonnumeric data found"},
                  {"a.csv"}},
        SheetCase{
            "TitleRowAfterAByteOrderMark",
            "\xEF\xBB\xBF" + kTitle + row("Fruit,Fresh,1 cup,Apple,52"),
            {"Skipping line 1: a title row, not a food",
             "Creating PDB Nutrova_Fruit.pdb with 1 record(s)", "Processed 2 record(s) from a.csv"},
            {"Nutrova_Fruit.pdb", "a.csv"}},
        SheetCase{"Utf8GroupNamesTheFileInUtf8",
                  row("Café,Fresh,1 cup,Latte,52") + row("Meat/Fish,Fresh,1 cup,Cod,52"),
                  {"Creating PDB Nutrova_Café.pdb with 1 record(s)",
                   "Creating PDB Nutrova_Meat-Fish.pdb with 1 record(s)",
                   "Processed 2 record(s) from a.csv"},
                  {"Nutrova_Café.pdb", "Nutrova_Meat-Fish.pdb", "a.csv"}},
        SheetCase{"HandheldSetFileKeepsItsBytes",
                  row("Caf\xE9,Fresh,1 cup,Latte,52"),
                  {"Creating PDB Nutrova_Caf\xE9.pdb with 1 record(s)",
                   "Processed 1 record(s) from a.csv"},
                  {"Nutrova_Caf\xE9.pdb", "a.csv"}},
        SheetCase{
            "CharacterTheHandheldLacksIsReplacedWithAWarning",
            row("Phở,Soup,1 bowl,Noodles,350"),
            {"Warning on line 1: Group holds U+1EDF, which the handheld cannot show; "
             "written as ?",
             "Creating PDB Nutrova_Ph?.pdb with 1 record(s)", "Processed 1 record(s) from a.csv"},
            {"Nutrova_Phở.pdb", "a.csv"}},
        SheetCase{
            "LongTextIsCutWithAWarning",
            row("Fruit,Fresh,1 cup,Apple,52") +
                row("Fruit,Fresh,1 cup," + kLongDescription + ",52"),
            {"Warning on line 2: Description cut to 200 characters",
             "Creating PDB Nutrova_Fruit.pdb with 2 record(s)", "Processed 2 record(s) from a.csv"},
            {"Nutrova_Fruit.pdb", "a.csv"}},
        SheetCase{"WarningsBeforeABadLineAreTakenAndNothingIsWritten",
                  row("Phở,Soup,1 bowl,Noodles,350") + "Fruit,Fresh,1 cup,Apple,-5\n" +
                      row("Fruit,Fresh,1 cup," + kLongDescription + ",52"),
                  {"Warning on line 1: Group holds U+1EDF, which the handheld cannot show; "
                   "written as ?",
                   "Error on line 2: Invalid data for Calories, Nonnumeric data found"},
                  {"a.csv"}},
        SheetCase{
            "GroupsDifferingInCaseShareTheFirstSpelling",
            row("Fruit,Fresh,1 cup,Apple,52") + row("FRUIT,Fresh,1 cup,Pear,52"),
            {"Creating PDB Nutrova_Fruit.pdb with 2 record(s)", "Processed 2 record(s) from a.csv"},
            {"Nutrova_Fruit.pdb", "a.csv"}},
        SheetCase{"DirectiveInARowOfEmptyCells",
                  row("Fruit,Fresh,1 cup,Apple,52") + "#setdbsuffix _2,,,,,\n" +
                      row("Nuts,Dry,1 oz,Almonds,160"),
                  {"Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                   "Creating PDB Nutrova_Nuts_2.pdb with 1 record(s)",
                   "Processed 3 record(s) from a.csv"},
                  {"Nutrova_Fruit.pdb", "Nutrova_Nuts_2.pdb", "a.csv"}},
        SheetCase{"GroupClashNamesBothSpellings",
                  row("Café_2,Fresh,1 cup,Latte,52") + "#setdbsuffix _2\n" +
                      row("Café,Fresh,1 cup,Mocha,52"),
                  {"Error on line 3: Group \"Café\" would write the same file as group "
                   "\"Café_2\" (Nutrova_Café_2.pdb)"},
                  {"a.csv"}},
        SheetCase{
            "QuotedFieldAcrossLinesIsOneLine",
            row("Fruit,Fresh,1 cup,\"Apple,\nred\",52") + row("Fruit,Fresh,1 cup,Pear,52"),
            {"Creating PDB Nutrova_Fruit.pdb with 2 record(s)", "Processed 2 record(s) from a.csv"},
            {"Nutrova_Fruit.pdb", "a.csv"}},
        SheetCase{"UnclosedQuoteAtTheEndOfTheFile",
                  row("Fruit,Fresh,1 cup,Apple,52") + "Fruit,Fresh,1 cup,\"Apple\n",
                  {"Error on line 2: Invalid data for Description, Missing terminating quote "
                   "character"},
                  {"a.csv"}}),
    [](const ::testing::TestParamInfo<SheetCase>& info) { return std::string(info.param.name); });

TEST_F(CsvFormsTest, SheetDatabasesHoldTheHandheldSetsTexts) {
    // The sheet form turns each doubled quote into one, so the stored description reads Crème
    // "brûlée".
    writeFile(dir.file("a.csv"), row("Café,Fresh,1 cup,\"Crème \"\"brûlée\"\"\",52"));
    // Stops the test if the import fails, as the checks below need the database to exist.
    ASSERT_EQ(run({"-c", "sheet", "-i", "a.csv"}).status, 0);
    // The same name is held in two encodings: UTF-8 in the file system, and one byte, E9, for the
    // é in the name stored inside the database.
    EXPECT_EQ(databaseName(dir.file("Nutrova_Café.pdb")), "Nutrova_Caf\xE9");
    const auto records = readRecords(dir.file("Nutrova_Café.pdb"));
    ASSERT_EQ(records.size(), 1u);
    // The expected record is built from a handheld line with the same food, so both forms must
    // store equal bytes. The literal is split before the last e because a hex escape takes every
    // hex digit that follows, and \xE9e would be read as one number.
    EXPECT_EQ(records[0], storedRecord(handheldLine("Caf\xE9",
                                                    "Cr\xE8me \"br\xFBl\xE9"
                                                    "e\"",
                                                    52)));
}

// ---- The handheld form's UTF-8 warning -------------------------------------------------------

TEST_F(CsvFormsTest, HandheldListsThatPassTheUtf8TestAreWarnedOfOnceBeforeTheDatabases) {
    struct Case {
        const char* name;
        std::string csv;
        bool warned;
    };
    // The warning depends on the file as a whole. Plain ASCII is not warned of, since it reads the
    // same in both encodings, but a byte order mark is enough to count as UTF-8. One byte that
    // does not fit takes the warning away even after valid accents: E8 followed by a quote, or C3,
    // which starts a two-byte character, as the last byte of the file.
    const std::vector<Case> cases = {
        {"Ascii", foodLine("Fruit") + foodLine("Dairy"), false},
        {"Utf8", foodLine("Fruit", "Crème") + foodLine("Café"), true},
        {"Windows1252", foodLine("Fruit", "Cr\xE8me"), false},
        {"ByteOrderMarkBeforeAscii", "\xEF\xBB\xBF" + foodLine("Fruit"), true},
        {"Utf8ThenAStrayByte", foodLine("Fruit", "Crème") + foodLine("Fruit", "\xE8"), false},
        {"Utf8CutShortAtTheEnd", foodLine("Fruit", "Crème") + "\xC3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One fixture serves all the cases, so the list and databases of the case before are
        // removed first.
        for (const std::string& name : dir.list()) {
            std::filesystem::remove(dir.file(name));
        }
        writeFile(dir.file("a.csv"), c.csv);
        const RunResult r = run({"-i", "a.csv"});
        // The line end is part of the search, so the warning must end its line with nothing after
        // it.
        const std::size_t warning = r.out.find(kUtf8Warning + "\n");
        EXPECT_EQ(warning != std::string::npos, c.warned) << r.out;
        if (warning != std::string::npos) {
            // The position after the first line end is the start of the second line, and the first
            // line is the "Importing" one.
            EXPECT_EQ(warning, r.out.find('\n') + 1) << "right after the Importing line";
            // The search starts one character past the first match, so it can find only a second
            // copy.
            EXPECT_EQ(r.out.find(kUtf8Warning, warning + 1), std::string::npos) << "once";
            EXPECT_LT(warning, r.out.find("Creating PDB"));
        }
    }
    // A bad line stops the import before the whole file is read: no warning.
    writeFile(dir.file("a.csv"), foodLine("Café") + "\"Fruit\",\"a\",\"b\",\"c\",5x\n");
    EXPECT_EQ(run({"-i", "a.csv"}).out,
              lines({"Importing from file a.csv",
                     "Error on line 2: Invalid data for Calories, Nonnumeric data found"}));
}

TEST_F(CsvFormsTest, HandheldTextsLongerThanTheirLimitsAreCutWithAWarning) {
    // Each text is one character over its limit: 81 against 80 for the group, 201 against 200 for
    // the description.
    std::string line = foodLine(std::string(81, 'g'), std::string(201, 'd'));
    writeFile(dir.file("a.csv"), foodLine("Fruit") + line);
    const RunResult r = run({"-i", "a.csv"});
    EXPECT_EQ(r.out,
              lines({"Importing from file a.csv", "Warning on line 2: Group cut to 80 characters",
                     "Warning on line 2: Description cut to 200 characters",
                     "Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                     "Creating PDB Nutrova_" + std::string(23, 'g') + ".pdb with 1 record(s)",
                     "Processed 2 record(s) from a.csv"}));
}

// ---- The sheet form's export -----------------------------------------------------------------

TEST_F(CsvFormsTest, SheetExportWritesTheTitleRowThenOneSheetLinePerRecord) {
    // This description needs everything the sheet form does to a text: the comma calls for quotes
    // around it and each inner quote must be doubled. The group's E9 byte must come out as a UTF-8
    // é.
    const std::string quoted = handheldLine("Caf\xE9", "Say \"hi\", 2%", 52);
    makeDatabase(dir.file("foods.pdb"),
                 {storedRecord(quoted), storedRecord(foodLine("Fruit", "Apple", 7, "1.5"))});
    const RunResult r = run({"-c", "sheet", "-e", "foods.pdb"});
    EXPECT_EQ(r.status, 0);
    const std::string csv = readFile(dir.file("foods.csv"));
    // Taken up to and including the first line end, so that title.size() is where the first food
    // starts.
    const std::string title = csv.substr(0, csv.find('\n') + 1);
    // rfind from position 0 matches only at the start. The titles of the amounts are left open
    // here.
    EXPECT_EQ(title.rfind("Group,Category,Serving,Description,Calories,", 0), 0u) << title;
    std::string amounts0, amounts15;
    // 21 cells for each record, written as ",0" and ",1.5", so 1.5 must not gain or lose digits on
    // its way out.
    for (int i = 0; i < 21; ++i) {
        amounts0 += ",0";
        amounts15 += ",1.5";
    }
    // The second record has no text that needs quotes, so its cells are written plain.
    EXPECT_EQ(csv.substr(title.size()), "Café,Fresh,1 cup,\"Say \"\"hi\"\", 2%\",52" + amounts0 +
                                            "\n" + "Fruit,Fresh,1 cup,Apple,7" + amounts15 + "\n");
    // And back: the same records.
    std::filesystem::rename(dir.file("foods.csv"), dir.file("back.csv"));
    // The exported title row has to be skipped as a title here, or the import would end with
    // status 1.
    ASSERT_EQ(run({"-c", "sheet", "-i", "back.csv"}).status, 0);
    // The import splits the two foods by group, so the Café database holds just the first record.
    // It must equal the original byte for byte.
    EXPECT_EQ(readRecords(dir.file("Nutrova_Café.pdb")), Names{storedRecord(quoted)});
}

// ---- -t --------------------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    // The word given to -c. Each case names its form, handheld included.
    const char* form;
    std::string csv;
    std::vector<std::string> messages;  // between "Checking file" and the summary
    // Kept apart from the messages because it is the last line whether or not the list has bad
    // lines.
    std::string summary;
    int status;
};

class CheckTest : public CsvFormsTest, public ::testing::WithParamInterface<CheckCase> {};

// A check prints no "Creating" line, and a.csv must be the only file in the directory afterwards,
// even for a list without a fault.
TEST_P(CheckTest, ReportsEveryBadLineAndWarningThenTheSummaryAndWritesNothing) {
    const CheckCase& c = GetParam();
    writeFile(dir.file("a.csv"), c.csv);
    const RunResult r = run({"-c", c.form, "-t", "a.csv"});
    std::vector<std::string> expected = {"Checking file a.csv"};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    expected.push_back(c.summary);
    EXPECT_EQ(r.out, lines(expected));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.list(), Names{"a.csv"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTest,
    ::testing::Values(
        CheckCase{"GoodHandheldList",
                  "handheld",
                  foodLine("Fruit") + "\n" + foodLine("Dairy"),
                  {},
                  "Checked 3 line(s) of a.csv: 2 food(s) in 2 group(s), 0 bad line(s)",
                  0},
        CheckCase{"EveryBadLineWithItsOwnCause",
                  "handheld",
                  foodLine("Fruit") + "\"Fruit\",\"short\"\n" + foodLine("Fruit") +
                      "\"Fruit\",\"a\",\"b\",\"c\",5x\n" + foodLine("A_2") + "#setdbsuffix _2\n" +
                      foodLine("A"),
                  {"Error on line 2: Invalid import line",
                   "Error on line 4: Invalid data for Calories, Nonnumeric data found",
                   "Error on line 7: Group \"A\" would write the same file as group \"A_2\" "
                   "(Nutrova_A_2.pdb)"},
                  "Checked 7 line(s) of a.csv: 3 food(s) in 2 group(s), 3 bad line(s)",
                  1},
        CheckCase{"WarningsAndBadLinesInLineOrder",
                  "sheet",
                  kTitle + row("Phở,Soup,1 bowl,Noodles,350") + "Fruit,Fresh,1 cup,Apple,-5\n" +
                      row("Fruit,Fresh,1 cup," + kLongDescription + ",52") +
                      "Fruit,Fresh,1 cup,\"Apple\n",
                  {"Skipping line 1: a title row, not a food",
                   "Warning on line 2: Group holds U+1EDF, which the handheld cannot show; "
                   "written as ?",
                   "Error on line 3: Invalid data for Calories, Nonnumeric data found",
                   "Warning on line 4: Description cut to 200 characters",
                   "Error on line 5: Invalid data for Description, Missing terminating quote "
                   "character"},
                  "Checked 5 line(s) of a.csv: 2 food(s) in 2 group(s), 2 bad line(s)",
                  1},
        CheckCase{"HandheldUtf8ListIsWarnedOfBeforeTheSummary",
                  "handheld",
                  foodLine("Café"),
                  {kUtf8Warning},
                  "Checked 1 line(s) of a.csv: 1 food(s) in 1 group(s), 0 bad line(s)",
                  0}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// ---- The check of a list in memory ------------------------------------------------------------

TEST(ListCheckTest, ReturnsEveryBadLineWithItsFieldAndTextAndEveryWarning) {
    struct Bad {
        unsigned long long line;
        // Without the "Error on line N: " that the program prints before it, as the line number
        // has its own member.
        std::string message;
        // Counted from 0, so Calories is 4. It is -1 when the fault belongs to the line as a
        // whole, and then the marked range covers all of its text.
        int field;
        // The line without its line end, be it \n or \r\n. A line end inside a quoted field is
        // kept.
        std::string text;
        std::string marked;  // text's bytes [begin, end)
    };
    struct Case {
        const char* name;
        nutrova::CsvForm form;
        std::string bytes;
        std::vector<Bad> bad;
        std::vector<std::pair<unsigned long long, std::string>> warnings;
        unsigned long long lines, foods;
        std::size_t groups;
    };
    const std::string good = row("Fruit,Fresh,1 cup,Apple,52");
    const std::vector<Case> cases = {
        {"Empty", nutrova::CsvForm::Sheet, "", {}, {}, 0, 0, 0},
        {"SheetBadFieldsAndWarnings",
         nutrova::CsvForm::Sheet,
         "\xEF\xBB\xBF" + kTitle + good + "Fruit,Fresh,\"1\ncup\",Apple,5x\r\n" +
             row("Phở,Soup,1 bowl,Noodles,350") + "Nuts,Dry\n",
         {{3, "Invalid data for Calories, Nonnumeric data found", 4,
           "Fruit,Fresh,\"1\ncup\",Apple,5x", "5x"},
          {5, "Invalid import line", -1, "Nuts,Dry", "Nuts,Dry"}},
         {{1, "Skipping line 1: a title row, not a food"},
          {4,
           "Warning on line 4: Group holds U+1EDF, which the handheld cannot show; written as "
           "?"}},
         5,
         2,
         2},
        {"HandheldClashAndUtf8",
         nutrova::CsvForm::Handheld,
         foodLine("A_2") + "#setdbsuffix _2\r\n" + foodLine("A") + foodLine("Café"),
         {{3, "Group \"A\" would write the same file as group \"A_2\" (Nutrova_A_2.pdb)", -1,
           foodLine("A").substr(0, foodLine("A").size() - 1),
           foodLine("A").substr(0, foodLine("A").size() - 1)}},
         {{0,
           "Warning: list.csv is UTF-8; the handheld shows its accented letters wrongly, -c "
           "sheet converts them"}},
         4,
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is passed as bytes, and list.csv is only the name to be used in the UTF-8
        // warning. No file of that name is made.
        const ListCheck check = checkFoodList(c.bytes, c.form, "list.csv");
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(check.badLines.size(), c.bad.size());
        for (std::size_t i = 0; i < c.bad.size(); ++i) {
            const ListCheck::BadLine& got = check.badLines[i];
            EXPECT_EQ(got.line, c.bad[i].line);
            EXPECT_EQ(got.message, c.bad[i].message);
            EXPECT_EQ(got.field, c.bad[i].field);
            EXPECT_EQ(got.text, c.bad[i].text);
            // Both bounds are checked before the cut: an end below begin would wrap around as an
            // unsigned length, and a begin past the text would make substr throw.
            ASSERT_LE(got.begin, got.end);
            ASSERT_LE(got.end, got.text.size());
            EXPECT_EQ(got.text.substr(got.begin, got.end - got.begin), c.bad[i].marked);
        }
        ASSERT_EQ(check.warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_EQ(check.warnings[i].line, c.warnings[i].first);
            EXPECT_EQ(check.warnings[i].text, c.warnings[i].second);
        }
        EXPECT_EQ(check.lines, c.lines);
        EXPECT_EQ(check.foods, c.foods);
        EXPECT_EQ(check.groups, c.groups);
    }
}

}  // namespace
