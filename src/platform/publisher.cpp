#include "platform/publisher.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <new>

#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/memory_fallback.h"
#include "platform/workers.h"

namespace nutrova {

struct OrderedPublisher::Output {
    std::string held;  // messages printed while an earlier output was not complete
    AtomicFile file;
    // Writes the file, when the publisher does; kept until it has written or could not, so
    // that it can write again at its turn.
    std::unique_ptr<OutputWriter> writer;
    bool handedOver = false;  // with a file; false once ended without one
    bool ended = false;       // handed over or ended

    // How the task that writes and flushes the file went: set by the task (on a worker, or
    // here) and read once it has run.
    enum class Run { NotRun, Done, OutOfMemory, Failed };
    Run run = Run::NotRun;
    bool flushed = false;        // every byte written and flushed
    std::exception_ptr failure;  // Run::Failed: what the writer threw or the fatal error it raised
    std::future<void> task;      // valid while the task runs on a worker

    std::string done, failed;
    std::string directory;  // flushed after naming the file; empty: none

    // Writes the file with the writer, when there is one, and flushes it. What the writer throws
    // goes on, the writer kept.
    void writeAndFlush() {
        bool written = true;
        if (writer) {
            written = writer->write(file);
            writer.reset();
        }
        flushed = written && file.finish();
    }

    // writeAndFlush, as a task beside the owning thread: every failure is kept for that thread.
    void runCaptured() noexcept {
        const CapturedFatalErrors captured;
        try {
            writeAndFlush();
            run = Run::Done;
        } catch (const std::bad_alloc&) {
            run = Run::OutOfMemory;
        } catch (const FatalErrorException& fatal) {
            if (isOutOfMemoryMessage(fatal.message())) {
                run = Run::OutOfMemory;
            } else {
                failure = std::current_exception();
                run = Run::Failed;
            }
        } catch (...) {
            failure = std::current_exception();
            run = Run::Failed;
        }
    }
};

// A named file's message, printed once the directory that holds its name is flushed.
struct OrderedPublisher::Waiting {
    std::string text;  // the output's message, then those printed after it while it waits
    std::string directory;
    std::uint64_t number = 0;  // its name's among those SharedFlushes covers; 0: flushed alone
    std::future<void> flush;   // valid once the flush is queued on a worker
    bool flushed = false;      // set by the flush, read once it has run
};

// The flushes of one directory, shared by the files named in it: a flush covers every name made
// in the directory before it started, so the names made while one runs share the next one, and
// one runs at a time. Consecutive files named in one directory (the usual case) so take a few
// flushes rather than one each.
struct OrderedPublisher::SharedFlushes {
    // On the owning thread, once a file is named in dir: the name's number, to wait for with
    // flushFor; 0 when the flushes serve another directory and are not all done (the file's
    // directory is then flushed alone). Allocates no memory but when it takes a new directory;
    // without memory for it, 0.
    std::uint64_t add(const std::string& dir) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (dir != directory) {
            if (running || flushedUpTo != named) {
                return 0;
            }
            try {
                directory = dir;
            } catch (const std::bad_alloc&) {
                return 0;
            }
        }
        return ++named;
    }

