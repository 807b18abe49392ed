// The sheet CSV form: food lists as spreadsheets save and open them.
//
// A record holds the same 26 fields as a handheld line (Group, Category, Serving, Description,
// Calories, the 21 amounts in nutrient order), separated by commas; fields after the 26th are
// ignored. A record with fewer than 26 fields but at least the five up to Calories is read as if
// the missing amounts were empty cells (0).
//
// Quoting. Only the double quote quotes, and only a field whose first character is one. Inside a
// quoted field "" stands for one ", and a " followed by a comma or by the end of the record
// closes the field (so does a " followed by the record's line end, which ends the record; see
// SheetRecordScanner). A " followed by any other character is an ordinary character, kept as it
// is, as spreadsheets keep it. A " that is not the first character of a field, an apostrophe and
// a tilde are ordinary characters. A quoted field may hold line breaks (LF or CR LF); in a text
// each line break becomes one blank. A quoted field still open at the end of the record is
// "Missing terminating quote character". A record has no length limit.
//
// Texts. Each text is unquoted, converted to the handheld's character set (below), trimmed of
// blanks (0x20) at both ends and then cut to its limit, FOOD_TEXT_MAX or FOOD_DESCRIPTION_MAX
// handheld characters. A zero byte in a text is stored as '?' and noted as U+0000.
//
// Character sets. SheetCharset::Handheld takes the bytes as they are (the handheld's set,
// Windows-1252). SheetCharset::Utf8 converts each UTF-8 character to Windows-1252, whose five
// undefined bytes 0x81 0x8D 0x8F 0x90 0x9D stand for U+0081 U+008D U+008F U+0090 U+009D; a
// character the set lacks becomes '?' and is noted with its code point. A byte that does not
// belong to a valid UTF-8 sequence (a sequence cut short, a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF) becomes '?' on its own and is noted as U+FFFD;
// the bytes after it are read afresh. So every record converts, whatever its bytes.
//
// Numbers, after unquoting (no blanks allowed, as in the handheld form; an empty field is 0):
//   digits [ "." digits ] [ ("e" | "E") [ "+" | "-" ] digits ] [ "%" ]
// where the digits before the full stop may be grouped with commas in a quoted field, in groups
// of exactly three after a first group of one to three ("10,191", "1,234.5"; not "1,23" nor
// "1234,567"). As in the handheld form the whole part or the decimals may be missing ("5.",
// ".5"), and a field of only "." or "%" is 0. The value is exact: every digit counts, and it is
// rounded once, half away from zero, to the nearest thousandth for an amount and to the nearest
// whole number for Calories (so 0.0099999999999999999998 is 10 thousandths, 52.5 calories 53). A
// percentage of a nutrient stands for that share of its reference value, rounded the same way;
// a whole percentage gives exactly what the handheld form gives. Calories take no percentage.
// Errors, checked in this order: a field that is not of this form "Nonnumeric data found"
// (signs, letters, blanks, a second full stop, a comma outside the grouping); characters after
// the percent sign "Invalid percentage value"; a value above the field's limit after rounding
// (Calories 65535, an amount FOOD_AMOUNT_MAX thousandths) or a percentage above 65535 "Value too
// large".
//
// Every error text is the handheld parser's: "Invalid import line", or "Invalid data for %s, %s"
// with the field's label and one of the texts above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "food_record.h"
#include "line_notes.h"

namespace nutrova {

enum class SheetCharset { Utf8, Handheld };  // Handheld = Windows-1252

// The UTF-8 byte-order mark, which a file may start with; it belongs to no record.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Fed the file's bytes in order; Utf8 when they are valid UTF-8 holding at least one
// multi-byte sequence, or start with the UTF-8 byte-order mark.
//
// The blocks may be of any size and cut anywhere, also inside a UTF-8 sequence or the
// byte-order mark. A file that ends inside a sequence is not valid UTF-8. A file that starts with
// the byte-order mark is Utf8 whatever follows (parseSheetLine turns its invalid bytes into '?').
class SheetCharsetDetector {
  public:
    // Takes the next bytes of the file.
    void feed(std::string_view bytes);
    // The character set of the bytes fed so far, taken as the whole file.
    SheetCharset result() const;
    // True when the file starts with kUtf8ByteOrderMark (known once three bytes are fed).
    bool hasByteOrderMark() const;
    // True while every byte fed so far belongs to a valid UTF-8 sequence or to one that the next
    // bytes may still complete.
    bool validSoFar() const { return valid_; }

