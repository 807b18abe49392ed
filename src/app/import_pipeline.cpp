// The pipeline of an import on several threads.
#include "app/import_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/memory_fallback.h"
#include "platform/workers.h"

namespace csv_import {

namespace {

// Reads the pieces of the file ahead of the walk on a thread of its own (a pool of one) and has
// parsePool parse each as soon as it is read, keeping at most `window` pieces out at once; the
// walk takes them back in file order. Used only when that thread could be started.
class ReadAhead {
  public:
    // The room for the spare pieces is had here, before the walk prints anything: a walk that
    // has printed needs no memory a walk on one thread does not need too.
    ReadAhead(ChunkReader& reader, nutrova::WorkerPool& parsePool, std::size_t window)
        : reader_(reader), parsePool_(parsePool), free_(window) {
        spare_.reserve(window);
    }
    // Requires the reader's end (stop(), then the end of its pool). Waits for the parsing of the
    // pieces the walk did not take, which the parsers may still be reading.
    ~ReadAhead() {
        for (const std::unique_ptr<Chunk>& chunk : ready_) {
            if (chunk->parsed.valid()) {
                chunk->parsed.wait();
            }
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading on readerPool's thread, beginning with first, which is already read.
    void start(nutrova::WorkerPool& readerPool, std::unique_ptr<Chunk> first) {
        // Kept before it is handed to a parser, so that it outlives the parsing whatever fails.
        ready_.push_back(std::move(first));
        submitParse(*ready_.back());
        done_ = readerPool.submit(std::packaged_task<void()>([this] { run(); }));
    }

    // The next piece in file order, parsed; null once the file is read. Rethrows what the
    // reading or the parsing threw.
    std::unique_ptr<Chunk> next() {
        std::unique_ptr<Chunk> chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
            if (ready_.empty()) {
                lock.unlock();
                done_.get();  // the reader's failure, if any
                return nullptr;
            }
            chunk = std::move(ready_.front());
            ready_.pop_front();
        }
        chunk->parsed.get();
        return chunk;
    }

    // Gives a piece the walk is done with back for the next read.
    void recycle(std::unique_ptr<Chunk> chunk) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            spare_.push_back(std::move(chunk));
        }
        changed_.notify_all();
    }

    // Makes the reader stop at its next piece; the reader pool's end then waits for it.
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

  private:
    void submitParse(Chunk& chunk) {
        Chunk* const target = &chunk;
        target->parsed =
            parsePool_.submit(std::packaged_task<void()>([target] { parseChunk(*target); }));
    }

    // The reader's loop: a spare piece (or a new one while fewer than the window are out) is
    // filled with the next bytes of the file and handed to the parsers and the walk.
    void run() {
        struct Ended {
            ReadAhead& ahead;
            ~Ended() {
                {
                    const std::lock_guard<std::mutex> lock(ahead.mutex_);
                    ahead.ended_ = true;
                }
                ahead.changed_.notify_all();
            }
        } ended{*this};
        while (reader_.more()) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !spare_.empty() || free_ > 0; });
                if (stopping_) {
                    return;
                }
                if (!spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                } else {
                    --free_;
                }
            }
            if (!chunk) {
                chunk = std::make_unique<Chunk>();
            }
            reader_.next(*chunk);
            if (chunk->size == 0) {
                return;  // the file ended right at the last piece's end
            }
            submitParse(*chunk);
            try {
                const std::lock_guard<std::mutex> lock(mutex_);
                ready_.push_back(std::move(chunk));
            } catch (...) {
                chunk->parsed.wait();  // no parser may go on reading a piece that goes
                throw;
            }
            changed_.notify_all();
        }
    }

    ChunkReader& reader_;  // the reader thread's alone once started
    nutrova::WorkerPool& parsePool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Chunk>> ready_;   // read, in file order; guarded by mutex_
    std::vector<std::unique_ptr<Chunk>> spare_;  // guarded by mutex_
    std::size_t free_;                           // pieces still to be made; guarded by mutex_
    bool stopping_ = false;                      // guarded by mutex_
    bool ended_ = false;                         // the reader is done; guarded by mutex_
    std::future<void> done_;
};

}  // namespace

namespace {

// Holds the messages of a walk until the character set its lines were read in is known to be the
// file's, then passes them on.
class HeldReport final : public WalkReport {
  public:
    void badLine(unsigned long long line, const std::string& error, std::string_view text,
                 int field, std::size_t begin, std::size_t end) override {
        held_.push_back(Message{line, error, std::string(text), field, begin, end, true});
    }
    void warning(unsigned long long line, const std::string& text) override {
        held_.push_back(Message{line, text, std::string(), -1, 0, 0, false});
    }

    // Passes every message held on to report, in order.
    void release(WalkReport& report) const {
        for (const Message& m : held_) {
            if (m.bad) {
                report.badLine(m.line, m.text, m.lineText, m.field, m.begin, m.end);
            } else {
                report.warning(m.line, m.text);
            }
        }
    }

  private:
    struct Message {
        unsigned long long line;
        std::string text;      // the error or the warning
        std::string lineText;  // a bad line's
        int field;
        std::size_t begin, end;
        bool bad;
    };
    std::vector<Message> held_;
};

}  // namespace

