// Output files made one after another, written and flushed side by side, named and reported in
// order.
//
// A job that writes several files (an import's databases, consecutive exports) makes them one at
// a time on one thread: for each, an output is begun, its messages are printed through the
// publisher, its file is written (by the caller, or by a writer the publisher runs on a worker),
// and it is handed over (or ended without a file). Each file is then flushed to stable storage on
// a worker while the next ones are made, and given its name once every output before it is
// complete; every message comes out in the order of the outputs, each output's messages
// together. Standard output and the files are therefore those of one thread making, flushing and
// naming each file in turn, whatever the number of threads.
//
// A writer that fails on a worker fails in its place: its failure is caught there and raised on
// the owning thread at its output's turn, once every output before it is complete and its
// messages are out; nothing after it comes out, as the early end below says. A writer that ran
// out of memory on a worker writes again on the owning thread at its turn, the threads given up
// first (and the writers not yet started run there too, each at its turn), so that a job that
// fits on one thread never fails for the threads.
//
// One rule holds for a job that ends early, through fatalError or an exception that leaves the
// thread making the outputs: every output before the one being made is completed as if the job
// had run on one thread (its file named or its failure reported, its messages printed), then the
// messages that output had printed come out, and nothing after it: its file is dropped and no
// later output exists. A fatal end anywhere on the owning thread therefore prints exactly what one
// thread would have printed before the same message.
//
// A failed flush is reported, and its temporary removed, on the owning thread, at its turn.
//
// A file whose directory is flushed after its naming (handOver with syncDirectory) is reported
// once that flush is done. With threads the directory is flushed on a worker while the owning
// thread goes on naming the next files, and the messages from there on wait behind it; they come
// out, in order, as the flushes end, and all of them by the time complete() returns.
//
// Threads: an OrderedPublisher is used by the thread that made it; only the flushes and the
// writers run on workers.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/atomic_file.h"

namespace nutrova {

class WorkerPool;

// What writes one output's file, away from the thread that makes the outputs.
class OutputWriter {
  public:
    // Destroyed on the thread that ran write() last, once its file is written or could not be,
    // or with its output, on the owning thread, when write() never finished.
    virtual ~OutputWriter() = default;
    // Opens file for its target and writes every byte of the output into it, without flushing or
    // naming it. Returns whether the file holds every byte; on false it holds nothing. Runs on a
    // worker while the owning thread makes later outputs: it touches only what this writer owns
    // and file. A fatal error in it (platform/fatal.h) or an exception leaving it is raised on
    // the owning thread at its output's turn; after running out of memory (std::bad_alloc, or a
    // fatal error "Out of memory in ...") it may run again, on the owning thread.
    virtual bool write(AtomicFile& file) = 0;
};

class OrderedPublisher {
  public:
    // threads: files written and flushed at once on workers. 1 or fewer: each file is written,
    // flushed, named and reported on this thread as it is handed over, and every message is
    // printed at once.
    explicit OrderedPublisher(unsigned threads);
    // Completes every output handed over or ended, then prints the messages of the one being
    // made, if any, and drops its file (the early end described above).
    ~OrderedPublisher();
    OrderedPublisher(const OrderedPublisher&) = delete;
    OrderedPublisher& operator=(const OrderedPublisher&) = delete;

    // Starts the next output. Requires that none is being made.
    void begin();

    // Requires an output being made. Prints text on standard output for it: at once when every
    // output before it is complete, else when they are (or at once, having completed them, when
    // there is no memory to hold it).
    void print(std::string_view text);
    // print with a printf-style message.
    __attribute__((format(printf, 2, 3))) void printf(const char* format, ...);

    // Requires an output being made. Its file, for the caller to open and write.
    AtomicFile& file();

    // Requires an output being made whose file is open and holds every byte. Ends its making:
    // the file is flushed (on a worker when there are threads), then, at its turn, named; when
    // syncDirectory, the directory holding it is flushed too; then done is printed. When the
    // flush or the naming fails, failed is printed instead, no file appears and the target is as
    // it was. Without memory for a worker or its task, the flush runs on this thread.
    void handOver(std::string done, std::string failed, bool syncDirectory);

    // Requires an output being made whose file() was not opened. Ends its making as the
    // handOver above does (the directory is not flushed: the caller flushes it once, after the
    // last file), its file written by writer: on a worker when there are threads (several
    // outputs' writers then run side by side, up to one a worker), else here, once the outputs
    // before it are complete. When writer returns false, failed is printed at its turn, as for a
    // failed flush. Without memory for a worker or its task, it runs here.
    void handOver(std::unique_ptr<OutputWriter> writer, std::string done, std::string failed);

    // Requires an output being made. Ends it without a file: only its messages come out.
    void end();

    // Completes every output handed over or ended, in order: waits for its flush, names its file
    // and prints its messages.
    void complete();

    // Completes every output (complete()) and ends the workers, giving back their memory: the
    // files handed over from here on are flushed and named on this thread, as with one thread.
    // Returns whether there were workers to end.
    bool dropThreads();

    // The outputs handed over so far whose file could not be written, flushed or named.
    std::size_t failures() const { return failures_; }

  private:
    struct Output;
    struct Waiting;
    struct SharedFlushes;

    friend void completeBeforeFatalEnd();
    void settleFront();
    void settleReady();
    void completeForEarlyEnd() noexcept;
    bool makingAtFront() const;
    void finishMaking(Output& output, std::string done, std::string failed, bool syncDirectory);
    void writeHere(Output& output);
    void writeAgainAtItsTurn(Output& output);
    [[noreturn]] void raiseAtItsTurn(Output& output);
    void emit(std::string_view text);
    bool flushDirectoryBehind(Output& output);
    void printWaiting(bool wait) noexcept;

    unsigned threads_;
    // In order; the last is the one being made while making_.
    std::deque<std::unique_ptr<Output>> outputs_;
    // Messages of outputs already named, in order, each waiting for the flush of a directory on
    // a worker (its own output's) before it is printed; every later message waits behind them.
    std::deque<std::unique_ptr<Waiting>> waiting_;
    std::unique_ptr<SharedFlushes> shared_;  // made by the first flush queued
    bool making_ = false;
    std::size_t flushing_ = 0;  // outputs handed over with a flush not yet settled
    std::size_t failures_ = 0;
    // An output's completion failed (no memory to name its file): nothing more is completed or
    // printed, as the job ends here.
    bool broken_ = false;
    // The early end is completing the outputs: a failure is thrown, never raised through
    // fatalError, which may be what is ending the job.
    bool endingEarly_ = false;
    std::thread::id owner_;
    OrderedPublisher* outer_;  // the publisher made before this one on the same thread, or null
    // Declared last, so destroyed first: it ends, waiting for running flushes, before the
    // outputs they flush go.
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace nutrova
