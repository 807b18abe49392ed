// The ordered publisher: whatever the number of threads, the files appear and the messages come
// out as one thread making, flushing and naming each file in turn gives them, whether the caller
// writes each file or a writer does on a worker; a flush that fails on a worker is reported at its
// turn and leaves no temporary file; a writer that runs out of memory on a worker writes again on
// the owning thread; and a run that ends while an output is being made, or at the turn of a
// writer that failed on a worker, through fatalError or an exception, completes every output
// before it, prints that output's messages and nothing after.
#include "platform/publisher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/fatal.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using nutrova::AtomicFile;
using nutrova::OrderedPublisher;
using nutrova::OutputWriter;
using nutrova::testing::FileSizeLimit;
using nutrova::testing::readFile;
using nutrova::testing::TempDir;

constexpr unsigned kThreadCounts[] = {1, 2, 8};

// Output i of a job: its file "f<i>" holds bytes(i) bytes; every fifth output has no file.
std::string contentOf(int i, std::size_t bytes) {
    return std::string(bytes, static_cast<char>('a' + i % 26));
}

bool hasFile(int i) {
    return i % 5 != 4;
}

// Who writes an output's file: the caller before handing it over, or a writer the publisher runs.
enum class Writing { ByCaller, ByWriter };

// Opens its file and writes its content, as the publisher asks; fails first as told.
class TestWriter final : public OutputWriter {
  public:
    // How write() fails: not at all, running out of memory (std::bad_alloc, or the fatal error
    // "Out of memory in test") on a worker only or everywhere, with another fatal error, or with
    // an exception.
    enum class Failure { None, OutOfMemoryOnWorkers, FatalOutOfMemory, Fatal, Exception };

    TestWriter(std::string target, std::string content, Failure failure,
               std::atomic<int>* failedOnWorkers = nullptr)
        : target_(std::move(target)),
          content_(std::move(content)),
          failure_(failure),
          owner_(std::this_thread::get_id()),
          failedOnWorkers_(failedOnWorkers) {}

    bool write(AtomicFile& file) override {
        if (!file.open(target_)) {
            return false;
        }
        // Half the bytes first, so that a failure leaves a temporary for the publisher to drop.
        const std::size_t half = content_.size() / 2;
        if (!file.write(content_.data(), half)) {
            return false;
        }
        switch (failure_) {
            case Failure::None:
                break;
            case Failure::OutOfMemoryOnWorkers:
                if (std::this_thread::get_id() != owner_) {
                    const bool asFatal = failedOnWorkers_->fetch_add(1) % 2 == 0;
                    if (asFatal) {
                        fatalError("Out of memory in %s", "test");
                    }
                    throw std::bad_alloc();
                }
                break;
            case Failure::FatalOutOfMemory:
                fatalError("Out of memory in %s", "test");
            case Failure::Fatal:
                fatalError("Error writing %s", "test");
            case Failure::Exception:
                throw std::runtime_error("ends here");
        }
        return file.write(content_.data() + half, content_.size() - half);
    }

  private:
    std::string target_, content_;
    Failure failure_;
    std::thread::id owner_;
    std::atomic<int>* failedOnWorkers_;
};

// Output i's file fails to be made (its directory is missing) when it is written by a writer and
// unmakeable(i).
bool unmakeable(int i) {
    return i % 7 == 6;
}

