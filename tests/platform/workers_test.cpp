// The worker pool and the count of processors the work may use.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/workers.h"

namespace {

using nutrova::usableCores;
using nutrova::WorkerPool;

// In a child process limited to one processor (as `taskset -c 0` limits a program), the count is
// 1 whatever the machine has; the parent is left as it was.
TEST(UsableCoresTest, FollowsTheAffinityMaskDownToOne) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usableCores(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) {
        ++first;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            ::_exit(2);
        }
        ::_exit(usableCores() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: more than one core counted; 2: mask not set";
}

TEST(WorkerPoolTest, RunsEveryTaskOnItsWorkersAndPassesOnWhatATaskThrows) {
    WorkerPool pool(4);
    ASSERT_EQ(pool.size(), 4u);
    std::vector<int> results(100, 0);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 100; ++i) {
        done.push_back(pool.submit(std::packaged_task<void()>(
            [&results, i] { results[static_cast<std::size_t>(i)] = i * i; })));
    }
    done.push_back(pool.submit(std::packaged_task<void()>([] { throw std::runtime_error("x"); })));
    for (int i = 0; i < 100; ++i) {
        done[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(results[static_cast<std::size_t>(i)], i * i);
    }
    EXPECT_THROW(done.back().get(), std::runtime_error);
}

TEST(WorkerPoolTest, WithoutWorkersRunsEachTaskAtOnce) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.size(), 0u);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran;
    std::future<void> done =
        pool.submit(std::packaged_task<void()>([&ran] { ran = std::this_thread::get_id(); }));
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(ran, caller);
}

// A terminating signal never lands on a worker: the handlers that remove temporary files run on
// a thread that is not in the middle of changing them. The caller's own mask is unchanged.
TEST(WorkerPoolTest, WorkersBlockTheTerminatingSignalsAndTheCallerKeepsItsMask) {
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    WorkerPool pool(2);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
    }
    sigset_t inWorker;
    pool.submit(std::packaged_task<void()>(
                    [&inWorker] { pthread_sigmask(SIG_SETMASK, nullptr, &inWorker); }))
        .get();
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        EXPECT_EQ(sigismember(&inWorker, signal), 1) << signal;
    }
}

// Where the address space holds only a few workers' stacks, the pool starts the workers it can
// and runs every task, with no worker at all down to running each task on the caller. In a
// child process, which the limit binds.
TEST(WorkerPoolTest, GoesOnWithTheWorkersTheAddressSpaceHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
#endif
    for (long room : {0L, 2L << 20}) {
        SCOPED_TRACE(room);
        std::fflush(stdout);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Room in the heap for the tasks, taken before the limit and given back to the heap.
            { std::vector<std::vector<char>> warm(256, std::vector<char>(1024)); }
            // The address space the process takes now, plus room.
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
                ::_exit(10);
            }
            std::fclose(statm);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) +
                             static_cast<unsigned long>(room);
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                ::_exit(11);
            }
            std::atomic<int> ran{0};
            try {
                WorkerPool pool(256);
                if (pool.size() >= 256 || (room == 0 && pool.size() != 0)) {
                    ::_exit(12);
                }
                std::vector<std::future<void>> done;
                done.reserve(100);
                for (int i = 0; i < 100; ++i) {
                    done.push_back(pool.submit(std::packaged_task<void()>([&ran] { ++ran; })));
                }
                for (std::future<void>& task : done) {
                    task.get();
                }
            } catch (...) {
                ::_exit(14);
            }
            ::_exit(ran == 100 ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "12: more workers than the room holds; 13: a task did not run; 14: no memory";
    }
}

}  // namespace
