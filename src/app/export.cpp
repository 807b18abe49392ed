// "-e": one food database back to CSV.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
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

// Where an export's messages go: straight to standard output, or, while held, into a text that
// release prints.
class Messages {
  public:
    explicit Messages(bool held) : held_(held) {}

    // Prints, or holds, one message as std::printf would print it.
    __attribute__((format(printf, 2, 3))) void printf(const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        if (held_) {
            std::va_list copy;
            va_copy(copy, args);
            const int needed = std::vsnprintf(nullptr, 0, format, copy);
            va_end(copy);
            if (needed > 0) {
                const std::size_t used = text_.size();
                text_.resize(used + static_cast<std::size_t>(needed) + 1);
                std::vsnprintf(text_.data() + used, static_cast<std::size_t>(needed) + 1, format,
                               args);
                text_.resize(used + static_cast<std::size_t>(needed));
            }
        } else {
            std::vprintf(format, args);
        }
        va_end(args);
    }

    // Prints what is held; later messages are printed at once.
    void release() {
        std::fputs(text_.c_str(), stdout);
        text_.clear();
        held_ = false;
    }

  private:
    bool held_;
    std::string text_;
};

// Record index of pdb (read into record, which grows to fit it) as a food record with its 16-bit
// fields in host order. Null for an empty record, which carries no food, and for one that is no
// valid food record: then invalid is set.
const FoodRecord* foodAt(const Pdb& pdb, unsigned index, std::vector<std::uint8_t>& record,
                         bool& invalid) {
    invalid = false;
    const int length = pdb_getRecord(&pdb, static_cast<std::uint16_t>(index), nullptr);
    if (length <= 0) {
        return nullptr;
    }
    if (static_cast<std::size_t>(length) > record.size()) {
        record.resize(static_cast<std::size_t>(length));
    }
    pdb_getRecord(&pdb, static_cast<std::uint16_t>(index), record.data());
    if (!isValidFoodRecord(record.data(), static_cast<std::size_t>(length))) {
        invalid = true;
        return nullptr;
    }
    auto* food = reinterpret_cast<FoodRecord*>(record.data());
    swapFoodRecordFields(food);
    return food;
}

void reportSkipped(Messages& messages, unsigned index) {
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
    // A working buffer as exportPdb's; the text gets room for the usual line of each record.
    std::vector<std::uint8_t> record(FOOD_RECORD_MAX);
    std::size_t bytes = 0;
    for (unsigned i = part.first; i < part.end; ++i) {
        bytes += static_cast<std::size_t>(
            std::max(pdb_getRecord(&pdb, static_cast<std::uint16_t>(i), nullptr), 0));
    }
    part.text.reserve(2 * bytes);
    for (unsigned i = part.first; i < part.end; ++i) {
        bool invalid = false;
        if (const FoodRecord* food = foodAt(pdb, i, record, invalid)) {
            appendLine(part.text, food, form);
        } else if (invalid) {
            part.skipped.push_back(i);
        }
    }
}

// The lines of every record of pdb, formatted in parts of about plan.chunkBytes record bytes on
// plan.threads threads and handed to lines in record order, with the messages of skipped records
// printed in order: the same bytes and messages as one pass.
void exportInParts(const Pdb& pdb, const WorkPlan& plan, nutrova::CsvForm form,
                   FoodLineWriter& lines, Messages& messages) {
    const unsigned count = pdb_getNumRecords(&pdb);
    std::deque<Part> parts;  // before the pool: no worker outlives its part
    nutrova::WorkerPool pool(plan.threads);
    const std::size_t window = 2 * std::size_t{pool.size()} + 2;
    unsigned next = 0;
    auto settle = [&parts, &lines, &messages] {
        Part& part = parts.front();
        part.formatted.get();
        for (unsigned index : part.skipped) {
            reportSkipped(messages, index);
        }
        lines.writeText(part.text);
        parts.pop_front();
    };
    while (next < count || !parts.empty()) {
        while (next < count && parts.size() < window) {
            Part& part = parts.emplace_back();
            part.first = next;
            std::size_t bytes = 0;
            while (next < count && bytes < plan.chunkBytes) {
                const int length = pdb_getRecord(&pdb, static_cast<std::uint16_t>(next), nullptr);
                bytes += static_cast<std::size_t>(length > 0 ? length : 0);
                ++next;
            }
            part.end = next;
            part.formatted = pool.submit(
                std::packaged_task<void()>([&pdb, &part, form] { formatPart(pdb, part, form); }));
        }
        settle();
    }
}

}  // namespace

// One export of an ExportRun.
struct ExportRun::Export {
    explicit Export(bool held) : messages(held) {}

    Messages messages;
    nutrova::CsvForm form = nutrova::CsvForm::Handheld;
    bool failed = false;  // ended before its lines were written, its message given
    std::string path;
    std::string csvName;
    unsigned count = 0;
    nutrova::AtomicFile csv;
    // Set when csv holds every line and waits for its flush; the flush sets flushed.
    bool written = false;
    bool flushed = false;
    std::future<void> flush;
};

ExportRun::ExportRun(const WorkPlan& plan) : plan_(plan) {}

