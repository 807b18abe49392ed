// The import driver, run through the program in a fresh directory per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "food_lines.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::databaseName;
using nutrova::testing::foodLine;
using nutrova::testing::readFile;
using nutrova::testing::readRecords;
using nutrova::testing::runProgram;
using nutrova::testing::RunResult;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;
using Names = std::vector<std::string>;

// Checks what an import prints, returns and leaves on disk by running the built executable as a
// child and looking only from outside. A test builds its CSV text from food lines, saves it in the
// fixture's directory and starts the program there, so the relative names on the command line and
// in the messages match. It then compares the whole output and the directory listing, and often
// reads the databases back record by record. Files stay between runs within one test, so a second
// import meets the first one's databases; several tests depend on that, and others delete them
// first.
class ImportTest : public ::testing::Test {
  protected:
    // The last argument is the child's working directory, so "a.csv" on the command line means the
    // file in dir.
    RunResult run(const std::vector<std::string>& args) {
        return runProgram(NUTROVADB_EXE, args, dir.path().string());
    }
    // Imports text as a.csv and returns the result.
    RunResult import(const std::string& text) {
        // A second call in the same test replaces a.csv but leaves the databases of the earlier
        // run in place.
        writeFile(dir.file("a.csv"), text);
        return run({"-i", "a.csv"});
    }
    // Puts a line feed after every line, the last one included. Messages that end the program
    // without a line feed must therefore be appended to the result, not passed in.
    std::string out(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        return text;
    }
    // The Group text of a stored record (big-endian offsets; the group comes first).
    static std::string groupOf(const std::string& record) { return record.c_str() + 73; }

    // Shared by all runs of one test. GoogleTest builds a new fixture for each test, so nothing
    // carries over to the next.
    TempDir dir;
};

// Fruit is read first, yet Dairy is reported first: the messages follow the group names, not the
// order of the lines.
TEST_F(ImportTest, WritesOneDatabasePerGroupInNameOrder) {
    auto r = import(foodLine("Fruit") + foodLine("Dairy", "Milk") + foodLine("Fruit", "Pear"));
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "Creating PDB Nutrova_Dairy.pdb with 1 record(s)",
                   "Creating PDB Nutrova_Fruit.pdb with 2 record(s)",
                   "Processed 3 record(s) from a.csv"}));
    EXPECT_EQ(r.status, 0);
    // The expected names are in byte order, where capitals come before small letters, so
    // "Nutrova_" stands before "a.csv".
    EXPECT_EQ(dir.list(), (Names{"Nutrova_Dairy.pdb", "Nutrova_Fruit.pdb", "a.csv"}));

    std::string file = readFile(dir.file("Nutrova_Fruit.pdb"));
    EXPECT_EQ(file.substr(60, 8), "xprtNuVo");  // type, then creator
    EXPECT_EQ(databaseName(dir.file("Nutrova_Fruit.pdb")), "Nutrova_Fruit");
    auto records = readRecords(dir.file("Nutrova_Fruit.pdb"));
    // ASSERT, not EXPECT: the lines below index the records and must not run when there are fewer.
    ASSERT_EQ(records.size(), 2u);
    // Fruit / Fresh / 1 cup / Apple, 52 calories: offsets 0, 6, 12, 18 big-endian, 97 bytes.
    EXPECT_EQ(records[0].size(), 97u);
    // The length 10 is needed because the text holds zero bytes, at which a plain literal would
    // end. "Fruit", "Fresh" and "1 cup" each take 6 bytes with their terminator, which gives the
    // offsets 0, 6, 12 and 18; 0x34 is 52. The texts start at byte 73, and 73 + 4 * 6 = 97.
    EXPECT_EQ(records[0].substr(0, 10), std::string("\0\0\0\x06\0\x0c\0\x12\0\x34", 10));
    // The description starts at 73 + 18 = 91. The substring runs to the end of the record, so this
    // also shows that nothing follows the terminator of "Pear".
    EXPECT_EQ(records[1].substr(73 + 18), std::string("Pear\0", 5));
}

// Four lines are read: a directive, a food, a blank and a food. "Processed" counts all four, the
// database only the two foods. The directive's empty suffix leaves the file name as it was.
TEST_F(ImportTest, CountsEveryLineReadIncludingBlankAndDirectiveLines) {
    auto r = import("#setdbsuffix \n" + foodLine("Fruit") + "\n" + foodLine("Fruit"));
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "Creating PDB Nutrova_Fruit.pdb with 2 record(s)",
                   "Processed 4 record(s) from a.csv"}));
}

