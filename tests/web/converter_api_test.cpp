// The web page's converter API: its answers compared with the command line's output and files.
//
// describe, records and fields run in this process; import and export take over standard output
// and change the current folder, so they run in web_api_probe, one process per call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "converter_api.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "pdb/pdb.h"
#include "platform/fatal.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::readFile;
using nutrova::testing::runProgram;
using nutrova::testing::TempDir;
using nutrova::testing::withoutDates;
using nutrova::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Vitamin C, the 24th field, is given as 14%, so this line also takes the percentage path of the
// parser. It is stored as an amount and comes back as 6.3 below, which is 14% of 45. The other
// numbers come back as written.
const std::string kApple =
    "Fruit,Fresh,1 medium,\"Apple, raw, with skin\",95,11,25.1,4.4,0.3,0.06,0,4.4,0.22,0.17,195,"
    "0.47,0.05,0,2,18.9,0.03,98,0.07,14%,0.33,0.07\n";
const std::string kAppleFields =
    R"j(["Fruit","Fresh","1 medium","Apple, raw, with skin","95","11","25.1","4.4","0.3","0.06",)j"
    R"j("0","4.4","0.22","0.17","195","0.47","0.05","0","2","18.9","0.03","98","0.07","6.3",)j"
    R"j("0.33","0.07"])j";

// The stored bytes (16-bit fields big-endian) of a CSV line's record.
std::string storedRecord(const std::string& line) {
    FoodRecord record;
    // A null result means that the parser took the line. A rejected line fails the test but does
    // not stop it, and the line is printed with the failure.
    EXPECT_EQ(parseFoodLine(line.c_str(), &record), nullptr) << line;
    // The length has to be taken before the swap: afterwards the 16-bit fields are in stored order
    // and read as other numbers on a little-endian machine.
    const int length = foodRecordLength(&record);
    swapFoodRecordFields(&record);
    // The length is passed explicitly because the stored bytes contain zeros, at which a plain C
    // string would end. Only the used part of the FoodRecord is copied, not its whole fixed size.
    return std::string(reinterpret_cast<const char*>(&record), static_cast<std::size_t>(length));
}

// Seconds since 1904-01-01 00:00:00 UTC, as the header stores them. makeDatabase fills this with
// zeros by default, so a test that names no dates gets a fixed header.
struct Dates {
    std::uint32_t created, modified, backedUp;
};

// Writes a database named name at path with records and the given header dates.
void makeDatabase(const std::string& path, const char* name,
                  const std::vector<std::string>& records, Dates dates = {0, 0, 0}) {
    Pdb* pdb = pdb_create(path.c_str());
    pdb_setName(pdb, name);
    pdb_setType(pdb, "xprt");
    pdb_setCreator(pdb, "NuVo");
    for (const std::string& record : records) {
        // An empty string becomes a record of length 0, which the tests use for the "empty" skip
        // reason. The length is cut to 16 bits, so a record must stay below 65536 bytes.
        pdb_addRecord(pdb, static_cast<std::uint16_t>(record.size()), record.data());
    }
    // The dates are set last, just before the database is closed, so that the file carries exactly
    // these values and not the time of the test run.
    pdb->header.creationDate = dates.created;
    pdb->header.modificationDate = dates.modified;
    pdb->header.backupDate = dates.backedUp;
    pdb_close(pdb);
}

// A JSON text as the answers write it: quotes, backslashes and line feeds escaped.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            // Other bytes pass through as they are. The API's own writer also escapes tabs,
            // carriage returns and control characters and turns Windows-1252 into UTF-8, so the
            // expected texts given here must be UTF-8 and free of those characters.
            out += c;
        }
    }
    return out + "\"";
}

