// fatalError: the formatted message reaches the installed handler; without one the process
// prints it, writes the abnormal end on standard error and exits with status 3; on a thread that
// captures its fatal errors it is thrown instead, on that thread alone.
#include "platform/fatal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

using nutrova::FatalErrorException;
using nutrova::setFatalHandler;
using nutrova::throwingFatalHandler;
using nutrova::testing::readFile;
using nutrova::testing::TempDir;

// Exercises fatalError both with a handler that throws and in a child process that really ends.
// The fixture installs the throwing handler, so messageOf can catch the exception and return its
// text to the test. The death tests do without the fixture and save and restore the handler
// themselves. The anchors in this pattern allow nothing else on standard error.
const char kAbnormalEnd[] = "^\r\nabnormal program termination\r\n$";

// Restores the handler that was installed before the test.
class FatalTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = setFatalHandler(throwingFatalHandler); }
    void TearDown() override { setFatalHandler(previous_); }

  private:
    nutrova::FatalHandler previous_ = nullptr;
};

// Returns the message carried by the exception. If fail comes back normally, the test is marked as
// failed and the empty string is returned.
std::string messageOf(const std::function<void()>& fail) {
    try {
        fail();
    } catch (const FatalErrorException& error) {
        EXPECT_STREQ(error.what(), error.message().c_str());
        return error.message();
    }
    ADD_FAILURE() << "fatalError returned";
    return "";
}

TEST_F(FatalTest, HandlerReceivesTheFormattedMessage) {
    // A message of 10002 characters with its brackets shows that long text is not cut. The case
    // captures this string by reference, so it must outlive the table.
    const std::string longText(10000, 'L');
    struct Case {
        std::function<void()> fail;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[] { fatalError("Out of memory in pdb_addRecord"); }, "Out of memory in pdb_addRecord"},
        {[] { fatalError("Error reading record %d in %s", 7, "foods.pdb"); },
         "Error reading record 7 in foods.pdb"},
        {[] { fatalError("100%% %u", 65535u); }, "100% 65535"},
        {[] { fatalError("%s", ""); }, ""},
        {[&] { fatalError("<%s>", longText.c_str()); }, "<" + longText + ">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(c.fail), c.expected);
    }
}

TEST_F(FatalTest, SetFatalHandlerReturnsThePreviousHandler) {
    // Null removes the handler, and the second call, which puts the throwing one back, must report
    // that null.
    const auto throwing = setFatalHandler(nullptr);
    EXPECT_EQ(throwing, &throwingFatalHandler);
    EXPECT_EQ(setFatalHandler(throwing), nullptr);
}

std::atomic<int> gPreludes{0};

void countingPrelude() {
    ++gPreludes;
}

// Where a CapturedFatalErrors lives, fatalError throws without the prelude, even with no handler
// (which would end the process); on another thread, and once the last scope has gone, the
// handler and the prelude are back.
TEST_F(FatalTest, CapturedFatalErrorsThrowOnTheirThreadAloneWithoutThePrelude) {
    const auto previousPrelude = nutrova::setFatalPrelude(countingPrelude);
    gPreludes = 0;
    const auto handler = setFatalHandler(nullptr);
    {
        const nutrova::CapturedFatalErrors outer;
        {
            const nutrova::CapturedFatalErrors inner;
            EXPECT_EQ(messageOf([] { fatalError("Out of memory in %s", "inner"); }),
                      "Out of memory in inner");
        }
        EXPECT_EQ(messageOf([] { fatalError("Error %d", 2); }), "Error 2");
        setFatalHandler(handler);
        std::string onOtherThread;
        std::thread other([&] { onOtherThread = messageOf([] { fatalError("other"); }); });
        other.join();
        EXPECT_EQ(onOtherThread, "other");
        EXPECT_EQ(gPreludes.load(), 1);  // the other thread's only
    }
    EXPECT_EQ(messageOf([] { fatalError("after"); }), "after");
    EXPECT_EQ(gPreludes.load(), 2);
    nutrova::setFatalPrelude(previousPrelude);
}

TEST(FatalDeathTest, WithoutHandlerPrintsAndExitsWithStatusThree) {
    TempDir dir;
    const std::string out = dir.file("stdout.txt");
    const auto previous = setFatalHandler(nullptr);
    // The statement runs in a child process, so redirecting stdout there leaves the parent's
    // alone. EXPECT_EXIT matches only standard error, hence the file for the printed text.
    EXPECT_EXIT(
        {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr) {
                // A status other than 3 makes a failed redirection fail the test.
                std::_Exit(99);
            }
            std::printf("before ");  // earlier buffered output is flushed, then the message
            fatalError("Unable to open %s", "x.pdb");
        },
        ::testing::ExitedWithCode(3), kAbnormalEnd);
    setFatalHandler(previous);
    EXPECT_EQ(readFile(out), "before Unable to open x.pdb");
}

void returningHandler(const std::string&) {}

TEST(FatalDeathTest, HandlerThatReturnsStillEndsTheProcess) {
    const auto previous = setFatalHandler(returningHandler);
    // The handler returns normally, yet the caller of fatalError must not get control back.
    EXPECT_EXIT(fatalError("ignored %d", 1), ::testing::ExitedWithCode(3), kAbnormalEnd);
    setFatalHandler(previous);
}

}  // namespace
