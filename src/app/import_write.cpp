// The writing of an import's databases, in group-name order, once every line is good.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/import_state.h"
#include "food/windows1252.h"
#include "platform/files.h"
#include "platform/memory_fallback.h"
#include "platform/publisher.h"

namespace csv_import {

namespace {

// A database name (in the handheld's set) as messages show it: as it is, or in UTF-8.
std::string shownName(const char* name, bool utf8) {
    if (!utf8) {
        return name;
    }
    std::string shown;
    for (const char* p = name; *p != '\0'; ++p) {
        const nutrova::Utf8Bytes& bytes = nutrova::windows1252ToUtf8(static_cast<std::uint8_t>(*p));
        shown.append(bytes.bytes, bytes.length);
    }
    return shown;
}

// The line that reports a database as it is written, its line feed included.
std::string creatingMessage(Pdb* pdb, bool utf8) {
    const std::string name = shownName(pdb_getName(pdb), utf8);
    // A count of at most five digits fits with room to spare.
    std::vector<char> text(name.size() + 64);
    std::snprintf(text.data(), text.size(), "Creating PDB %s.pdb with %u record(s)\n", name.c_str(),
                  static_cast<unsigned>(pdb_getNumRecords(pdb)));
    return text.data();
}

}  // namespace

bool ImportState::writeAll(const WorkPlan& plan) {
    std::vector<Pdb*> order;
    for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
        order.push_back(pdb);
    }
    // Each file is written here, in order, and flushed by a worker while the next ones are
    // written; it takes its name, and its messages come out, in order: the files and messages
    // of one thread writing each database in turn. Flushes overlap only where there are several
    // files and enough bytes to gain.
    const bool overlap = plan.threads > 1 && order.size() > 1 && recordBytes_ > plan.chunkBytes;
    bool written = true;
    {
        nutrova::OrderedPublisher out(
            overlap ? std::min<unsigned>(plan.threads, static_cast<unsigned>(order.size())) : 1);
        for (Pdb* pdb : order) {
            Made& made = made_[slot_[pdb]];
            out.begin();
            out.print(creatingMessage(pdb, namesInUtf8_));
            const std::string failed =
                "Error - unable to write file " + noteName(pdb, made) + ".\n";
            // The file again on this thread alone when the workers' memory was missing.
            bool ready = false;
            nutrova::runWithLeanerRetry([&] { ready = pdb_writeTo(pdb, out.file()); },
                                        [&out] { return out.dropThreads(); });
            pdb_discard(pdb);
            made.pdb = nullptr;
            if (ready) {
                out.handOver(std::string(), failed, false);
            } else {
                out.print(failed);
                out.end();
                written = false;
            }
        }
        out.complete();
        written = written && out.failures() == 0;
    }
    if (!made_.empty()) {
        nutrova::syncDirectoryOf(made_.front().name + ".pdb");
    }
    for (const SharedName& s : shared_) {
        std::printf(
            "Warning: %s and %s share the database name %s; a handheld keeps only one "
            "of them\n",
            s.earlierFile.c_str(), s.file.c_str(), s.name.c_str());
    }
    return written;
}

// Notes the name of the database about to be written, and returns its file name.
std::string ImportState::noteName(Pdb* pdb, const Made& made) {
    std::string file = made.name + ".pdb";
    const auto [first, isFirst] =
        firstWithName_.emplace(shownName(pdb_getName(pdb), namesInUtf8_), file);
    if (!isFirst) {
        shared_.push_back(SharedName{first->second, file, first->first});
    }
    return file;
}

}  // namespace csv_import