// Makes outputs [first, end) with publisher: each prints "making i", then either hands its file
// over ("done i" / "failed i") or ends without one ("no file i"). A writer's file fails to be
// made where unmakeable says; failure(i) tells how output i's writer fails first.
void makeOutputs(OrderedPublisher& out, const TempDir& dir, int first, int end,
                 const std::function<std::size_t(int)>& bytes, Writing writing = Writing::ByCaller,
                 const std::function<TestWriter::Failure(int)>& failure = nullptr,
                 std::atomic<int>* failedOnWorkers = nullptr) {
    for (int i = first; i < end; ++i) {
        out.begin();
        out.printf("making %d\n", i);
        if (!hasFile(i)) {
            out.print("no file " + std::to_string(i) + "\n");
            out.end();
            continue;
        }
        const std::string n = std::to_string(i);
        if (writing == Writing::ByWriter) {
            const std::string target =
                unmakeable(i) ? dir.file("missing/f" + n) : dir.file("f" + n);
            out.handOver(std::make_unique<TestWriter>(
                             target, contentOf(i, bytes(i)),
                             failure ? failure(i) : TestWriter::Failure::None, failedOnWorkers),
                         "done " + n + "\n", "failed " + n + "\n");
            continue;
        }
        AtomicFile& file = out.file();
        ASSERT_TRUE(file.open(dir.file("f" + n)));
        const std::string content = contentOf(i, bytes(i));
        ASSERT_TRUE(file.write(content.data(), content.size()));
        out.handOver("done " + n + "\n", "failed " + n + "\n", i % 2 == 0);
    }
}

// Whether output i's file fails, written as writing says, when files of more than limit bytes
// fail.
bool fails(int i, std::size_t bytes, std::size_t limit, Writing writing) {
    return bytes > limit || (writing == Writing::ByWriter && unmakeable(i));
}

// What one thread prints for outputs [first, end) when those of bytes(i) > limit fail.
std::string expectedOutput(int first, int end, const std::function<std::size_t(int)>& bytes,
                           std::size_t limit, Writing writing = Writing::ByCaller) {
    std::string text;
    for (int i = first; i < end; ++i) {
        const std::string n = std::to_string(i);
        text += "making " + n + "\n";
        text += !hasFile(i)                          ? "no file " + n + "\n"
                : fails(i, bytes(i), limit, writing) ? "failed " + n + "\n"
                                                     : "done " + n + "\n";
    }
    return text;
}

std::map<std::string, std::string> filesOf(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.list()) {
        files[name] = readFile(dir.file(name));
    }
    return files;
}

std::map<std::string, std::string> expectedFiles(int first, int end,
                                                 const std::function<std::size_t(int)>& bytes,
                                                 std::size_t limit,
                                                 Writing writing = Writing::ByCaller) {
    std::map<std::string, std::string> files;
    for (int i = first; i < end; ++i) {
        if (hasFile(i) && !fails(i, bytes(i), limit, writing)) {
            files["f" + std::to_string(i)] = contentOf(i, bytes(i));
        }
    }
    return files;
}

TEST(PublisherTest, OutputsComeOutInTheirOrderOnAnyNumberOfThreads) {
    // Sizes that make later files finish their flush before earlier ones.
    const auto bytes = [](int i) { return static_cast<std::size_t>((40 - i) * 5000 + 1); };
    for (Writing writing : {Writing::ByCaller, Writing::ByWriter}) {
        for (unsigned threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) +
                         (writing == Writing::ByWriter ? " threads, by writers" : " threads"));
            TempDir dir;
            testing::internal::CaptureStdout();
            std::size_t failures = 0;
            {
                OrderedPublisher out(threads);
                makeOutputs(out, dir, 0, 40, bytes, writing);
                out.complete();
                failures = out.failures();
            }
            std::fflush(stdout);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      expectedOutput(0, 40, bytes, SIZE_MAX, writing));
            EXPECT_EQ(filesOf(dir), expectedFiles(0, 40, bytes, SIZE_MAX, writing));
            EXPECT_EQ(failures, writing == Writing::ByWriter ? 4u : 0u);  // 6, 13, 20, 27
        }
    }
}

