#include "platform/workers.h"

#include <system_error>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#define NUTROVA_POSIX_THREADS 1
#endif

namespace nutrova {

unsigned usableCores() {
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    return 1;
#else
    unsigned cores = std::thread::hardware_concurrency();
#if NUTROVA_POSIX_THREADS
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed > 0 && (cores == 0 || static_cast<unsigned>(allowed) < cores)) {
            cores = static_cast<unsigned>(allowed);
        }
    }
#endif
    return cores == 0 ? 1 : cores;
#endif
}

WorkerPool::WorkerPool(unsigned threads) {
#if NUTROVA_POSIX_THREADS
    // A new thread starts with its creator's signal mask: the workers are born with the
    // terminating signals blocked, and this thread gets its own mask back.
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&blocked, signal);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
#endif
    try {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones started do the work
            }
        }
    } catch (...) {
        // Out of memory: the workers started end before the pool is given up.
        stopWorkers();
#if NUTROVA_POSIX_THREADS
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
#endif
        throw;
    }
#if NUTROVA_POSIX_THREADS
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
#endif
}

WorkerPool::~WorkerPool() {
    stopWorkers();
}

void WorkerPool::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

std::future<void> WorkerPool::submit(std::packaged_task<void()> task) {
    std::future<void> done = task.get_future();
    if (workers_.empty()) {
        task();
        return done;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return done;
}

void WorkerPool::work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace nutrova
