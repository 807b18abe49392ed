// The CSV line parser on arbitrary bytes, as the import hands it a line: a zero-terminated text
// of at most 1023 characters (a zero byte in the input ends the line early, as it does for the
// import). An accepted line must give a well-formed record, and that record written back as a
// CSV line must parse again to the same record bytes.
//
// Two kinds of record cannot come back: a text holding all three quote characters (the writer
// has no quote for it), and a text that ends in a blank, which only the cut to a text's limit
// can leave (the limit applies after the blanks are trimmed, so "a" + 79 blanks + "b" keeps
// "a" + 79 blanks) and which the parser trims away on the way back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "food/csv_parser.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxLine = 1023;

const char* textAt(const FoodRecord& record, std::uint16_t offset) {
    return record.texts + offset;
}

bool holdsAllQuotes(const char* text) {
    return std::strchr(text, '"') != nullptr && std::strchr(text, '\'') != nullptr &&
           std::strchr(text, '~') != nullptr;
}

bool endsInBlank(const char* text) {
    const std::size_t length = std::strlen(text);
    return length > 0 && text[length - 1] == ' ';
}

// Parses line from a buffer of exactly its size, so that any read past its terminating zero is
// caught; the record is a heap block of exactly FOOD_RECORD_MAX bytes for the same reason.
const char* parse(const std::string& line, FoodRecord* record) {
    std::unique_ptr<char[]> exact(new char[line.size() + 1]);
    std::memcpy(exact.get(), line.c_str(), line.size() + 1);
    return parseFoodLine(exact.get(), record);
}

std::string written(const FoodRecord& record) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&text, &size);
    FUZZ_CHECK(memory != nullptr, "open_memstream");
    FUZZ_CHECK(writeFoodLine(memory, &record), "writeFoodLine failed");
    std::fclose(memory);
    std::string line(text, size);
    std::free(text);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size < kMaxLine ? size : kMaxLine);
    line.resize(std::strlen(line.c_str()));  // the line ends at its first zero byte

    auto record = std::make_unique<FoodRecord>();
    const char* const refused = parse(line, record.get());
    // The line up to its first line feed, as one read of the import holds it, parses alike when
    // the parser is told where it ends.
    {
        const std::string read = line.substr(0, line.find('\n') + 1);
        std::unique_ptr<char[]> exact(new char[read.size() + 1]);
        std::memcpy(exact.get(), read.c_str(), read.size() + 1);
        auto whole = std::make_unique<FoodRecord>();
        auto ended = std::make_unique<FoodRecord>();
        nutrova::LineNotes notes;
        nutrova::LineNotes endNotes;
        const char* const wholeError = parseFoodLine(exact.get(), whole.get(), &notes);
        const std::string wholeText = wholeError == nullptr ? "" : wholeError;
        const char* const endError =
            parseFoodLine(exact.get(), exact.get() + read.size(), ended.get(), &endNotes);
        FUZZ_CHECK(wholeText == (endError == nullptr ? "" : endError),
                   "the parser told the line's end gives another result for: " + read);
        FUZZ_CHECK(
            notes.cutFields == endNotes.cutFields && notes.errorField == endNotes.errorField &&
                notes.errorBegin == endNotes.errorBegin && notes.errorEnd == endNotes.errorEnd,
            "the parser told the line's end gives other notes for: " + read);
        if (wholeError == nullptr) {
            const int length = foodRecordLength(whole.get());
            FUZZ_CHECK(
                foodRecordLength(ended.get()) == length &&
                    std::memcmp(whole.get(), ended.get(), static_cast<std::size_t>(length)) == 0,
                "the parser told the line's end gives another record for: " + read);
        }
    }
    if (refused != nullptr) {
        return 0;
    }
    fuzz::checkParsedRecord(*record);

    const std::uint16_t offsets[4] = {record->groupOffset, record->categoryOffset,
                                      record->servingOffset, record->descriptionOffset};
    for (std::uint16_t offset : offsets) {
        if (holdsAllQuotes(textAt(*record, offset)) || endsInBlank(textAt(*record, offset))) {
            return 0;
        }
    }

    const std::string again = written(*record);
    FUZZ_CHECK(!again.empty() && again.back() == '\n', "written line without its line feed");
    FUZZ_CHECK(again.size() <= kMaxLine, "written line longer than one read");
    FUZZ_CHECK(again.find('\0') == std::string::npos, "written line holds a zero byte");

    auto reread = std::make_unique<FoodRecord>();
    const char* error = parse(again, reread.get());
    FUZZ_CHECK(error == nullptr,
               "written line refused: " + std::string(error ? error : "") + " for: " + again);
    const int length = foodRecordLength(record.get());
    FUZZ_CHECK(foodRecordLength(reread.get()) == length, "length changed for: " + again);
    FUZZ_CHECK(std::memcmp(record.get(), reread.get(), static_cast<std::size_t>(length)) == 0,
               "record bytes changed for: " + again);
    return 0;
}