// The lines before the bad one are valid, but none of their groups reaches the disk, and an older
// Nutrova_Fruit.pdb keeps its content. This holds only as long as no database is written before
// the whole input has been accepted.
TEST_F(ImportTest, BadLineWritesNothing) {
    writeFile(dir.file("Nutrova_Fruit.pdb"), "earlier");
    auto r = import(foodLine("Fruit") + foodLine("Dairy") + "\"Fruit\",\"short line\"\n" +
                    foodLine("Nuts"));
    EXPECT_EQ(r.out, out({"Importing from file a.csv", "Error on line 3: Invalid import line"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.list(), (Names{"Nutrova_Fruit.pdb", "a.csv"}));
    EXPECT_EQ(readFile(dir.file("Nutrova_Fruit.pdb")), "earlier");
}

// All 21 amounts of the second line are "x", yet a single field is named: one error ends the
// import.
TEST_F(ImportTest, ParserErrorNamesLineAndField) {
    auto r = import(foodLine("Fruit") + foodLine("Fruit", "Apple", 52, "x"));
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv",
                   "Error on line 2: Invalid data for Calcium (mg), Nonnumeric data found"}));
}

// Both slashes turn into a dash and case is ignored when groups are matched, so the four lines
// make one group. The first spelling names the file; each record keeps its own case, but with the
// slash already replaced.
TEST_F(ImportTest, SpellingsOfOneGroupShareTheFirstOnesDatabase) {
    auto r = import(foodLine("Meat/Fish") + foodLine("Meat\\Fish") + foodLine("meat-fish") +
                    foodLine("MEAT-FISH"));
    EXPECT_EQ(r.out, out({"Importing from file a.csv",
                          "Creating PDB Nutrova_Meat-Fish.pdb with 4 record(s)",
                          "Processed 4 record(s) from a.csv"}));
    auto records = readRecords(dir.file("Nutrova_Meat-Fish.pdb"));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(groupOf(records[0]), "Meat-Fish");
    EXPECT_EQ(groupOf(records[1]), "Meat-Fish");
    EXPECT_EQ(groupOf(records[2]), "meat-fish");
    EXPECT_EQ(groupOf(records[3]), "MEAT-FISH");
}

// Fruit got its file name before the directive and keeps it for the later line too. Dairy first
// appears after it and takes the suffix, whose slash becomes a dash like one in a group name:
// "_2/b" gives "_2-b".
TEST_F(ImportTest, SuffixNamesOnlyDatabasesCreatedAfterIt) {
    auto r =
        import(foodLine("Fruit") + "#setdbsuffix _2/b\n" + foodLine("Fruit") + foodLine("Dairy"));
    EXPECT_EQ(r.out, out({"Importing from file a.csv",
                          "Creating PDB Nutrova_Dairy_2-b.pdb with 1 record(s)",
                          "Creating PDB Nutrova_Fruit.pdb with 2 record(s)",
                          "Processed 4 record(s) from a.csv"}));
    EXPECT_EQ(dir.list(), (Names{"Nutrova_Dairy_2-b.pdb", "Nutrova_Fruit.pdb", "a.csv"}));
}

// Texts seen before, spellings not seen before and a new suffix in between: every Fruit line
// goes to the first database, whatever its spelling, and keeps its own Group text.
TEST_F(ImportTest, KnownGroupsKeepTheirDatabaseInEverySpellingAfterASuffix) {
    // Seven lines: five spellings of Fruit, one directive and one Dairy. Only Dairy is new after
    // the directive, so only its file gets "_2".
    auto r = import(foodLine("Fruit") + foodLine("FRUIT") + "#setdbsuffix _2\n" +
                    foodLine("Fruit") + foodLine("fRuit") + foodLine("FRUIT") + foodLine("Dairy"));
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "Creating PDB Nutrova_Dairy_2.pdb with 1 record(s)",
                   "Creating PDB Nutrova_Fruit.pdb with 5 record(s)",
                   "Processed 7 record(s) from a.csv"}));
    auto records = readRecords(dir.file("Nutrova_Fruit.pdb"));
    ASSERT_EQ(records.size(), 5u);
    const char* const spellings[] = {"Fruit", "FRUIT", "Fruit", "fRuit", "FRUIT"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The index is added to a failure message, to tell which spelling went wrong.
        EXPECT_EQ(groupOf(records[i]), spellings[i]) << i;
    }
}

