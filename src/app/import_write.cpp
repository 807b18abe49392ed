// The writing of an import's databases, in group-name order, once every line is good.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/import_state.h"
#include "food/windows1252.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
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

}  // namespace

bool ImportState::writeAll(const WorkPlan& plan) {
    std::vector<Pdb*> order;
    for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
        order.push_back(pdb);
    }
    // Flushes overlap only where there are several files and enough bytes to gain.
    const bool written = plan.threads > 1 && order.size() > 1 && recordBytes_ > plan.chunkBytes
                             ? writeOverlapped(order, plan.threads)
                             : writeOneByOne(order);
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

bool ImportState::writeOneByOne(const std::vector<Pdb*>& order) {
    bool all = true;
    for (Pdb* pdb : order) {
        Made& made = made_[slot_[pdb]];
        std::fputs(creatingMessage(pdb, namesInUtf8_).c_str(), stdout);
        const std::string file = noteName(pdb, made);
        // What pdb_close does, with its outcome kept.
        nutrova::AtomicFile atomic;
        const bool ok = pdb_writeTo(pdb, atomic) && atomic.commit();
        made.pdb = nullptr;
        pdb_discard(pdb);
        if (!ok) {
            std::printf("Error - unable to write file %s.\n", file.c_str());
            all = false;
        }
    }
    return all;
}

// The same files and messages as writeOneByOne: each file is written here and flushed by a
// worker while the next ones are written; it takes its name, and its messages are printed,
// in order, once its flush is done.
bool ImportState::writeOverlapped(const std::vector<Pdb*>& order, unsigned threads) {
    bool all = true;
    struct Output {
        std::string report;  // what writeOneByOne prints for it
        std::string file;
        std::unique_ptr<nutrova::AtomicFile> atomic = std::make_unique<nutrova::AtomicFile>();
        std::unique_ptr<bool> flushed = std::make_unique<bool>(false);  // set by the worker
        bool written = false;
        std::future<void> flush;
    };
    std::deque<Output> pending;  // before the pool: no worker outlives what it flushes
    nutrova::WorkerPool pool(std::min<unsigned>(threads, static_cast<unsigned>(order.size())));
    const std::size_t window = std::max<std::size_t>(pool.size(), 1);
    auto settle = [&pending, &all] {
        Output& out = pending.front();
        bool ok = out.written;
        if (ok) {
            out.flush.get();
            ok = *out.flushed && out.atomic->publish();
        }
        std::fputs(out.report.c_str(), stdout);
        if (!ok) {
            std::printf("Error - unable to write file %s.\n", out.file.c_str());
            all = false;
        }
        pending.pop_front();
    };
    for (Pdb* pdb : order) {
        Made& made = made_[slot_[pdb]];
        Output& out = pending.emplace_back();
        out.report = creatingMessage(pdb, namesInUtf8_);
        out.file = noteName(pdb, made);
        out.written = pdb_writeTo(pdb, *out.atomic);
        made.pdb = nullptr;
        pdb_discard(pdb);
        if (out.written) {
            out.flush = pool.submit(std::packaged_task<void()>(
                [atomic = out.atomic.get(), flushed = out.flushed.get()] {
                    *flushed = atomic->finish();
                }));
        }
        while (pending.size() > window ||
               (!pending.empty() && (!pending.front().written ||
                                     pending.front().flush.wait_for(std::chrono::seconds(0)) ==
                                         std::future_status::ready))) {
            settle();
        }
    }
    while (!pending.empty()) {
        settle();
    }
    return all;
}

}  // namespace csv_import
