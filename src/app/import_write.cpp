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
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/workers.h"

namespace csv_import {

namespace {

// The line that reports a database as it is written, its line feed included.
std::string creatingMessage(Pdb* pdb) {
    // A name of at most 32 characters and a count of at most five digits fit with room to spare.
    char text[96];
    std::snprintf(text, sizeof text, "Creating PDB %s.pdb with %u record(s)\n", pdb_getName(pdb),
                  static_cast<unsigned>(pdb_getNumRecords(pdb)));
    return text;
}

}  // namespace

void ImportState::writeAll(const WorkPlan& plan) {
    std::vector<Pdb*> order;
    for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
        order.push_back(pdb);
    }
    // Flushes overlap only where there are several files and enough bytes to gain.
    if (plan.threads > 1 && order.size() > 1 && recordBytes_ > plan.chunkBytes) {
        writeOverlapped(order, plan.threads);
    } else {
        writeOneByOne(order);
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
}

// Notes the name of the database about to be written, and returns its file name.
std::string ImportState::noteName(Pdb* pdb, const Made& made) {
    std::string file = made.name + ".pdb";
    const auto [first, isFirst] = firstWithName_.emplace(pdb_getName(pdb), file);
    if (!isFirst) {
        shared_.push_back(SharedName{first->second, file, first->first});
    }
    return file;
}

void ImportState::writeOneByOne(const std::vector<Pdb*>& order) {
    for (Pdb* pdb : order) {
        Made& made = made_[slot_[pdb]];
        std::fputs(creatingMessage(pdb).c_str(), stdout);
        noteName(pdb, made);
        made.pdb = nullptr;
        pdb_close(pdb);
    }
}

// The same files and messages as writeOneByOne: each file is written here and flushed by a
// worker while the next ones are written; it takes its name, and its messages are printed,
// in order, once its flush is done.
void ImportState::writeOverlapped(const std::vector<Pdb*>& order, unsigned threads) {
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
    auto settle = [&pending] {
        Output& out = pending.front();
        bool ok = out.written;
        if (ok) {
            out.flush.get();
            ok = *out.flushed && out.atomic->publish();
        }
        std::fputs(out.report.c_str(), stdout);
        if (!ok) {
            std::printf("Error - unable to write file %s.\n", out.file.c_str());
        }
        pending.pop_front();
    };
    for (Pdb* pdb : order) {
        Made& made = made_[slot_[pdb]];
        Output& out = pending.emplace_back();
        out.report = creatingMessage(pdb);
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
}

}  // namespace csv_import