// The 40-character suffix is dropped with a message and the import goes on, so A gets no suffix.
// The 39-character one is taken for B.
TEST_F(ImportTest, SuffixOf39CharactersIsTakenAnd40Ignored) {
    const std::string s39(39, 's');
    auto r = import("#setdbsuffix " + s39 + "x\n" + foodLine("A") + "#setdbsuffix " + s39 + "\n" +
                    foodLine("B"));
    // The "Creating PDB" line shows the database name, cut to 31 characters, and not the file
    // name: "Nutrova_B" has 9, which leaves room for 22 of the 39. The directory listing below has
    // all 39.
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "#setdbsuffix  argument is too large, igonred",
                   "Creating PDB Nutrova_A.pdb with 1 record(s)",
                   "Creating PDB Nutrova_B" + s39.substr(0, 22) + ".pdb with 1 record(s)",
                   "Processed 4 record(s) from a.csv"}));
    EXPECT_EQ(dir.list(), (Names{"Nutrova_A.pdb", "Nutrova_B" + s39 + ".pdb", "a.csv"}));
}

// Without the blank after it, the word is not taken as a directive but read as a food line, which
// it cannot be.
TEST_F(ImportTest, DirectiveNeedsItsBlank) {
    auto r = import("#setdbsuffix\n");
    EXPECT_EQ(r.out, out({"Importing from file a.csv", "Error on line 1: Invalid import line"}));
}

// An empty group is accepted and leaves just the prefix. For the long one, the 8 characters of
// "Nutrova_" leave 23 of the 80 for the database name.
TEST_F(ImportTest, EmptyAndLongGroupNames) {
    const std::string g80(80, 'g');
    auto r = import(foodLine("") + foodLine(g80));
    // The database name keeps 31 characters; the file carries the whole name.
    EXPECT_EQ(r.out, out({"Importing from file a.csv", "Creating PDB Nutrova_.pdb with 1 record(s)",
                          "Creating PDB Nutrova_" + g80.substr(0, 23) + ".pdb with 1 record(s)",
                          "Processed 2 record(s) from a.csv"}));
    EXPECT_EQ(dir.list(), (Names{"Nutrova_.pdb", "Nutrova_" + g80 + ".pdb", "a.csv"}));
    EXPECT_EQ(databaseName(dir.file("Nutrova_" + g80 + ".pdb")), "Nutrova_" + g80.substr(0, 23));
}

TEST_F(ImportTest, LineOf1023CharactersTakesTwoReads) {
    // Exactly 26 fields filling 1023 characters: the first read ends inside the last field.
    std::string base = foodLine("Fruit", "");
    // base ends with a line feed, which does not count towards the 1023, hence the - 1. The
    // padding brings the text to 1023 characters and the line feed makes 1024.
    std::string full = foodLine("Fruit", std::string(1023 - (base.size() - 1), 'd'));
    ASSERT_EQ(full.size(), 1024u);
    auto r = import(full);
    EXPECT_EQ(r.out, out({"Importing from file a.csv", "Error on line 1: Invalid import line"}));

    // A 27th field that reaches the limit is cut off, and the line feed is a blank second read.
    std::string extra = base.substr(0, base.size() - 1) + ",";
    // The same size reached differently: the 26 valid fields stay whole and only a surplus 27th
    // field is padded up to the limit.
    extra += std::string(1023 - extra.size(), 'x') + "\n";
    ASSERT_EQ(extra.size(), 1024u);
    r = import(extra);
    // One line of text is counted as two, because the line feed left over from the first read is
    // counted as a blank line.
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                   "Processed 2 record(s) from a.csv"}));
}

// An unreadable file does not stop the pairs after it, but the exit status stays 1 although the
// last import succeeds. The empty a.csv is still there from the first run.
TEST_F(ImportTest, EmptyFileAndMissingFile) {
    auto r = import("");
    EXPECT_EQ(r.out, out({"Importing from file a.csv", "Processed 0 record(s) from a.csv"}));
    r = run({"-i", "missing.csv", "-i", "a.csv"});
    EXPECT_EQ(r.out,
              out({"Importing from file missing.csv", "Error - unable to open file missing.csv.",
                   "Importing from file a.csv", "Processed 0 record(s) from a.csv"}));
    EXPECT_EQ(r.status, 1);
}

