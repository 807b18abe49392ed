// The program's command line, run as a user runs it: output, error output and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nutrova::testing::runProgram;
using nutrova::testing::TempDir;

// Compared byte for byte with standard output, so any change to the program's wording, spacing or
// line breaks has to be made here too.
const std::string kUsage =
    "NutrovaDb Version 1.0.1\n\nUsage: NutrovaDb [-i <Input CSV>] [-e <Input PDB] ...\n";
// Expected on standard error together with status 3, while the message naming the bad switch goes
// to standard output without a line break.
const std::string kAbnormalEnd = "\r\nabnormal program termination\r\n";

// Cases fill this by position: out and err are both strings, so swapping them would still compile.
struct CommandCase {
    // Becomes part of the test's name, so it must be unique and hold only characters GoogleTest
    // accepts there.
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase; failures then show the case's name.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLineTest, PrintsAndExitsExactly) {
    const CommandCase& c = GetParam();
    TempDir dir;
    auto result = runProgram(NUTROVADB_EXE, c.args, dir.path().string());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    // None of these cases may read or write a file.
    EXPECT_TRUE(dir.list().empty());
}

// A lone switch expects usage and status 0; with "-x a -i b.csv" only -x is reported, so the
// second pair must leave no output.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandCase{"NoArguments", {}, kUsage, "", 0},
        CommandCase{"LoneImportSwitchGetsUsage", {"-i"}, kUsage, "", 0},
        CommandCase{"LoneExportSwitchGetsUsage", {"-e"}, kUsage, "", 0},
        CommandCase{
            "UnknownSwitch", {"-x", "a.csv"}, "Invalid command line switch: -x", kAbnormalEnd, 3},
        CommandCase{"SwitchesAreCaseSensitive",
                    {"-I", "a.csv"},
                    "Invalid command line switch: -I",
                    kAbnormalEnd,
                    3},
        CommandCase{"WholeArgumentCompared",
                    {"-ix", "a.csv"},
                    "Invalid command line switch: -ix",
                    kAbnormalEnd,
                    3},
        CommandCase{"UnknownSwitchStopsLaterPairs",
                    {"-x", "a", "-i", "b.csv"},
                    "Invalid command line switch: -x",
                    kAbnormalEnd,
                    3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