// Holds two separate folders: dir has the inputs, the job folders and the probe's answer, cli has
// what the command line reads and writes. Keeping them apart lets a test compare files of the same
// name from both sides.
class WebApiTest : public ::testing::Test {
  protected:
    // Runs import or export in form through the probe on the file name in dir; returns the
    // answer. The job folder is new for each call.
    std::string call(const std::string& op, const std::string& name,
                     const std::string& form = "handheld") {
        // The first call of a test uses job1, the second job2, and tests rely on these names to
        // find the written files. A used folder would not do: runDriver links the input into it,
        // and creating a link that already exists fails.
        const std::string job = dir.file("job" + std::to_string(++calls));
        // The answer comes back through a file because runDriver points the probe's standard
        // output at its capture file and leaves it there.
        const auto result =
            runProgram(WEB_API_PROBE, {op, form, dir.file(name), job, dir.file("answer.json")});
        // EXPECT and not ASSERT, since googletest's ASSERT macros return without a value and so
        // cannot stand in a function that returns a string.
        EXPECT_EQ(result.status, 0) << result.err;
        return readFile(dir.file("answer.json"));
    }
    // What the command line prints for op (-i, -e or -t) in form on a copy of the file name in a
    // folder of its own; the folder is left with what it wrote.
    std::string commandLine(const std::string& op, const std::string& name,
                            const std::string& form = "handheld") {
        writeFile(cli.file(name), readFile(dir.file(name)));
        // The program runs inside the folder and gets the bare file name, as the driver does in
        // its job folder, so messages that quote the name agree on both sides. The exit status is
        // not looked at, which lets runs that end in a fatal error be compared too.
        return runProgram(NUTROVADB_EXE, {"-c", form, op, name}, cli.path().string()).out;
    }
    // googletest builds a new fixture for each test, so the count starts again at 0.
    int calls = 0;
    TempDir dir;
    TempDir cli;
};

TEST_F(WebApiTest, FieldsAreTheFourTextsCaloriesAndTheNutrientsWithTheirUnits) {
    // The std::string makes the comparison one of contents; two plain char pointers would be
    // compared as addresses. The raw literals need the delimiter j because texts such as "Calcium
    // (mg)" contain )" and would end an undelimited one. The order is that of the CSV columns: 4
    // texts, Calories and 21 nutrients, 26 in all.
    EXPECT_EQ(std::string(nutrova_fields()),
              R"j(["Group","Category","Serving","Description","Calories","Calcium (mg)",)j"
              R"j("Carbs, Total (g)","Carbs, Indigestible (g)","Fat (g)","Fat, Saturated (g)",)j"
              R"j("Fat, Trans (g)","Fiber (g)","Iron (mg)","Niacin (mg)","Potassium (mg)",)j"
              R"j("Protein (g)","Riboflavin (mg)","Selenium (mcg)","Sodium (mg)","Sugars (g)",)j"
              R"j("Thiamin (mg)","Vitamin A (IU)","Vitamin B6 (mg)","Vitamin C (mg)",)j"
              R"j("Vitamin E (IU)","Zinc (mg)"])j");
}

// Opens a view of the database at path; returns its id (0 when the answer holds none).
int openView(const std::string& path) {
    // The API reuses one buffer for its answers, so the text is copied before another call can
    // replace it.
    const std::string answer = nutrova_view_open(path.c_str());
    const std::size_t at = answer.find("\"view\":");
    // The 7 skips the characters of "view": with its quotes and colon, and atoi stops at the comma
    // after the number. Ids start at 1, which leaves 0 free to mean that no view was opened.
    return at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + 7);
}

TEST_F(WebApiTest, RecordsAreFormattedAsTheCsvWriterDoesAndSkippedOnesSayWhy) {
    std::string broken = storedRecord(kApple);
    // The offset is big-endian, so this is its high byte: the value becomes at least 0x7f00, or
    // 32512, far past the end of this record.
    broken[0] = '\x7f';  // the Group offset points outside the record
    makeDatabase(dir.file("f.pdb"), "Foods", {storedRecord(kApple), "", broken});
    const int view = openView(dir.file("f.pdb"));
    ASSERT_GT(view, 0);
    struct Case {
        const char* name;
        int first, count;
        std::string rows;
    };
    const std::string apple = R"j({"record":1,"fields":)j" + kAppleFields + "}";
    const std::string empty = R"j({"record":2,"skipped":"empty"})j";
    const std::string invalid = R"j({"record":3,"skipped":"not a valid food record"})j";
    // first counts from 0 while the "record" numbers in the answer count from 1. With first 2 and
    // count 5 the end is min(3, 2 + 5) = 3, so only record 3 is written. With first 3 the range is
    // empty, and total still says 3.
    const Case cases[] = {
        {"all three", 0, 10, apple + "," + empty + "," + invalid},
        {"the first two", 0, 2, apple + "," + empty},
        {"from the last one on", 2, 5, invalid},
        {"past the end", 3, 5, ""},
        {"no count", 1, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nutrova_view_rows(view, c.first, c.count),
                  R"j({"total":3,"rows":[)j" + c.rows + "]}")
            << c.name;
    }
    // Open views belong to the process and not to the fixture. One left open would spoil the exact
    // view counts that other tests expect when they run in the same process.
    nutrova_view_close(view);
}

