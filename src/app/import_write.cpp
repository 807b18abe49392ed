// The writing of an import's databases, in group-name order, once every line is good.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/import_state.h"
#include "food/windows1252.h"
#include "platform/files.h"
#include "platform/publisher.h"
#include "platform/workers.h"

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

// Writes one database into its file and frees it, on whichever thread the publisher runs it:
// the database is this writer's alone from the moment it is made. It shares the bytes its
// borrowed records point into (kept) with the other writers, and frees them when it is the last.
class DatabaseWriter final : public nutrova::OutputWriter {
  public:
    DatabaseWriter(Pdb* pdb, std::shared_ptr<const void> kept)
        : pdb_(pdb), kept_(std::move(kept)) {}
    ~DatabaseWriter() override { pdb_discard(pdb_); }
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    bool write(nutrova::AtomicFile& file) override { return pdb_writeTo(pdb_, file); }

  private:
    Pdb* pdb_;
    std::shared_ptr<const void> kept_;  // released after the database is freed
};

// What a worker holds beyond the databases while it writes one: its stack, the record list and
// header built in memory (8 bytes a record), the staging block for scattered records, the file's
// stream buffer.
std::size_t writingBytes(const std::vector<Pdb*>& order) {
    std::size_t records = 0;
    for (Pdb* pdb : order) {
        records = std::max<std::size_t>(records, pdb_getNumRecords(pdb));
    }
    return nutrova::workerStackBytes() + 8 * records + 128 * 1024;
}

}  // namespace

bool ImportState::writeAll(const WorkPlan& plan) {
    std::vector<Pdb*> order;
    for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
        order.push_back(pdb);
    }
    // Each database is written, flushed and freed by a worker while the next ones are handed
    // over; it takes its name, and its messages come out, in order: the files and messages of
    // one thread writing each database in turn. Writers run side by side only where there are
    // several files and enough bytes to gain, and as many at once as the address space allows.
    unsigned threads = 1;
    if (plan.threads > 1 && order.size() > 1 && recordBytes_ > plan.chunkBytes) {
        threads = nutrova::threadsWithinAddressSpace(
            std::min<unsigned>(plan.threads, static_cast<unsigned>(order.size())), 0,
            writingBytes(order));
    }
    bool written = false;
    {
        nutrova::OrderedPublisher out(threads);
        for (Pdb* pdb : order) {
            Made& made = made_[slot_[pdb]];
            out.begin();
            out.print(creatingMessage(pdb, namesInUtf8_));
            std::string failed = "Error - unable to write file " + noteName(pdb, made) + ".\n";
            auto writer = std::make_unique<DatabaseWriter>(pdb, kept_);
            made.pdb = nullptr;  // the writer's from here on
            if (pdb == order.back()) {
                // The writers alone hold the kept bytes now: they go with the last writer to
                // finish, on its thread, while the last files are still being flushed.
                kept_.reset();
            }
            out.handOver(std::move(writer), std::string(), std::move(failed));
        }
        out.complete();
        written = out.failures() == 0;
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
