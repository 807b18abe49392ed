// Threads for work that splits into independent tasks.
//
// Nothing else in the system is shared between threads: a task owns the data it is given until
// the caller has waited for it, and the caller alone touches the results afterwards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace nutrova {

// Returns the number of processors this process may run on: the processors of its affinity
// mask where the platform tells it (so a process started under `taskset -c 0` gets 1), else
// std::thread::hardware_concurrency(); at least 1. A platform without threads answers 1.
unsigned usableCores();

// A fixed set of threads that run submitted tasks in submission order as threads come free.
// The terminating signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are blocked in every worker, so
// their handlers always run on a thread that does not run tasks.
class WorkerPool {
  public:
    // Starts up to threads workers. When the platform refuses to start a thread, the pool works
    // with those it has; with none, submit runs each task at once on the calling thread. Throws
    // std::bad_alloc when memory runs out, having ended the workers it started.
    explicit WorkerPool(unsigned threads);
    // Drops the tasks that have not started (their futures report a broken promise), waits for
    // the running ones and ends the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The number of workers that run.
    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

    // Queues task. Returns the future that becomes ready when it has run: get() then rethrows
    // anything the task threw.
    std::future<void> submit(std::packaged_task<void()> task);

  private:
    void work();
    void stopWorkers();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<void()>> queue_;  // guarded by mutex_
    bool stopping_ = false;                         // guarded by mutex_
    std::vector<std::thread> workers_;
};

}  // namespace nutrova
