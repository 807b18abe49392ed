// The sheet form's reader on arbitrary bytes, as the import hands it a record: the input's first
// byte chooses the character set (low bit set: UTF-8) and where the input is cut in two for the
// whole-file helpers, the rest is the record's bytes (no line length limit; line breaks and zero
// bytes may occur anywhere).
//
// Checked: the record is well formed and within FOOD_RECORD_MAX bytes; the reader gives the same
// result with and without notes, and the notes agree with the record; the charset detector and
// the record scanner give the same answers fed whole and in two pieces; an accepted record
// written back by the sheet writer is one record for the scanner and reads back, as UTF-8, to
// the same bytes, without notes.
//
// One kind of record cannot come back: a text that ends in a blank, which only the cut to a
// text's limit can leave (the limit applies after the blanks are trimmed) and which the reader
// trims away on the way back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "fuzz_support.h"

namespace {

using nutrova::LineNotes;
using nutrova::SheetCharset;

const char* textAt(const FoodRecord& record, std::uint16_t offset) {
    return record.texts + offset;
}

// Parses bytes from a heap block of exactly their size, so that any read past them is caught.
const char* parse(std::string_view bytes, SheetCharset charset, FoodRecord* record,
                  LineNotes* notes) {
    std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    return nutrova::parseSheetLine(std::string_view(exact.get(), bytes.size()), charset, record,
                                   notes);
}

bool endsInBlank(const char* text) {
    const std::size_t length = std::strlen(text);
    return length > 0 && text[length - 1] == ' ';
}

// The offsets of the record ends the scanner finds in bytes fed as [0, cut) and [cut, size).
std::vector<std::size_t> recordEnds(std::string_view bytes, std::size_t cut, bool& open) {
    std::vector<std::size_t> ends;
    nutrova::SheetRecordScanner scanner;
    const std::string_view pieces[2] = {bytes.substr(0, cut), bytes.substr(cut)};
    std::size_t at = 0;
    for (std::string_view piece : pieces) {
        const std::size_t next = at + piece.size();
        for (std::size_t end; (end = scanner.findEnd(piece)) != std::string_view::npos;) {
            ends.push_back(at + end);
            piece.remove_prefix(end + 1);
            at += end + 1;
        }
        at = next;
    }
    open = scanner.insideQuotes();
    return ends;
}

void checkWholeFileHelpers(std::string_view bytes, std::size_t cut) {
    nutrova::SheetCharsetDetector whole, pieces;
    whole.feed(bytes);
    pieces.feed(bytes.substr(0, cut));
    pieces.feed(bytes.substr(cut));
    FUZZ_CHECK(whole.result() == pieces.result(), "detector depends on the pieces");
    FUZZ_CHECK(whole.hasByteOrderMark() == pieces.hasByteOrderMark(), "byte-order mark");

    bool openWhole = false, openPieces = false;
    const auto endsWhole = recordEnds(bytes, bytes.size(), openWhole);
    const auto endsPieces = recordEnds(bytes, cut, openPieces);
    FUZZ_CHECK(endsWhole == endsPieces && openWhole == openPieces, "scanner depends on the pieces");
    // The scan of whole pieces finds, in each piece, the last of those record ends.
    nutrova::SheetRecordScanner lastOnly;
    const std::string_view halves[2] = {bytes.substr(0, cut), bytes.substr(cut)};
    for (std::size_t k = 0, at = 0; k < 2; at += halves[k].size(), ++k) {
        const std::size_t last = lastOnly.findLastEnd(halves[k]);
        std::size_t expected = 0;
        for (std::size_t end : endsWhole) {
            if (end >= at && end < at + halves[k].size()) {
                expected = end + 1 - at;
            }
        }
        FUZZ_CHECK(last == expected, "last record end of a piece");
    }
    FUZZ_CHECK(lastOnly.insideQuotes() == openWhole, "state after the last record end");
    for (std::size_t end : endsWhole) {
        FUZZ_CHECK(end < bytes.size() && bytes[end] == '\n', "record end is no line feed");
    }
    (void)nutrova::isSheetTitleRow(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const SheetCharset charset = (data[0] & 1) != 0 ? SheetCharset::Utf8 : SheetCharset::Handheld;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkWholeFileHelpers(bytes, (data[0] >> 1) % (bytes.size() + 1));

    auto record = std::make_unique<FoodRecord>();
    auto plain = std::make_unique<FoodRecord>();
    LineNotes notes;
    const char* error = parse(bytes, charset, record.get(), &notes);
    const std::string errorText = error != nullptr ? error : "";
    const char* plainError = parse(bytes, charset, plain.get(), nullptr);
    FUZZ_CHECK(errorText == (plainError != nullptr ? plainError : ""), "notes change the result");
    if (error != nullptr) {
        FUZZ_CHECK(notes.errorField >= -1 && notes.errorField <= 25, "error field");
        FUZZ_CHECK(notes.errorBegin <= notes.errorEnd && notes.errorEnd <= bytes.size(),
                   "error place outside the record");
        return 0;
    }
    fuzz::checkParsedRecord(*record);
    const int length = foodRecordLength(record.get());
    FUZZ_CHECK(std::memcmp(record.get(), plain.get(), static_cast<std::size_t>(length)) == 0,
               "notes change the record");
    FUZZ_CHECK(notes.errorField == -1, "error field on success");
    for (const LineNotes::Replaced& replaced : notes.replaced) {
        FUZZ_CHECK(replaced.field < 4, "replaced character outside the texts");
    }
    if (charset == SheetCharset::Handheld) {
        FUZZ_CHECK(notes.groupSpelling == textAt(*record, record->groupOffset),
                   "group spelling differs from the group");
    } else {
        FUZZ_CHECK(notes.groupSpelling.size() >= std::strlen(textAt(*record, 0)),
                   "group spelling shorter than the group");
    }

    const std::uint16_t offsets[4] = {record->groupOffset, record->categoryOffset,
                                      record->servingOffset, record->descriptionOffset};
    for (std::uint16_t offset : offsets) {
        if (endsInBlank(textAt(*record, offset))) {
            return 0;
        }
    }

    std::string again;
    nutrova::appendSheetLine(again, record.get());
    FUZZ_CHECK(!again.empty() && again.back() == '\n', "written line without its line feed");
    nutrova::SheetRecordScanner scanner;
    FUZZ_CHECK(scanner.findEnd(again) == again.size() - 1, "written line is not one record");
    again.pop_back();

    auto reread = std::make_unique<FoodRecord>();
    LineNotes rereadNotes;
    const char* rereadError = parse(again, SheetCharset::Utf8, reread.get(), &rereadNotes);
    FUZZ_CHECK(
        rereadError == nullptr,
        "written line refused: " + std::string(rereadError ? rereadError : "") + " for: " + again);
    FUZZ_CHECK(foodRecordLength(reread.get()) == length, "length changed for: " + again);
    FUZZ_CHECK(std::memcmp(record.get(), reread.get(), static_cast<std::size_t>(length)) == 0,
               "record bytes changed for: " + again);
    FUZZ_CHECK(rereadNotes.replaced.empty() && rereadNotes.cutFields == 0,
               "written line read back with notes: " + again);
    return 0;
}
