// "-i": a CSV food list into one food database per group.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/drivers.h"
#include "app/group_cache.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "pdb/pdb.h"
#include "platform/files.h"
#include "platform/text_reader.h"

namespace {

// One read takes at most this many characters, line feed included when it fits.
constexpr std::size_t kMaxRead = 1023;
constexpr const char kDirective[] = "#setdbsuffix ";
constexpr std::size_t kDirectiveLength = sizeof kDirective - 1;
constexpr std::size_t kMaxSuffix = 39;
constexpr std::uint16_t kMaxRecords = 65535;

// Group names and suffixes become parts of file names: no slash or backslash may remain.
// Returns the length of text.
std::size_t replaceSlashes(char* text) {
    const std::size_t length = std::strlen(text);
    // Most texts hold neither: two searches then spare a look at each character.
    if (std::memchr(text, '/', length) != nullptr || std::memchr(text, '\\', length) != nullptr) {
        std::replace_if(
            text, text + length, [](char c) { return c == '/' || c == '\\'; }, '-');
    }
    return length;
}

// Everything one import holds. The databases belong to the import until each is written; a
// failing line or a fatal error drops the rest unwritten, and the cache goes with them.
class ImportState {
  public:
    ImportState() { gcache_create(); }
    ~ImportState() {
        gcache_destroy();
        for (const Made& made : made_) {
            if (made.pdb != nullptr) {
                pdb_discard(made.pdb);
            }
        }
    }
    ImportState(const ImportState&) = delete;
    ImportState& operator=(const ImportState&) = delete;

    // The database of group (a zero-terminated text), made (and entered into the cache) when the
    // group is new. Null when a new group's file name is that of a database already made: then
    // clash names that database's group.
    Pdb* databaseFor(std::string_view group, const std::string& suffix, std::string& clash) {
        // The cache never forgets or replaces a group, so a text once answered keeps its answer.
        if (const auto known = byText_.find(group); known != byText_.end()) {
            return known->second;
        }
        Pdb* pdb = gcache_find(group.data());
        if (pdb == nullptr) {
            const std::string name = std::string("Nutrova_") + group.data() + suffix;
            if (const auto taken = byFile_.find(name); taken != byFile_.end()) {
                clash = made_[taken->second].group;
                return nullptr;
            }
            pdb = createDatabase(group.data(), name);
        }
        byText_.emplace(group, pdb);
        return pdb;
    }

    // Writes every database in group-name order, reporting each, then warns of every database
    // whose name inside the file equals that of one written before it: a handheld keeps one
    // database per name. The directory is flushed once, after the last file is in place.
    void writeAll() {
        // Each database name with the file of the first database that carries it.
        std::unordered_map<std::string, std::string> firstWithName;
        struct SharedName {
            std::string earlierFile, file, name;
        };
        std::vector<SharedName> shared;
        for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
            Made& made = made_[slot_[pdb]];
            std::printf("Creating PDB %s.pdb with %u record(s)\n", pdb_getName(pdb),
                        static_cast<unsigned>(pdb_getNumRecords(pdb)));
            std::string file = made.name + ".pdb";
            const auto [first, isFirst] = firstWithName.emplace(pdb_getName(pdb), file);
            if (!isFirst) {
                shared.push_back(SharedName{first->second, std::move(file), first->first});
            }
            made.pdb = nullptr;
            pdb_close(pdb);
        }
        if (!made_.empty()) {
            nutrova::syncDirectoryOf(made_.front().name + ".pdb");
        }
        for (const SharedName& s : shared) {
            std::printf(
                "Warning: %s and %s share the database name %s; a handheld keeps only one "
                "of them\n",
                s.earlierFile.c_str(), s.file.c_str(), s.name.c_str());
        }
    }

  private:
    // A database this import made: its group as first seen, its name without ".pdb".
    struct Made {
        Pdb* pdb;  // null once written
        std::string group;
        std::string name;
    };

