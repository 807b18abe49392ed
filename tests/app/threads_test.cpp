// The drivers give the same result whichever way their work is spread over threads: every case
// runs with one thread (the reading loop of old, line by line) and with 2 and 8 threads on small
// chunks, and the standard output and every byte of every file written must be those of the one
// thread. The cases put bad lines, directives, long lines and line ends on the chunk boundaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/drivers.h"
#include "app/import_chunks.h"
#include "food/csv_form.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food_lines.h"
#include "platform/line_reader.h"
#include "support/line_inputs.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::filesWithoutDates;
using nutrova::testing::foodLine;
using nutrova::testing::makeDatabase;
using nutrova::testing::readFile;
using nutrova::testing::runProgram;
using nutrova::testing::RunResult;
using nutrova::testing::storedRecord;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

constexpr std::size_t kRead = 1023;      // characters of one read of the importer
constexpr std::size_t kSmallest = 2048;  // the smallest chunk a driver takes
constexpr unsigned kThreadCounts[] = {2, 8};

// What a driver run left: its standard output and every file in its directory but the input,
// each database with its three dates (the time of the run) blanked.
struct Outcome {
    std::string out;
    std::map<std::string, std::string> files;
};

// Runs job on input (written as inputName) in a fresh directory that is its current directory.
Outcome runJob(const std::string& inputName, const std::string& input,
               const std::function<void()>& job) {
    TempDir dir;
    writeFile(dir.file(inputName), input);
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    testing::internal::CaptureStdout();
    job();
    std::fflush(stdout);
    Outcome outcome;
    outcome.out = testing::internal::GetCapturedStdout();
    std::filesystem::current_path(saved);
    outcome.files = filesWithoutDates(dir);
    outcome.files.erase(inputName);
    return outcome;
}

Outcome importWith(const std::string& csv, const WorkPlan& plan) {
    return runJob("foods.csv", csv, [&plan] { importCsv("foods.csv", plan); });
}

Outcome importSheetWith(const std::string& csv, const WorkPlan& plan) {
    return runJob("foods.csv", csv,
                  [&plan] { importCsv("foods.csv", nutrova::CsvForm::Sheet, plan); });
}

Outcome exportWith(const std::string& pdb, const WorkPlan& plan) {
    return runJob("foods.pdb", pdb, [&plan] { exportPdb("foods.pdb", plan); });
}

// Expects every thread count on chunks of chunkBytes to give what one thread gives.
template <typename Run>
void expectSameForEveryPlan(Run run, std::size_t chunkBytes) {
    const Outcome one = run(WorkPlan{1, chunkBytes});
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Outcome many = run(WorkPlan{threads, chunkBytes});
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.files.size(), one.files.size());
        for (const auto& [name, bytes] : one.files) {
            const auto found = many.files.find(name);
            ASSERT_NE(found, many.files.end()) << name << " is missing";
            EXPECT_TRUE(found->second == bytes) << name << " differs";
        }
    }
}

// ---- The CSV lists -------------------------------------------------------------------------

const char* const kGroups[] = {"Fruit", "Dairy", "Nuts/Seeds", "Fish"};

// Food line i: four groups (one with a slash), lengths that vary, every seventh line ended by
// CR LF.
std::string food(int i) {
    std::string line =
        foodLine(kGroups[i % 4], "Item " + std::to_string(i) + std::string(i % 40, 'x'), i % 500,
                 i % 3 == 0 ? "1.25" : "50%");
    if (i % 7 == 0) {
        line.insert(line.size() - 1, "\r");
    }
    return line;
}

// count food lines with a blank line, a CR LF blank line and a line with a zero byte after its
// last field among them.
std::vector<std::string> foods(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        if (i == 10) {
            lines.emplace_back("\n");
        } else if (i == 20) {
            lines.emplace_back("\r\n");
        } else if (i == 30) {
            std::string line = food(i);
            line.insert(line.size() - 1, std::string(",\0zero", 6));
            lines.push_back(line);
        } else {
            lines.push_back(food(i));
        }
    }
    return lines;
}

const std::string kBadLine = "\"Fruit\",\"Fresh\",\"1 cup\",\"Bad\",5x\n";
const std::string kDirective = "#setdbsuffix _B\n";

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

// The bytes before line index of lines.
std::size_t offsetOf(const std::vector<std::string>& lines, std::size_t index) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < index; ++i) {
        offset += lines[i].size();
    }
    return offset;
}

