// The ordered publisher: whatever the number of threads, the files appear and the messages come
// out as one thread making, flushing and naming each file in turn gives them; a flush that fails
// on a worker is reported at its turn and leaves no temporary file; and a run that ends while an
// output is being made, through fatalError or an exception, completes every output before it,
// prints that output's messages and nothing after.
#include "platform/publisher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/atomic_file.h"
#include "platform/fatal.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using nutrova::AtomicFile;
using nutrova::OrderedPublisher;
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

// Makes outputs [first, end) with publisher: each prints "making i", then either hands its file
// over ("done i" / "failed i") or ends without one ("no file i").
void makeOutputs(OrderedPublisher& out, const TempDir& dir, int first, int end,
                 const std::function<std::size_t(int)>& bytes) {
    for (int i = first; i < end; ++i) {
        out.begin();
        out.printf("making %d\n", i);
        if (!hasFile(i)) {
            out.print("no file " + std::to_string(i) + "\n");
            out.end();
            continue;
        }
        AtomicFile& file = out.file();
        ASSERT_TRUE(file.open(dir.file("f" + std::to_string(i))));
        const std::string content = contentOf(i, bytes(i));
        ASSERT_TRUE(file.write(content.data(), content.size()));
        out.handOver("done " + std::to_string(i) + "\n", "failed " + std::to_string(i) + "\n",
                     i % 2 == 0);
    }
}

// What one thread prints for outputs [first, end) when those of bytes(i) > limit fail.
std::string expectedOutput(int first, int end, const std::function<std::size_t(int)>& bytes,
                           std::size_t limit) {
    std::string text;
    for (int i = first; i < end; ++i) {
        const std::string n = std::to_string(i);
        text += "making " + n + "\n";
        text += !hasFile(i)        ? "no file " + n + "\n"
                : bytes(i) > limit ? "failed " + n + "\n"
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
                                                 std::size_t limit) {
    std::map<std::string, std::string> files;
    for (int i = first; i < end; ++i) {
        if (hasFile(i) && bytes(i) <= limit) {
            files["f" + std::to_string(i)] = contentOf(i, bytes(i));
        }
    }
    return files;
}

TEST(PublisherTest, OutputsComeOutInTheirOrderOnAnyNumberOfThreads) {
    // Sizes that make later files finish their flush before earlier ones.
    const auto bytes = [](int i) { return static_cast<std::size_t>((40 - i) * 5000 + 1); };
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        TempDir dir;
        testing::internal::CaptureStdout();
        {
            OrderedPublisher out(threads);
            makeOutputs(out, dir, 0, 40, bytes);
            out.complete();
            EXPECT_EQ(out.failures(), 0u);
        }
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedOutput(0, 40, bytes, SIZE_MAX));
        EXPECT_EQ(filesOf(dir), expectedFiles(0, 40, bytes, SIZE_MAX));
    }
}

// Files of 3,000 bytes stay in the stream's buffer until the flush, which then fails on a
// worker under the limit; on named temporaries, which the failing worker must not remove.
TEST(PublisherTest, FlushFailingOnAWorkerIsReportedAtItsTurnAndLeavesNoTemporary) {
    constexpr std::size_t kLimit = 2000;
    const auto bytes = [](int i) { return static_cast<std::size_t>(i % 3 == 0 ? 3000 : 100); };
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        TempDir dir;
        testing::internal::CaptureStdout();
        std::size_t failures = 0;
        {
            nutrova::setNamedTemporariesOnly(true);
            const FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.active());
            OrderedPublisher out(threads);
            makeOutputs(out, dir, 0, 40, bytes);
            out.complete();
            failures = out.failures();
            nutrova::setNamedTemporariesOnly(false);
        }
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedOutput(0, 40, bytes, kLimit));
        EXPECT_EQ(failures, 11u);  // outputs 0, 3, ... 39 that have a file
        EXPECT_EQ(filesOf(dir), expectedFiles(0, 40, bytes, kLimit));
    }
}

// How a run ends while output 12 is being made.
enum class End { FatalError, Exception };

class PublisherEndTest : public ::testing::TestWithParam<End> {};

TEST_P(PublisherEndTest, EarlyEndCompletesEveryOutputBeforeTheOneBeingMadeAndNothingAfter) {
    const auto bytes = [](int i) { return static_cast<std::size_t>((20 - i) * 20000 + 1); };
    TempDir dir;
    TempDir scratch;
    const std::string outputPath = scratch.file("output");
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (std::freopen(outputPath.c_str(), "w", stdout) == nullptr) {
            ::_exit(100);
        }
        nutrova::setFatalHandler(nullptr);
        try {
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
        } catch (const std::runtime_error&) {
            std::fflush(stdout);
            ::_exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const bool fatal = GetParam() == End::FatalError;
    EXPECT_EQ(WEXITSTATUS(status), fatal ? 3 : 0);
    EXPECT_EQ(readFile(outputPath), expectedOutput(0, 12, bytes, SIZE_MAX) + "making 12\n" +
                                        (fatal ? "Out of memory in test" : ""));
    EXPECT_EQ(filesOf(dir), expectedFiles(0, 12, bytes, SIZE_MAX));
}

INSTANTIATE_TEST_SUITE_P(Ends, PublisherEndTest, ::testing::Values(End::FatalError, End::Exception),
                         [](const ::testing::TestParamInfo<End>& described) {
                             return described.param == End::FatalError ? "FatalError" : "Exception";
                         });

}  // namespace
