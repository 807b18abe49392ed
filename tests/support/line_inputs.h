// A table of byte inputs for the one reader of a food list's lines (platform/line_reader.h), run
// through every user of it: the reader on a span, the reader of pieces, the import on one thread
// and on several. Each input is a food list whose reads are known from a plain model.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nutrova::testing {

struct LineInput {
    const char* name;
    std::string bytes;
};

// The handheld form's inputs: line ends, blank lines, zero bytes, the byte-order mark, lines of
// and around the 1023-character limit.
std::vector<LineInput> handheldLineInputs();

// The sheet form's inputs, with the records each holds (their texts as the reader gives them:
// without their line ends): quoted fields across lines, "" inside, CR LF inside and outside
// quotes, blank records, the byte-order mark, a record with no line end, an unclosed quote.
struct RecordInput {
    const char* name;
    std::string bytes;
    std::vector<std::string> records;
};
std::vector<RecordInput> sheetRecordInputs();

// What successive bounded reads of bytes give, computed the plain way: every CR LF turned into
// LF, then each read up to maxChars characters, stopping after a line feed.
std::vector<std::string> modelReads(const std::string& bytes, std::size_t maxChars);

// The same for a whole file: a byte-order mark that starts it belongs to no read.
std::vector<std::string> modelFileReads(const std::string& bytes, std::size_t maxChars);

}  // namespace nutrova::testing