    // On a worker: returns once a flush of the directory that started after the name numbered
    // number was made has ended.
    void flushFor(std::uint64_t number) {
        std::unique_lock<std::mutex> lock(mutex);
        while (flushedUpTo < number) {
            if (running) {
                ended.wait(lock);
                continue;
            }
            running = true;
            const std::uint64_t covered = named;
            lock.unlock();
            syncDirectory(directory);  // not changed while a flush runs
            lock.lock();
            flushedUpTo = std::max(flushedUpTo, covered);
            running = false;
            ended.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex; directory changes only while no flush runs and every name is covered.
    std::string directory;
    std::uint64_t named = 0;        // the names made in it so far
    std::uint64_t flushedUpTo = 0;  // the names the flushes that ended cover
    bool running = false;
};

namespace {

// The innermost publisher of the thread that made it; a fatal end on that thread completes it
// and the ones it is nested in.
std::atomic<OrderedPublisher*> gInnermost{nullptr};

}  // namespace

// The fatal prelude: on the thread that owns the publishers, completes what each has (outermost
// first: its outputs came before), as the early end rule says.
void completeBeforeFatalEnd() {
    OrderedPublisher* innermost = gInnermost.load();
    if (innermost == nullptr || innermost->owner_ != std::this_thread::get_id()) {
        return;
    }
    // Outermost first, without memory: walked once to find the outermost, then inward.
    OrderedPublisher* done = nullptr;
    while (done != innermost) {
        OrderedPublisher* next = innermost;
        while (next->outer_ != done) {
            next = next->outer_;
        }
        next->completeForEarlyEnd();
        done = next;
    }
}

OrderedPublisher::OrderedPublisher(unsigned threads)
    : threads_(threads), owner_(std::this_thread::get_id()), outer_(gInnermost.load()) {
    if (outer_ != nullptr && outer_->owner_ != owner_) {
        outer_ = nullptr;  // another thread's: not this one's to complete
    }
    gInnermost.store(this);
    setFatalPrelude(completeBeforeFatalEnd);
}

OrderedPublisher::~OrderedPublisher() {
    completeForEarlyEnd();
    gInnermost.store(outer_);
}

void OrderedPublisher::begin() {
    assert(!making_);
    outputs_.push_back(std::make_unique<Output>());
    // One thread waits for each file's flush in turn: its bytes are sent on as they are
    // written, so that the wait is for the last of them only. (Files flushed side by side on
    // workers overlap their waits anyway.)
    outputs_.back()->file.setWritebackAsWritten(threads_ <= 1);
    making_ = true;
}

bool OrderedPublisher::makingAtFront() const {
    return outputs_.size() == 1 && waiting_.empty();
}

// Prints text after every message still waiting: at once when none is, else behind them (or, with
// no memory to hold it, once they are printed).
void OrderedPublisher::emit(std::string_view text) {
    if (!waiting_.empty()) {
        try {
            waiting_.back()->text.append(text);
            return;
        } catch (const std::bad_alloc&) {
            printWaiting(true);
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Requires output named, with a directory to flush, and threads. Queues the flush of its directory
// on a worker, its message waiting behind it. Returns false, having changed nothing, when there is
// no memory to keep the message; a flush that cannot be queued runs when the message's turn comes.
bool OrderedPublisher::flushDirectoryBehind(Output& output) {
    try {
        waiting_.push_back(std::make_unique<Waiting>());
    } catch (const std::bad_alloc&) {
        return false;
    }
    Waiting& waiting = *waiting_.back();
    waiting.text = std::move(output.done);
    waiting.directory = std::move(output.directory);
    try {
        if (!shared_) {
            shared_ = std::make_unique<SharedFlushes>();
        }
        waiting.number = shared_->add(waiting.directory);
        Waiting* const flushing = &waiting;
        SharedFlushes* const shared = shared_.get();
        waiting.flush = pool_->submit(std::packaged_task<void()>([flushing, shared] {
            if (flushing->number != 0) {
                shared->flushFor(flushing->number);
            } else {
                syncDirectory(flushing->directory);
            }
            flushing->flushed = true;
        }));
    } catch (const std::bad_alloc&) {
    }
    return true;
}

// Prints the waiting messages whose directories are flushed, in order, and stops at the first
// that is not when wait is false; when wait is true, waits for each flush and prints them all. A
// flush that never ran on a worker (none could be queued, or the workers were ended first) runs
// here.
void OrderedPublisher::printWaiting(bool wait) noexcept {
    while (!waiting_.empty()) {
        Waiting& front = *waiting_.front();
        if (front.flush.valid()) {
            if (!wait &&
                front.flush.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return;
            }
            front.flush.wait();
        }
        if (!front.flushed) {
            syncDirectory(front.directory);
        }
        std::fputs(front.text.c_str(), stdout);
        waiting_.pop_front();
    }
}

void OrderedPublisher::print(std::string_view text) {
    assert(making_);
    if (!makingAtFront()) {
        try {
            outputs_.back()->held.append(text);
            return;
        } catch (const std::bad_alloc&) {
            // No room to hold it: the outputs before are completed now, and it is printed.
            complete();
        }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void OrderedPublisher::printf(const char* format, ...) {
    assert(making_);
    std::va_list args;
    va_start(args, format);
    if (!makingAtFront()) {
        std::va_list copy;
        va_copy(copy, args);
        const int needed = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string& held = outputs_.back()->held;
        const std::size_t used = held.size();
        try {
            held.resize(used + static_cast<std::size_t>(std::max(needed, 0)) + 1);
            std::vsnprintf(held.data() + used, held.size() - used, format, args);
            held.resize(held.size() - 1);
            va_end(args);
            return;
        } catch (const std::bad_alloc&) {
            complete();  // as print does
        }
    }
    std::vprintf(format, args);
    va_end(args);
}

AtomicFile& OrderedPublisher::file() {
    assert(making_);
    return outputs_.back()->file;
}

void OrderedPublisher::handOver(std::string done, std::string failed, bool syncDirectory) {
    assert(making_);
    finishMaking(*outputs_.back(), std::move(done), std::move(failed), syncDirectory);
}

void OrderedPublisher::handOver(std::unique_ptr<OutputWriter> writer, std::string done,
                                std::string failed) {
    assert(making_ && writer);
    Output& output = *outputs_.back();
    output.writer = std::move(writer);
    finishMaking(output, std::move(done), std::move(failed), false);
}

// Ends the making of output, the last one: its file is written (when it has a writer) and
// flushed on a worker, or here, and it is settled at its turn.
void OrderedPublisher::finishMaking(Output& output, std::string done, std::string failed,
                                    bool syncDirectory) {
    output.done = std::move(done);
    output.failed = std::move(failed);
    if (syncDirectory) {
        // Made now, so that naming the file later needs no memory.
        output.directory = directoryOf(output.file.target());
    }
    bool onWorker = false;
    if (threads_ > 1) {
        // Without memory for the workers or the task, the work runs here, as with one thread.
        try {
            if (!pool_) {
                pool_ = std::make_unique<WorkerPool>(threads_);
            }
            Output* const running = &output;
            output.task =
                pool_->submit(std::packaged_task<void()>([running] { running->runCaptured(); }));
            onWorker = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!onWorker) {
        writeHere(output);
    }
    output.handedOver = true;
    output.ended = true;
    making_ = false;
    ++flushing_;
    settleReady();
    // At most one task a worker waits; the rest wait for their turn here.
    while (flushing_ > (pool_ ? std::max<std::size_t>(pool_->size(), 1) : 0)) {
        settleFront();
    }
}

// Writes and flushes output, the one being made, on this thread. A writer runs once every output
// before it is complete, so that a failure in it ends the job as on one thread: the outputs
// before complete, its messages out, nothing after.
void OrderedPublisher::writeHere(Output& output) {
    if (output.writer) {
        complete();
    }
    output.writeAndFlush();
    output.run = Output::Run::Done;
}

// The front output's task ran out of memory, or never ran (the threads were given up): what the
// threads hold is given up, and the file is written and flushed again here. Whatever fails now
// ends the job at this output, as on one thread.
void OrderedPublisher::writeAgainAtItsTurn(Output& output) {
    if (output.run == Output::Run::OutOfMemory) {
        // The workers end, waiting for the tasks running; the outputs of those not started are
        // written here at their turns.
        pool_.reset();
        threads_ = 1;
        releaseFreeMemory();
    }
    broken_ = true;  // nothing after this output comes out if it fails
    if (endingEarly_) {
        const CapturedFatalErrors captured;
        output.writeAndFlush();
    } else {
        output.writeAndFlush();
    }
    broken_ = false;
    output.run = Output::Run::Done;
}

// The front output's writer failed on a worker: the failure is raised here, as it would have
// been on one thread, and nothing after this output comes out.
void OrderedPublisher::raiseAtItsTurn(Output& output) {
    broken_ = true;
    if (!endingEarly_) {
        try {
            std::rethrow_exception(output.failure);
        } catch (const FatalErrorException& fatal) {
            fatalError("%s", fatal.message().c_str());
        }
    }
    std::rethrow_exception(output.failure);
}

void OrderedPublisher::end() {
    assert(making_);
    outputs_.back()->ended = true;
    making_ = false;
    settleReady();
}

void OrderedPublisher::complete() {
    while (!outputs_.empty() && outputs_.front()->ended) {
        settleFront();
    }
    printWaiting(true);
    // The output being made is at the front now: what it printed while it waited comes out
    // before what it prints from here on, which print() writes at once.
    if (making_ && makingAtFront() && !broken_) {
        Output& making = *outputs_.front();
        std::fputs(making.held.c_str(), stdout);
        making.held.clear();
    }
}

bool OrderedPublisher::dropThreads() {
    complete();
    const bool had = pool_ && pool_->size() > 0;
    pool_.reset();
    threads_ = 1;
    return had;
}

// Settles the outputs at the front that need no waiting.
void OrderedPublisher::settleReady() {
    printWaiting(false);
    while (!outputs_.empty() && outputs_.front()->ended) {
        const Output& front = *outputs_.front();
        if (front.task.valid() &&
            front.task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return;
        }
        settleFront();
    }
}

// Requires the front output ended. Prints what it held, names its file once flushed, prints how
// that went, and removes it. Needs no memory but in AtomicFile::publish's rare case; when that
// throws, the job is broken (see broken_) and the exception goes on.
void OrderedPublisher::settleFront() {
    std::unique_ptr<Output> output = std::move(outputs_.front());
    outputs_.pop_front();
    if (broken_) {
        if (output->task.valid()) {
            output->task.wait();
        }
        return;
    }
    emit(output->held);
    if (!output->handedOver) {
        return;
    }
    --flushing_;
    if (output->task.valid()) {
        output->task.wait();
    }
    if (output->run != Output::Run::Done) {
        // What follows may end the job here: every output before this one is out first.
        printWaiting(true);
    }
    switch (output->run) {
        case Output::Run::Done:
            break;
        case Output::Run::NotRun:
        case Output::Run::OutOfMemory:
            writeAgainAtItsTurn(*output);
            break;
        case Output::Run::Failed:
            raiseAtItsTurn(*output);
    }
    bool named = false;
    try {
        named = output->flushed && output->file.publish();
    } catch (...) {
        printWaiting(true);
        broken_ = true;
        throw;
    }
    if (named && !output->directory.empty()) {
        if (pool_ && flushDirectoryBehind(*output)) {
            return;
        }
        printWaiting(true);
        syncDirectory(output->directory);
    }
    if (!named) {
        ++failures_;
    }
    emit(named ? output->done : output->failed);
}

// The early end: every output ended is completed, the messages of the one being made come out,
// and its file goes. Whatever fails on the way ends it quietly.
void OrderedPublisher::completeForEarlyEnd() noexcept {
    endingEarly_ = true;
    try {
        complete();
    } catch (...) {
        broken_ = true;
    }
    endingEarly_ = false;
    if (broken_) {
        // Nothing more comes out but the messages of the outputs named before: the outputs still
        // here wait for their flushes and go.
        printWaiting(true);
        while (!outputs_.empty()) {
            try {
                settleFront();
            } catch (...) {
            }
        }
        making_ = false;
    }
}

}  // namespace nutrova
