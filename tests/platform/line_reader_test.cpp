// The one reader of lines: over a whole span and over the pieces PieceCutter cuts, its reads are
// those of the plain model, for every input of the table; records end where their RecordEnds
// says, and pieces are cut only there.
#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/line_inputs.h"

namespace {

using nutrova::LineRead;
using nutrova::LineReader;
using nutrova::LineRules;
using nutrova::PieceCutter;
using nutrova::RecordEnds;
using nutrova::testing::handheldLineInputs;
using nutrova::testing::LineInput;
using nutrova::testing::modelFileReads;

constexpr std::size_t kLimits[] = {1023, 1, 3, 64};
constexpr std::size_t kPieceSizes[] = {1, 2, 3, 5, 64, 1000, 2047, 5000};

// The reads of bytes read as pieces of about pieceSize bytes, cut as a reader of pieces cuts
// them: each piece grows until the cutter finds a read's end in it or the file ends. The cutter
// takes cutRules, the reader of each piece rules (for records, each its own RecordEnds).
std::vector<std::string> piecewiseReads(const std::string& bytes, const LineRules& rules,
                                        const LineRules& cutRules, std::size_t pieceSize) {
    std::vector<std::string> reads;
    PieceCutter cutter(cutRules);
    std::size_t start = nutrova::byteOrderMarkLength(bytes);
    LineRead read;
    std::size_t carried = 0;  // bytes the last piece's cut left behind
    while (start < bytes.size()) {
        std::size_t size = std::max(pieceSize, carried);
        std::size_t cut = 0;
        while (start + size < bytes.size() &&
               (cut = cutter.cut(std::string_view(bytes).substr(start, size))) == 0) {
            size *= 2;
        }
        if (start + size >= bytes.size()) {
            cut = bytes.size() - start;  // the last piece: the rest of the file
        }
        LineReader reader(std::string_view(bytes).substr(start, cut), rules, false, true);
        while (reader.next(read)) {
            reads.emplace_back(read.text);
        }
        EXPECT_EQ(reader.position(), cut) << "every byte of a piece belongs to a read";
        carried = size - cut;
        start += cut;
    }
    return reads;
}

class HandheldReadsTest : public ::testing::TestWithParam<LineInput> {};

TEST_P(HandheldReadsTest, ASpanReadsAsTheModelWithEveryByteInOneRead) {
    const std::string& bytes = GetParam().bytes;
    for (std::size_t limit : kLimits) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " characters");
        LineReader reader(bytes, LineRules::reads(limit), true, true);
        std::vector<std::string> reads;
        LineRead read;
        std::size_t next = nutrova::byteOrderMarkLength(bytes);
        while (reader.next(read)) {
            reads.emplace_back(read.text);
            EXPECT_EQ(read.begin, next);
            EXPECT_EQ(read.text.data()[read.text.size()], '\0');
            const char* text = read.text.data();
            EXPECT_EQ(read.blank, text[0] == '\0' || std::string_view(text) == "\n");
            next = read.end;
        }
        EXPECT_EQ(next, bytes.size());
        EXPECT_EQ(reads, modelFileReads(bytes, limit));
    }
}

TEST_P(HandheldReadsTest, ReadsInPlaceAreTheCopiedReadsAndLeaveTheBytesAsTheyWere) {
    const std::string& bytes = GetParam().bytes;
    for (std::size_t limit : kLimits) {
        for (bool fileEnd : {true, false}) {
            SCOPED_TRACE("at most " + std::to_string(limit) + " characters" +
                         (fileEnd ? "" : ", more bytes may follow"));
            std::string writable = bytes;
            LineReader copied(bytes, LineRules::reads(limit), true, fileEnd);
            LineRead expected;
            LineRead read;
            {
                LineReader inPlace(writable.data(), writable.size(), LineRules::reads(limit), true,
                                   fileEnd);
                for (;;) {
                    const bool more = copied.next(expected);
                    ASSERT_EQ(inPlace.next(read), more);
                    if (!more) {
                        break;
                    }
                    EXPECT_EQ(read.text, expected.text);
                    EXPECT_EQ(read.text.data()[read.text.size()], '\0');
                    EXPECT_EQ(read.begin, expected.begin);
                    EXPECT_EQ(read.end, expected.end);
                    EXPECT_EQ(read.blank, expected.blank);
                    // Only a read with no byte of the span after it is copied.
                    const bool inSpan = read.text.data() == writable.data() + read.begin;
                    EXPECT_EQ(inSpan, read.begin + read.text.size() < writable.size());
                }
                EXPECT_EQ(inPlace.position(), copied.position());
            }
            EXPECT_EQ(writable, bytes);
        }
    }
}

