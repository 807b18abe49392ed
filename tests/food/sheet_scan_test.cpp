// The sheet form's whole-file helpers: the character set detector and the record scanner, fed
// whole and in pieces cut everywhere.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "food/sheet_csv.h"

namespace {

using nutrova::SheetCharset;
using nutrova::SheetCharsetDetector;
using nutrova::SheetRecordScanner;

struct DetectorCase {
    const char* name;
    std::string bytes;
    SheetCharset expected;
    bool byteOrderMark;
};

// The detector's answer for bytes fed in pieces of size piece (0: all at once).
SheetCharsetDetector detect(const std::string& bytes, std::size_t piece) {
    SheetCharsetDetector detector;
    if (piece == 0) {
        detector.feed(bytes);
        return detector;
    }
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        detector.feed(std::string_view(bytes).substr(at, piece));
    }
    return detector;
}

TEST(SheetCharsetDetector, Files) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string longAscii(1000, 'a');
    const DetectorCase cases[] = {
        {"empty", "", SheetCharset::Handheld, false},
        {"ASCII only", "Fruit,Apple,1,2\n", SheetCharset::Handheld, false},
        {"valid UTF-8 with an accented letter", "Caf\xC3\xA9,1\n", SheetCharset::Utf8, false},
        {"accented letter after a long ASCII run", longAscii + "\xC3\xA9" + longAscii,
         SheetCharset::Utf8, false},
        {"three- and four-byte sequences", "\xE2\x82\xAC \xF0\x9F\x8D\x8E", SheetCharset::Utf8,
         false},
        {"Windows-1252 accented letter", "Caf\xE9,1\n", SheetCharset::Handheld, false},
        {"valid sequence then an invalid byte", "\xC3\xA9 \xE9", SheetCharset::Handheld, false},
        {"file ends inside a sequence", "Caf\xC3\xA9 \xE2\x82", SheetCharset::Handheld, false},
        {"overlong form", "\xC3\xA9\xC0\xAF", SheetCharset::Handheld, false},
        {"surrogate", "\xC3\xA9\xED\xA0\x80", SheetCharset::Handheld, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", SheetCharset::Handheld, false},
        {"byte-order mark and ASCII", bom + "Fruit,1\n", SheetCharset::Utf8, true},
        {"byte-order mark alone", bom, SheetCharset::Utf8, true},
        {"byte-order mark before bytes that are not UTF-8", bom + "Caf\xE9\n", SheetCharset::Utf8,
         true},
        {"part of a byte-order mark", "\xEF\xBB", SheetCharset::Handheld, false},
        {"byte-order mark not at the start", "a" + bom, SheetCharset::Utf8, false},
        // ASCII runs are passed over in blocks of 128 and of 8 bytes: bytes at their edges.
        {"sequence across a block's end", std::string(127, 'a') + "\xC3\xA9" + longAscii,
         SheetCharset::Utf8, false},
        {"invalid byte last in a block", std::string(127, 'a') + "\xE9" + std::string(128, 'a'),
         SheetCharset::Handheld, false},
        {"sequence across the end of a second block",
         std::string(255, 'a') + "\xE2\x82\xAC" + std::string(200, 'a'), SheetCharset::Utf8, false},
        {"invalid byte after a block and a word",
         longAscii + "\xC3\xA9" + std::string(72, 'a') + "\x80", SheetCharset::Handheld, false},
        {"sequence cut short at the end of a long run", std::string(128, 'a') + "\xF0\x9F\x8D",
         SheetCharset::Handheld, false},
    };
    for (const DetectorCase& c : cases) {
        for (std::size_t piece : {0, 1, 2, 3, 7, 128, 129}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const SheetCharsetDetector detector = detect(c.bytes, piece);
            EXPECT_EQ(detector.result(), c.expected);
            EXPECT_EQ(detector.hasByteOrderMark(), c.byteOrderMark);
        }
    }
}

TEST(SheetCharsetDetector, ByteOrderMarkBeforeBytesThatAreNotUtf8ReadsThemAsReplaced) {
    // The import strips the mark and reads the rest as UTF-8: each bad byte becomes '?'.
    const std::string file =
        "\xEF\xBB\xBF"
        "Caf\xE9,C,S,D,1";
    const SheetCharsetDetector detector = detect(file, 0);
    ASSERT_EQ(detector.result(), SheetCharset::Utf8);
    FoodRecord record;
    nutrova::LineNotes notes;
    ASSERT_EQ(nutrova::parseSheetLine(std::string_view(file).substr(3), detector.result(), &record,
                                      &notes),
              nullptr);
    EXPECT_STREQ(record.texts, "Caf?");
    ASSERT_EQ(notes.replaced.size(), 1u);
    EXPECT_EQ(notes.replaced[0].codePoint, 0xFFFDu);
}

