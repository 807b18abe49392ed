// The food list of a real spreadsheet, saved as CSV by LibreOffice and by gnumeric and imported
// with -c sheet, must arrive with the values the sheet shows; and the databases exported with
// -c sheet must open in both programs with every row whole. The programs run headless, each
// with a private profile and home directory, so that tests running at once do not meet.
//
// Without soffice or ssconvert on PATH a test is skipped, or fails when NUTROVADB_NO_SKIP is
// set (as CI sets it).

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sheets/food_sheet.h"
#include "sheets/sheet_grid.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace nutrova::testing {
namespace {

namespace fs = std::filesystem;

const char* const kFieldLabels[4] = {"Group", "Category", "Serving", "Description"};
constexpr std::size_t kLimits[4] = {80, 80, 80, 200};

// The full path of program on PATH, or "".
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// The run's output and status, for a failure message.
std::string describe(const RunResult& run) {
    return "exit status " + std::to_string(run.status) + "\nstdout:\n" + run.out + "stderr:\n" +
           run.err;
}

// The names in dir ending with suffix, sorted.
std::vector<std::string> filesEndingWith(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether bytes are valid UTF-8 holding at least one multi-byte sequence.
bool isUtf8WithAccents(const std::string& bytes) {
    bool multiByte = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        if (b >= 0x80) {
            extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
            if (extra == 0 || i + extra >= bytes.size()) {
                return false;
            }
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 2) {
                return false;
            }
        }
        multiByte = multiByte || extra > 0;
        i += extra + 1;
    }
    return multiByte;
}

// A group's spelling in a file of the given character set.
std::string spelled(const std::string& utf8Text, bool fileIsUtf8) {
    return fileIsUtf8 ? utf8Text : handheldBytes(codePoints(utf8Text));
}

// The database file an import writes for a group spelled so in its CSV.
std::string databaseFile(const std::string& groupSpelling) {
    std::string name = groupSpelling;
    std::replace(name.begin(), name.end(), '/', '-');
    return "Nutrova_" + name + ".pdb";
}

// The warnings the import must print for food on line, each line's in the order given.
std::vector<std::string> expectedWarnings(const SheetFood& food, unsigned line, bool fileIsUtf8) {
    std::vector<std::string> warnings;
    const std::string at = "Warning on line " + std::to_string(line) + ": ";
    for (int f = 0; f < 4; ++f) {
        const std::u32string text = codePoints(food.texts[f]);
        if (fileIsUtf8) {
            for (char32_t c : text) {
                if (!handheldHas(c)) {
                    char code[16];
                    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
                    warnings.push_back(at + kFieldLabels[f] + " holds " + code +
                                       ", which the handheld cannot show; written as ?");
                }
            }
        }
        if (text.size() > kLimits[f]) {
            warnings.push_back(at + kFieldLabels[f] + " cut to " + std::to_string(kLimits[f]) +
                               " characters");
        }
    }
    return warnings;
}

// Warning lines grouped by their line number, each group sorted: the order of lines is fixed,
// the order of one line's warnings is not.
std::vector<std::string> byLine(std::vector<std::string> warnings) {
    std::stable_sort(warnings.begin(), warnings.end(),
                     [](const std::string& a, const std::string& b) {
                         return std::strtoul(a.c_str() + 16, nullptr, 10) <
                                    std::strtoul(b.c_str() + 16, nullptr, 10) ||
                                (std::strtoul(a.c_str() + 16, nullptr, 10) ==
                                     std::strtoul(b.c_str() + 16, nullptr, 10) &&
                                 a < b);
                     });
    return warnings;
}

