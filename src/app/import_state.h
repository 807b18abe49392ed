// The walk of an import in file order: the databases made so far, the lines applied to them in
// order, and the writing of the databases once every line is good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/drivers.h"
#include "app/group_cache.h"
#include "app/import_text.h"
#include "pdb/pdb.h"

namespace csv_import {

struct Chunk;

// Everything one import holds. The databases belong to the import until each is written; a
// failing line or a fatal error drops the rest unwritten, and the cache goes with them.
class ImportState {
  public:
    ImportState() { gcache_create(); }
    ~ImportState();
    ImportState(const ImportState&) = delete;
    ImportState& operator=(const ImportState&) = delete;

    // The database of group (a zero-terminated text in the handheld's set, by which the cache
    // knows it), made (and entered into the cache) when the group is new: its file named after
    // spelling (the group as the file spells it, zero-terminated), its name inside after the
    // group. Null when a new group's file name is that of a database already made: then clash
    // names that database's group as spelled.
    Pdb* databaseFor(const GroupText& groupText, std::string_view spelling,
                     const std::string& suffix, std::string& clash);

    // The databases made so far.
    std::size_t databaseCount() const { return made_.size(); }

    // Writes every database in group-name order, reporting each, then warns of every database
    // whose name inside the file equals that of one written before it: a handheld keeps one
    // database per name. The directory is flushed once, after the last file is in place.
    // Returns false when a database could not be written (reported, the others still written).
    bool writeAll(const WorkPlan& plan);

    // Messages show the databases' names (in the handheld's set) in UTF-8: a sheet read as UTF-8
    // is shown on a terminal that shows UTF-8.
    void showNamesInUtf8() { namesInUtf8_ = true; }

    // Counts length record bytes added to a database.
    void countRecord(std::uint16_t length) { recordBytes_ += length; }

    // Keeps bytes that records added with pdb_addBorrowedRecord may point into until every
    // database is written or discarded, and returns where they are. Nothing is kept for none.
    const char* keep(std::vector<char>&& bytes) {
        if (bytes.empty()) {
            return nullptr;
        }
        if (!kept_) {
            kept_ = std::make_shared<KeptBytes>();
        }
        return kept_->emplace_back(std::move(bytes)).data();
    }

  private:
    // A database this import made: its group as first spelled, its file name without ".pdb".
    struct Made {
        Pdb* pdb;  // null once written
        std::string group;
        std::string name;
    };

    // Two databases whose names inside their files are equal.
    struct SharedName {
        std::string earlierFile, file, name;
    };

    std::string noteName(Pdb* pdb, const Made& made);
    Pdb* createDatabase(const char* group, std::string_view spelling, const std::string& file,
                        const std::string& name);

    // Hashes texts of every kind alike, so that a lookup needs no std::string, and takes a
    // GroupText's hash as it comes.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
        std::size_t operator()(const GroupText& text) const { return text.hash; }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
        bool operator()(const GroupText& a, std::string_view b) const { return a.text == b; }
        bool operator()(std::string_view a, const GroupText& b) const { return a == b.text; }
    };

    // The group cache's answer for every exact Group text seen so far: each line's group costs
    // one hash lookup, and only a text not seen before goes to the case-insensitive cache.
    std::unordered_map<std::string, Pdb*, TextHash, TextEqual> byText_;
    std::vector<Made> made_;                      // in creation order
    std::unordered_map<Pdb*, std::size_t> slot_;  // place of each database in made_
    // File names are compared exactly: spellings of one group that differ only in case already
    // share one database through the cache, so two entries here are two distinct groups.
    std::unordered_map<std::string, std::size_t> byFile_;  // name (without ".pdb") -> made_
    // Each database name written so far (as shown) with the file of the first database that
    // carries it.
    std::unordered_map<std::string, std::string> firstWithName_;
    std::vector<SharedName> shared_;  // in write order
    std::size_t recordBytes_ = 0;     // of every record added
    bool namesInUtf8_ = false;
    // The bytes kept for borrowed records. Shared with the writers of the databases handed
    // over, so that they go as soon as the last database that points into them is written and
    // freed, on whichever thread that happens (writeAll). Declared last, so destroyed after the
    // destructor's body has discarded the databases whose records may point into them.
    using KeptBytes = std::vector<std::vector<char>>;
    std::shared_ptr<KeptBytes> kept_;
};