TEST_P(HandheldReadsTest, PiecesOfEverySizeReadAsTheWholeFile) {
    const std::string& bytes = GetParam().bytes;
    for (std::size_t size : kPieceSizes) {
        SCOPED_TRACE("pieces of " + std::to_string(size) + " bytes");
        for (std::size_t limit : {1023, 7}) {
            EXPECT_EQ(piecewiseReads(bytes, LineRules::reads(limit), LineRules::reads(limit), size),
                      modelFileReads(bytes, limit));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, HandheldReadsTest, ::testing::ValuesIn(handheldLineInputs()),
                         [](const ::testing::TestParamInfo<LineInput>& info) {
                             return std::string(info.param.name);
                         });

TEST(HandheldReadsTest, AReadThatMoreBytesCouldChangeWaitsForThem) {
    struct Case {
        const char* bytes;
        std::size_t limit;
        const char* given;  // the reads given before the reader waits, joined
    };
    const Case cases[] = {
        {"ab\ncd", 8, "ab\n"},  // the last read has no line feed yet
        {"ab\r", 3, ""},        // a carriage return at the limit may start a CR LF
        {"abc", 3, "abc"},      // a read of the limit is whole
        {"a\r\nb", 8, "a\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        LineReader reader(c.bytes, LineRules::reads(c.limit), false, false);
        std::string given;
        LineRead read;
        while (reader.next(read)) {
            given += read.text;
        }
        EXPECT_EQ(given, c.given);
        EXPECT_EQ(reader.more(), reader.position() < std::string_view(c.bytes).size());
    }
}

// A toy rule: a line feed inside square brackets belongs to the record.
class BracketEnds : public RecordEnds {
  public:
    std::size_t findEnd(std::string_view bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '[') {
                inside_ = true;
            } else if (bytes[i] == ']') {
                inside_ = false;
            } else if (bytes[i] == '\n' && !inside_) {
                return i;
            }
        }
        return npos;
    }
    void reset() override { inside_ = false; }

  private:
    bool inside_ = false;
};

TEST(RecordReadsTest, RecordsEndWhereTheirRuleSaysWithoutLimitOrLineEnd) {
    const std::string longText(5000, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"Empty", "", {}},
        {"LineFeedsAndCrLf", "a\nb\r\nc\n", {"a", "b", "c"}},
        {"ByteOrderMarkAtTheStart",
         "\xEF\xBB\xBF"
         "a\nb",
         {"a", "b"}},
        {"EmptyRecordsAreBlank", "a\n\n\r\nb\n", {"a", "", "", "b"}},
        {"LineEndInsideTheRuleIsData", "a[1\n2]\nb[\r\n]\r\n", {"a[1\n2]", "b[\r\n]"}},
        {"OpenAtTheEndOfTheFile", "a\nb[1\n2\n", {"a", "b[1\n2\n"}},
        {"NoLengthLimit", longText + "\n" + longText, {longText, longText}},
        {"CarriageReturnEndingTheFileIsData", "a\r", {"a\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BracketEnds ends;
        LineReader reader(c.bytes, LineRules::records(ends), true, true);
        std::vector<std::string> records;
        LineRead read;
        while (reader.next(read)) {
            records.emplace_back(read.text);
            EXPECT_EQ(read.blank, read.text.empty());
        }
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(reader.position(), c.bytes.size());
        for (std::size_t size : kPieceSizes) {
            SCOPED_TRACE("pieces of " + std::to_string(size) + " bytes");
            BracketEnds readEnds, cutEnds;
            EXPECT_EQ(piecewiseReads(c.bytes, LineRules::records(readEnds),
                                     LineRules::records(cutEnds), size),
                      c.records);
        }
    }
}

}  // namespace
