// The walk of an import in file order: each line's record into its group's database.
#include "app/import_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "app/import_chunks.h"
#include "food/csv_messages.h"

namespace csv_import {

ImportState::~ImportState() {
    gcache_destroy();
    for (const Made& made : made_) {
        if (made.pdb != nullptr) {
            pdb_discard(made.pdb);
        }
    }
}

Pdb* ImportState::databaseFor(const GroupText& groupText, std::string_view spelling,
                              const std::string& suffix, std::string& clash) {
    // The cache never forgets or replaces a group, so a text once answered keeps its answer.
    if (const auto known = byText_.find(groupText); known != byText_.end()) {
        return known->second;
    }
    const std::string_view group = groupText.text;
    Pdb* pdb = gcache_find(group.data());
    if (pdb == nullptr) {
        const std::string file = std::string("Nutrova_").append(spelling).append(suffix);
        if (const auto taken = byFile_.find(file); taken != byFile_.end()) {
            clash = made_[taken->second].group;
            return nullptr;
        }
        pdb = createDatabase(group.data(), spelling, file,
                             std::string("Nutrova_").append(group).append(suffix));
    }
    byText_.emplace(group, pdb);
    return pdb;
}

// A new database for the new group, entered into the cache: its file file + ".pdb", its name
// inside name.
Pdb* ImportState::createDatabase(const char* group, std::string_view spelling,
                                 const std::string& file, const std::string& name) {
    Pdb* pdb = pdb_create((file + ".pdb").c_str());
    slot_[pdb] = made_.size();
    byFile_.emplace(file, made_.size());
    made_.push_back(Made{pdb, std::string(spelling), file});
    pdb_setCreator(pdb, "NuVo");
    pdb_setType(pdb, "xprt");
    pdb_setName(pdb, name.c_str());
    gcache_add(group, pdb);
    return pdb;
}

namespace {
unsigned long long gMessagesWhileReading = 0;
}  // namespace

void printWhileReading(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    ++gMessagesWhileReading;
}

unsigned long long messagesWhileReading() {
    return gMessagesWhileReading;
}

namespace {

// A message as std::printf would print it, without a line feed.
__attribute__((format(printf, 1, 2))) std::string message(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(static_cast<std::size_t>(std::max(needed, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// Applies a "#setdbsuffix " line (its line feed still attached) to the walk's suffix.
void applyDirective(const char* line, Walk& walk) {
    std::string argument(line + kDirectiveLength);
    if (!argument.empty() && argument.back() == '\n') {
        argument.pop_back();
    }
    if (argument.size() > kMaxSuffix) {
        walk.report.warning(walk.lineCount,
                            message("%s argument is too large, igonred", kDirective));
        return;
    }
    replaceSlashes(argument.data());
    walk.suffix = argument;
}

// Reports a bad line of chunk, read index, met when it was applied.
void reportBad(const Chunk& chunk, std::uint32_t index, Walk& walk, const std::string& error,
               int field, std::size_t begin, std::size_t end) {
    const std::string_view text = chunk.shown.empty() ? std::string_view() : chunk.shown[index];
    if (field < 0) {
        begin = 0;
        end = text.size();
    }
    walk.report.badLine(walk.lineCount, error, text, field, begin, end);
    ++walk.badLines;
}

// Adds a food line's record (its stored bytes, 16-bit fields big-endian) to its group's
// database. Returns false, having reported the line's error, when the line fails.
// The database of a food read's group, slot its place in the piece's groups, group its Group
// text: ImportState::databaseFor's answer, which the piece's first read of the group asks for
// and its next reads take again. Once a text is answered with a database the answer never
// changes, whatever the suffix; a clash is no answer and is asked again by the next read.
Pdb* databaseOf(Walk& walk, std::uint32_t slot, std::string_view group, std::string_view spelling,
                std::string& clash) {
    std::vector<Pdb*>& known = walk.pieceDatabases;
    if (slot < known.size() && known[slot] != nullptr) {
        return known[slot];
    }
    Pdb* const pdb = walk.state.databaseFor(GroupText(group), spelling, walk.suffix, clash);
    if (pdb != nullptr) {
        if (slot >= known.size()) {
            known.resize(slot + 1, nullptr);
        }
        known[slot] = pdb;
    }
    return pdb;
}

bool addFood(const Chunk& chunk, std::uint32_t index, Walk& walk, std::uint32_t slot,
             std::string_view group, std::string_view spelling, const void* record,
             std::uint16_t length, Adding adding) {
    std::string clash;
    Pdb* pdb = databaseOf(walk, slot, group, spelling, clash);
    if (pdb == nullptr) {
        reportBad(chunk, index, walk,
                  message("Group \"%s\" would write the same file as group \"%s\" "
                          "(Nutrova_%s%s.pdb)",
                          spelling.data(), clash.c_str(), spelling.data(), walk.suffix.c_str()),
                  -1, 0, 0);
        return false;
    }
    if (pdb_getNumRecords(pdb) == kMaxRecords) {
        reportBad(chunk, index, walk, "Too many records for one database", -1, 0, 0);
        return false;
    }
    if (adding == Adding::Borrow) {
        pdb_addBorrowedRecord(pdb, length, record);
    } else {
        pdb_addRecord(pdb, length, record);
    }
    walk.state.countRecord(length);
    ++walk.foods;
    return true;
}

// Reports the warnings of chunk's read index, from *next on, and moves *next past them.
void reportNotes(const Chunk& chunk, std::uint32_t index, std::size_t& next, Walk& walk) {
    for (; next < chunk.notes.size() && chunk.notes[next].read == index; ++next) {
        const Chunk::Note& note = chunk.notes[next];
        const char* const label = nutrova::csv::kTextLabels[note.field];
        walk.report.warning(
            walk.lineCount,
            note.cut ? message("Warning on line %llu: %s cut to %zu characters", walk.lineCount,
                               label, nutrova::csv::kTextLimits[note.field])
                     : message("Warning on line %llu: %s holds U+%04X, which the handheld cannot "
                               "show; written as ?",
                               walk.lineCount, label, static_cast<unsigned>(note.codePoint)));
    }
}

}  // namespace

void PrintedReport::badLine(unsigned long long line, const std::string& error, std::string_view,
                            int, std::size_t, std::size_t) {
    printWhileReading("Error on line %llu: %s\n", line, error.c_str());
}

void PrintedReport::warning(unsigned long long, const std::string& text) {
    printWhileReading("%s\n", text.c_str());
}

namespace {

// Applies the reads of one chunk in file order, keeping the walk's place in the chunk's notes
// and bad reads between them.
class ReadApplier final : public ReadSink {
  public:
    ReadApplier(Walk& walk, Adding adding) : walk_(walk), adding_(adding) {
        walk_.pieceDatabases.clear();  // the slots are the piece's own
    }

    // Applies read index of chunk, whose directive text and sheet spelling are in results;
    // record: a food read's record. Returns false when the line failed and the walk stops there.
    bool apply(const Chunk& chunk, std::uint32_t index, const Chunk::Read& read,
               const char* results, const char* record) {
        ++walk_.lineCount;
        switch (read.kind) {
            case Chunk::Read::Kind::Blank:
                break;
            case Chunk::Read::Kind::Title:
                walk_.report.warning(
                    walk_.lineCount,
                    message("Skipping line %llu: a title row, not a food", walk_.lineCount));
                break;
            case Chunk::Read::Kind::Directive:
                applyDirective(results + read.offset, walk_);
                break;
            case Chunk::Read::Kind::Bad: {
                const Chunk::Bad& bad = chunk.bad[nextBad_++];
                reportBad(chunk, index, walk_, bad.error, bad.field, bad.begin, bad.end);
                if (!chunk.reading->everyLine) {
                    return false;
                }
                break;
            }
            case Chunk::Read::Kind::Food: {
                reportNotes(chunk, index, nextNote_, walk_);
                // The handheld form's spelling is the record's Group text.
                const char* const group = record + (read.group - read.offset);
                const char* const spelling = chunk.reading->form == nutrova::CsvForm::Sheet
                                                 ? results + read.spelling
                                                 : group;
                if (!addFood(chunk, index, walk_, read.groupSlot,
                             std::string_view(group, read.groupLength),
                             std::string_view(spelling, read.spellingLength), record, read.length,
                             adding_) &&
                    !chunk.reading->everyLine) {
                    return false;
                }
                break;
            }
        }
        return true;
    }

    // A read handed over as it is parsed.
    bool take(const Chunk& chunk, std::uint32_t index, const Chunk::Read& read,
              const char* record) override {
        stopped_ = !apply(chunk, index, read, chunk.results.data(), record);
        return !stopped_;
    }

    // True when a read taken failed and the walk stops there.
    bool stopped() const { return stopped_; }

  private:
    Walk& walk_;
    Adding adding_;
    std::size_t nextNote_ = 0;  // the first note of the reads still to apply
    std::size_t nextBad_ = 0;   // the first bad read still to apply
    bool stopped_ = false;
};

}  // namespace

bool applyChunk(Chunk& chunk, Walk& walk, Adding adding) {
    const char* const results = adding == Adding::Borrow
                                    ? walk.state.keep(std::exchange(chunk.results, {}))
                                    : chunk.results.data();
    ReadApplier applier(walk, adding);
    for (std::uint32_t index = 0; index < chunk.reads.size(); ++index) {
        const Chunk::Read& read = chunk.reads[index];
        if (!applier.apply(chunk, index, read, results, results + read.offset)) {
            return false;
        }
    }
    return true;
}

bool parseAndApplyChunk(Chunk& chunk, Walk& walk) {
    ReadApplier applier(walk, Adding::Copy);
    parseChunk(chunk, applier);
    return !applier.stopped();
}

std::string utf8Warning(const std::string& path) {
    return message(
        "Warning: %s is UTF-8; the handheld shows its accented letters wrongly, "
        "-c sheet converts them",
        path.c_str());
}

bool finishImport(ImportState& state, const WorkPlan& plan, const std::string& path,
                  unsigned long long lineCount, bool utf8) {
    if (utf8) {
        std::printf("%s\n", utf8Warning(path).c_str());
    }
    const bool written = state.writeAll(plan);
    gcache_destroy();
    std::printf("Processed %llu record(s) from %s\n", lineCount, path.c_str());
    return written;
}

}  // namespace csv_import
