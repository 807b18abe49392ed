// A whole import on an arbitrary file. The target works the expected result out by itself from
// the line structure (reads of at most 1023 characters, a CR LF pair read as one line feed, blank
// and directive lines, the parser's verdict on every other line, groups folded to one database
// when their names differ only in the case of A to Z) and then holds the import to it:
//
// - a bad line: the output ends with "Error on line N: ..." for the right N, and no database file
//   exists, not even of the groups seen before;
// - no bad line: every group's file exists, byte for byte the database the lines make (header,
//   record list, records), the messages name them in group-name order, then warn of every
//   database whose (cut) name an earlier one carries, and no other file exists.
//
// A text longer than its limit is cut with a warning; a file that passes the UTF-8 test (valid
// UTF-8 with a multi-byte sequence, or a byte-order mark at its start) gets one warning before
// the databases are written. A UTF-8 byte-order mark starting the file is no part of it. A new
// group whose file name is that of a database already made (group "a" after the suffix "b" and an
// earlier group "ab") is a bad line of its own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food/line_notes.h"
#include "food/sheet_csv.h"
#include "fuzz_support.h"
#include "platform/fatal.h"

namespace {

constexpr std::size_t kMaxRead = 1023;
constexpr char kDirective[] = "#setdbsuffix ";
constexpr std::size_t kDirectiveLength = sizeof kDirective - 1;
constexpr std::size_t kMaxSuffix = 39;
constexpr char kInput[] = "input.csv";

// The reads the import makes of the file: up to 1023 characters, ending after a line feed; a CR
// LF pair reads as one line feed, a lone CR is data.
std::vector<std::string> readsOf(const std::string& file) {
    std::vector<std::string> reads;
    std::string line;
    for (std::size_t i = 0; i < file.size();) {
        char c = file[i++];
        if (c == '\r' && i < file.size() && file[i] == '\n') {
            c = file[i++];
        }
        line.push_back(c);
        if (c == '\n' || line.size() == kMaxRead) {
            reads.push_back(std::move(line));
            line.clear();
        }
    }
    if (!line.empty()) {
        reads.push_back(std::move(line));
    }
    return reads;
}

void replaceSlashes(std::string& text) {
    std::replace(text.begin(), text.end(), '/', '-');
    std::replace(text.begin(), text.end(), '\\', '-');
}

std::string folded(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return text;
}

// Folded names order as unsigned bytes, a shorter name first.
struct FoldedLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    }
};

struct Database {
    std::string group;                 // the group as first seen, slashes replaced
    std::string name;                  // "Nutrova_" + group + suffix, as first seen
    std::vector<std::string> records;  // stored bytes, 16-bit fields big-endian
};

struct Expected {
    std::string output;
    bool failed = false;
    std::map<std::string, Database, FoldedLess> databases;  // by folded group name
};