// The text includes a blank line and a quoted comma, so both are checked with each kind of line
// end.
TEST_F(ImportTest, CrLfLinesImportLikeLfLines) {
    std::string lf = foodLine("Fruit") + "\n" + foodLine("Dairy", "Milk, 2%", 122, "1.5");
    std::string crlf;
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    auto r = import(lf);
    // These must be read before the next import, which writes the same two files again.
    auto fruit = readRecords(dir.file("Nutrova_Fruit.pdb"));
    auto dairy = readRecords(dir.file("Nutrova_Dairy.pdb"));
    auto r2 = import(crlf);
    EXPECT_EQ(r2.out, r.out);
    EXPECT_EQ(readRecords(dir.file("Nutrova_Fruit.pdb")), fruit);
    EXPECT_EQ(readRecords(dir.file("Nutrova_Dairy.pdb")), dairy);
    // A lone carriage return stays data: here it ends the last amount.
    std::string line = foodLine("Fruit");
    // The line gets two carriage returns before the line feed. One goes with the line feed, the
    // other stays at the end of the last amount and makes it nonnumeric.
    auto r3 = import(line.substr(0, line.size() - 1) + "\r\r\n");
    EXPECT_EQ(r3.out, out({"Importing from file a.csv",
                           "Error on line 1: Invalid data for Zinc (mg), Nonnumeric data found"}));
}

// The switches are carried out pair by pair, so a.csv is fully imported before -x is found to be
// unknown.
TEST_F(ImportTest, DatabasesOfEarlierPairsSurviveAFatalEnd) {
    writeFile(dir.file("a.csv"), foodLine("Fruit"));
    auto r = run({"-i", "a.csv", "-x", "b"});
    // The final message has no line feed, so it is added after out() and not inside it.
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                   "Processed 1 record(s) from a.csv"}) +
                  "Invalid command line switch: -x");
    EXPECT_EQ(r.err, "\r\nabnormal program termination\r\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(readRecords(dir.file("Nutrova_Fruit.pdb")).size(), 1u);
}

// As with an unknown switch, the lack of a file name shows only when -e is reached, after the
// first import is done.
TEST_F(ImportTest, MissingFileNameAfterLastSwitchIsFatal) {
    writeFile(dir.file("a.csv"), foodLine("Fruit"));
    auto r = run({"-i", "a.csv", "-e"});
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv", "Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                   "Processed 1 record(s) from a.csv"}) +
                  "Missing file name for switch -e");
    EXPECT_EQ(r.status, 3);
}

// Both files hold a Fruit group. The second import replaces that database instead of adding to it,
// so one Kiwi record remains, not three records.
TEST_F(ImportTest, EachImportWritesItsDatabasesAfresh) {
    writeFile(dir.file("a.csv"), foodLine("Fruit") + foodLine("Fruit"));
    writeFile(dir.file("b.csv"), foodLine("Fruit", "Kiwi") + foodLine("Dairy"));
    auto r = run({"-i", "a.csv", "-i", "b.csv"});
    EXPECT_EQ(r.status, 0);
    auto records = readRecords(dir.file("Nutrova_Fruit.pdb"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(73 + 18), std::string("Kiwi\0", 5));
    EXPECT_EQ(dir.list(), (Names{"Nutrova_Dairy.pdb", "Nutrova_Fruit.pdb", "a.csv", "b.csv"}));
}

// 65535 is the largest value of the 16-bit record count in a PDB header, so the last allowed size
// and the first refused one are both tried.
TEST_F(ImportTest, AGroupHoldsAtMost65535Records) {
    const std::string line = foodLine("Fruit");
    std::string text;
    for (int i = 0; i < 65535; ++i) {
        text += line;
    }
    auto r = import(text);
    EXPECT_EQ(r.out, out({"Importing from file a.csv",
                          "Creating PDB Nutrova_Fruit.pdb with 65535 record(s)",
                          "Processed 65535 record(s) from a.csv"}));
    // Removed so that the last listing can show that the refused import wrote nothing.
    std::filesystem::remove(dir.file("Nutrova_Fruit.pdb"));

    r = import(text + foodLine("Dairy") + line);
    EXPECT_EQ(r.out, out({"Importing from file a.csv",
                          "Error on line 65537: Too many records for one database"}));
    EXPECT_EQ(dir.list(), (Names{"a.csv"}));
}

}  // namespace

// ---- Two groups never write one file; shared database names are reported -------------------