// Where the walk's messages go: printed (the import, the check on the command line) or kept (the
// check of a list in memory).
class WalkReport {
  public:
    virtual ~WalkReport() = default;
    // A bad line: error is what the import prints after "Error on line N: ". When every line is
    // read, text is the line's text (without its line end) and field and [begin, end) tell where
    // in it the error lies (field -1: the whole line); otherwise text is empty.
    virtual void badLine(unsigned long long line, const std::string& error, std::string_view text,
                         int field, std::size_t begin, std::size_t end) = 0;
    // A warning or notice about line (0: the whole file), its whole text without a line feed.
    virtual void warning(unsigned long long line, const std::string& text) = 0;
};

// Prints each message on standard output as the import prints it, through printWhileReading.
class PrintedReport final : public WalkReport {
  public:
    void badLine(unsigned long long line, const std::string& error, std::string_view text,
                 int field, std::size_t begin, std::size_t end) override;
    void warning(unsigned long long line, const std::string& text) override;
};

// The walk's place in the file and what it has met.
struct Walk {
    Walk(ImportState& walkState, WalkReport& walkReport) : state(walkState), report(walkReport) {}

    ImportState& state;
    WalkReport& report;
    std::string suffix;
    // 64 bits: a file of more than 2^31 lines is still counted right.
    unsigned long long lineCount = 0;
    unsigned long long foods = 0;     // food lines taken
    unsigned long long badLines = 0;  // bad lines met
    // The databases of the groups of the piece being applied, by their slots in its groups
    // (Chunk::groups); null for a group not yet asked for. Kept for its storage.
    std::vector<Pdb*> pieceDatabases;
};

// Prints, as std::printf, a message of the reading of lines (a warning, a notice, a bad line),
// and counts it. Every message printed while the lines are read goes through here: a walk that
// runs out of memory on several threads starts again on one only when it has printed none, since
// the new start would print it again.
__attribute__((format(printf, 1, 2))) void printWhileReading(const char* format, ...);

// How many messages printWhileReading has printed since the process started.
unsigned long long messagesWhileReading();

// How a food line's record goes into its database.
enum class Adding {
    Copy,    // the database keeps a copy
    Borrow,  // the database points at the record, which the import keeps (ImportState::keep)
};

// Applies the parsed reads of chunk in order, with their messages. Adding::Borrow: the databases
// point at the records in the chunk's results, which the import keeps from here on (the chunk's
// results are empty afterwards); Adding::Copy: they copy them, and the chunk may be used again.
// Returns false when a line failed and the chunk was parsed to stop there; when every line is
// read, a bad line is reported and counted and the walk goes on.
bool applyChunk(Chunk& chunk, Walk& walk, Adding adding);

// parseChunk(chunk) then applyChunk(chunk, walk, Adding::Copy) in one pass, on this thread: the
// same messages and databases, each read applied as soon as it is parsed, its record copied
// by its database straight from the parser's. Returns what applyChunk returns.
bool parseAndApplyChunk(Chunk& chunk, Walk& walk);

// The warning of a handheld list whose bytes pass the UTF-8 test, for the file at path.
std::string utf8Warning(const std::string& path);

// Writes the databases of a walk that read every line and found none bad, and reports it;
// utf8 (the handheld form's list is UTF-8) first prints utf8Warning. Returns false when a
// database could not be written.
bool finishImport(ImportState& state, const WorkPlan& plan, const std::string& path,
                  unsigned long long lineCount, bool utf8);

}  // namespace csv_import
