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
        for (Pdb* pdb : owned_) {
            if (pdb != nullptr) {
                pdb_discard(pdb);
            }
        }
    }
    ImportState(const ImportState&) = delete;
    ImportState& operator=(const ImportState&) = delete;

    // The database of group (a zero-terminated text), made (and entered into the cache) when the
    // group is new.
    Pdb* databaseFor(std::string_view group, const std::string& suffix) {
        // The cache never forgets or replaces a group, so a text once answered keeps its answer.
        if (const auto known = byText_.find(group); known != byText_.end()) {
            return known->second;
        }
        Pdb* pdb = gcache_find(group.data());
        if (pdb == nullptr) {
            pdb = createDatabase(group.data(), suffix);
        }
        byText_.emplace(group, pdb);
        return pdb;
    }

    // Writes every database in group-name order, reporting each.
    void writeAll() {
        for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
            std::printf("Creating PDB %s.pdb with %u record(s)\n", pdb_getName(pdb),
                        static_cast<unsigned>(pdb_getNumRecords(pdb)));
            owned_[slot_[pdb]] = nullptr;
            pdb_close(pdb);
        }
    }

  private:
    // A new database for the new group, entered into the cache.
    Pdb* createDatabase(const char* group, const std::string& suffix) {
        const std::string name = std::string("Nutrova_") + group + suffix;
        Pdb* pdb = pdb_create((name + ".pdb").c_str());
        slot_[pdb] = owned_.size();
        owned_.push_back(pdb);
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
    std::vector<Pdb*> owned_;                     // in creation order; null once written
    std::unordered_map<Pdb*, std::size_t> slot_;  // place of each database in owned_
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
    ImportState state;
    std::string suffix;
    std::string_view line;
    FoodRecord record;
    int lineCount = 0;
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
            std::printf("Error on line %d: %s\n", lineCount, error);
            return;
        }
        char* group = record.texts + record.groupOffset;
        const std::size_t groupLength = replaceSlashes(group);
        Pdb* pdb = state.databaseFor(std::string_view(group, groupLength), suffix);
        if (pdb_getNumRecords(pdb) == kMaxRecords) {
            std::printf("Error on line %d: Too many records for one database\n", lineCount);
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
    std::printf("Processed %d record(s) from %s\n", lineCount, path.c_str());
}