ExportRun::~ExportRun() = default;

void ExportRun::add(const std::string& path, nutrova::CsvForm form) {
    const bool overlap = plan_.threads > 1;
    // Messages wait only behind an earlier export that has not printed all of its own.
    pending_.push_back(std::make_unique<Export>(!pending_.empty()));
    Export& job = *pending_.back();
    job.form = form;
    try {
        prepare(job, path);
    } catch (...) {
        // As one export after the other would have left it: the earlier exports done, this
        // one's messages printed.
        try {
            complete();
        } catch (...) {
        }
        throw;
    }
    if (overlap && job.written) {
        if (!pool_) {
            pool_ = std::make_unique<nutrova::WorkerPool>(plan_.threads);
        }
        job.flush =
            pool_->submit(std::packaged_task<void()>([&job] { job.flushed = job.csv.finish(); }));
    } else if (job.written) {
        job.flushed = job.csv.finish();
    }
    // Exports whose flush is done are completed now; at most one flush a worker waits.
    const std::size_t window = pool_ ? std::max<std::size_t>(pool_->size(), 1) : 0;
    while (!pending_.empty()) {
        Export& first = *pending_.front();
        const bool ready = !first.flush.valid() || first.flush.wait_for(std::chrono::seconds(0)) ==
                                                       std::future_status::ready;
        if (!ready && pending_.size() <= window) {
            break;
        }
        settle();
    }
}

void ExportRun::complete() {
    while (!pending_.empty()) {
        settle();
    }
}

// Completes the first pending export.
void ExportRun::settle() {
    std::unique_ptr<Export> job = std::move(pending_.front());
    pending_.erase(pending_.begin());
    if (job->flush.valid()) {
        job->flush.get();
    }
    if (job->written) {
        if (job->flushed && job->csv.publish()) {
            nutrova::syncDirectoryOf(job->csvName);
            job->messages.printf("Processed %u record(s) from PDB %s\n", job->count,
                                 job->path.c_str());
        } else {
            job->messages.printf("Error - unable to write file %s.\n", job->csvName.c_str());
            failed_ = true;
        }
    } else if (job->failed) {
        failed_ = true;
    }
    job->messages.release();
}

// Everything of an export up to its flush: the lines written into job.csv (job.written then
// set), or the export's end with its message.
void ExportRun::prepare(Export& job, const std::string& path) {
    Messages& messages = job.messages;
    job.path = path;
    messages.printf("Exporting from PDB %s\n", path.c_str());
    // An opened database is never written back: closing it only releases it.
    std::unique_ptr<Pdb, PdbCloser> pdb;
    if (pending_.size() == 1) {
        pdb.reset(pdb_open(path.c_str()));
    } else {
        // A file that ends the run must not end it before the earlier exports are complete:
        // the fatal error is caught, they are completed, and the file is opened again, which
        // ends the run with the same message (or goes on, if the file has changed meanwhile).
        const nutrova::FatalHandler previous =
            nutrova::setFatalHandler(nutrova::throwingFatalHandler);
        try {
            pdb.reset(pdb_open(path.c_str()));
            nutrova::setFatalHandler(previous);
        } catch (const nutrova::FatalErrorException&) {
            nutrova::setFatalHandler(previous);
            while (pending_.size() > 1) {
                settle();
            }
            messages.release();
            pdb.reset(pdb_open(path.c_str()));
        }
    }

    job.csvName = csvNameFor(path);
    const std::string& csvName = job.csvName;
    // The CSV name can lead back to the database itself ("foods.csv" exported gives
    // "foods.csv"; or through a link): writing it would replace the database with its export.
    if (nutrova::isSameFile(csvName, path)) {
        messages.printf("Error - %s is the database being exported.\n", csvName.c_str());
        job.failed = true;
        return;
    }
    if (!job.csv.open(csvName)) {
        messages.printf("Error - unable to create file %s.\n", csvName.c_str());
        job.failed = true;
        return;
    }

    job.count = pdb_getNumRecords(pdb.get());
    // The lines reach the file in large blocks; the bytes are those of writeFoodLine.
    FoodLineWriter lines(job.csv.stream());
    const bool sheet = job.form == nutrova::CsvForm::Sheet;
    if (sheet) {
        std::string title;
        nutrova::appendSheetTitleRow(title);
        lines.writeText(title);
    }
    if (plan_.threads > 1 && pdb_getBytesHeld(pdb.get()) > plan_.chunkBytes) {
        exportInParts(*pdb, plan_, job.form, lines, messages);
    } else {
        // The working record buffer; a valid record longer than a food record ever is (made by
        // some other program) is exported whole, so the buffer grows to fit it.
        std::vector<std::uint8_t> record(FOOD_RECORD_MAX);
        std::string line;
        for (unsigned i = 0; i < job.count; ++i) {
            bool invalid = false;
            if (const FoodRecord* food = foodAt(*pdb, i, record, invalid)) {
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
    if (!lines.flush()) {
        job.csv.discard();
        messages.printf("Error - unable to write file %s.\n", csvName.c_str());
        job.failed = true;
        return;
    }
    job.written = true;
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