// One read's worth of a line with no line feed: text padded by an ignored 27th field to exactly
// kRead characters, so that a line made of such pieces is read as one line per piece.
std::string piece(const std::string& text) {
    std::string p = text + ",";
    p.resize(kRead, 'p');
    return p;
}

std::string goodPiece(int i) {
    std::string line = foodLine(kGroups[i % 4], "Piece " + std::to_string(i));
    line.pop_back();
    return piece(line);
}

// A line of count pieces and its line feed, the piece at bad (if below count) a bad one.
std::string longLine(int count, int bad = -1) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        line += i == bad ? piece(kBadLine.substr(0, kBadLine.size() - 1)) : goodPiece(i);
    }
    return line + "\n";
}

struct ImportCase {
    const char* name;
    std::string csv;
    std::size_t chunkBytes;
    bool succeeds;  // the one-thread run reads every line: a check on the case itself
};

// lines with insert placed before index, and a chunk size that makes the first chunk end right
// before it (endAfter false) or right after it (true).
ImportCase around(const char* name, std::vector<std::string> lines, std::size_t index,
                  const std::vector<std::string>& insert, bool endAfter, bool succeeds) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), insert.begin(), insert.end());
    const std::size_t chunk = offsetOf(lines, index + (endAfter ? 1 : 0));
    return ImportCase{name, join(lines), chunk, succeeds};
}

std::vector<ImportCase> importCases() {
    const std::vector<std::string> list = foods(120);
    const std::size_t k = 60;  // far enough in for a first chunk above the smallest size
    std::vector<ImportCase> cases = {
        {"GoodListInManySmallChunks", join(foods(300)), kSmallest, true},
        around("BadLineFirstInAChunk", list, k, {kBadLine}, false, false),
        around("BadLineLastInAChunk", list, k, {kBadLine}, true, false),
        around("DirectiveFirstInAChunk", list, k, {kDirective, foodLine("Eggs")}, false, true),
        around("DirectiveLastInAChunk", list, k, {kDirective, foodLine("Eggs")}, true, true),
        {"BadLastLineWithoutLineFeed", join(foods(200)) + kBadLine.substr(0, 30), kSmallest, false},
        // Lines longer than a chunk are cut after two whole reads (2046 bytes).
        {"LongLineAcrossChunks", longLine(8) + join(foods(40)), kSmallest, true},
        {"BadPieceLastBeforeACutInsideALine", longLine(8, 1) + join(foods(40)), kSmallest, false},
        {"BadPieceFirstAfterACutInsideALine", longLine(8, 2) + join(foods(40)), kSmallest, false},
    };
    // A carriage return as the last character a read may take: before a line feed it ends the
    // line there; cut from the line feed by a chunk end it would be data.
    std::string crLf = longLine(3);
    crLf.replace(3 * kRead - 1, 2, "\r\n");
    cases.push_back({"CrLfAtTheLimitOfARead", crLf + join(foods(40)), kSmallest, true});
    std::string crData = longLine(4);
    crData[2 * kRead - 1] = '\r';
    cases.push_back({"CarriageReturnAtACutInsideALine", crData + join(foods(40)), kSmallest, true});
    // A new group whose file another group writes: "Eggs" under the suffix "_B" after "Eggs_B".
    std::vector<std::string> clash = list;
    clash.insert(clash.begin() + 5, {foodLine("Eggs_B"), kDirective});
    cases.push_back(
        around("ClashingGroupFirstInAChunk", clash, k, {foodLine("Eggs")}, false, false));
    // A long line further in: the chunk before it ends at its start, the next is cut inside it.
    std::vector<std::string> withLong = list;
    withLong.insert(withLong.begin() + static_cast<std::ptrdiff_t>(k), longLine(8, 5));
    cases.push_back({"BadPieceInsideALineThatStartsAChunk", join(withLong),
                     offsetOf(withLong, k) + 100, false});
    cases.push_back(
        {"ByteOrderMarkBeforeTheFirstLine", "\xEF\xBB\xBF" + join(foods(100)), kSmallest, true});
    return cases;
}

// Test failures name the case, not its bytes.
void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportThreadsTest : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportThreadsTest, EveryThreadCountWritesAndPrintsWhatOneThreadDoes) {
    const ImportCase& c = GetParam();
    ASSERT_GE(c.chunkBytes, kSmallest) << "the case must set the boundary where it says";
    const Outcome one = importWith(c.csv, WorkPlan{1, c.chunkBytes});
    ASSERT_EQ(one.out.find("Processed ") != std::string::npos, c.succeeds) << one.out;
    ASSERT_EQ(one.files.empty(), !c.succeeds) << "a bad line writes nothing";
    expectSameForEveryPlan([&c](const WorkPlan& plan) { return importWith(c.csv, plan); },
                           c.chunkBytes);
}

