// TextReader against a model of text-mode fgets: CR LF becomes LF first, then each read takes up
// to the limit, stopping after a line feed.
#include "platform/text_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fatal.h"
#include "support/line_inputs.h"
#include "support/temp_dir.h"

namespace {

using nutrova::TextReader;
using nutrova::testing::modelReads;
using nutrova::testing::TempDir;
using nutrova::testing::writeFile;

constexpr std::size_t kBlock = 1 << 16;  // the reader's buffer size

// The reads of the file at path through the copying readLine.
std::vector<std::string> copiedReads(const std::string& path, std::size_t maxChars) {
    TextReader reader;
    EXPECT_TRUE(reader.open(path));
    std::vector<std::string> reads;
    std::string line = "stale";
    while (reader.readLine(line, maxChars)) {
        reads.push_back(line);
    }
    EXPECT_EQ(line, "");
    EXPECT_FALSE(reader.failed());
    return reads;
}

// The reads of the file at path through the readLine that hands lines out in place, each of
// which must be followed by a zero byte.
std::vector<std::string> inPlaceReads(const std::string& path, std::size_t maxChars) {
    TextReader reader;
    EXPECT_TRUE(reader.open(path));
    std::vector<std::string> reads;
    std::string_view line = "stale";
    while (reader.readLine(line, maxChars)) {
        EXPECT_EQ(line.data()[line.size()], '\0') << "after read " << reads.size();
        reads.emplace_back(line);
    }
    EXPECT_EQ(line, "");
    EXPECT_FALSE(reader.failed());
    return reads;
}

// Both ways of reading must give the same reads; returns them.
std::vector<std::string> readerReads(const std::string& path, std::size_t maxChars) {
    std::vector<std::string> reads = copiedReads(path, maxChars);
    EXPECT_EQ(inPlaceReads(path, maxChars), reads);
    return reads;
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

struct Case {
    const char* what;
    std::string bytes;
    std::size_t maxChars;
    std::vector<std::string> reads;
};

TEST(TextReaderTest, ReadsLikeTextModeFgets) {
    using namespace std::string_literals;
    const std::vector<Case> cases = {
        {"CR LF reads as LF", "one\r\ntwo\r\n", 100, {"one\n", "two\n"}},
        {"LF alone", "one\ntwo\n", 100, {"one\n", "two\n"}},
        {"lone CR stays data", "a\rb\r\r\n", 100, {"a\rb\r\n"}},
        {"last line without LF", "x\ny", 100, {"x\n", "y"}},
        {"CR as the last byte", "ab\r", 100, {"ab\r"}},
        {"empty file", "", 100, {}},
        {"zero bytes inside a line", "a\0b\n\0"s, 100, {"a\0b\n"s, "\0"s}},
        {"a long line splits at the limit", "abcdefghij\n", 4, {"abcd", "efgh", "ij\n"}},
        {"CR LF right after the limit", "abcd\r\ne", 4, {"abcd", "\n", "e"}},
        {"CR LF as the last character allowed", "abc\r\nd", 4, {"abc\n", "d"}},
        {"lone CR as the last character allowed", "abc\rd\n", 4, {"abc\r", "d\n"}},
        {"limit of one", "a\r\nb", 1, {"a", "\n", "b"}},
    };
    TempDir dir;
    const std::string path = dir.file("text.csv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, c.bytes);
        ASSERT_EQ(modelReads(c.bytes, c.maxChars), c.reads);  // the model itself
        EXPECT_EQ(readerReads(path, c.maxChars), c.reads);
    }
}

// Around the end of the reader's 64 KiB block, where a CR may be the last byte it holds.
TEST(TextReaderTest, LineEndsAcrossTheBlockBoundaryMatchTheModel) {
    const std::vector<std::string> contents = {
        repeat('x', kBlock - 1) + "\r\nnext\n",  // CR LF split by the block end
        repeat('x', kBlock - 1) + "\rnext\n",    // lone CR as the block's last byte
        repeat('x', kBlock - 1) + "\r",          // ... and the file's last byte
        repeat('x', kBlock - 2) + "\r\n\r\n",    // CR LF ending exactly at the block end
        repeat('x', kBlock) + "\r\n" + repeat('y', kBlock) + "\r\nz",
        repeat('a', 3 * kBlock + 17),  // one long line without a line end
    };
    TempDir dir;
    const std::string path = dir.file("big.csv");
    for (std::size_t k = 0; k < contents.size(); ++k) {
        writeFile(path, contents[k]);
        for (std::size_t maxChars : {std::size_t{1023}, kBlock - 1, kBlock, 4 * kBlock}) {
            SCOPED_TRACE("content " + std::to_string(k) + ", limit " + std::to_string(maxChars));
            EXPECT_EQ(readerReads(path, maxChars), modelReads(contents[k], maxChars));
        }
    }
}

// Lines of every length from 0 to 300 with mixed line ends, so that line ends fall on every
// position relative to the limit and the block.
TEST(TextReaderTest, MixedLinesMatchTheModel) {
    std::string bytes;
    for (std::size_t n = 0; bytes.size() < 3 * kBlock; n = (n + 7) % 301) {
        bytes += repeat(static_cast<char>('a' + n % 26), n);
        bytes += (n % 3 == 0) ? "\r\n" : (n % 3 == 1 ? "\n" : "\r");
    }
    TempDir dir;
    const std::string path = dir.file("mixed.csv");
    writeFile(path, bytes);
    for (std::size_t maxChars :
         {std::size_t{1}, std::size_t{2}, std::size_t{63}, std::size_t{1023}}) {
        SCOPED_TRACE(maxChars);
        EXPECT_EQ(readerReads(path, maxChars), modelReads(bytes, maxChars));
    }
}

// A copied read after an in-place one sees the byte that held the in-place line's zero.
TEST(TextReaderTest, AlternatingBothWaysOfReadingMatchesTheModel) {
    std::string bytes;
    for (std::size_t n = 0; bytes.size() < 2 * kBlock; n = (n + 11) % 97) {
        bytes += repeat(static_cast<char>('a' + n % 26), n) + (n % 2 == 0 ? "\r\n" : "\n");
    }
    TempDir dir;
    const std::string path = dir.file("alternating.csv");
    writeFile(path, bytes);
    for (std::size_t maxChars : {std::size_t{5}, std::size_t{1023}}) {
        SCOPED_TRACE(maxChars);
        TextReader reader;
        ASSERT_TRUE(reader.open(path));
        std::vector<std::string> reads;
        for (bool inPlace = true;; inPlace = !inPlace) {
            std::string copied;
            std::string_view shown;
            if (inPlace ? !reader.readLine(shown, maxChars) : !reader.readLine(copied, maxChars)) {
                break;
            }
            reads.push_back(inPlace ? std::string(shown) : copied);
        }
        EXPECT_EQ(reads, modelReads(bytes, maxChars));
    }
}

TEST(TextReaderTest, MissingFileDoesNotOpen) {
    TempDir dir;
    TextReader reader;
    EXPECT_FALSE(reader.open(dir.file("missing.csv")));
    std::string line;
    EXPECT_FALSE(reader.readLine(line, 100));
    std::string_view shown;
    EXPECT_FALSE(reader.readLine(shown, 100));
}

// Nothing of an earlier file shows after close or after a failed open.
TEST(TextReaderTest, ReaderHoldsNothingAfterCloseOrFailedOpen) {
    TempDir dir;
    const std::string first = dir.file("first.csv");
    writeFile(first, "one\ntwo\nthree\n");
    for (bool reopenMissing : {false, true}) {
        SCOPED_TRACE(reopenMissing ? "failed open" : "close");
        TextReader reader;
        ASSERT_TRUE(reader.open(first));
        std::string line;
        ASSERT_TRUE(reader.readLine(line, 100));
        if (reopenMissing) {
            EXPECT_FALSE(reader.open(dir.file("missing.csv")));
        } else {
            reader.close();
        }
        EXPECT_FALSE(reader.readLine(line, 100));
        EXPECT_EQ(line, "");
    }
}

TEST(TextReaderTest, ReopenStartsAtTheNewFilesBeginning) {
    TempDir dir;
    writeFile(dir.file("a.csv"), "a1\na2\n");
    writeFile(dir.file("b.csv"), "b1\n");
    TextReader reader;
    ASSERT_TRUE(reader.open(dir.file("a.csv")));
    std::string line;
    ASSERT_TRUE(reader.readLine(line, 100));
    ASSERT_TRUE(reader.open(dir.file("b.csv")));
    ASSERT_TRUE(reader.readLine(line, 100));
    EXPECT_EQ(line, "b1\n");
    EXPECT_FALSE(reader.readLine(line, 100));
}

TEST(TextReaderTest, ReadErrorIsToldApartFromTheEnd) {
    TempDir dir;
    TextReader reader;
    // A directory opens as a stream on this platform but cannot be read.
    if (!reader.open(dir.path().string())) {
        GTEST_SKIP() << "directories do not open as streams here";
    }
    std::string line;
    EXPECT_FALSE(reader.readLine(line, 100));
    EXPECT_TRUE(reader.failed());
    ASSERT_TRUE(reader.open(dir.path().string()));
    std::string_view shown;
    EXPECT_FALSE(reader.readLine(shown, 100));
    EXPECT_TRUE(reader.failed());
}

// A byte-order mark is passed over only where it starts the file; the reads then see the file as
// if it had none, limits counted from the first byte after the mark.
TEST(TextReaderTest, ByteOrderMarkIsSkippedOnlyAtTheStart) {
    const std::string mark = "\xEF\xBB\xBF";
    struct Case {
        const char* what;
        std::string bytes;
        std::string readAs;  // the bytes the reads must give, as the model reads them
    };
    const std::vector<Case> cases = {
        {"mark before lines", mark + "ab\ncd\n", "ab\ncd\n"},
        {"mark alone", mark, ""},
        {"mark before CR LF", mark + "\r\nx", "\r\nx"},
        {"two marks: the second is data", mark + mark + "a\n", mark + "a\n"},
        {"part of a mark is data", "\xEF\xBB" + std::string("a\n"),
         "\xEF\xBB"
         "a\n"},
        {"mark after the first byte is data", "a" + mark + "\n", "a" + mark + "\n"},
        {"no mark", "plain\n", "plain\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("in.csv"), c.bytes);
        TextReader reader;
        ASSERT_TRUE(reader.open(dir.file("in.csv")));
        reader.skipByteOrderMark();
        std::vector<std::string> reads;
        std::string_view line;
        while (reader.readLine(line, 4)) {
            reads.emplace_back(line);
        }
        EXPECT_EQ(reads, modelReads(c.readAs, 4));
    }
}

// A read of no characters is a caller's defect: both forms end through the fatal path before
// touching the buffer, and the reader still reads as before once the handler has taken over.
TEST(TextReaderTest, AReadOfNoCharactersEndsThroughTheFatalPath) {
    TempDir dir;
    writeFile(dir.file("in.csv"), "ab\n");
    TextReader reader;
    ASSERT_TRUE(reader.open(dir.file("in.csv")));
    const nutrova::FatalHandler previous = nutrova::setFatalHandler(nutrova::throwingFatalHandler);
    struct Read {
        const char* form;
        std::function<bool()> run;
    };
    std::string copied;
    std::string_view shown;
    const std::vector<Read> reads = {
        {"copying", [&] { return reader.readLine(copied, 0); }},
        {"in place", [&] { return reader.readLine(shown, 0); }},
    };
    for (const Read& read : reads) {
        try {
            read.run();
            ADD_FAILURE() << "a read " << read.form << " of 0 characters returned";
        } catch (const nutrova::FatalErrorException& e) {
            EXPECT_EQ(e.message(),
                      "Internal error: TextReader::readLine reads at least one character");
        }
    }
    nutrova::setFatalHandler(previous);
    ASSERT_TRUE(reader.readLine(shown, 10));
    EXPECT_EQ(shown, "ab\n");
}

}  // namespace