struct ScanCase {
    const char* name;
    std::string file;
    std::vector<std::string> records;  // each record's bytes, line end included
    bool openAtEnd;                    // the last record ends inside quotes
};

// The records of file as the scanner cuts it, fed in pieces of size piece, and whether the
// rest after the last line feed is inside quotes.
std::vector<std::string> scan(const std::string& file, std::size_t piece, bool& openAtEnd) {
    std::vector<std::string> records;
    SheetRecordScanner scanner;
    std::string current;
    for (std::size_t at = 0; at < file.size(); at += piece) {
        std::string_view rest = std::string_view(file).substr(at, piece);
        for (;;) {
            const std::size_t end = scanner.findEnd(rest);
            if (end == SheetRecordScanner::npos) {
                current.append(rest);
                break;
            }
            current.append(rest.substr(0, end + 1));
            records.push_back(current);
            current.clear();
            rest.remove_prefix(end + 1);
        }
    }
    if (!current.empty()) {
        records.push_back(current);
    }
    openAtEnd = scanner.insideQuotes();
    return records;
}

TEST(SheetRecordScanner, Records) {
    const ScanCase cases[] = {
        {"plain lines", "a,b\nc,d\n", {"a,b\n", "c,d\n"}, false},
        {"CR LF lines", "a,b\r\nc\r\n", {"a,b\r\n", "c\r\n"}, false},
        {"last line without line end", "a\nb", {"a\n", "b"}, false},
        {"line feed inside quotes", "\"a\nb\",c\nd\n", {"\"a\nb\",c\n", "d\n"}, false},
        {"CR LF inside quotes", "x,\"a\r\nb\"\r\nd\n", {"x,\"a\r\nb\"\r\n", "d\n"}, false},
        {"closing quote right before the line end",
         "\"a\"\n\"b\"\r\nc\n",
         {"\"a\"\n", "\"b\"\r\n", "c\n"},
         false},
        {"doubled quote before a line feed stays inside",
         "\"a\"\"\nb\"\nc\n",
         {"\"a\"\"\nb\"\n", "c\n"},
         false},
        {"quote inside a bare field is ordinary",
         "5\" disc,x\ny\n",
         {"5\" disc,x\n", "y\n"},
         false},
        {"quote followed by another character stays inside",
         "\"a\"b\nc\",d\ne\n",
         {"\"a\"b\nc\",d\n", "e\n"},
         false},
        {"quote and carriage return then other text stay inside",
         "\"a\"\rb\n\"\nc\n",
         {"\"a\"\rb\n\"\n", "c\n"},
         false},
        {"quoted field after empty fields", ",,\"a\nb\"\nc\n", {",,\"a\nb\"\n", "c\n"}, false},
        {"unclosed quote at the end of the file", "a\n\"b\nc", {"a\n", "\"b\nc"}, true},
        {"unclosed quote after a quote and a carriage return", "\"b\"\r", {"\"b\"\r"}, true},
        {"closed quote at the end of the file", "\"b\"", {"\"b\""}, false},
        {"empty lines", "\n\na\n", {"\n", "\n", "a\n"}, false},
    };
    for (const ScanCase& c : cases) {
        for (std::size_t piece :
             {c.file.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            bool openAtEnd = false;
            EXPECT_EQ(scan(c.file, piece, openAtEnd), c.records);
            EXPECT_EQ(openAtEnd, c.openAtEnd);
        }
    }
}

// Feeds file in pieces of the given sizes (the last piece takes the rest) to one scanner through
// findLastEnd and to another through findEnd until npos, and expects the same last record end in
// every piece and the same state after each (seen in the pieces after it and at the end).
void expectLastEndsAgree(const std::string& file, const std::vector<std::size_t>& sizes) {
    SheetRecordScanner whole, byRecord;
    std::size_t at = 0;
    for (std::size_t k = 0; at < file.size(); ++k) {
        const std::size_t size = k < sizes.size() ? sizes[k] : file.size() - at;
        std::string_view piece = std::string_view(file).substr(at, size);
        const std::size_t got = whole.findLastEnd(piece);
        std::size_t expected = 0;
        for (std::size_t end;
             (end = byRecord.findEnd(piece.substr(expected))) != SheetRecordScanner::npos;) {
            expected += end + 1;
        }
        ASSERT_EQ(got, expected) << "in the piece at " << at;
        at += piece.size();
    }
    EXPECT_EQ(whole.insideQuotes(), byRecord.insideQuotes());
}

TEST(SheetRecordScanner, LastEndOfEachPieceIsTheLastRecordEndFoundOneByOne) {
    // The table's files, fed whole and in pieces of one to three bytes.
    for (const std::string file : {"a,b\nc,d\n", "\"a\nb\",c\nd\n", "x,\"a\r\nb\"\r\nd\n",
                                   "\"a\"\"\nb\"\nc\n", "5\" disc,x\ny\n", "\"a\"b\nc\",d\ne\n",
                                   "\"a\"\rb\n\"\nc\n", "a\n\"b\nc", "\"b\"\r", "\n\na\n"}) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            SCOPED_TRACE(file + ", pieces of " + std::to_string(piece));
            expectLastEndsAgree(file, std::vector<std::size_t>(file.size(), piece));
        }
        expectLastEndsAgree(file, {});
    }
    // Random files of the bytes that matter, across many 64-byte steps, cut anywhere: quotes
    // opening and closing fields, doubled, inside bare fields and before carriage returns.
    // Random files, cut anywhere: of the bytes that matter with dense quotes, with one quote in
    // about sixty bytes (so whole steps without one come up, inside and outside quoted fields),
    // and as spreadsheets write them (quoted fields holding commas, line breaks and "", CR LF
    // line ends) with a few bytes then changed to quotes, so that well-formed runs meet
    // ill-formed ones everywhere in a step.
    std::mt19937 random(2026);
    const auto below = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto ofBytes = [&](const std::string& alphabet) {
        std::string file(below(601), 'a');
        for (char& c : file) {
            c = alphabet[below(alphabet.size())];
        }
        return file;
    };
    const auto asWritten = [&] {
        std::string file;
        while (file.size() < 600) {
            for (std::size_t field = below(6); field-- > 0;) {
                if (below(3) == 0) {
                    file += '"';
                    for (std::size_t n = below(12); n-- > 0;) {
                        const std::string pieces[] = {"a", "b", ",", "\n", "\r\n", "\"\""};
                        file += pieces[below(6)];
                    }
                    file += '"';
                } else {
                    file += std::string(below(9), 'x');
                }
                file += field > 0 ? "," : "";
            }
            file += below(2) == 0 ? "\n" : "\r\n";
        }
        for (std::size_t changes = below(3); changes-- > 0;) {
            file[below(file.size())] = '"';
        }
        return file;
    };
    for (int round = 0; round < 4500; ++round) {
        const std::string file = round % 3 == 0   ? ofBytes("aaaa,,\"\"\"\n\r")
                                 : round % 3 == 1 ? ofBytes(std::string(60, 'a') + ",,,,\n\n\"\r")
                                                  : asWritten();
        std::vector<std::size_t> sizes;
        for (std::size_t covered = 0; covered < file.size();) {
            sizes.push_back(1 + below(150));
            covered += sizes.back();
        }
        SCOPED_TRACE(file);
        expectLastEndsAgree(file, sizes);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(SheetRecordScanner, AgreesWithTheReaderOnWhereQuotedFieldsEnd) {
    // A record the scanner ends inside a field would leave the reader an open quote: every
    // record of these files, less its line end, must read without one.
    const std::string files[] = {
        "\"a\"\"\nb\",C,S,D,1\n\"x\"y\nz\",C,S,D,2\n",
        "\"a\"\r\nb,C,S,D,1\n",
        "G,\"C\nC\",S,\"D\r\nD\",\"1\"\n",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        bool openAtEnd = false;
        for (std::string record : scan(file, file.size() + 1, openAtEnd)) {
            record.pop_back();
            if (!record.empty() && record.back() == '\r') {
                record.pop_back();
            }
            FoodRecord food;
            const char* error = nutrova::parseSheetLine(record, SheetCharset::Utf8, &food, nullptr);
            EXPECT_TRUE(error == nullptr || std::string(error).find("quote") == std::string::npos)
                << record << ": " << error;
        }
    }
}

}  // namespace
