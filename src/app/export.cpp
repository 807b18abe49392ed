// "-e": one food database back to CSV.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "pdb/pdb.h"
#include "platform/atomic_file.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/invariant.h"
#include "platform/memory_fallback.h"
#include "platform/publisher.h"
#include "platform/workers.h"

namespace {

struct PdbCloser {
    void operator()(Pdb* pdb) const { pdb_close(pdb); }
};

// The database path up to its last full stop (searched in the whole path, directory part
// included), followed by ".csv"; the whole path followed by ".csv" when it has no full stop.
std::string csvNameFor(const std::string& path) {
    std::size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ".csv";
}

// The length of record index (below the record count) of pdb, as pdb_getRecord gives it: read
// from the record list, which the loops over every record of a database go through.
std::size_t recordLength(const Pdb& pdb, unsigned index) {
    NUTROVA_ASSERT(index < pdb.header.numRecords);
    return pdb.records[index].length;
}

// Record index of pdb (read into record, which grows to fit it) as a food record with its 16-bit
// fields in host order. Null for an empty record, which carries no food, and for one that is no
// valid food record: then invalid is set.
const FoodRecord* foodAt(const Pdb& pdb, unsigned index, std::vector<std::uint8_t>& record,
                         bool& invalid) {
    invalid = false;
    const std::size_t length = recordLength(pdb, index);
    if (length == 0) {
        return nullptr;
    }
    if (length > record.size()) {
        record.resize(length);
    }
    std::memcpy(record.data(), pdb.records[index].bytes, length);
    if (!isValidFoodRecord(record.data(), length)) {
        invalid = true;
        return nullptr;
    }
    auto* food = reinterpret_cast<FoodRecord*>(record.data());
    swapFoodRecordFields(food);
    return food;
}

void reportSkipped(nutrova::OrderedPublisher& messages, unsigned index) {
    messages.printf("Skipping record %u: not a valid food record\n", index + 1);
}

// The records [first, end) of a database formatted apart: their lines and the records skipped.
struct Part {
    unsigned first = 0, end = 0;
    std::string text;
    std::vector<unsigned> skipped;  // indexes, in order
    std::future<void> formatted;
};

// Appends record's line in form to text.
void appendLine(std::string& text, const FoodRecord* record, nutrova::CsvForm form) {
    if (form == nutrova::CsvForm::Sheet) {
        nutrova::appendSheetLine(text, record);
    } else {
        appendFoodLine(text, record);
    }
}

// Formats part's records in form on any thread: the database is only read meanwhile.
void formatPart(const Pdb& pdb, Part& part, nutrova::CsvForm form) {
    // A working buffer as exportPdb's; the text gets room for the usual line of each record,
    // and no more than a food record's line for each record whatever its length: records far
    // longer than a food (overlapping ones, from some other program) are skipped or rare.
    std::vector<std::uint8_t> record(FOOD_RECORD_MAX);
    std::size_t bytes = 0;
    for (unsigned i = part.first; i < part.end; ++i) {
        bytes += recordLength(pdb, i);
    }
    part.text.reserve(std::min<std::size_t>(
        2 * bytes, std::size_t{2} * FOOD_RECORD_MAX * (part.end - part.first)));
    for (unsigned i = part.first; i < part.end; ++i) {
        bool invalid = false;
        if (const FoodRecord* food = foodAt(pdb, i, record, invalid)) {
            appendLine(part.text, food, form);
        } else if (invalid) {
            part.skipped.push_back(i);
        }
    }
}

// Whether pdb's records are on average no longer than twice a food record. Records far longer
// (records that overlap in the file, made by some other program) are parted into many small
// parts whose handing between threads costs more than their formatting, which mostly finds no
// food: one pass is faster.
bool holdsFoodSizedRecords(const Pdb& pdb) {
    const unsigned count = pdb_getNumRecords(&pdb);
    std::uint64_t bytes = 0;
    for (unsigned i = 0; i < count; ++i) {
        bytes += recordLength(pdb, i);
    }
    return bytes <= std::uint64_t{2} * FOOD_RECORD_MAX * count;
}

// The lines in form of the records [first, end) of pdb, formatted on this thread and handed to
// lines, with the messages of skipped records printed in order.
void exportOneByOne(const Pdb& pdb, unsigned first, unsigned end, nutrova::CsvForm form,
                    FoodLineWriter& lines, nutrova::OrderedPublisher& messages) {
    // The working record buffer; a valid record longer than a food record ever is (made by some
    // other program) is exported whole, so the buffer grows to fit it.
    std::vector<std::uint8_t> record(FOOD_RECORD_MAX);
    const bool sheet = form == nutrova::CsvForm::Sheet;
    std::string line;
    for (unsigned i = first; i < end; ++i) {
        bool invalid = false;
        if (const FoodRecord* food = foodAt(pdb, i, record, invalid)) {
            if (sheet) {
                line.clear();
                nutrova::appendSheetLine(line, food);
                lines.writeText(line);
            } else {
                lines.write(food);
            }
        } else if (invalid) {
            reportSkipped(messages, i);
        }
    }
}

// The lines of every record of pdb, formatted in parts of about plan.chunkBytes record bytes on
// the workers of pool and handed to lines in record order, with the messages of skipped records
// printed in order: the same bytes and messages as one pass. pool is made, for plan.threads
// workers, when it is null or was made for more; it is kept for the next database. When memory
// for the parts or the pool runs out, pool goes and the records not yet handed to lines are
// formatted on this thread instead, so the export needs no more memory than one pass does.
void exportInParts(const Pdb& pdb, const WorkPlan& plan, nutrova::CsvForm form,
                   FoodLineWriter& lines, nutrova::OrderedPublisher& messages,
                   std::unique_ptr<nutrova::WorkerPool>& pool, unsigned& poolThreads) {
    const unsigned count = pdb_getNumRecords(&pdb);
    unsigned written = 0;  // records whose lines lines holds
    {
        std::deque<Part> parts;
        // Leaving with parts in flight (memory ran out, or a task threw), the pool goes first,
        // dropping their queued tasks and waiting for the running ones: no worker outlives its
        // part.
        struct PoolBeforeParts {
            std::deque<Part>& parts;
            std::unique_ptr<nutrova::WorkerPool>& pool;
            ~PoolBeforeParts() {
                if (!parts.empty()) {
                    pool.reset();
                }
            }
        } guard{parts, pool};
        unsigned next = 0;
        while (written < count) {
            try {
                if (!pool || poolThreads > plan.threads) {
                    pool.reset();
                    pool = std::make_unique<nutrova::WorkerPool>(plan.threads);
                    poolThreads = plan.threads;
                }
                const std::size_t window = 2 * std::size_t{pool->size()} + 2;
                while (next < count && parts.size() < window) {
                    Part& part = parts.emplace_back();
                    part.first = next;
                    std::size_t bytes = 0;
                    while (next < count && bytes < plan.chunkBytes) {
                        bytes += recordLength(pdb, next);
                        ++next;
                    }
                    part.end = next;
                    part.formatted = pool->submit(std::packaged_task<void()>(
                        [&pdb, &part, form] { formatPart(pdb, part, form); }));
                }
                parts.front().formatted.get();
            } catch (const std::bad_alloc&) {
                pool.reset();
                break;  // the parts and the workers go; what lines holds stays
            }
            const Part& part = parts.front();
            for (unsigned index : part.skipped) {
                reportSkipped(messages, index);
            }
            lines.writeText(part.text);
            written = part.end;
            parts.pop_front();
        }
    }
    exportOneByOne(pdb, written, count, form, lines, messages);
}

}  // namespace

