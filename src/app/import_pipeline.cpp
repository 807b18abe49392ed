// The pipeline of an import on several threads.
#include "app/import_pipeline.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/workers.h"

namespace csv_import {

namespace {

// Reads the pieces of the file ahead of the walk on a thread of its own (a pool of one) and has
// parsePool parse each as soon as it is read, keeping at most `window` pieces out at once; the
// walk takes them back in file order. Used only when that thread could be started.
class ReadAhead {
  public:
    ReadAhead(ChunkReader& reader, nutrova::WorkerPool& parsePool, std::size_t window)
        : reader_(reader), parsePool_(parsePool), free_(window) {}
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

// Decides the sheet form's character set for the open file, which it reads from its start as
// far as the answer needs (to the end for a file valid as UTF-8 so far), then puts the file back
// at its start. False when the file could not be read.
bool decideCharset(std::FILE* file, nutrova::SheetCharset& charset) {
    nutrova::SheetCharsetDetector detector;
    std::vector<char> block(1 << 20);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file);
        if (got == 0) {
            break;
        }
        detector.feed(std::string_view(block.data(), got));
        if (detector.hasByteOrderMark() || !detector.validSoFar()) {
            break;  // decided whatever follows
        }
    }
    if (std::ferror(file) != 0) {
        return false;
    }
    charset = detector.result();
    return std::fseek(file, 0, SEEK_SET) == 0;
}

}  // namespace

WalkEnd walkList(std::FILE* file, nutrova::CsvForm form, bool everyLine, const WorkPlan& plan,
                 Walk& walk, bool& utf8) {
    ListReading reading;
    reading.form = form;
    reading.everyLine = everyLine;
    if (form == nutrova::CsvForm::Sheet) {
        if (!decideCharset(file, reading.charset)) {
            return WalkEnd::Unreadable;
        }
        if (reading.charset == nutrova::SheetCharset::Utf8) {
            walk.state.showNamesInUtf8();
        }
    }
    ChunkReader reader(file, std::max<std::size_t>(plan.chunkBytes, 2 * kMaxRead + 2), reading);
    if (!walkInChunks(reader, plan, walk)) {
        return WalkEnd::BadLine;
    }
    if (reader.failed()) {
        return WalkEnd::Unreadable;
    }
    utf8 = form == nutrova::CsvForm::Handheld &&
           reader.detector().result() == nutrova::SheetCharset::Utf8;
    return WalkEnd::Done;
}

bool walkInChunks(ChunkReader& reader, const WorkPlan& plan, Walk& walk) {
    auto first = std::make_unique<Chunk>();
    reader.next(*first);
    if (plan.threads <= 1 || !reader.more()) {
        // One thread, or one chunk holds the whole file (no thread would gain anything): each
        // chunk is parsed and applied in turn, its records copied, so that one chunk serves.
        for (;;) {
            parseChunk(*first);
            if (!applyChunk(*first, walk, Adding::Copy)) {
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