INSTANTIATE_TEST_SUITE_P(ChunkBoundaries, ImportThreadsTest, ::testing::ValuesIn(importCases()),
                         [](const ::testing::TestParamInfo<ImportCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The table of line inputs ------------------------------------------------------------

class LineInputImportTest : public ::testing::TestWithParam<nutrova::testing::LineInput> {};

// Every input of the line readers' table, imported on one thread and on several on the smallest
// chunks: the same output and files, and the outcome the model's reads predict (the count of
// reads, or the first bad read's number and error).
TEST_P(LineInputImportTest, ImportTakesTheModelsReadsOnEveryPlan) {
    const std::string& csv = GetParam().bytes;
    std::string expected;
    unsigned long long number = 0;
    for (const std::string& read : nutrova::testing::modelFileReads(csv, kRead)) {
        ++number;
        const char* text = read.c_str();
        if (text[0] == '\0' || std::string_view(text) == "\n") {
            continue;
        }
        FoodRecord record;
        if (const char* error = parseFoodLine(text, &record)) {
            expected = "Error on line " + std::to_string(number) + ": " + error + "\n";
            break;
        }
    }
    if (expected.empty()) {
        expected = "Processed " + std::to_string(number) + " record(s) from foods.csv\n";
    }
    const Outcome one = importWith(csv, WorkPlan{1, kSmallest});
    ASSERT_GE(one.out.size(), expected.size()) << one.out;
    EXPECT_EQ(one.out.substr(one.out.size() - expected.size()), expected);
    expectSameForEveryPlan([&csv](const WorkPlan& plan) { return importWith(csv, plan); },
                           kSmallest);
}

INSTANTIATE_TEST_SUITE_P(Inputs, LineInputImportTest,
                         ::testing::ValuesIn(nutrova::testing::handheldLineInputs()),
                         [](const ::testing::TestParamInfo<nutrova::testing::LineInput>& info) {
                             return std::string(info.param.name);
                         });

// The sheet form's table: the records the one reader gives over the whole span and over pieces
// of many sizes are those of the table, and the import on every plan counts them as its lines.
class RecordInputTest : public ::testing::TestWithParam<nutrova::testing::RecordInput> {};

TEST_P(RecordInputTest, TheReaderThePiecesAndTheImportTakeTheTablesRecords) {
    const nutrova::testing::RecordInput& c = GetParam();
    csv_import::SheetEnds ends;
    const auto rules = nutrova::LineRules::records(ends);
    std::vector<std::string> records;
    nutrova::LineRead read;
    nutrova::LineReader whole(c.bytes, rules, true, true);
    while (whole.next(read)) {
        records.emplace_back(read.text);
    }
    EXPECT_EQ(records, c.records);

    for (std::size_t size : {1, 7, 100, 2048}) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        csv_import::SheetEnds cutEnds, readEnds;
        nutrova::PieceCutter cutter(nutrova::LineRules::records(cutEnds));
        records.clear();
        std::size_t start = nutrova::byteOrderMarkLength(c.bytes), carried = 0;
        while (start < c.bytes.size()) {
            std::size_t length = std::max(size, carried), cut = 0;
            while (start + length < c.bytes.size() &&
                   (cut = cutter.cut(std::string_view(c.bytes).substr(start, length))) == 0) {
                length *= 2;
            }
            if (start + length >= c.bytes.size()) {
                cut = c.bytes.size() - start;
            }
            nutrova::LineReader piece(std::string_view(c.bytes).substr(start, cut),
                                      nutrova::LineRules::records(readEnds), false, true);
            while (piece.next(read)) {
                records.emplace_back(read.text);
            }
            carried = length - cut;
            start += cut;
        }
        EXPECT_EQ(records, c.records);
    }

    const Outcome one = importSheetWith(c.bytes, WorkPlan{1, kSmallest});
    const bool bad = one.out.find("Error on line") != std::string::npos;
    if (!bad) {
        EXPECT_NE(one.out.find("Processed " + std::to_string(c.records.size()) + " record(s)"),
                  std::string::npos)
            << one.out;
    }
    expectSameForEveryPlan([&c](const WorkPlan& plan) { return importSheetWith(c.bytes, plan); },
                           kSmallest);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RecordInputTest,
                         ::testing::ValuesIn(nutrova::testing::sheetRecordInputs()),
                         [](const ::testing::TestParamInfo<nutrova::testing::RecordInput>& info) {
                             return std::string(info.param.name);
                         });

// A sheet of count rows: a title row, accented and unmappable groups, quoted texts with ""
// and line breaks, cut descriptions, a directive; bad a row index made bad (or -1).
std::string sheetList(int count, int bad = -1) {
    const char* const groups[] = {"Fruit", "Café", "Phở", "Meat/Fish"};
    std::string text = "Group,Category,Serving,Description,Calories\n";
    for (int i = 0; i < count; ++i) {
        if (i == count / 2) {
            text += "#setdbsuffix _2,,,\n";
        }
        std::string row = std::string(groups[i % 4]) + ",\"Fresh, \"\"raw\"\"\",1 cup,";
        row += i % 5 == 0 ? "\"Line\r\nbreak " + std::to_string(i) + "\""
                          : "Item " + std::to_string(i) + std::string(i * 37 % 260, 'x');
        row += i == bad ? ",-5" : "," + std::to_string(i % 400);
        for (int k = 0; k < 21; ++k) {
            row += k % 3 == 0 ? ",\"1,234.5\"" : ",12.5%";
        }
        text += row + (i % 7 == 0 ? "\r\n" : "\n");
    }
    return text;
}

TEST(SheetThreadsTest, EveryThreadCountPrintsTheSameWarningsAndWritesTheSameFiles) {
    for (int bad : {-1, 150}) {
        SCOPED_TRACE(bad);
        const std::string csv = sheetList(300, bad);
        const Outcome one = importSheetWith(csv, WorkPlan{1, kSmallest});
        ASSERT_NE(one.out.find("cut to 200 characters"), std::string::npos) << one.out;
        ASSERT_NE(one.out.find("U+1EDF"), std::string::npos) << one.out;
        ASSERT_EQ(one.files.empty(), bad >= 0);
        expectSameForEveryPlan([&csv](const WorkPlan& plan) { return importSheetWith(csv, plan); },
                               kSmallest);
    }
}

// Pieces read as UTF-8 while the file looked like it, until a byte far on that no UTF-8 file
// holds: every line is then read in the handheld's set, as if that byte had been seen first.
TEST(SheetThreadsTest, AByteThatIsNoUtf8LateInTheFileMakesTheWholeFileTheHandheldSet) {
    std::string amounts;
    for (int k = 0; k < 21; ++k) {
        amounts += ",1";
    }
    std::string csv = "Phở,Soup,1 bowl,Noodles,350" + amounts + "\n";
    for (int i = 0; i < 200; ++i) {
        csv += "Fruit,Fresh,1 cup,Apple " + std::to_string(i) + ",52" + amounts + "\n";
    }
    csv += "Dairy,Fresh,1 cup,Cr\xE8me,52" + amounts + "\n";
    const Outcome one = importSheetWith(csv, WorkPlan{1, kSmallest});
    EXPECT_EQ(one.out.find("U+"), std::string::npos) << "no character replaced: " << one.out;
    const std::string pho = "Nutrova_Ph\xE1\xBB\x9F.pdb";  // the bytes of "Phở", kept
    ASSERT_EQ(one.files.count(pho), 1u) << one.out;
    EXPECT_EQ(one.files.at(pho).substr(0, 14), std::string("Nutrova_Ph\xE1\xBB\x9F\0\0\0", 14));
    EXPECT_NE(one.out.find("Creating PDB Nutrova_Ph\xE1\xBB\x9F.pdb"), std::string::npos);
    expectSameForEveryPlan([&csv](const WorkPlan& plan) { return importSheetWith(csv, plan); },
                           kSmallest);
}

// ---- Export ------------------------------------------------------------------------------

// A database of count records: food records, with every 37th record no valid food record and
// every 50th empty, so that the skipped-record messages fall into several parts.
std::string databaseOf(int count) {
    TempDir dir;
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) {
        if (i % 50 == 49) {
            records.emplace_back();
        } else if (i % 37 == 36) {
            records.emplace_back("not a food record");
        } else {
            std::string line = food(i);
            if (line.size() > 1 && line[line.size() - 2] == '\r') {
                line.erase(line.size() - 2, 1);
            }
            records.push_back(storedRecord(line));
        }
    }
    makeDatabase(dir.file("made.pdb"), records);
    return readFile(dir.file("made.pdb"));
}