class Spreadsheets : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto [name, path] : {std::pair{"soffice", &soffice_}, {"ssconvert", &ssconvert_}}) {
            *path = findOnPath(name);
            if (path->empty()) {
                if (std::getenv("NUTROVADB_NO_SKIP") != nullptr) {
                    FAIL() << name << " not found: spreadsheets were not tried";
                }
                GTEST_SKIP() << name << " not found: spreadsheets were not tried";
            }
        }
        // Both programs keep settings under the home directory.
        fs::create_directory(dir_.file("home"));
        setenv("HOME", dir_.file("home").c_str(), 1);
    }

    // Runs soffice headless with this test's own profile, converting input into outDir with
    // the given filter; args go before the conversion (an --infilter).
    void libreOffice(const std::vector<std::string>& inputs, const std::string& filter,
                     const std::string& outDir, std::vector<std::string> args = {}) {
        std::vector<std::string> all = {"-env:UserInstallation=file://" + dir_.file("profile"),
                                        "--headless", "--norestore"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--convert-to", filter, "--outdir", outDir});
        all.insert(all.end(), inputs.begin(), inputs.end());
        const RunResult run = runProgram(soffice_, all);
        ASSERT_EQ(run.status, 0) << "soffice " << filter << ": " << describe(run);
    }

    void gnumeric(const std::vector<std::string>& args) {
        const RunResult run = runProgram(ssconvert_, args);
        ASSERT_EQ(run.status, 0) << "ssconvert: " << describe(run);
        ASSERT_TRUE(fs::exists(args.back())) << "ssconvert wrote no " << args.back();
    }

    // The sheet as the file a user keeps: written as a flat document, saved by LibreOffice
    // as an OpenDocument spreadsheet. Returns its path.
    std::string makeSheet() {
        fs::create_directory(dir_.file("sheet"));
        writeFile(dir_.file("sheet/foods.fods"), flatOdsDocument());
        libreOffice({dir_.file("sheet/foods.fods")}, "ods", dir_.file("sheet"));
        const std::string ods = dir_.file("sheet/foods.ods");
        EXPECT_TRUE(fs::exists(ods)) << "soffice wrote no foods.ods";
        return ods;
    }

    RunResult nutrovaDb(const std::vector<std::string>& args, const std::string& workDir) {
        return runProgram(NUTROVADB_EXE, args, workDir);
    }

    TempDir dir_;
    std::string soffice_, ssconvert_;
};

// One way of saving the sheet as CSV.
struct CsvSaving {
    const char* name;
    CellSaving cells;
    bool utf8;  // the file is UTF-8; else it is in the handheld's set
};

// LibreOffice's plain --convert-to csv writes raw values, a percentage with its sign (137.5%),
// in Windows-1252 with '?' for a character that set lacks; the guide's settings for both
// programs write UTF-8 and what each cell shows (138%, 1.81, "10,191").
const CsvSaving kSavings[] = {
    {"LibreOfficePlainDefaults", CellSaving::Raw, false},
    {"LibreOfficeGuideSettings", CellSaving::AsShown, true},
    {"GnumericGuideSettings", CellSaving::AsShown, true},
};

void PrintTo(const CsvSaving& saving, std::ostream* os) {
    *os << saving.name;
}

class SheetSavedAsCsv : public Spreadsheets, public ::testing::WithParamInterface<CsvSaving> {
  protected:
    // Saves the sheet at ods as CSV the way of this test; returns the CSV's path.
    std::string saveAsCsv(const std::string& ods) {
        const std::string name = GetParam().name;
        fs::create_directory(dir_.file("csv"));
        if (name == "LibreOfficePlainDefaults") {
            libreOffice({ods}, "csv", dir_.file("csv"));
        } else if (name == "LibreOfficeGuideSettings") {
            libreOffice({ods}, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true",
                        dir_.file("csv"));
        } else {
            gnumeric({"-T", "Gnumeric_stf:stf_assistant", "-O", "charset=UTF-8 format=preserve",
                      ods, dir_.file("csv/foods.csv")});
        }
        const std::string csv = dir_.file("csv/foods.csv");
        EXPECT_TRUE(fs::exists(csv)) << name << " wrote no foods.csv";
        return csv;
    }
};

