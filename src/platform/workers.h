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

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <pthread.h>
#define NUTROVA_POSIX_THREADS 1
#else
#define NUTROVA_POSIX_THREADS 0
#endif

namespace nutrova {

// Returns the number of processors this process may run on: the processors of its affinity
// mask where the platform tells it (so a process started under `taskset -c 0` gets 1), else
// std::thread::hardware_concurrency(); at least 1. A platform without threads answers 1.
unsigned usableCores();

// The threads worth starting, at most threads, for work that holds workBytes of memory on one
// thread and needs about perThread bytes more for each thread that shares it. Without an
// address-space limit: threads. Under one: as many as the room the limit leaves beyond what the
// process holds now and the work holds, at least 1, so that where the limit is tight the work
// runs the one-thread way rather than fail for its threads.
unsigned threadsWithinAddressSpace(unsigned threads, std::size_t workBytes, std::size_t perThread);

// The bytes of address space a worker's stack takes (0 where workers get the platform's own).
std::size_t workerStackBytes();

// Sets the allocator up for a process under an address-space limit, once (later calls do
// nothing): few arenas for its threads, and large blocks mapped on their own, so that the work
// takes the same address space whether it runs on one thread or many, and what a worker pool
// gives back is free again. Without a limit it changes nothing. Every WorkerPool calls it; a
// program calls it first, before any allocation it makes depends on it.
void boundAllocatorForLimits();

// A fixed set of threads that run submitted tasks in submission order as threads come free.
// The terminating signals (SIGINT, SIGTERM, SIGHUP, SIGPIPE) are blocked in every worker, so
// their handlers always run on a thread that does not run tasks.
//
// A pool never fails for want of threads or memory: it works with the workers it could start,
// and with none it runs each task on the calling thread, so a caller's work goes on with fewer
// threads, down to one, with the same results. What each worker reserves is bounded: its stack
// is small (tasks keep their data on the heap) and given back when the pool ends, and under an
// address-space limit the threads share few allocator arenas, so that starting workers does not
// by itself exhaust a limit that the same work on one thread fits.
class WorkerPool {
  public:
    // Starts up to threads workers; fewer, or none, when the platform refuses a thread or
    // memory runs out.
    explicit WorkerPool(unsigned threads);
    // Drops the tasks that have not started (their futures report a broken promise), waits for
    // the running ones and ends the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The number of workers that run.
    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

    // Queues task, or runs it at once on the calling thread when there is no worker or no memory
    // to queue it. Returns the future that becomes ready when it has run: get() then rethrows
    // anything the task threw.
    std::future<void> submit(std::packaged_task<void()> task);

  private:
    void work();
    void stopWorkers();
    bool startWorker();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<void()>> queue_;  // guarded by mutex_
    bool stopping_ = false;                         // guarded by mutex_
#if NUTROVA_POSIX_THREADS
    // Each worker runs on a stack of its own making, unmapped when the worker has ended, so that
    // the address space it took is free again once the pool is gone (the C library would keep
    // the stacks it made for threads that ended, for later threads).
    struct Worker {
        pthread_t thread;
        void* stack;  // the mapping, its guard page first
    };
    std::vector<Worker> workers_;
#else
    std::vector<std::thread> workers_;
#endif
};

}  // namespace nutrova