Expected expect(const std::string& file) {
    Expected result;
    result.output = std::string("Importing from file ") + kInput + "\n";
    std::string suffix;
    int lineCount = 0;
    auto record = std::make_unique<FoodRecord>();
    std::map<std::string, std::string> groupOfName;  // database name -> its group
    const std::string mark = "\xEF\xBB\xBF";
    const bool marked = file.compare(0, mark.size(), mark) == 0;
    for (const std::string& read : readsOf(marked ? file.substr(mark.size()) : file)) {
        ++lineCount;
        const std::string line(read.c_str());  // a zero byte ends the line
        if (line.empty() || line == "\n") {
            continue;
        }
        if (line.compare(0, kDirectiveLength, kDirective) == 0) {
            std::string argument = line.substr(kDirectiveLength);
            if (!argument.empty() && argument.back() == '\n') {
                argument.pop_back();
            }
            if (argument.size() > kMaxSuffix) {
                result.output += std::string(kDirective) + " argument is too large, igonred\n";
            } else {
                replaceSlashes(argument);
                suffix = argument;
            }
            continue;
        }
        nutrova::LineNotes notes;
        if (const char* error = parseFoodLine(line.c_str(), record.get(), &notes)) {
            result.output += "Error on line " + std::to_string(lineCount) + ": " + error + "\n";
            result.failed = true;
            return result;
        }
        static const char* const kLabels[4] = {"Group", "Category", "Serving", "Description"};
        for (int field = 0; field < 4; ++field) {
            if ((notes.cutFields & (1 << field)) != 0) {
                result.output += "Warning on line " + std::to_string(lineCount) + ": " +
                                 kLabels[field] + " cut to " +
                                 std::to_string(field == 3 ? FOOD_DESCRIPTION_MAX : FOOD_TEXT_MAX) +
                                 " characters\n";
            }
        }
        std::string group(record->texts + record->groupOffset);
        replaceSlashes(group);
        std::memcpy(record->texts + record->groupOffset, group.data(), group.size());
        if (result.databases.count(folded(group)) == 0) {
            const std::string name = "Nutrova_" + group + suffix;
            if (const auto taken = groupOfName.find(name); taken != groupOfName.end()) {
                result.output += "Error on line " + std::to_string(lineCount) + ": Group \"" +
                                 group + "\" would write the same file as group \"" +
                                 taken->second + "\" (" + name + ".pdb)\n";
                result.failed = true;
                return result;
            }
            groupOfName[name] = group;
            result.databases[folded(group)] = Database{group, name, {}};
        }
        Database& database = result.databases[folded(group)];
        const int length = foodRecordLength(record.get());
        swapFoodRecordFields(record.get());
        database.records.emplace_back(reinterpret_cast<const char*>(record.get()),
                                      static_cast<std::size_t>(length));
    }
    nutrova::SheetCharsetDetector charset;
    charset.feed(file);
    if (charset.result() == nutrova::SheetCharset::Utf8) {
        result.output += std::string("Warning: ") + kInput +
                         " is UTF-8; the handheld shows its accented letters wrongly, -c sheet "
                         "converts them\n";
    }
    std::map<std::string, std::string> firstWithName;  // cut name -> file of the first
    std::string warnings;
    for (const auto& [key, database] : result.databases) {
        const std::string cut = database.name.substr(0, 31);
        result.output += "Creating PDB " + cut + ".pdb with " +
                         std::to_string(database.records.size()) + " record(s)\n";
        const auto [first, isFirst] = firstWithName.emplace(cut, database.name + ".pdb");
        if (!isFirst) {
            warnings += "Warning: " + first->second + " and " + database.name +
                        ".pdb share the database name " + cut +
                        "; a handheld keeps only one of them\n";
        }
    }
    result.output += warnings;
    result.output += "Processed " + std::to_string(lineCount) + " record(s) from " + kInput + "\n";
    return result;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// The file must be the database: the header of a new database with its name, type and creator,
// then the record list, two zero bytes and the records back to back.
void checkDatabaseFile(const std::string& fileName, const Database& database) {
    std::string bytes;
    FUZZ_CHECK(fuzz::readFile(fileName, bytes), "cannot read " + fileName);
    const std::size_t n = database.records.size();
    std::size_t expectedSize = 78 + 8 * n + 2;
    for (const std::string& record : database.records) {
        expectedSize += record.size();
    }
    FUZZ_CHECK(bytes.size() == expectedSize, fileName + " has the wrong size");

    std::string name(32, '\0');
    name.replace(0, std::min<std::size_t>(database.name.size(), 31), database.name, 0, 31);
    FUZZ_CHECK(bytes.compare(0, 32, name) == 0, fileName + ": name field");
    FUZZ_CHECK(bytes.compare(32, 4, std::string(4, '\0')) == 0, fileName + ": attributes, version");
    FUZZ_CHECK(be32(bytes, 36) == be32(bytes, 40) && be32(bytes, 40) == be32(bytes, 44),
               fileName + ": dates differ");
    FUZZ_CHECK(bytes.compare(48, 12, std::string(12, '\0')) == 0, fileName + ": ids");
    FUZZ_CHECK(bytes.compare(60, 8, "xprtNuVo") == 0, fileName + ": type and creator");
    FUZZ_CHECK(bytes.compare(68, 8, std::string(8, '\0')) == 0, fileName + ": seed, next list");
    FUZZ_CHECK(static_cast<unsigned char>(bytes[76]) == (n >> 8) &&
                   static_cast<unsigned char>(bytes[77]) == (n & 0xFF),
               fileName + ": record count");

    std::size_t offset = 78 + 8 * n + 2;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t entry = 78 + 8 * i;
        FUZZ_CHECK(be32(bytes, entry) == offset, fileName + ": record offset");
        const std::size_t id = i + 1;
        FUZZ_CHECK(bytes[entry + 4] == 0 && bytes[entry + 5] == 0 &&
                       static_cast<unsigned char>(bytes[entry + 6]) == (id & 0xFF) &&
                       static_cast<unsigned char>(bytes[entry + 7]) == (id >> 8),
                   fileName + ": attributes and unique ID");
        FUZZ_CHECK(bytes.compare(offset, database.records[i].size(), database.records[i]) == 0,
                   fileName + ": record " + std::to_string(id) + " bytes");
        offset += database.records[i].size();
    }
    FUZZ_CHECK(bytes[78 + 8 * n] == 0 && bytes[79 + 8 * n] == 0, fileName + ": gap bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::enterWorkDir();
    nutrova::setFatalHandler(nutrova::throwingFatalHandler);
    fuzz::clearWorkDir();
    const std::string file(reinterpret_cast<const char*>(data), size);
    fuzz::writeFile(kInput, file);
    const Expected expected = expect(file);

    fuzz::startCapture();
    try {
        importCsv(kInput);
    } catch (const nutrova::FatalErrorException& fatal) {
        fuzz::stopCapture();
        fuzz::fail(std::string("fatal error on a small input: ") + fatal.what());
    }
    const std::string output = fuzz::stopCapture();
    FUZZ_CHECK(output == expected.output, "output:\n" + output + "expected:\n" + expected.output);

    // No two databases share a file name.
    std::map<std::string, const Database*> files;
    if (!expected.failed) {
        for (const auto& [key, database] : expected.databases) {
            FUZZ_CHECK(files.emplace(database.name + ".pdb", &database).second,
                       "two databases for " + database.name + ".pdb");
        }
    }
    std::vector<std::string> names{kInput};
    for (const auto& [fileName, database] : files) {
        names.push_back(fileName);
    }
    std::sort(names.begin(), names.end());
    FUZZ_CHECK(fuzz::listWorkDir() == names, expected.failed
                                                 ? "a database was written despite a bad line"
                                                 : "the files written are not the groups' files");
    for (const auto& [fileName, database] : files) {
        checkDatabaseFile(fileName, *database);
    }
    return 0;
}
