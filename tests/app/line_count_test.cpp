// An import of more than 2^31 lines counts every one: the built program reads 2^31 + 5 blank
// lines from a named pipe (nothing is stored on disk) and reports the full count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::ChildOptions;
using nutrova::testing::ChildProcess;
using nutrova::testing::describeStatus;
using nutrova::testing::readFile;
using nutrova::testing::TempDir;

TEST(LineCountTest, MoreThan2To31LinesAreCountedInFull) {
    constexpr std::uint64_t kLines = (std::uint64_t{1} << 31) + 5;
    TempDir dir;
    TempDir out;
    ASSERT_EQ(::mkfifo(dir.file("lines").c_str(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN);  // a program that stops reading must not end this test

    ChildOptions options;
    options.workDir = dir.path().string();
    options.outputPath = out.file("output");
    ChildProcess child(NUTROVADB_EXE, {"-i", "lines"}, options);
    std::thread feeder([&] {
        const int pipe = ::open(dir.file("lines").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        const std::string block(1 << 20, '\n');
        for (std::uint64_t left = kLines; left > 0;) {
            const std::size_t size =
                left < block.size() ? static_cast<std::size_t>(left) : block.size();
            const ssize_t wrote = ::write(pipe, block.data(), size);
            if (wrote <= 0) {
                break;
            }
            left -= static_cast<std::uint64_t>(wrote);
        }
        ::close(pipe);
    });
    const int status = child.wait();
    feeder.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status);
    EXPECT_EQ(readFile(out.file("output")), "Importing from file lines\nProcessed " +
                                                std::to_string(kLines) + " record(s) from lines\n");
}

}  // namespace
