#include "platform/publisher.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <new>

#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/workers.h"

namespace nutrova {

struct OrderedPublisher::Output {
    std::string held;  // messages printed while an earlier output was not complete
    AtomicFile file;
    bool handedOver = false;  // with a file; false once ended without one
    bool ended = false;       // handed over or ended
    bool flushed = false;     // set by the flush
    std::future<void> flush;  // valid while the flush runs on a worker
    std::string done, failed;
    std::string directory;  // flushed after naming the file; empty: none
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
    making_ = true;
}

bool OrderedPublisher::makingAtFront() const {
    return outputs_.size() == 1;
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
    Output& output = *outputs_.back();
    output.done = std::move(done);
    output.failed = std::move(failed);
    if (syncDirectory) {
        // Made now, so that naming the file later needs no memory.
        output.directory = directoryOf(output.file.target());
    }
    bool onWorker = false;
    if (threads_ > 1) {
        // Without memory for the workers or the task, the flush runs here, as with one thread.
        try {
            if (!pool_) {
                pool_ = std::make_unique<WorkerPool>(threads_);
            }
            Output* const flushing = &output;
            output.flush = pool_->submit(std::packaged_task<void()>(
                [flushing] { flushing->flushed = flushing->file.finish(); }));
            onWorker = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!onWorker) {
        output.flushed = output.file.finish();
    }
    output.handedOver = true;
    output.ended = true;
    making_ = false;
    ++flushing_;
    settleReady();
    // At most one flush a worker waits; the rest wait for their turn here.
    const std::size_t window = pool_ ? std::max<std::size_t>(pool_->size(), 1) : 0;
    while (flushing_ > window) {
        settleFront();
    }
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
    while (!outputs_.empty() && outputs_.front()->ended) {
        const Output& front = *outputs_.front();
        if (front.flush.valid() &&
            front.flush.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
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
        if (output->flush.valid()) {
            output->flush.wait();
        }
        return;
    }
    std::fputs(output->held.c_str(), stdout);
    if (!output->handedOver) {
        return;
    }
    --flushing_;
    if (output->flush.valid()) {
        output->flush.wait();
    }
    bool named = false;
    try {
        named = output->flushed && output->file.publish();
    } catch (...) {
        broken_ = true;
        throw;
    }
    if (named && !output->directory.empty()) {
        syncDirectory(output->directory);
    }
    if (!named) {
        ++failures_;
    }
    std::fputs((named ? output->done : output->failed).c_str(), stdout);
}

// The early end: every output ended is completed, the messages of the one being made come out,
// and its file goes. Whatever fails on the way ends it quietly.
void OrderedPublisher::completeForEarlyEnd() noexcept {
    try {
        complete();
    } catch (...) {
        broken_ = true;
    }
    if (broken_) {
        // Nothing more comes out: the outputs still here wait for their flushes and go.
        while (!outputs_.empty()) {
            try {
                settleFront();
            } catch (...) {
            }
        }
        making_ = false;
        return;
    }
    if (making_ && makingAtFront()) {
        Output& making = *outputs_.front();
        std::fputs(making.held.c_str(), stdout);
        making.held.clear();
    }
}

}  // namespace nutrova