TEST_P(SheetSavedAsCsv, ImportsWithTheValuesTheSheetShows) {
    const CsvSaving& saving = GetParam();
    const std::string ods = makeSheet();
    ASSERT_FALSE(HasFailure());
    const std::string csv = saveAsCsv(ods);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(isUtf8WithAccents(readFile(csv)), saving.utf8)
        << GetParam().name << " saved the CSV in another character set than expected";
    const std::vector<SheetFood>& foods = sheetFoods();

    // What the import must make: each group's database, its lines as the handheld form exports
    // them, and the warnings.
    std::map<std::string, std::string> expectedExports;
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < foods.size(); ++i) {
        const std::string pdb = databaseFile(spelled(foods[i].texts[0], saving.utf8));
        expectedExports[pdb.substr(0, pdb.size() - 4) + ".csv"] +=
            handheldLine(storedFood(foods[i], saving.cells));
        for (const std::string& w :
             expectedWarnings(foods[i], static_cast<unsigned>(i + 2), saving.utf8)) {
            warnings.push_back(w);
        }
    }

    fs::create_directory(dir_.file("import"));
    // The check the guide advises first finds no bad line and writes nothing.
    const RunResult check = nutrovaDb({"-c", "sheet", "-t", csv}, dir_.file("import"));
    EXPECT_EQ(check.status, 0) << describe(check);
    const std::vector<std::string> checked = lines(check.out);
    ASSERT_FALSE(checked.empty()) << describe(check);
    EXPECT_EQ(checked.front(), "Checking file " + csv);
    EXPECT_EQ(checked.back(), "Checked " + std::to_string(foods.size() + 1) + " line(s) of " + csv +
                                  ": " + std::to_string(foods.size()) + " food(s) in " +
                                  std::to_string(expectedExports.size()) +
                                  " group(s), 0 bad line(s)");
    EXPECT_TRUE(fs::is_empty(dir_.file("import"))) << "the check wrote files";

    const RunResult import = nutrovaDb({"-c", "sheet", "-i", csv}, dir_.file("import"));
    ASSERT_EQ(import.status, 0) << describe(import);
    const std::vector<std::string> out = lines(import.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "Importing from file " + csv);
    EXPECT_EQ(out.back(),
              "Processed " + std::to_string(foods.size() + 1) + " record(s) from " + csv);
    EXPECT_NE(std::find(out.begin(), out.end(), "Skipping line 1: a title row, not a food"),
              out.end())
        << import.out;
    std::vector<std::string> printed;
    std::copy_if(out.begin(), out.end(), std::back_inserter(printed),
                 [](const std::string& line) { return line.rfind("Warning", 0) == 0; });
    EXPECT_EQ(byLine(printed), byLine(warnings)) << import.out;
    for (const std::string& line : out) {
        EXPECT_NE(line.rfind("Error", 0), 0u) << line;
    }

    std::vector<std::string> databases = filesEndingWith(dir_.file("import"), ".pdb");
    std::vector<std::string> expectedDatabases;
    for (const auto& [name, content] : expectedExports) {
        expectedDatabases.push_back(name.substr(0, name.size() - 4) + ".pdb");
    }
    ASSERT_EQ(databases, expectedDatabases) << import.out;

    std::vector<std::string> exportArgs = {"-c", "handheld"};
    for (const std::string& pdb : databases) {
        exportArgs.insert(exportArgs.end(), {"-e", pdb});
    }
    const RunResult exported = nutrovaDb(exportArgs, dir_.file("import"));
    ASSERT_EQ(exported.status, 0) << describe(exported);
    for (const auto& [name, content] : expectedExports) {
        const std::vector<std::string> got = lines(readFile(dir_.file("import/" + name)));
        const std::vector<std::string> want = lines(content);
        ASSERT_EQ(got.size(), want.size()) << name;
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k], want[k]) << name << " line " << k + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SheetSavedAsCsv, ::testing::ValuesIn(kSavings),
                         [](const ::testing::TestParamInfo<CsvSaving>& info) {
                             return std::string(info.param.name);
                         });

// A program opening a CSV file.
enum class Opener { LibreOffice, Gnumeric };

void PrintTo(Opener opener, std::ostream* os) {
    *os << (opener == Opener::LibreOffice ? "LibreOffice" : "Gnumeric");
}

class SheetExport : public Spreadsheets, public ::testing::WithParamInterface<Opener> {};