// One number of what nutrova_view_stats answers.
std::uint64_t viewStat(const std::string& key) {
    const std::string stats = nutrova_view_stats();
    const std::size_t at = stats.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << stats;
    // The 3 stands for the two quotes and the colon around the key: for views, 5 + 3 = 8
    // characters are skipped to reach the number.
    return std::strtoull(stats.c_str() + at + key.size() + 3, nullptr, 10);
}

TEST_F(WebApiTest, AViewParsesItsDatabaseOnceAndEachPageCostsOnlyItsRows) {
    const std::string record = storedRecord(kApple);
    makeDatabase(dir.file("v.pdb"), "Foods", std::vector<std::string>(500, record));
    // The parses and rows counters only grow over the life of the process, so the test notes them
    // first and checks the differences. The views and bytes figures cover just the views open now
    // and are checked directly.
    const std::uint64_t parses = viewStat("parses");
    const std::uint64_t rows = viewStat("rows");
    const int view = openView(dir.file("v.pdb"));
    ASSERT_GT(view, 0);
    EXPECT_EQ(viewStat("views"), 1u);
    EXPECT_GE(viewStat("bytes"), 500 * record.size());
    // The file can go: the view holds the parsed database, not the file.
    std::filesystem::remove(dir.file("v.pdb"));
    const std::string row = R"j(,"fields":)j" + kAppleFields + "}";
    for (int first = 0; first < 500; first += 100) {
        const std::string page = nutrova_view_rows(view, first, 100);
        // Checking both ends pins the page's range: with first 400 it must open with record 401
        // and close with record 500.
        EXPECT_THAT(page, ::testing::StartsWith(R"j({"total":500,"rows":[{"record":)j" +
                                                std::to_string(first + 1) + row));
        EXPECT_THAT(page, ::testing::EndsWith(R"j({"record":)j" + std::to_string(first + 100) +
                                              row + "]}"));
    }
    // Five pages of 100 rows add 500 to rows but only 1 to parses, because nutrova_view_rows reads
    // the database kept by the view and never opens the file.
    EXPECT_EQ(viewStat("parses"), parses + 1);
    EXPECT_EQ(viewStat("rows"), rows + 500);
    nutrova_view_close(view);
    EXPECT_EQ(viewStat("views"), 0u);
    EXPECT_EQ(viewStat("bytes"), 0u);
    EXPECT_EQ(std::string(nutrova_view_rows(view, 0, 1)), R"j({"error":"no such view"})j");
    nutrova_view_close(view);  // closing twice does nothing
    // Ids are never reused: an old id cannot show another database.
    makeDatabase(dir.file("w.pdb"), "Other", {record});
    const int next = openView(dir.file("w.pdb"));
    EXPECT_GT(next, view);
    nutrova_view_close(next);
}

// The choice is made for a text as a whole: a single byte that breaks UTF-8 makes every high byte
// in it be read as Windows-1252. A lone C3 is therefore shown as U+00C3, which is C3 83 in UTF-8.
TEST_F(WebApiTest, TextsThatAreNotUtf8AreShownAsWindows1252AndUtf8PassesUnchanged) {
    struct Case {
        const char* name;
        std::string description;
        std::string shown;
    };
    const Case cases[] = {
        {"Windows-1252 e acute", "Caf\xe9 au lait", "Caf\xc3\xa9 au lait"},
        {"UTF-8 e acute", "Caf\xc3\xa9 au lait", "Caf\xc3\xa9 au lait"},
        {"a lone continuation byte, the euro sign", "Caf\x80", "Caf\xe2\x82\xac"},
        {"a byte Windows-1252 leaves undefined", "Caf\x81", "Caf\xc2\x81"},
        {"a cut UTF-8 sequence", "Caf\xc3", "Caf\xc3\x83"},
    };
    for (const Case& c : cases) {
        // The 21 commas after Calories give 21 empty nutrient fields, which completes the 26
        // columns of a handheld line.
        const std::string line =
            "Drinks,Hot,1 cup,\"" + c.description + "\",5" + std::string(21, ',') + "\n";
        makeDatabase(dir.file("t.pdb"), "Texts", {storedRecord(line)});
        const int view = openView(dir.file("t.pdb"));
        // The neighbouring fields are part of the match, so the description must be exactly the
        // shown text, with nothing before or after it.
        EXPECT_THAT(nutrova_view_rows(view, 0, 1),
                    HasSubstr(R"j("1 cup",")j" + c.shown + R"j(","5")j"))
            << c.name;
        nutrova_view_close(view);
    }
}