ListWalk walkList(std::FILE* file, nutrova::CsvForm form, bool everyLine, const WorkPlan& plan,
                  WalkReport& report) {
    ListReading reading;
    reading.form = form;
    reading.everyLine = everyLine;
    ListWalk result;
    for (;;) {
        result.state.reset();  // one group cache at a time
        result.state = std::make_unique<ImportState>();
        // The sheet form's messages wait until the pieces' character set is known to hold.
        const bool hold = form == nutrova::CsvForm::Sheet && !reading.charsetFixed;
        HeldReport held;
        Walk walk(*result.state, hold ? static_cast<WalkReport&>(held) : report);
        ChunkReader reader(file, std::max<std::size_t>(plan.chunkBytes, 2 * kMaxRead + 2), reading);
        const bool walked = walkInChunks(reader, plan, walk);
        if (hold) {
            if (!walked) {
                reader.detectRest();
            }
            if (reader.overturned() && !reader.failed()) {
                // A byte after some pieces read as UTF-8 shows the file is not: the walk starts
                // again with the handheld's set throughout.
                if (std::fseek(file, 0, SEEK_SET) != 0) {
                    result.end = WalkEnd::Unreadable;
                    return result;
                }
                reading.charsetFixed = true;
                reading.charset = nutrova::SheetCharset::Handheld;
                continue;
            }
            held.release(report);
        }
        result.end = !walked           ? WalkEnd::BadLine
                     : reader.failed() ? WalkEnd::Unreadable
                                       : WalkEnd::Done;
        result.lines = walk.lineCount;
        result.foods = walk.foods;
        result.badLines = walk.badLines;
        const bool utf8 = reader.detector().result() == nutrova::SheetCharset::Utf8;
        if (form == nutrova::CsvForm::Sheet && !reading.charsetFixed && utf8) {
            result.state->showNamesInUtf8();
        }
        result.utf8 = form == nutrova::CsvForm::Handheld && utf8;
        return result;
    }
}

std::unique_ptr<std::FILE, FileCloser> openList(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(nutrova::openForReading(path));
    if (!file) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
    }
    return file;
}

WorkPlan planForList(const std::string& path, const WorkPlan& plan) {
    WorkPlan fitted = plan;
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error); fitted.threads > 1 && !error) {
        // A file larger than the address space can hold counts as filling it.
        const std::size_t work = static_cast<std::size_t>(
            std::min<std::uintmax_t>(size, std::numeric_limits<std::size_t>::max() / 2));
        fitted.threads =
            nutrova::threadsWithinAddressSpace(fitted.threads, 2 * work, 6 * fitted.chunkBytes);
    }
    return fitted;
}

ListWalk walkListAdapting(std::FILE* file, nutrova::CsvForm form, bool everyLine, WorkPlan& plan,
                          WalkReport& report) {
    if (plan.threads <= 1) {
        return walkList(file, form, everyLine, plan, report);
    }
    const unsigned long long printed = messagesWhileReading();
    ListWalk walk;
    nutrova::OutOfMemory failure;
    if (nutrova::runUnlessOutOfMemory([&] { walk = walkList(file, form, everyLine, plan, report); },
                                      failure)) {
        return walk;
    }
    // What the attempt made is gone with it; a new start would print again what it printed.
    if (messagesWhileReading() != printed || std::fseek(file, 0, SEEK_SET) != 0) {
        failure.raise();
    }
    std::clearerr(file);
    std::string().swap(failure.message);  // nothing of the attempt is left
    nutrova::releaseFreeMemory();
    plan.threads = 1;
    return walkList(file, form, everyLine, plan, report);
}

bool walkInChunks(ChunkReader& reader, const WorkPlan& plan, Walk& walk) {
    auto first = std::make_unique<Chunk>();
    reader.next(*first);
    if (plan.threads <= 1 || !reader.more()) {
        // One thread, or one chunk holds the whole file (no thread would gain anything): each
        // chunk is parsed and applied in turn, its records copied, so that one chunk serves.
        first->resultsKept = false;
        for (;;) {
            if (!parseAndApplyChunk(*first, walk)) {
                return false;
            }
            if (!reader.more()) {
                return true;
            }
            reader.next(*first);
        }
    }
    std::deque<std::unique_ptr<Chunk>> parsing;  // in file order, without a reader thread
    std::vector<std::unique_ptr<Chunk>> spare;
    // Declared after the chunks: the workers end before the chunks they parse go.
    nutrova::WorkerPool pool(plan.threads);
    // Two chunks a worker keeps every worker busy while this thread applies one.
    const std::size_t window = 2 * std::size_t{pool.size()} + 2;
    spare.reserve(window);  // as ReadAhead's
    {
        ReadAhead ahead(reader, pool, window);
        nutrova::WorkerPool readerPool(1);
        if (readerPool.size() == 1) {
            // However the walk ends, the reader stops before the pool's end waits for it.
            struct Stop {
                ReadAhead& ahead;
                ~Stop() { ahead.stop(); }
            } stop{ahead};
            ahead.start(readerPool, std::move(first));
            while (std::unique_ptr<Chunk> done = ahead.next()) {
                if (!applyChunk(*done, walk, Adding::Borrow)) {
                    return false;
                }
                ahead.recycle(std::move(done));
            }
            return true;
        }
    }
    auto submit = [&pool, &parsing](std::unique_ptr<Chunk> chunk) {
        Chunk* const target = chunk.get();
        target->parsed = pool.submit(std::packaged_task<void()>([target] { parseChunk(*target); }));
        parsing.push_back(std::move(chunk));
    };
    submit(std::move(first));
    while (!parsing.empty()) {
        while (parsing.size() < window && reader.more()) {
            std::unique_ptr<Chunk> chunk;
            if (spare.empty()) {
                chunk = std::make_unique<Chunk>();
            } else {
                chunk = std::move(spare.back());
                spare.pop_back();
            }
            reader.next(*chunk);
            submit(std::move(chunk));
        }
        std::unique_ptr<Chunk> done = std::move(parsing.front());
        parsing.pop_front();
        done->parsed.get();  // a worker's exception (out of memory) goes on from here
        if (!applyChunk(*done, walk, Adding::Borrow)) {
            return false;
        }
        spare.push_back(std::move(done));
    }
    return true;
}

}  // namespace csv_import