struct ExportRun::ReplacedFiles {
    std::deque<nutrova::StorageHold> held;     // in the order of their exports
    std::vector<std::future<void>> releasing;  // releases running on the format workers
};

// Holds the file that csvName's export will replace, where there are workers to free it.
void ExportRun::holdReplaced(const std::string& csvName) {
    if (plan_.threads <= 1) {
        return;  // one thread frees it where it always did
    }
    // Beyond the most holds, the oldest is let go at once.
    const std::size_t most = nutrova::StorageHold::mostAtOnce();
    if (most == 0) {
        return;
    }
    try {
        nutrova::StorageHold hold(csvName);
        if (!hold.held()) {
            return;
        }
        if (!replaced_) {
            replaced_ = std::make_unique<ReplacedFiles>();
        }
        while (replaced_->held.size() >= most) {
            replaced_->held.pop_front();
        }
        replaced_->held.push_back(std::move(hold));
    } catch (const std::bad_alloc&) {
        // Without room to keep it, the file is let go here and freed as usual.
    }
}

// Lets go of the held files whose names are taken (every one when all), each on a format worker
// when there are any: freeing a file may wait for its device. A file still named is only let go.
void ExportRun::releaseReplaced(bool all) {
    if (!replaced_) {
        return;
    }
    std::vector<std::future<void>>& releasing = replaced_->releasing;
    std::erase_if(releasing, [](const std::future<void>& release) {
        return release.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    for (nutrova::StorageHold& hold : replaced_->held) {
        if (!hold.orphaned()) {
            if (all) {
                hold.release();
            }
            continue;
        }
        if (formatPool_ && formatPool_->size() > 0) {
            try {
                releasing.push_back(formatPool_->submit(std::packaged_task<void()>(
                    [moved = std::move(hold)]() mutable { moved.release(); })));
            } catch (const std::bad_alloc&) {
                // Whatever took the hold lets it go on the way out; any left goes here.
            }
        }
        hold.release();
    }
    std::erase_if(replaced_->held, [](const nutrova::StorageHold& hold) { return !hold.held(); });
}

ExportRun::ExportRun(const WorkPlan& plan) : plan_(plan) {}

ExportRun::~ExportRun() = default;

void ExportRun::add(const std::string& path, nutrova::CsvForm form) {
    if (!publisher_) {
        // Flushes overlap the next exports only with threads to run them.
        publisher_ = std::make_unique<nutrova::OrderedPublisher>(plan_.threads);
    }
    nutrova::OrderedPublisher& out = *publisher_;
    out.begin();
    out.printf("Exporting from PDB %s\n", path.c_str());
    // An opened database is never written back: closing it only releases it. A file that ends
    // the run ends it here, after the exports before it are complete (OrderedPublisher).
    // The workers flushing earlier exports and formatting their records give their memory back
    // when the database needs it.
    std::unique_ptr<Pdb, PdbCloser> pdb;
    nutrova::runWithLeanerRetry([&] { pdb.reset(pdb_open(path.c_str())); },
                                [&out, this] {
                                    const bool formatting = formatPool_ != nullptr;
                                    formatPool_.reset();
                                    return out.dropThreads() || formatting;
                                });

    const std::string csvName = csvNameFor(path);
    // The CSV name can lead back to the database itself ("foods.csv" exported gives
    // "foods.csv"; or through a link): writing it would replace the database with its export.
    if (nutrova::isSameFile(csvName, path)) {
        out.printf("Error - %s is the database being exported.\n", csvName.c_str());
        out.end();
        failed_ = true;
        return;
    }
    nutrova::AtomicFile& csv = out.file();
    if (!csv.open(csvName)) {
        out.printf("Error - unable to create file %s.\n", csvName.c_str());
        out.end();
        failed_ = true;
        return;
    }

    holdReplaced(csvName);

    const unsigned count = pdb_getNumRecords(pdb.get());
    // The lines reach the file in large blocks; the bytes are those of writeFoodLine.
    FoodLineWriter lines(csv.stream());
    if (form == nutrova::CsvForm::Sheet) {
        std::string title;
        nutrova::appendSheetTitleRow(title);
        lines.writeText(title);
    }
    // With the database in memory, one thread needs little more; each thread more holds its
    // stack and two parts in flight with their lines.
    WorkPlan plan = plan_;
    plan.threads = nutrova::threadsWithinAddressSpace(plan.threads, 1 << 20, 6 * plan.chunkBytes);
    if (plan.threads > 1 && pdb_getBytesHeld(pdb.get()) > plan.chunkBytes &&
        holdsFoodSizedRecords(*pdb)) {
        exportInParts(*pdb, plan, form, lines, out, formatPool_, formatPoolThreads_);
    } else {
        exportOneByOne(*pdb, 0, count, form, lines, out);
    }
    pdb.reset();
    const std::string failed = "Error - unable to write file " + csvName + ".\n";
    if (!lines.flush()) {
        csv.discard();
        out.print(failed);
        out.end();
        failed_ = true;
        return;
    }
    out.handOver("Processed " + std::to_string(count) + " record(s) from PDB " + path + "\n",
                 failed, true);
    releaseReplaced(false);
}

bool ExportRun::failed() const {
    return failed_ || (publisher_ && publisher_->failures() > 0);
}

void ExportRun::complete() {
    if (publisher_) {
        publisher_->complete();
    }
    // Every name is taken now: the replaced files go, freed on the workers, which end after.
    releaseReplaced(true);
    if (replaced_) {
        for (const std::future<void>& release : replaced_->releasing) {
            release.wait();
        }
        replaced_.reset();
    }
    formatPool_.reset();
}

void exportPdb(const std::string& path) {
    exportPdb(path, WorkPlan::automatic());
}

void exportPdb(const std::string& path, const WorkPlan& plan) {
    exportPdb(path, nutrova::CsvForm::Handheld, plan);
}

bool exportPdb(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan) {
    ExportRun run(plan);
    run.add(path, form);
    run.complete();
    return !run.failed();
}