TEST_P(SheetExport, OpensWithEveryRowWhole) {
    const Opener opener = GetParam();
    const std::string ods = makeSheet();
    ASSERT_FALSE(HasFailure());
    fs::create_directory(dir_.file("csv"));
    libreOffice({ods}, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true",
                dir_.file("csv"));
    ASSERT_FALSE(HasFailure());
    fs::create_directory(dir_.file("import"));
    const RunResult import =
        nutrovaDb({"-c", "sheet", "-i", dir_.file("csv/foods.csv")}, dir_.file("import"));
    ASSERT_EQ(import.status, 0) << describe(import);

    // Each database's foods, in order.
    std::map<std::string, std::vector<StoredFood>> groups;
    for (const SheetFood& food : sheetFoods()) {
        const std::string pdb = databaseFile(food.texts[0]);
        groups[pdb.substr(0, pdb.size() - 4)].push_back(storedFood(food, CellSaving::AsShown));
    }
    std::vector<std::string> exportArgs = {"-c", "sheet"};
    std::vector<std::string> csvFiles;
    for (const auto& [name, foods] : groups) {
        exportArgs.insert(exportArgs.end(), {"-e", name + ".pdb"});
        csvFiles.push_back(dir_.file("import/" + name + ".csv"));
    }
    const RunResult exported = nutrovaDb(exportArgs, dir_.file("import"));
    ASSERT_EQ(exported.status, 0) << describe(exported);

    fs::create_directory(dir_.file("opened"));
    if (opener == Opener::LibreOffice) {
        libreOffice(csvFiles, "fods", dir_.file("opened"),
                    {"--infilter=Text - txt - csv (StarCalc):44,34,76,1"});
    } else {
        for (const auto& [name, foods] : groups) {
            gnumeric({"-T", "Gnumeric_XmlIO:sax:0", dir_.file("import/" + name + ".csv"),
                      dir_.file("opened/" + name + ".xml")});
        }
    }
    ASSERT_FALSE(HasFailure());

    for (const auto& [name, foods] : groups) {
        const std::string file = opener == Opener::LibreOffice ? name + ".fods" : name + ".xml";
        const std::string xml = readFile(dir_.file("opened/" + file));
        const Grid grid = opener == Opener::LibreOffice ? readFlatOds(xml) : readGnumericXml(xml);
        ASSERT_EQ(grid.size(), foods.size() + 1) << file << ": the title row and one per food";
        std::vector<GridCell> title;
        for (const std::string& column : columnNames()) {
            title.push_back({GridCell::Type::Text, column, 0.0});
        }
        for (std::size_t r = 0; r < grid.size(); ++r) {
            std::vector<GridCell> want = title;
            if (r > 0) {
                const StoredFood& food = foods[r - 1];
                for (int f = 0; f < 4; ++f) {
                    std::string text = utf8(food.texts[f]);
                    // gnumeric reads an apostrophe that begins a field as its mark for a
                    // text, as when it is typed into a cell, and drops it.
                    if (opener == Opener::Gnumeric && !text.empty() && text[0] == '\'') {
                        text.erase(0, 1);
                    }
                    want[f] = text.empty() ? GridCell{} : GridCell{GridCell::Type::Text, text, 0.0};
                }
                want[4] = {GridCell::Type::Number, "", static_cast<double>(food.calories)};
                for (int n = 0; n < 21; ++n) {
                    want[5 + n] = {GridCell::Type::Number, "", food.amounts[n] / 1000.0};
                }
            }
            const std::vector<GridCell>& row = grid[r];
            ASSERT_EQ(row.size(), want.size()) << file << " row " << r + 1;
            for (std::size_t c = 0; c < want.size(); ++c) {
                const bool same =
                    row[c].type == want[c].type && row[c].text == want[c].text &&
                    std::fabs(row[c].number - want[c].number) <= 1e-9 * (1 + want[c].number);
                EXPECT_TRUE(same) << file << " row " << r + 1 << " column " << c + 1 << ": "
                                  << describeCell(row[c]) << ", expected " << describeCell(want[c]);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SheetExport,
                         ::testing::Values(Opener::LibreOffice, Opener::Gnumeric),
                         [](const ::testing::TestParamInfo<Opener>& info) {
                             return ::testing::PrintToString(info.param);
                         });

}  // namespace
}  // namespace nutrova::testing
