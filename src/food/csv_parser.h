// Reading one CSV food line into a FoodRecord.
//
// A line holds 26 comma-separated fields: Group, Category, Serving, Description, Calories and
// the 21 amounts in nutrient order; fields after the 26th are ignored. A field is quoted when its
// first character is a double quote, an apostrophe or a tilde, and is then closed by the same
// character. Every field scanner steps over its field and over exactly one more character, the
// separator, without looking at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "food_record.h"
#include "line_notes.h"

// Parses one zero-terminated line (normally ending with its line feed) into *record (16-bit
// fields in host order). Returns nullptr on success, else the error text, valid until the next
// call on the same thread. Several threads may parse lines at once. Never writes more than
// FOOD_RECORD_MAX bytes into *record; on error its contents are undefined.
const char* parseFoodLine(const char* line, FoodRecord* record);

// parseFoodLine(line, record), giving the same result and the same record, and also filling
// *notes when notes is not null: it is cleared first; cutFields tells which texts were cut to
// their limit (also on a line that fails later); on an error errorField, errorBegin and errorEnd
// tell where the error lies (offsets into line). replaced and groupSpelling stay empty: this
// form copies bytes as they are. With notes null it costs what the two-argument form costs.
const char* parseFoodLine(const char* line, FoodRecord* record, nutrova::LineNotes* notes);

// parseFoodLine(line, record, notes) for a line whose end is known: end is its terminating zero,
// no zero byte comes before it and no line feed but as its last character (as in a read of the
// handheld form from bytes that hold no zero byte). The same result, record and notes, without
// searching the line for its end and its line feed.
const char* parseFoodLine(const char* line, const char* end, FoodRecord* record,
                          nutrova::LineNotes* notes);

// The parser's building blocks, in the library's namespace so that their plain names cannot
// clash with another program's.
namespace nutrova {

// Field scanners. Each reads the field starting at line[pos] and returns nullptr, having advanced
// pos past the field and its separator, or, leaving pos as it was, one of the texts "Missing
// terminating quote character", "Nonnumeric data found", "Invalid percentage value" or "Value too
// large". pos must not be beyond the line's terminating zero.
//
// Numbers too large for their field are refused as soon as they are known to be too large,
// reading left to right: a Calories value or an amount's whole part at the digit that takes it
// above 65535; a percentage at its percent sign (the amount it stands for above 16777215
// thousandths); a plain amount at the character that ends its whole part (whole part times 1000
// above the limit) and at each of the first three decimals (the value with the decimals read so
// far above the limit). A fault in a character further right is then not reported.

// A text field, copied whole into text (as long as the line allows; no limit is applied here).
const char* scanTextField(const char* line, std::size_t& pos, std::string& text);
// A whole number of 0 to 65535.
const char* scanCalories(const char* line, std::size_t& pos, std::uint16_t& calories);
// An amount of nutrient position nutrient: whole ("5"), decimal ("5.25", ".5"; a fourth and later
// decimals are checked and dropped) or a whole percentage of the nutrient's reference value
// ("50%"). Stores its thousandths in amount through putU24.
const char* scanAmount(const char* line, std::size_t& pos, std::uint8_t amount[3], int nutrient);

// Double quote, apostrophe and tilde.
bool isQuoteChar(char c);
// Terminating zero, line feed and comma.
bool isFieldEnd(char c);
// Removes blanks (0x20 only) from the end and then from the start of text.
void trimSpaces(std::string& text);
// The amount in thousandths that percent of nutrient's reference value stands for, computed in
// double precision with half a thousandth added before truncation against rounding error.
std::uint32_t percentToAmount(std::uint16_t percent, int nutrient);

}  // namespace nutrova