TEST_F(WebApiTest, HeaderDatesCountSecondsFrom1904InUtc) {
    struct Case {
        std::uint32_t seconds;
        const char* text;
    };
    // The values sit where the arithmetic could slip. One second before 1970 is -1, which must
    // round down to day -1 and second 86399, hence 23:59:59. 2000 is a leap year although it is
    // divisible by 100. The largest 32-bit value lies past 2038, where signed 32-bit Unix seconds
    // end.
    const Case cases[] = {
        {0, "1904-01-01 00:00:00 UTC"},
        {86399, "1904-01-01 23:59:59 UTC"},
        {PALM_EPOCH_OFFSET - 1, "1969-12-31 23:59:59 UTC"},
        {PALM_EPOCH_OFFSET, "1970-01-01 00:00:00 UTC"},
        {PALM_EPOCH_OFFSET + 951782400u, "2000-02-29 00:00:00 UTC"},
        {0xFFFFFFFFu, "2040-02-06 06:28:15 UTC"},
    };
    for (const Case& c : cases) {
        makeDatabase(dir.file("d.pdb"), "Dates", {}, {c.seconds, c.seconds, c.seconds});
        const std::string date =
            R"j({"seconds":)j" + std::to_string(c.seconds) + R"j(,"text":")j" + c.text + R"j("})j";
        EXPECT_EQ(nutrova_describe(dir.file("d.pdb").c_str()),
                  R"j({"name":"Dates","type":"xprt","creator":"NuVo","attributes":0,"version":0,)j"
                  R"j("created":)j" +
                      date + R"j(,"modified":)j" + date + R"j(,"backedUp":)j" + date +
                      R"j(,"records":0})j")
            << c.text;
    }
}

TEST_F(WebApiTest, DescribingAFileThatIsNotADatabaseGivesTheConvertersMessage) {
    writeFile(dir.file("notes.pdb"), "short");
    const std::string path = dir.file("notes.pdb");
    // The message carries the full path because nutrova_describe opens the path it is given. A
    // driver run quotes the bare name instead.
    EXPECT_EQ(nutrova_describe(path.c_str()),
              R"j({"error":)j" + jsonText(path + " is not a valid PDB file") + "}");
    EXPECT_EQ(nutrova_view_open(path.c_str()),
              R"j({"error":)j" + jsonText(path + " is not a valid PDB file") + "}");
    // A refused file returns before a view is stored, so there is no id to close.
    EXPECT_EQ(viewStat("views"), 0u);
}

TEST_F(WebApiTest, ImportAnswersWithTheCommandLinesMessagesAndTheDatabasesItWrote) {
    writeFile(dir.file("foods.csv"), readFile(EXAMPLE_CSV));
    const std::string answer = call("import", "foods.csv");
    const std::string messages = commandLine("-i", "foods.csv");
    EXPECT_THAT(answer, ::testing::StartsWith(R"j({"messages":)j" + jsonText(messages) +
                                              R"j(,"fatal":false,"form":"handheld",)j"
                                              R"j("badLines":[],"warnings":[],"databases":[)j"));
    // The command line's folder decides which databases must appear. It also holds the copy of
    // foods.csv, which is why only names ending in .pdb are taken.
    for (const std::string& file : cli.list()) {
        if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pdb") == 0) {
            EXPECT_THAT(answer, HasSubstr(R"j({"file":)j" + jsonText(file) + R"j(,"name":)j" +
                                          jsonText(file.substr(0, file.size() - 4))))
                << file;
            // The database the import wrote is the command line's, dates aside.
            const std::string mine = readFile(dir.file("job1/" + file));
            const std::string theirs = readFile(cli.file(file));
            // Stops at a difference in size, so the byte comparison below is made only between
            // files of equal length.
            ASSERT_EQ(mine.size(), theirs.size()) << file;
            EXPECT_EQ(withoutDates(mine), withoutDates(theirs)) << file;
        }
    }
    EXPECT_THAT(answer, HasSubstr(R"j("records":4,"sharesNameWith":[]})j"));
}