struct ClashCase {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores.
    const char* name;
    std::string csv;
    std::vector<std::string> messages;  // between "Importing" and the end of the output
    Names files;                        // the directory afterwards, a.csv included
};

// ImportTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ImportClashTest : public ImportTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(ImportClashTest, ReportsTheClashAndWritesAsTold) {
    const ClashCase& c = GetParam();
    auto r = import(c.csv);
    std::vector<std::string> lines = {"Importing from file a.csv"};
    lines.insert(lines.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(r.out, out(lines));
    // rfind with position 0 matches only at the start, so this asks whether the last message
    // begins with the error text. The empty check comes first because back() on an empty vector is
    // undefined.
    const bool refused = !c.messages.empty() && c.messages.back().rfind("Error on line", 0) == 0;
    EXPECT_EQ(r.status, refused ? 1 : 0);
    EXPECT_EQ(dir.list(), c.files);
}

// The file names have 8 + 30 + 1 characters. The cut at 31 removes the digit that tells them
// apart, so all such groups get one database name.
const std::string kLong30(30, 'L');  // "Nutrova_" + 30 characters: a cut database name

// Clashes are judged by the full file name, slashes replaced and suffix added: "A" with "_2" meets
// "A_2". A known group is matched first, so "a_2" joins "A_2" and takes no suffix. Names differing
// in case count as different files, so that case needs a file system that tells case apart; "Ab"
// is created first because its group "A" sorts before "AB". A shared database name only warns,
// pairing each later file with the first: 1 and 2, then 1 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportClashTest,
    ::testing::Values(
        ClashCase{"GroupAfterSuffixMeetsGroupNamedLikeBoth",
                  foodLine("A_2") + "#setdbsuffix _2\n" + foodLine("A"),
                  {"Error on line 3: Group \"A\" would write the same file as group \"A_2\" "
                   "(Nutrova_A_2.pdb)"},
                  {"a.csv"}},
        ClashCase{"EmptyGroupAfterSuffixEqualToAGroup",
                  foodLine("x") + "#setdbsuffix x\n" + foodLine(""),
                  {"Error on line 3: Group \"\" would write the same file as group \"x\" "
                   "(Nutrova_x.pdb)"},
                  {"a.csv"}},
        ClashCase{"SlashesAreReplacedBeforeTheComparison",
                  foodLine("A-B") + "#setdbsuffix -B\n" + foodLine("A/B") + foodLine("A"),
                  {"Error on line 4: Group \"A\" would write the same file as group \"A-B\" "
                   "(Nutrova_A-B.pdb)"},
                  {"a.csv"}},
        ClashCase{
            "KnownGroupAfterSuffixKeepsItsFileWithoutClash",
            foodLine("A_2") + "#setdbsuffix _2\n" + foodLine("a_2") + foodLine("B"),
            {"Creating PDB Nutrova_A_2.pdb with 2 record(s)",
             "Creating PDB Nutrova_B_2.pdb with 1 record(s)", "Processed 4 record(s) from a.csv"},
            {"Nutrova_A_2.pdb", "Nutrova_B_2.pdb", "a.csv"}},
        ClashCase{
            "FileNamesDifferingInCaseOnlyAreDistinct",
            foodLine("AB") + "#setdbsuffix b\n" + foodLine("A"),
            {"Creating PDB Nutrova_Ab.pdb with 1 record(s)",
             "Creating PDB Nutrova_AB.pdb with 1 record(s)", "Processed 3 record(s) from a.csv"},
            {"Nutrova_AB.pdb", "Nutrova_Ab.pdb", "a.csv"}},
        ClashCase{"NamesCutTo31CharactersAreShared",
                  foodLine(kLong30 + "1") + foodLine(kLong30 + "2") + foodLine(kLong30 + "3") +
                      foodLine("Short"),
                  {"Creating PDB Nutrova_" + kLong30.substr(0, 23) + ".pdb with 1 record(s)",
                   "Creating PDB Nutrova_" + kLong30.substr(0, 23) + ".pdb with 1 record(s)",
                   "Creating PDB Nutrova_" + kLong30.substr(0, 23) + ".pdb with 1 record(s)",
                   "Creating PDB Nutrova_Short.pdb with 1 record(s)",
                   "Warning: Nutrova_" + kLong30 + "1.pdb and Nutrova_" + kLong30 +
                       "2.pdb share the database name Nutrova_" + kLong30.substr(0, 23) +
                       "; a handheld keeps only one of them",
                   "Warning: Nutrova_" + kLong30 + "1.pdb and Nutrova_" + kLong30 +
                       "3.pdb share the database name Nutrova_" + kLong30.substr(0, 23) +
                       "; a handheld keeps only one of them",
                   "Processed 4 record(s) from a.csv"},
                  {"Nutrova_" + kLong30 + "1.pdb", "Nutrova_" + kLong30 + "2.pdb",
                   "Nutrova_" + kLong30 + "3.pdb", "Nutrova_Short.pdb", "a.csv"}}),
    [](const ::testing::TestParamInfo<ClashCase>& described) { return described.param.name; });