TEST(ExportThreadsTest, EveryThreadCountWritesTheSameCsvAndSkipsInTheSameOrder) {
    const std::string pdb = databaseOf(600);
    const Outcome one = exportWith(pdb, WorkPlan{1, kSmallest});
    ASSERT_NE(one.out.find("Skipping record 37:"), std::string::npos) << one.out;
    ASSERT_EQ(one.files.count("foods.csv"), 1u);
    expectSameForEveryPlan([&pdb](const WorkPlan& plan) { return exportWith(pdb, plan); },
                           kSmallest);
}

TEST(ExportThreadsTest, EveryThreadCountExportsTheImportedDatabasesAlike) {
    const Outcome imported = importWith(join(foods(400)), WorkPlan{1, kSmallest});
    ASSERT_EQ(imported.files.size(), 4u);
    for (const auto& file : imported.files) {
        SCOPED_TRACE(file.first);
        const auto& bytes = file.second;
        expectSameForEveryPlan([&bytes](const WorkPlan& plan) { return exportWith(bytes, plan); },
                               kSmallest);
    }
}

TEST(ExportThreadsTest, EveryThreadCountExportsTheSheetFormAlike) {
    const Outcome imported = importSheetWith(sheetList(400), WorkPlan{1, kSmallest});
    ASSERT_EQ(imported.files.size(), 4u);
    for (const auto& file : imported.files) {
        SCOPED_TRACE(file.first);
        const auto& bytes = file.second;
        expectSameForEveryPlan(
            [&bytes](const WorkPlan& plan) {
                return runJob("foods.pdb", bytes,
                              [&plan] { exportPdb("foods.pdb", nutrova::CsvForm::Sheet, plan); });
            },
            kSmallest);
    }
}

