/*
 * Builds named byte inputs for reading lines and records, and models the bounded reads that such
 * bytes should give. The handheld table joins generated food lines with different line ends, while
 * the sheet table sets the expected records beside the bytes. The model works in two passes, first
 * dropping the carriage returns that belong to line ends and then cutting the text into reads; the
 * whole-file form strips a leading byte-order mark before both.
 */
#include "support/line_inputs.h"

namespace nutrova::testing {

namespace {

// A valid handheld food line of the group and description, without its line end.
std::string food(const std::string& group, const std::string& description) {
    // Four quoted fields, the 52 and 21 ones make 26 fields, so anything after a further comma is
    // the 27th.
    std::string line = "\"" + group + "\",\"Fresh\",\"1 cup\",\"" + description + "\",52";
    for (int i = 0; i < 21; ++i) {
        line += ",1";
    }
    return line;
}

// A food line padded by an ignored 27th field to exactly length characters.
std::string foodOfLength(std::size_t length) {
    // The comma opens the extra field and resize fills it with p. The text before the padding is
    // 77 characters, so a length below 76 would cut into the real fields.
    std::string line = food("Long", "Padded") + ",";
    line.resize(length, 'p');
    return line;
}

}  // namespace

std::vector<LineInput> handheldLineInputs() {
    const std::string a = food("Fruit", "Apple"), b = food("Dairy", "Milk");
    // Strings with a zero byte pass their length, since construction from a plain literal would
    // stop at the zero. The long lines sit around a limit of 1023 that counts the line feed: 1022
    // characters and LF fill one read, while 1023 characters leave the LF to a second. The
    // three-part line gives reads of 1023, 1023 and 501.
    return {
        {"Empty", ""},
        {"OnlyAByteOrderMark", "\xEF\xBB\xBF"},
        {"LineFeeds", a + "\n" + b + "\n"},
        {"CrLfLineEnds", a + "\r\n" + b + "\r\n"},
        {"LoneCarriageReturnIsData", food("Fruit", "A\rB") + "\n" + b + "\n"},
        {"LastLineWithoutLineEnd", a + "\n" + b},
        {"LastLineEndedByACarriageReturn", a + "\n" + b + "\r"},
        {"BlankLinesOfBothEnds", a + "\n\n\r\n" + b + "\n\n"},
        {"BlanksAreNoBlankLine", a + "\n  \n" + b + "\n"},
        {"ZeroByteEndsTheText", a + std::string(",\0zero", 6) + "\n" + b + "\n"},
        {"ZeroByteStartsABlankRead", a + "\n" + std::string("\0x", 2) + "\n" + b + "\n"},
        {"ByteOrderMarkAtTheStart", "\xEF\xBB\xBF" + a + "\n" + b + "\n"},
        {"ByteOrderMarkLaterIsData", a + "\n\xEF\xBB\xBF" + b + "\n"},
        {"LineOf1022Characters", foodOfLength(1022) + "\n" + b + "\n"},
        {"LineOf1023CharactersTakesTwoReads", foodOfLength(1023) + "\n" + b + "\n"},
        {"CrLfAtTheLimit", foodOfLength(1022) + "\r\n" + b + "\n"},
        {"CrLfRightAfterTheLimit", foodOfLength(1023) + "\r\n" + b + "\n"},
        {"CarriageReturnAtTheLimitIsData", foodOfLength(1022) + "\r" + foodOfLength(1023) + "\n"},
        {"LineOfManyReads", foodOfLength(1023) + foodOfLength(1023) + foodOfLength(500) + "\n"},
        {"BadLineAfterGoodOnes", a + "\n" + b + "\n\"Fruit\",\"Fresh\",5x\n" + a + "\n"},
    };
}

std::vector<RecordInput> sheetRecordInputs() {
    std::string amounts;
    for (int i = 0; i < 21; ++i) {
        amounts += ",1";
    }
    const std::string a = "Fruit,Fresh,1 cup,Apple,52" + amounts;
    const std::string b = "Dairy,\"Skim, \"\"light\"\"\",1 cup,Milk,90" + amounts;
    // The quoted field holds LF, CR LF and doubled quotes, and ends with a line feed just before
    // its closing quote; none of these may split the record or be changed in it.
    const std::string multi =
        "Fruit,Fresh,1 cup,\"Apple,\nred\r\nand \"\"sweet\"\"\n\",52" + amounts;
    const std::string longRecord =
        "Fruit,Fresh,1 cup,\"" + std::string(3000, 'x') + "\",52" + amounts;
    // Expected records keep their quotes and inner line ends as written. A quote in the middle of
    // an unquoted field opens nothing, so the next line feed still ends that record, whereas the
    // unclosed quote keeps even the final line feed.
    return {
        {"Empty", "", {}},
        {"LineFeeds", a + "\n" + b + "\n", {a, b}},
        {"CrLfLineEnds", a + "\r\n" + b + "\r\n", {a, b}},
        {"QuotedLineEndsBelongToTheRecord", multi + "\n" + a + "\n", {multi, a}},
        {"QuoteClosedRightBeforeCrLf", a + ",\"x\"\r\n" + b + "\n", {a + ",\"x\"", b}},
        {"QuoteInsideAnUnquotedField",
         "Fruit,Fresh,1 \"cup,Apple,52" + amounts + "\n" + b,
         {"Fruit,Fresh,1 \"cup,Apple,52" + amounts, b}},
        {"BlankRecords", a + "\n\n\r\n" + b + "\n", {a, "", "", b}},
        {"ByteOrderMarkAtTheStart", "\xEF\xBB\xBF" + a + "\n" + b, {a, b}},
        {"LastRecordWithoutLineEnd", a + "\n" + b, {a, b}},
        {"RecordLongerThanAPiece", a + "\n" + longRecord + "\n" + b + "\n", {a, longRecord, b}},
        {"UnclosedQuoteRunsToTheEnd", a + "\nFruit,\"Fresh\nmore\n", {a, "Fruit,\"Fresh\nmore\n"}},
    };
}

std::vector<std::string> modelFileReads(const std::string& bytes, std::size_t maxChars) {
    const std::string mark = "\xEF\xBB\xBF";
    // Bytes shorter than the mark compare unequal and pass unchanged. One mark is removed at most;
    // a second would stay as data.
    return modelReads(bytes.compare(0, mark.size(), mark) == 0 ? bytes.substr(mark.size()) : bytes,
                      maxChars);
}

std::vector<std::string> modelReads(const std::string& bytes, std::size_t maxChars) {
    std::string text;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        // A carriage return goes only when a line feed comes right after it, so one at the very
        // end stays, and CR CR LF becomes CR LF.
        if (bytes[k] == '\r' && k + 1 < bytes.size() && bytes[k + 1] == '\n') {
            continue;
        }
        text.push_back(bytes[k]);
    }
    std::vector<std::string> reads;
    std::string line;
    for (char c : text) {
        line.push_back(c);
        // With maxChars 4, "abc" and LF give one read, but "abcd" and LF give "abcd" and then the
        // LF alone.
        if (c == '\n' || line.size() == maxChars) {
            reads.push_back(line);
            line.clear();
        }
    }
    // Keeps a last line that has no line feed; empty input gives no reads at all.
    if (!line.empty()) {
        reads.push_back(line);
    }
    return reads;
}

}  // namespace nutrova::testing
