#include "platform/workers.h"

#include <cstdio>
#include <system_error>

#if NUTROVA_POSIX_THREADS
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nutrova {

namespace {

#if NUTROVA_POSIX_THREADS
// A worker's stack. Tasks keep their data on the heap and their frames are small; sanitizers
// make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStack = 4 * 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kWorkerStack = 4 * 256 * 1024;
#else
constexpr std::size_t kWorkerStack = 256 * 1024;
#endif
#else
constexpr std::size_t kWorkerStack = 256 * 1024;
#endif

#endif

}  // namespace

void boundAllocatorForLimits() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    // Each allocator arena after the first reserves 64 MiB of address space for itself. Under an
    // address-space limit the threads share at most one arena per GiB of the limit (at least
    // one), so arenas never take more than a sixteenth of it; and blocks of 64 KiB and more are
    // mapped on their own, always (the allocator would otherwise raise that threshold as such
    // blocks are freed, keeping later ones in its heap, whose address space stays taken when
    // they are freed). Without a limit the allocator's own choices stand.
    static const bool done = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            const rlim_t perArena = rlim_t{1} << 30;
            const rlim_t arenas = limit.rlim_cur / perArena;
            mallopt(M_ARENA_MAX, static_cast<int>(arenas < 1 ? 1 : arenas > 64 ? 64 : arenas));
            mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        }
        return true;
    }();
    (void)done;
#endif
}

unsigned threadsWithinAddressSpace(unsigned threads, std::size_t workBytes, std::size_t perThread) {
#if NUTROVA_POSIX_THREADS
    rlimit limit{};
    if (threads <= 1 || getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return threads;
    }
    // The address space the process takes now: the first number of /proc/self/statm, in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    const bool known = statm != nullptr && std::fscanf(statm, "%llu", &pages) == 1;
    if (statm != nullptr) {
        std::fclose(statm);
    }
    if (!known) {
        return threads;
    }
    const auto used = static_cast<unsigned long long>(pages) *
                      static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    const auto needed = used + workBytes;
    if (needed >= limit.rlim_cur || perThread == 0) {
        return 1;
    }
    const unsigned long long room = (limit.rlim_cur - needed) / perThread;
    return room < 1 ? 1 : room < threads ? static_cast<unsigned>(room) : threads;
#else
    (void)workBytes;
    (void)perThread;
    return threads;
#endif
}

std::size_t workerStackBytes() {
#if NUTROVA_POSIX_THREADS
    return kWorkerStack;
#else
    return 0;
#endif
}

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
    try {
        workers_.reserve(threads);
    } catch (const std::bad_alloc&) {
        return;  // no room to keep track of workers: every task runs on the caller
    }
#if NUTROVA_POSIX_THREADS
    boundAllocatorForLimits();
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
    for (unsigned i = 0; i < threads && startWorker(); ++i) {
    }
#if NUTROVA_POSIX_THREADS
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
#endif
}

// Starts one more worker; false when no thread can be had (no thread, stack or memory).
bool WorkerPool::startWorker() {
#if NUTROVA_POSIX_THREADS
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* stack = mmap(nullptr, page + kWorkerStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return false;
    }
    // The lowest page stays inaccessible: a stack that overflows faults instead of writing on.
    mprotect(stack, page, PROT_NONE);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        munmap(stack, page + kWorkerStack);
        return false;
    }
    pthread_attr_setstack(&attributes, static_cast<char*>(stack) + page, kWorkerStack);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* pool) -> void* {
            static_cast<WorkerPool*>(pool)->work();
            return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        munmap(stack, page + kWorkerStack);
        return false;
    }
    workers_.push_back(Worker{thread, stack});  // within the room reserved: no allocation
    return true;
#else
    try {
        workers_.emplace_back([this] { work(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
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
#if NUTROVA_POSIX_THREADS
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (const Worker& worker : workers_) {
        pthread_join(worker.thread, nullptr);
        munmap(worker.stack, page + kWorkerStack);
    }
#else
    for (std::thread& worker : workers_) {
        worker.join();
    }
#endif
    workers_.clear();
}

std::future<void> WorkerPool::submit(std::packaged_task<void()> task) {
    std::future<void> done = task.get_future();
    if (workers_.empty()) {
        task();
        return done;
    }
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    } catch (const std::bad_alloc&) {
        // No room in the queue: the caller runs it, as a pool without workers would.
        task();
        return done;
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