TEST_F(WebApiTest, EveryBadLineIsListedWithItsFieldMarkedAndNothingIsWritten) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string sheetApple = "Fruit,Fresh,1 medium,\"Apple, raw\",95,11,25.1\n";
    struct Case {
        const char* name;
        const char* form;
        std::string list;
        std::string badLines;  // the answer's badLines
        std::string warnings = "[]";
    };
    // Blank lines count, so the bad line after a good and a blank one is number 3. A quoted line
    // feed does not start a new number. The three text pieces joined together give the line as it
    // stands in the file, quotes included; when no field is to blame, the middle piece is the
    // whole line. High bytes sit in ordinary literals because raw ones do not process \x escapes.
    const Case cases[] = {
        {"a bad Calories after a good line and a blank one", "handheld",
         kApple + "\n" + "Fruit,Fresh,1,Pear,x\n",
         R"j([{"number":3,"reason":"Invalid data for Calories, Nonnumeric data found",)j"
         R"j("field":"Calories","text":["Fruit,Fresh,1,Pear,","x",""]}])j"},
        {"a rejected first line after a byte-order mark", "handheld",
         bom + "Fruit,Fresh,1,Pear,x\n" + kApple,
         R"j([{"number":1,"reason":"Invalid data for Calories, Nonnumeric data found",)j"
         R"j("field":"Calories","text":["Fruit,Fresh,1,Pear,","x",""]}])j",
         // The mark makes the file pass the UTF-8 test; the import stopped before it could say.
         R"j([{"number":0,"message":"Warning: bad.csv is UTF-8; the handheld shows its )j"
         R"j(accented letters wrongly, -c sheet converts them","text":null}])j"},
        {"a rejected first sheet line after a byte-order mark", "sheet",
         bom + "Fruit,Fresh,1,Pear,95,x\n" + sheetApple,
         R"j([{"number":1,"reason":"Invalid data for Calcium (mg), Nonnumeric data found",)j"
         R"j("field":"Calcium (mg)","text":["Fruit,Fresh,1,Pear,95,","x",""]}])j"},
        {"a Windows-1252 sheet's bad line shown in its letters", "sheet",
         "Drinks,Hot,1 cup,Caf\xE9 \x80 2,95,x\n",
         R"j([{"number":1,"reason":"Invalid data for Calcium (mg), Nonnumeric data found",)j"
         R"j("field":"Calcium (mg)","text":["Drinks,Hot,1 cup,Caf)j"
         "\xC3\xA9 \xE2\x82\xAC"
         R"j( 2,95,","x",""]}])j"},
        {"three bad sheet lines of three kinds, UTF-8, one spanning two lines", "sheet",
         sheetApple + "Fruit,Fresh,\"1 \"\"big\"\" one\",Cr\xC3\xA8me,-5\n" + sheetApple +
             "Fruit,Fresh\n" + "Fruit,Fresh,1,\"Pear\nBosc\",95,1,2,3%x\n",
         R"j([{"number":2,"reason":"Invalid data for Calories, Nonnumeric data found",)j"
         R"j("field":"Calories","text":["Fruit,Fresh,\"1 \"\"big\"\" one\",Cr)j"
         "\xC3\xA8"
         R"j(me,",)j"
         R"j("-5",""]},)j"
         R"j({"number":4,"reason":"Invalid import line","field":null,)j"
         R"j("text":["","Fruit,Fresh",""]},)j"
         R"j({"number":5,"reason":"Invalid data for Carbs, Indigestible (g), Invalid )j"
         R"j(percentage value","field":"Carbs, Indigestible (g)",)j"
         R"j("text":["Fruit,Fresh,1,\"Pear\nBosc\",95,1,2,","3%x",""]}])j"},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("bad.csv"), c.list);
        const std::string answer = call("import", "bad.csv", c.form);
        // The whole answer is compared. A rejected line is an ordinary result, so fatal stays
        // false, and the empty databases list shows that the driver left no file in its job
        // folder.
        EXPECT_EQ(answer, R"j({"messages":)j" + jsonText(commandLine("-i", "bad.csv", c.form)) +
                              R"j(,"fatal":false,"form":")j" + c.form + R"j(","badLines":)j" +
                              c.badLines + R"j(,"warnings":)j" + c.warnings +
                              R"j(,"databases":[]})j")
            << c.name;
    }
}