// Consecutive exports of one command line overlap (each CSV is flushed while the next export
// runs), yet print and write what one export after the other does, also when a database in the
// middle ends the run: the program on one core (taskset -c 0) against the program on all.
TEST(ExportThreadsTest, ExportsInARowPrintAndWriteAsOneAfterTheOtherOnOneCore) {
    if (::access("/usr/bin/taskset", X_OK) != 0) {
        GTEST_SKIP() << "taskset (util-linux) is missing";
    }
    const std::string pdb = databaseOf(300);
    const std::vector<std::vector<std::string>> commandLines = {
        {"-e", "a.pdb", "-e", "b.pdb", "-e", "c.pdb", "-e", "d.pdb"},
        {"-e", "a.pdb", "-e", "b.pdb", "-e", "short.pdb", "-e", "c.pdb"},
        {"-e", "a.pdb", "-e", "missing.pdb", "-e", "c.pdb"},
        {"-e", "a.pdb", "-e", "b.pdb", "-x", "c.pdb"},
        {"-e", "a.pdb", "-e", "a.pdb", "-i", "foods.csv", "-e", "Nutrova_Fruit.pdb"},
    };
    for (const auto& args : commandLines) {
        std::string line;
        for (const auto& arg : args) {
            line += " " + arg;
        }
        SCOPED_TRACE(line);
        std::map<std::string, std::string> files[2];
        RunResult results[2];
        for (int cores = 0; cores < 2; ++cores) {
            TempDir dir;
            for (const char* name : {"a.pdb", "b.pdb", "c.pdb", "d.pdb"}) {
                writeFile(dir.file(name), pdb);
            }
            writeFile(dir.file("short.pdb"), "too short for a header");
            writeFile(dir.file("foods.csv"), join(foods(100)));
            writeFile(dir.file("c.csv"), "an earlier export, replaced or kept\n");
            std::vector<std::string> command = args;
            if (cores == 0) {
                command.insert(command.begin(), {"-c", "0", NUTROVADB_EXE});
            }
            results[cores] = runProgram(cores == 0 ? "/usr/bin/taskset" : NUTROVADB_EXE, command,
                                        dir.path().string());
            files[cores] = filesWithoutDates(dir);
        }
        EXPECT_EQ(results[1].out, results[0].out);
        EXPECT_EQ(results[1].err, results[0].err);
        EXPECT_EQ(results[1].status, results[0].status);
        EXPECT_TRUE(files[1] == files[0]) << "the files differ";
    }
}

}  // namespace