// Files of 3,000 bytes stay in the stream's buffer until the flush, which then fails on a
// worker under the limit; on named temporaries, which the failing worker must not remove.
TEST(PublisherTest, FlushFailingOnAWorkerIsReportedAtItsTurnAndLeavesNoTemporary) {
    constexpr std::size_t kLimit = 2000;
    const auto bytes = [](int i) { return static_cast<std::size_t>(i % 3 == 0 ? 3000 : 100); };
    for (Writing writing : {Writing::ByCaller, Writing::ByWriter}) {
        for (unsigned threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) +
                         (writing == Writing::ByWriter ? " threads, by writers" : " threads"));
            TempDir dir;
            testing::internal::CaptureStdout();
            std::size_t failures = 0;
            {
                nutrova::setNamedTemporariesOnly(true);
                const FileSizeLimit limit(kLimit);
                ASSERT_TRUE(limit.active());
                OrderedPublisher out(threads);
                makeOutputs(out, dir, 0, 40, bytes, writing);
                out.complete();
                failures = out.failures();
                nutrova::setNamedTemporariesOnly(false);
            }
            std::fflush(stdout);
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      expectedOutput(0, 40, bytes, kLimit, writing));
            // Outputs 0, 3, ... 39 that have a file; by writers, 13 and 20 too.
            EXPECT_EQ(failures, writing == Writing::ByWriter ? 13u : 11u);
            EXPECT_EQ(filesOf(dir), expectedFiles(0, 40, bytes, kLimit, writing));
        }
    }
}

// Every writer runs out of memory on a worker (half of them through the fatal error), never on
// the owning thread: the first at its turn gives the threads up and writes again there, and so
// do the others, so the job ends as on one thread.
TEST(PublisherTest, WriterOutOfMemoryOnAWorkerWritesAgainOnTheOwningThreadAtItsTurn) {
    const auto bytes = [](int i) { return static_cast<std::size_t>((40 - i) * 3000 + 1); };
    for (unsigned threads : {2u, 8u}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        std::atomic<int> failedOnWorkers{0};
        testing::internal::CaptureStdout();
        std::size_t failures = 0;
        {
            OrderedPublisher out(threads);
            makeOutputs(
                out, dir, 0, 40, bytes, Writing::ByWriter,
                [](int) { return TestWriter::Failure::OutOfMemoryOnWorkers; }, &failedOnWorkers);
            out.complete();
            failures = out.failures();
        }
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  expectedOutput(0, 40, bytes, SIZE_MAX, Writing::ByWriter));
        EXPECT_EQ(filesOf(dir), expectedFiles(0, 40, bytes, SIZE_MAX, Writing::ByWriter));
        EXPECT_EQ(failures, 4u);
        EXPECT_GT(failedOnWorkers.load(), 0);
    }
}

// The threads given up, or the outputs before completed, while an output is being made: what it
// printed before, held while the earlier outputs were not complete, still comes before what it
// prints after.
TEST(PublisherTest, MessagesHeldWhileMakingStayBeforeLaterOnesWhenTheOutputsBeforeComplete) {
    for (bool dropThreads : {false, true}) {
        SCOPED_TRACE(dropThreads ? "threads given up" : "outputs before completed");
        TempDir dir;
        testing::internal::CaptureStdout();
        {
            OrderedPublisher out(4);
            makeOutputs(out, dir, 0, 3, [](int) { return std::size_t{100000}; });
            out.begin();
            out.print("making 3\n");
            if (dropThreads) {
                out.dropThreads();
            } else {
                out.complete();
            }
            out.print("no file 3\n");
            out.end();
            out.complete();
        }
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  expectedOutput(
                      0, 3, [](int) { return std::size_t{100000}; }, SIZE_MAX) +
                      "making 3\nno file 3\n");
    }
}

// How a job run in a child process ended: its exit status (-1 when it did not exit) and what it
// printed on standard output.
struct ChildEnd {
    int status = -1;
    std::string output;
};

// Runs job in a child process whose standard output goes to a file and whose fatal errors end it
// as they end the program. The child exits 0 when job ends by throwing std::runtime_error, 102
// when it returns.
ChildEnd runInChild(const std::function<void()>& job) {
    TempDir scratch;
    const std::string outputPath = scratch.file("output");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        if (std::freopen(outputPath.c_str(), "w", stdout) == nullptr) {
            ::_exit(100);
        }
        nutrova::setFatalHandler(nullptr);
        try {
            job();
        } catch (const std::runtime_error&) {
            std::fflush(stdout);
            ::_exit(0);
        }
        ::_exit(102);
    }
    ChildEnd end;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        ADD_FAILURE() << "the child process did not exit";
        return end;
    }
    end.status = WEXITSTATUS(status);
    end.output = readFile(outputPath);
    return end;
}