// ---- A UTF-8 byte-order mark before the first line -------------------------------------------

TEST_F(ImportTest, ByteOrderMarkAtTheStartIsSkipped) {
    const std::string mark = "\xEF\xBB\xBF";
    auto withMark = import(mark + foodLine("Fruit") + foodLine("Dairy"));
    // Read now, because the import without the mark overwrites this database.
    auto fruit = readRecords(dir.file("Nutrova_Fruit.pdb"));
    auto withoutMark = import(foodLine("Fruit") + foodLine("Dairy"));
    // A file that starts with the mark is UTF-8, which the handheld form warns of.
    const std::string warning =
        "Warning: a.csv is UTF-8; the handheld shows its accented letters wrongly, -c sheet "
        "converts them";
    EXPECT_EQ(withMark.out, out({"Importing from file a.csv", warning,
                                 "Creating PDB Nutrova_Dairy.pdb with 1 record(s)",
                                 "Creating PDB Nutrova_Fruit.pdb with 1 record(s)",
                                 "Processed 2 record(s) from a.csv"}));
    // Cuts out the warning and its line feed, hence the + 1, to show that the mark changes nothing
    // else in the output. This alters withMark.out, so the full comparison has to come before it.
    EXPECT_EQ(withMark.out.replace(withMark.out.find(warning), warning.size() + 1, ""),
              withoutMark.out);
    EXPECT_EQ(fruit, readRecords(dir.file("Nutrova_Fruit.pdb")));
    // at() throws if there is no record, where an index would read past the end. The group text
    // shows that no byte of the mark got into the data.
    EXPECT_EQ(groupOf(fruit.at(0)), "Fruit");
    EXPECT_EQ(dir.list(), (Names{"Nutrova_Dairy.pdb", "Nutrova_Fruit.pdb", "a.csv"}));
}

// The directive is recognized only if the mark is removed before the line is examined; the "_2" in
// the file name proves it. The literal can run on into "#" because that is not a hexadecimal
// digit.
TEST_F(ImportTest, ByteOrderMarkBeforeADirectiveLetsTheDirectiveWork) {
    auto r = import("\xEF\xBB\xBF#setdbsuffix _2\n" + foodLine("Fruit"));
    EXPECT_EQ(r.out,
              out({"Importing from file a.csv",
                   "Warning: a.csv is UTF-8; the handheld shows its accented letters wrongly, -c "
                   "sheet converts them",
                   "Creating PDB Nutrova_Fruit_2.pdb with 1 record(s)",
                   "Processed 2 record(s) from a.csv"}));
}

// Only the very start of the file is looked at: a mark anywhere else, or a part of one, stays
// data of the group it stands in.
TEST_F(ImportTest, ByteOrderMarkElsewhereStaysData) {
    // Before the second line, the mark and the quotes become that line's group.
    import(foodLine("Fruit") + "\xEF\xBB\xBF" + foodLine("Fruit"));
    // The field no longer begins with its quote, so the quotes count as ordinary characters and
    // end up in the file name. Bytes from 0x80 up compare as greater than letters, which puts this
    // name after Nutrova_Fruit.pdb.
    EXPECT_EQ(dir.list(),
              (Names{"Nutrova_Fruit.pdb", "Nutrova_\xEF\xBB\xBF\"Fruit\".pdb", "a.csv"}));
    // Both databases go, so that the next listing holds only what the second import writes.
    std::filesystem::remove(dir.file("Nutrova_Fruit.pdb"));
    std::filesystem::remove(dir.file("Nutrova_\xEF\xBB\xBF\"Fruit\".pdb"));
    // The first two bytes of a mark are no mark.
    import("\xEF\xBB" + foodLine("Fruit"));
    EXPECT_EQ(dir.list(), (Names{"Nutrova_\xEF\xBB\"Fruit\".pdb", "a.csv"}));
}