  private:
    std::uint64_t fed_ = 0;         // bytes fed so far
    std::uint8_t firstBytes_[3]{};  // the first three of them
    bool valid_ = true;
    bool sawMultiByte_ = false;  // a complete sequence of two to four bytes
    std::uint8_t pending_ = 0;   // continuation bytes the sequence being read still needs
    std::uint8_t low_ = 0x80, high_ = 0xBF;  // the range the next continuation byte must be in
};

// Finds where sheet records end in a file's bytes, fed in order in blocks cut anywhere.
//
// A record ends at the first line feed that is not inside a quoted field, under the quoting rules
// above: a line feed inside a quoted field belongs to the record, one right after the " that
// closes a field (or after that " and a carriage return) ends it. The record's text for
// parseSheetLine is then its bytes up to that line feed, less a carriage return just before it.
class SheetRecordScanner {
  public:
    static constexpr std::size_t npos = std::string_view::npos;

    // Scans bytes, which continue what was scanned before (the start of a record after a
    // construction, a reset or a found end). Returns the offset in bytes of the line feed that
    // ends the current record, after which the next record starts; or npos when the record goes
    // on past bytes.
    std::size_t findEnd(std::string_view bytes);
    // Scans all of bytes, which continue what was scanned before as for findEnd. Returns the
    // length of their part that ends with the last record end in them (the offset just past its
    // line feed), or 0 when none ends in them; the state is then that of the record the last
    // bytes begin, exactly as after calling findEnd until it returns npos. Where the text is
    // plain it takes 64 bytes a step, so a file is cut into pieces faster than it is read.
    std::size_t findLastEnd(std::string_view bytes);
    // True when the bytes scanned so far leave the current record inside a quoted field: at the
    // end of the file, such a record lacks its closing quote.
    bool insideQuotes() const;
    // Starts a new record.
    void reset() { state_ = State::FieldStart; }

  private:
    enum class State : std::uint8_t {
        FieldStart,    // at the first character of a field
        Unquoted,      // inside a field that is not quoted
        Quoted,        // inside a quoted field
        AfterQuote,    // right after a " inside a quoted field
        AfterQuoteCr,  // right after a " and a carriage return inside a quoted field
    };
    // How far findLastEnd has taken bytes in: the bytes before at, and just past the last record
    // end among them (0 when none).
    struct Progress {
        std::size_t at = 0;
        std::size_t last = 0;
    };
    Progress afterQuote(std::string_view bytes, Progress progress);
    Progress byQuotes(std::string_view bytes, std::uint64_t marked, std::size_t stepStart,
                      Progress progress);

    State state_ = State::FieldStart;
};

// One sheet record: line holds its bytes from its first character up to, not including, the
// line end that ends it (LF or CR LF); line ends inside quoted fields are included; no BOM.
// Returns nullptr or the error text (same texts as the handheld parser's), valid until the
// next call on the same thread. notes may be null.
//
// On success *record holds the record (16-bit fields in host order). Never writes more than
// FOOD_RECORD_MAX bytes into *record; on error its contents are undefined. When notes is not
// null it is cleared first, then filled as LineNotes describes (cutFields and replaced also for
// the fields read before an error). Several threads may parse records at once.
const char* parseSheetLine(std::string_view line, SheetCharset charset, FoodRecord* record,
                           LineNotes* notes);

// True when line's Calories and amount fields hold no number (a title row; the import asks
// this of the file's first line only).
//
// A field holds a number when, unquoted, its first character is a digit, or a "+", "-" or "."
// followed by a digit, or "+." or "-." followed by a digit: a bad number such as "-5" is a
// number here, so that a first food line with bad values is reported, not skipped. Empty fields
// and missing ones hold no number: a line of column names, or a single title followed by empty
// cells, is a title row.
bool isSheetTitleRow(std::string_view line);

// Export: the title row (column names of the README's CSV layout) and one record's line,
// UTF-8, quoted with " only where needed, inner " doubled, ended by "\n". Host-order record.
//
// A field is quoted when it holds a ", a comma, a line feed or a carriage return, or starts or
// ends with a blank; every other field is written bare (an empty text as nothing). The texts are
// converted from Windows-1252 (the five undefined bytes as U+0081 U+008D U+008F U+0090 U+009D),
// the numbers written as the handheld form writes them (formatAmount). Only the bytes the four
// offsets lead to are read, as writeFoodLine reads them.
//
// parseSheetLine with SheetCharset::Utf8 reads such a line back to the same record, except for
// what no record the parser makes holds: a line feed in a text (read back as a blank), blanks at
// either end of a text (trimmed away) and texts longer than their limits (cut).
void appendSheetTitleRow(std::string& text);
void appendSheetLine(std::string& text, const FoodRecord* record);

}  // namespace nutrova