// How a run ends while output 12 is being made.
enum class End { FatalError, Exception };

class PublisherEndTest : public ::testing::TestWithParam<End> {};

TEST_P(PublisherEndTest, EarlyEndCompletesEveryOutputBeforeTheOneBeingMadeAndNothingAfter) {
    const auto bytes = [](int i) { return static_cast<std::size_t>((20 - i) * 20000 + 1); };
    TempDir dir;
    const ChildEnd end = runInChild([&] {
        OrderedPublisher out(8);
        makeOutputs(out, dir, 0, 12, bytes);
        out.begin();
        out.printf("making %d\n", 12);
        if (!out.file().open(dir.file("f12")) || !out.file().write("x", 1)) {
            ::_exit(101);
        }
        if (GetParam() == End::FatalError) {
            fatalError("Out of memory in %s", "test");
        }
        throw std::runtime_error("ends here");
    });
    const bool fatal = GetParam() == End::FatalError;
    EXPECT_EQ(end.status, fatal ? 3 : 0);
    EXPECT_EQ(end.output, expectedOutput(0, 12, bytes, SIZE_MAX) + "making 12\n" +
                              (fatal ? "Out of memory in test" : ""));
    EXPECT_EQ(filesOf(dir), expectedFiles(0, 12, bytes, SIZE_MAX));
}

INSTANTIATE_TEST_SUITE_P(Ends, PublisherEndTest, ::testing::Values(End::FatalError, End::Exception),
                         [](const ::testing::TestParamInfo<End>& described) {
                             return described.param == End::FatalError ? "FatalError" : "Exception";
                         });

// How output 12's writer fails on a worker while the writers of outputs 13 to 19 run beside it.
struct WriterEnd {
    const char* name;
    TestWriter::Failure failure;
    const char* message;  // the fatal error's, after output 12's messages; null: an exception
};

class PublisherWriterEndTest : public ::testing::TestWithParam<WriterEnd> {};

TEST_P(PublisherWriterEndTest, WriterFailingOnAWorkerEndsTheJobAtItsTurnAsOnOneThread) {
    const WriterEnd& c = GetParam();
    const auto bytes = [](int i) { return static_cast<std::size_t>((20 - i) * 20000 + 1); };
    TempDir dir;
    const ChildEnd end = runInChild([&] {
        nutrova::setNamedTemporariesOnly(true);  // a temporary left behind would show
        OrderedPublisher out(8);
        makeOutputs(out, dir, 0, 20, bytes, Writing::ByWriter,
                    [&c](int i) { return i == 12 ? c.failure : TestWriter::Failure::None; });
        out.complete();
    });
    EXPECT_EQ(end.status, c.message != nullptr ? 3 : 0);
    EXPECT_EQ(end.output, expectedOutput(0, 12, bytes, SIZE_MAX, Writing::ByWriter) +
                              "making 12\n" + (c.message != nullptr ? c.message : ""));
    EXPECT_EQ(filesOf(dir), expectedFiles(0, 12, bytes, SIZE_MAX, Writing::ByWriter));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PublisherWriterEndTest,
    ::testing::Values(WriterEnd{"FatalError", TestWriter::Failure::Fatal, "Error writing test"},
                      // Out of memory on the worker, then again on the owning thread.
                      WriterEnd{"OutOfMemory", TestWriter::Failure::FatalOutOfMemory,
                                "Out of memory in test"},
                      WriterEnd{"Exception", TestWriter::Failure::Exception, nullptr}),
    [](const ::testing::TestParamInfo<WriterEnd>& described) { return described.param.name; });

}  // namespace