TEST_F(WebApiTest, WarningsAreListedWithTheirLinesAndTheDatabasesAreWritten) {
    const std::string title = "Group,Category,Serving,Description,Calories,Calcium (mg)";
    // The bytes E1 BB 9F are U+1EDF, a letter that Windows-1252 does not have.
    const std::string pho = "Soup,Hot,1 bowl,Ph\xE1\xBB\x9F,350,80";
    // 201 letters are one more than the 200 characters kept for a Description, the shortest text
    // that is cut.
    const std::string longText = "Soup,Hot,1 bowl," + std::string(201, 'a') + ",1";
    struct Case {
        const char* name;
        const char* form;
        std::string list;
        std::string warnings;  // the answer's warnings
    };
    // The text shown is the line as read, without its line end: the replaced character and the cut
    // affect only the database. A warning about the whole file has number 0, and no line is looked
    // up for it, so its text is null.
    const Case cases[] = {
        {"a sheet's title row, a character the handheld lacks and a cut text", "sheet",
         title + "\r\n" + pho + "\r\n" + longText + "\r\n",
         R"j([{"number":1,"message":"Skipping line 1: a title row, not a food","text":)j" +
             jsonText(title) +
             R"j(},{"number":2,"message":"Warning on line 2: Description holds U+1EDF, )j"
             R"j(which the handheld cannot show; written as ?","text":)j" +
             jsonText(pho) +
             R"j(},{"number":3,"message":"Warning on line 3: Description cut to 200 )j"
             R"j(characters","text":)j" +
             jsonText(longText) + "}]"},
        {"a handheld list in UTF-8", "handheld",
         "Drinks,Hot,1 cup,Caf\xC3\xA9,5" + std::string(21, ',') + "\n",
         R"j([{"number":0,"message":"Warning: warn.csv is UTF-8; the handheld shows its )j"
         R"j(accented letters wrongly, -c sheet converts them","text":null}])j"},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("warn.csv"), c.list);
        const std::string answer = call("import", "warn.csv", c.form);
        // The match ends inside the first entry of databases, which is enough to show that the
        // import wrote one in spite of the warnings.
        EXPECT_THAT(answer, ::testing::StartsWith(R"j({"messages":)j" +
                                                  jsonText(commandLine("-i", "warn.csv", c.form)) +
                                                  R"j(,"fatal":false,"form":")j" + c.form +
                                                  R"j(","badLines":[],"warnings":)j" + c.warnings +
                                                  R"j(,"databases":[{"file":)j"))
            << c.name;
    }
}

TEST_F(WebApiTest, TheSheetFormsExportIsTheCommandLinesAndAnUnknownFormRunsNothing) {
    makeDatabase(dir.file("f.pdb"), "Foods", {storedRecord(kApple)});
    EXPECT_THAT(
        call("export", "f.pdb", "sheet"),
        ::testing::StartsWith(R"j({"messages":)j" + jsonText(commandLine("-e", "f.pdb", "sheet")) +
                              R"j(,"fatal":false,"form":"sheet","input":)j"));
    EXPECT_EQ(readFile(dir.file("job1/f.csv")), readFile(cli.file("f.csv")));
    EXPECT_THAT(readFile(cli.file("f.csv")), ::testing::StartsWith("Group,Category,"));
    // The form is checked before anything else, so it does not matter that f.pdb is no list to
    // import.
    for (const char* op : {"import", "export"}) {
        EXPECT_EQ(call(op, "f.pdb", "xyz"), R"j({"error":"Unknown CSV form: xyz"})j") << op;
    }
    // The refused calls were given job2 and job3. A driver run would have created its folder
    // first, so the absence of job2 shows that none was started.
    EXPECT_FALSE(std::filesystem::exists(dir.file("job2")));
}