    // A new database named name (its file: name + ".pdb") for the new group, entered into the
    // cache.
    Pdb* createDatabase(const char* group, const std::string& name) {
        Pdb* pdb = pdb_create((name + ".pdb").c_str());
        slot_[pdb] = made_.size();
        byFile_.emplace(name, made_.size());
        made_.push_back(Made{pdb, group, name});
        pdb_setCreator(pdb, "NuVo");
        pdb_setType(pdb, "xprt");
        pdb_setName(pdb, name.c_str());
        gcache_add(group, pdb);
        return pdb;
    }

    // Hashes texts of either kind alike, so that a lookup needs no std::string.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    // The group cache's answer for every exact Group text seen so far: each line's group costs
    // one hash lookup, and only a text not seen before goes to the case-insensitive cache.
    std::unordered_map<std::string, Pdb*, TextHash, std::equal_to<>> byText_;
    std::vector<Made> made_;                      // in creation order
    std::unordered_map<Pdb*, std::size_t> slot_;  // place of each database in made_
    // File names are compared exactly: spellings of one group that differ only in case already
    // share one database through the cache, so two entries here are two distinct groups.
    std::unordered_map<std::string, std::size_t> byFile_;  // name (without ".pdb") -> made_
};

// Applies a "#setdbsuffix " line (its line feed still attached) to suffix.
void applyDirective(const char* line, std::string& suffix) {
    std::string argument(line + kDirectiveLength);
    if (!argument.empty() && argument.back() == '\n') {
        argument.pop_back();
    }
    if (argument.size() > kMaxSuffix) {
        std::printf("%s argument is too large, igonred\n", kDirective);
        return;
    }
    replaceSlashes(argument.data());
    suffix = argument;
}

}  // namespace

void importCsv(const std::string& path) {
    std::printf("Importing from file %s\n", path.c_str());
    nutrova::TextReader reader;
    if (!reader.open(path)) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return;
    }
    // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part of
    // the first group.
    reader.skipByteOrderMark();
    ImportState state;
    std::string suffix;
    std::string_view line;
    FoodRecord record;
    // 64 bits: a file of more than 2^31 lines is still counted right.
    unsigned long long lineCount = 0;
    while (reader.readLine(line, kMaxRead)) {
        ++lineCount;
        // The line is a zero-terminated text: a zero byte read from the file ends it.
        const char* text = line.data();
        if (text[0] == '\0' || (text[0] == '\n' && text[1] == '\0')) {
            continue;
        }
        if (text[0] == kDirective[0] && std::strncmp(text, kDirective, kDirectiveLength) == 0) {
            applyDirective(text, suffix);
            continue;
        }
        if (const char* error = parseFoodLine(text, &record)) {
            std::printf("Error on line %llu: %s\n", lineCount, error);
            return;
        }
        char* group = record.texts + record.groupOffset;
        const std::size_t groupLength = replaceSlashes(group);
        std::string clash;
        Pdb* pdb = state.databaseFor(std::string_view(group, groupLength), suffix, clash);
        if (pdb == nullptr) {
            std::printf(
                "Error on line %llu: Group \"%s\" would write the same file as group "
                "\"%s\" (Nutrova_%s%s.pdb)\n",
                lineCount, group, clash.c_str(), group, suffix.c_str());
            return;
        }
        if (pdb_getNumRecords(pdb) == kMaxRecords) {
            std::printf("Error on line %llu: Too many records for one database\n", lineCount);
            return;
        }
        const int length = foodRecordLength(&record);
        swapFoodRecordFields(&record);
        pdb_addRecord(pdb, static_cast<std::uint16_t>(length), &record);
    }
    if (reader.failed()) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return;
    }
    reader.close();
    state.writeAll();
    gcache_destroy();
    std::printf("Processed %llu record(s) from %s\n", lineCount, path.c_str());
}
