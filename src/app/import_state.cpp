// The walk of an import in file order: each line's record into its group's database.
#include "app/import_state.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "app/import_chunks.h"

namespace csv_import {

ImportState::~ImportState() {
    gcache_destroy();
    for (const Made& made : made_) {
        if (made.pdb != nullptr) {
            pdb_discard(made.pdb);
        }
    }
}

Pdb* ImportState::databaseFor(const GroupText& groupText, const std::string& suffix,
                              std::string& clash) {
    // The cache never forgets or replaces a group, so a text once answered keeps its answer.
    if (const auto known = byText_.find(groupText); known != byText_.end()) {
        return known->second;
    }
    const std::string_view group = groupText.text;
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

// A new database named name (its file: name + ".pdb") for the new group, entered into the
// cache.
Pdb* ImportState::createDatabase(const char* group, const std::string& name) {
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

namespace {
unsigned long long gMessagesWhileReading = 0;
}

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

void applyDirective(const char* line, std::string& suffix) {
    std::string argument(line + kDirectiveLength);
    if (!argument.empty() && argument.back() == '\n') {
        argument.pop_back();
    }
    if (argument.size() > kMaxSuffix) {
        printWhileReading("%s argument is too large, igonred\n", kDirective);
        return;
    }
    replaceSlashes(argument.data());
    suffix = argument;
}

bool addFood(ImportState& state, const std::string& suffix, unsigned long long lineCount,
             const GroupText& groupText, const void* record, std::uint16_t length, Adding adding) {
    std::string clash;
    Pdb* pdb = state.databaseFor(groupText, suffix, clash);
    const char* const group = groupText.text.data();
    if (pdb == nullptr) {
        std::printf(
            "Error on line %llu: Group \"%s\" would write the same file as group "
            "\"%s\" (Nutrova_%s%s.pdb)\n",
            lineCount, group, clash.c_str(), group, suffix.c_str());
        return false;
    }
    if (pdb_getNumRecords(pdb) == kMaxRecords) {
        std::printf("Error on line %llu: Too many records for one database\n", lineCount);
        return false;
    }
    if (adding == Adding::Borrow) {
        pdb_addBorrowedRecord(pdb, length, record);
    } else {
        pdb_addRecord(pdb, length, record);
    }
    state.countRecord(length);
    return true;
}

bool applyChunk(Chunk& chunk, ImportState& state, std::string& suffix,
                unsigned long long& lineCount) {
    const char* const results = state.keep(std::exchange(chunk.results, {}));
    for (const Chunk::Read& read : chunk.reads) {
        ++lineCount;
        const char* const at = results + read.offset;
        switch (read.kind) {
            case Chunk::Read::Kind::Blank:
                break;
            case Chunk::Read::Kind::Directive:
                applyDirective(at, suffix);
                break;
            case Chunk::Read::Kind::Bad:
                std::printf("Error on line %llu: %s\n", lineCount, chunk.error.c_str());
                return false;
            case Chunk::Read::Kind::Food:
                if (!addFood(state, suffix, lineCount,
                             GroupText(std::string_view(results + read.group, read.groupLength),
                                       read.groupHash),
                             at, read.length, Adding::Borrow)) {
                    return false;
                }
                break;
        }
    }
    return true;
}

void finishImport(ImportState& state, const WorkPlan& plan, const std::string& path,
                  unsigned long long lineCount) {
    state.writeAll(plan);
    gcache_destroy();
    std::printf("Processed %llu record(s) from %s\n", lineCount, path.c_str());
}

}  // namespace csv_import