TEST_F(WebApiTest, DatabasesWhoseNamesAreCutToTheSameTextNameEachOther) {
    // The apple line without its Group, still ending in a line feed, so that another group can be
    // put in front of it.
    const std::string food = kApple.substr(kApple.find(',') + 1);
    // A database name has room for 31 characters. With the 8 of "Nutrova_" these names have 34 and
    // differ only in the last, so both are cut to the same text. The file names keep the full
    // group and stay distinct.
    writeFile(dir.file("clash.csv"), "\"A group name long enough 1\"," + food +
                                         "\"A group name long enough 2\"," + food + kApple);
    const std::string answer = call("import", "clash.csv");
    EXPECT_THAT(answer,
                HasSubstr(R"j("sharesNameWith":["Nutrova_A group name long enough 2.pdb"])j"));
    EXPECT_THAT(answer,
                HasSubstr(R"j("sharesNameWith":["Nutrova_A group name long enough 1.pdb"])j"));
    EXPECT_THAT(answer, HasSubstr(R"j("name":"Nutrova_Fruit",)j"));
    EXPECT_THAT(answer, HasSubstr(R"j("records":1,"sharesNameWith":[]})j"));
}

TEST_F(WebApiTest, ExportAnswersWithTheHeaderTheSkippedRecordsAndTheCsvFile) {
    std::string broken = storedRecord(kApple);
    broken[0] = '\x7f';
    makeDatabase(dir.file("f.pdb"), "Foods", {storedRecord(kApple), "", broken}, {0, 0, 0});
    const std::string answer = call("export", "f.pdb");
    // Skipped records are numbered from 1, as in the rows of a view. The outputs list holds only
    // f.csv: the job folder also contains the link to f.pdb, but links are left out.
    EXPECT_EQ(answer,
              R"j({"messages":)j" + jsonText(commandLine("-e", "f.pdb")) +
                  R"j(,"fatal":false,"form":"handheld",)j"
                  R"j("input":{"name":"Foods","type":"xprt","creator":"NuVo",)j"
                  R"j("attributes":0,"version":0,)j"
                  R"j("created":{"seconds":0,"text":"1904-01-01 00:00:00 UTC"},)j"
                  R"j("modified":{"seconds":0,"text":"1904-01-01 00:00:00 UTC"},)j"
                  R"j("backedUp":{"seconds":0,"text":"1904-01-01 00:00:00 UTC"},"records":3},)j"
                  R"j("skipped":[{"record":2,"reason":"empty"},)j"
                  R"j({"record":3,"reason":"not a valid food record"}],"outputs":["f.csv"]})j");
    EXPECT_EQ(readFile(dir.file("job1/f.csv")), readFile(cli.file("f.csv")));
}

TEST_F(WebApiTest, AFatalErrorIsCaughtWithTheCommandLinesMessageAndTheModuleGoesOn) {
    writeFile(dir.file("notes.pdb"), "not a database");
    const std::string messages = commandLine("-e", "notes.pdb");
    // No line feed follows the fatal message, since the program ends right after printing it.
    // runDriver writes the caught message the same way, which keeps the two texts equal.
    EXPECT_EQ(messages, "Exporting from PDB notes.pdb\nnotes.pdb is not a valid PDB file");
    const std::string path = dir.file("notes.pdb");
    // The file is refused twice: the driver, given the bare name, reports it in messages, and
    // nutrova_export then opens the full path itself to describe the input, so the error there
    // holds the path.
    EXPECT_EQ(call("export", "notes.pdb"), R"j({"messages":)j" + jsonText(messages) +
                                               R"j(,"fatal":true,"form":"handheld",)j"
                                               R"j("input":{"error":)j" +
                                               jsonText(path + " is not a valid PDB file") +
                                               R"j(},"skipped":[],"outputs":[]})j");
    // In this process: a fatal error inside the API is contained, and the default end of the
    // process is back in place afterwards (a fatal error outside would still end it).
    EXPECT_THAT(nutrova_describe(path.c_str()), HasSubstr("is not a valid PDB file"));
    EXPECT_THAT(nutrova_describe(path.c_str()), Not(HasSubstr("\"name\"")));
    // setFatalHandler returns the handler it replaces. Null here means that the guard in
    // openDatabase put back what it found when its call ended.
    EXPECT_EQ(nutrova::setFatalHandler(nullptr), nullptr);
}

}  // namespace
