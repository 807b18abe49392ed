#include "food/csv_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "food/csv_messages.h"
#include "food/digit_words.h"
#include "platform/invariant.h"

// The scanners work on a local character pointer and copy each text straight from the line into
// the record: a line costs no heap and no copy of a field besides the one into the record. The
// public scanners taking a position are thin wrappers over the same code. parseFoodLine reads
// most amounts through readCommonAmount, eight characters at a time, and every other amount
// through readAmount, the scanner that scanAmount wraps.

namespace {

using nutrova::isQuoteChar;
using nutrova::percentToAmount;

using nutrova::csv::invalidData;
using nutrova::csv::kInvalidLine;
using nutrova::csv::kInvalidPercent;
using nutrova::csv::kMissingQuote;
using nutrova::csv::kNonnumeric;
using nutrova::csv::kTextLabels;
using nutrova::csv::kTextLimits;
using nutrova::csv::kTooLarge;
using nutrova::csv::kWholeMax;

// storeText writes each text cut to its limit, then a zero, one after the other: the string area
// of a record holds every text at its longest, and nothing is written past it.
constexpr std::size_t kLongestTexts =
    kTextLimits[0] + kTextLimits[1] + kTextLimits[2] + kTextLimits[3] + 4;
static_assert(kLongestTexts == sizeof(FoodRecord::texts));

// Character classes, one bit each, indexed by the character's unsigned value.
constexpr std::uint8_t kQuoteClass = 1;
constexpr std::uint8_t kFieldEndClass = 2;

constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    classes['"'] = classes['\''] = classes['~'] = kQuoteClass;
    classes['\0'] = classes['\n'] = classes[','] = kFieldEndClass;
    return classes;
}();

bool hasClass(char c, std::uint8_t charClass) {
    return (kCharClasses[static_cast<unsigned char>(c)] & charClass) != 0;
}

// The value of a digit '0' to '9'; above 9 for every other character.
unsigned digitValue(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// close is the closing quote of a quoted field, '\0' for an unquoted one.
// True when c stops a field's characters: its closing quote or a field end.
bool endsField(char c, char close) {
    return c == close || hasClass(c, kFieldEndClass);
}

// True when c is what must follow a complete value: the closing quote of a quoted field (a
// field end is not enough there), a field end in an unquoted one.
bool closesField(char c, char close) {
    return close != '\0' ? c == close : hasClass(c, kFieldEndClass);
}

// Characters of the line, not zero-terminated.
struct TextSpan {
    const char* begin;
    std::size_t length;
};

// Finds line feeds for positions that only move forward: the first line feed at or after the
// position asked for, or the line's terminating zero when none follows. A line is searched
// about once, however many fields it has.
class LineFeedFinder {
  public:
    // known: null, or the line's first line feed (end when it has none) when the caller knows it.
    LineFeedFinder(const char* end, const char* known) : end_(end), next_(known) {}

    // Requires p no further than the line's terminating zero and no earlier than before.
    const char* from(const char* p) {
        if (next_ == nullptr || next_ < p) {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end_ - p));
            next_ = found != nullptr ? static_cast<const char*>(found) : end_;
        }
        return next_;
    }

  private:
    const char* end_;   // the terminating zero
    const char* next_;  // the last answer
};

// The text field at p (see scanTextField): on success text holds its characters without
// quotes and p is past the separator; on error p is unchanged.
const char* readText(const char*& p, LineFeedFinder& lineFeeds, TextSpan& text) {
    // A text stops at a line feed or the terminating zero in either form: stop is the first.
    const char* const stop = lineFeeds.from(p);
    if (isQuoteChar(*p)) {
        const char close = *p;
        const char* const start = p + 1;
        // Commas and the other quote characters are ordinary text here.
        const void* found = std::memchr(start, close, static_cast<std::size_t>(stop - start));
        if (found == nullptr) {
            return kMissingQuote;
        }
        const char* const closing = static_cast<const char*>(found);
        text = {start, static_cast<std::size_t>(closing - start)};
        p = closing + 2;  // the closing quote and the separator
        return nullptr;
    }
    const void* comma = std::memchr(p, ',', static_cast<std::size_t>(stop - p));
    const char* const fieldEnd = comma != nullptr ? static_cast<const char*>(comma) : stop;
    text = {p, static_cast<std::size_t>(fieldEnd - p)};
    p = fieldEnd + 1;  // the separator, whatever it is
    return nullptr;
}

// text without the blanks (0x20 only) at its end and then at its start.
TextSpan trimBlanks(TextSpan text) {
    while (text.length > 0 && text.begin[text.length - 1] == ' ') {
        --text.length;
    }
    while (text.length > 0 && text.begin[0] == ' ') {
        ++text.begin;
        --text.length;
    }
    return text;
}

// Stores the first limit characters of text and a terminating zero at area + offset. Returns
// the offset behind the zero.
std::size_t storeText(char* area, std::size_t offset, TextSpan text, std::size_t limit) {
    const std::size_t kept = text.length < limit ? text.length : limit;
    std::memcpy(area + offset, text.begin, kept);
    area[offset + kept] = '\0';
    return offset + kept + 1;
}

// Reads digits at s into value, moving s to the first character that is no digit. Returns
// kTooLarge, with s at the offending digit, as soon as value passes kWholeMax.
const char* readWhole(const char*& s, std::uint32_t& value) {
    value = 0;
    for (unsigned digit; (digit = digitValue(*s)) <= 9; ++s) {
        value = value * 10 + digit;
        if (value > kWholeMax) {
            return kTooLarge;
        }
    }
    return nullptr;
}

// The quote that opens the field at s, stepping over it; '\0' when the field is unquoted.
char openQuote(const char*& s) {
    return isQuoteChar(*s) ? *s++ : '\0';
}

// The position after the separator of a field whose value ends at s: past the closing quote
// too when the field is quoted.
const char* pastSeparator(const char* s, char close) {
    return s + (close != '\0' ? 2 : 1);
}

// See scanCalories; on success p is past the separator, on error it is unchanged.
const char* readCalories(const char*& p, std::uint16_t& calories) {
    const char* s = p;
    const char close = openQuote(s);
    std::uint32_t value = 0;
    if (const char* error = readWhole(s, value)) {
        return error;
    }
    if (!closesField(*s, close)) {
        // A quoted field may not end before its closing quote.
        return close != '\0' && hasClass(*s, kFieldEndClass) ? kMissingQuote : kNonnumeric;
    }
    p = pastSeparator(s, close);
    calories = static_cast<std::uint16_t>(value);
    return nullptr;
}

// Adds the digit at s times place to value and steps over it; false, changing nothing, when the
// character at s is no digit.
bool addDecimal(const char*& s, std::uint32_t place, std::uint32_t& value) {
    const unsigned digit = digitValue(*s);
    if (digit > 9) {
        return false;
    }
    value += digit * place;
    ++s;
    return true;
}

// Adds the decimals at s (just after the full stop) to value in thousandths, moving s to the
// character that ends them. The first three count 100, 10 and 1, and value is refused when they
// take it above FOOD_AMOUNT_MAX (each only adds, so one check after them finds what a check after
// each would); further decimals must be digits but count for nothing (they are dropped, not
// rounded).
const char* addDecimals(const char*& s, char close, std::uint32_t& value) {
    if (addDecimal(s, 100, value) && addDecimal(s, 10, value) && addDecimal(s, 1, value)) {
        while (digitValue(*s) <= 9) {
            ++s;
        }
    }
    if (value > FOOD_AMOUNT_MAX) {
        return kTooLarge;
    }
    return endsField(*s, close) ? nullptr : kNonnumeric;
}

// See scanAmount; on success p is past the separator, on error it is unchanged.
const char* readAmount(const char*& p, std::uint8_t amount[3], int nutrient) {
    const char* s = p;
    const char close = openQuote(s);
    std::uint32_t whole = 0;
    if (const char* error = readWhole(s, whole)) {
        return error;
    }

    if (*s == '%') {
        const std::uint32_t value = percentToAmount(static_cast<std::uint16_t>(whole), nutrient);
        if (value > FOOD_AMOUNT_MAX) {
            return kTooLarge;
        }
        ++s;
        if (!closesField(*s, close)) {
            return kInvalidPercent;
        }
        p = pastSeparator(s, close);
        putU24(value, amount);
        return nullptr;
    }

    // No percent sign: the value is the whole part in thousandths plus the decimals.
    if (*s != '.' && !endsField(*s, close)) {
        return kNonnumeric;
    }
    std::uint32_t value = whole * 1000;
    if (value > FOOD_AMOUNT_MAX) {
        return kTooLarge;
    }
    if (*s == '.') {
        ++s;
        if (const char* error = addDecimals(s, close, value)) {
            return error;
        }
    }
    // The value ended at its closing quote or at a field end; only the latter is wrong, and only
    // in a quoted field.
    if (!closesField(*s, close)) {
        return kMissingQuote;
    }
    p = pastSeparator(s, close);
    putU24(value, amount);
    return nullptr;
}

// Common amounts, eight characters at a time.
//
// Most amounts are short plain numbers such as "12", "12.5", ".375", "50%" or nothing at all.
// Reading them character by character costs branches that follow the data from field to field
// and so are mispredicted often; readCommonAmount reads such a field with word arithmetic and
// one branch, and leaves every other field to readAmount. A word holds the eight characters at a
// position, the first in its lowest byte.

// Characters that must be readable at a position where readCommonAmount starts: it looks at
// most 13 characters past it (the word of decimals starts at most six characters on, and the
// separator comes at most 13 on), and kLookAhead leaves room to spare.
constexpr std::ptrdiff_t kLookAhead = 16;

// The amount in thousandths that one percent of each nutrient stands for. Every reference value
// is a multiple of 100, so percentToAmount(percent, nutrient) is exactly percent times this.
const std::array<std::uint32_t, NUTRIENT_COUNT> kPercentUnits = [] {
    std::array<std::uint32_t, NUTRIENT_COUNT> units{};
    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        units[static_cast<std::size_t>(nutrient)] = dailyValues[nutrient] / 100;
    }
    return units;
}();

// Reads the amount at p when it is a common one: unquoted, ended by a comma or a line feed, and
// made of up to five digits, optionally followed by either a percent sign or a full stop and up
// to seven decimals. Requires kLookAhead readable characters at p. On success stores the amount,
// moves p past the separator and returns true; else returns false and changes nothing.
//
// It agrees with readAmount on every field it takes: such a field holds nothing readAmount
// refuses, and the same limits apply (a whole part of at most kWholeMax, an amount of at most
// FOOD_AMOUNT_MAX; within that amount a whole part without percent sign is below kWholeMax).
[[gnu::always_inline]] inline bool readCommonAmount(const char*& p, std::uint8_t amount[3],
                                                    int nutrient) {
    // Decimals past the third are dropped here, as readAmount drops them; more digits than
    // readShortNumber counts (7) end in a digit, where the separator must be.
    const nutrova::ShortNumber number = nutrova::readShortNumber(p);
    const std::uint64_t value =
        nutrova::shortAmount(number, kPercentUnits[static_cast<std::size_t>(nutrient)]);
    const std::uint32_t whole = number.whole;
    const unsigned length = number.length;
    const char separator = p[length];
    const bool ended = (separator == ',') | (separator == '\n');
    const bool fits = (whole <= kWholeMax) & (value <= FOOD_AMOUNT_MAX);
    if (!(ended & fits)) {
        return false;
    }
    putU24(static_cast<std::uint32_t>(value), amount);
    p += length + 1;
    return true;
}

// Moves p and end, fewer than kLookAhead characters apart, to a copy of those characters and the
// terminating zero at the start of tail, zero bytes behind them: reads of kLookAhead characters
// at any position up to end then stay inside tail.
void moveToTail(const char*& p, const char*& end, char (&tail)[3 * kLookAhead]) {
    const auto rest = static_cast<std::size_t>(end - p);
    std::memcpy(tail, p, rest + 1);
    std::memset(tail + rest + 1, 0, sizeof tail - rest - 1);
    p = tail;
    end = tail + rest;
}

// Reads the amount of nutrient at p into record by the full rules (readAmount). Requires p no
// further than end, the line's terminating zero. Returns the error text for the whole line, or
// null with p past the field's separator.
const char* readFullAmount(const char*& p, const char* end, FoodRecord* record, int nutrient) {
    if (const char* error = readAmount(p, record->amounts[nutrient], nutrient)) {
        return invalidData(nutrientNames[nutrient], error);
    }
    return p > end ? kInvalidLine : nullptr;
}

// Reads the amount of nutrient at p into record, through readCommonAmount when it can. Requires
// kLookAhead readable characters at p and p no further than end, the line's terminating zero.
// Returns the error text for the whole line, or null with p past the field's separator.
// Always inlined: it runs 21 times a line, and a call costs more than its common case.
[[gnu::always_inline]] inline const char* readAnyAmount(const char*& p, const char* end,
                                                        FoodRecord* record, int nutrient) {
    if (readCommonAmount(p, record->amounts[nutrient], nutrient)) {
        return nullptr;  // past a comma or line feed, so still inside the line
    }
    return readFullAmount(p, end, record, nutrient);
}

// Reads the amounts of nutrient on at p into record for as long as they are common ones
// (readCommonAmount) and kLookAhead characters are left in the line before end, its terminating
// zero. Returns the nutrient of the first amount not read, NUTRIENT_COUNT when none is left, with
// p past the amounts read. A function of its own, so that its loop, which reads nearly every
// amount, keeps all it needs in registers.
[[gnu::noinline]] int readCommonAmounts(const char*& p, const char* end, FoodRecord* record,
                                        int nutrient) {
    const char* q = p;
    while (nutrient < NUTRIENT_COUNT && end - q >= kLookAhead &&
           readCommonAmount(q, record->amounts[nutrient], nutrient)) {
        ++nutrient;
    }
    p = q;
    return nutrient;
}

}  // namespace

namespace nutrova {

bool isQuoteChar(char c) {
    return hasClass(c, kQuoteClass);
}

bool isFieldEnd(char c) {
    return hasClass(c, kFieldEndClass);
}

void trimSpaces(std::string& text) {
    const TextSpan kept = trimBlanks({text.data(), text.size()});
    const auto lead = static_cast<std::size_t>(kept.begin - text.data());
    text.erase(lead + kept.length);
    text.erase(0, lead);
}

std::uint32_t percentToAmount(std::uint16_t percent, int nutrient) {
    // One operation per statement, each rounded to double; the largest result, 65535 percent of
    // 5000000, stays below 2 to the power of 32.
    const double reference = dailyValues[nutrient] / 1000.0;
    const double fraction = percent / 100.0;
    const double product = reference * fraction;
    const double thousandths = (product + 0.0005) * 1000.0;
    return static_cast<std::uint32_t>(thousandths);
}

const char* scanTextField(const char* line, std::size_t& pos, std::string& text) {
    const char* p = line + pos;
    LineFeedFinder lineFeeds(p + std::strlen(p), nullptr);
    TextSpan span{};
    if (const char* error = readText(p, lineFeeds, span)) {
        return error;
    }
    text.assign(span.begin, span.length);
    pos = static_cast<std::size_t>(p - line);
    return nullptr;
}

const char* scanCalories(const char* line, std::size_t& pos, std::uint16_t& calories) {
    const char* p = line + pos;
    if (const char* error = readCalories(p, calories)) {
        return error;
    }
    pos = static_cast<std::size_t>(p - line);
    return nullptr;
}

const char* scanAmount(const char* line, std::size_t& pos, std::uint8_t amount[3], int nutrient) {
    const char* p = line + pos;
    if (const char* error = readAmount(p, amount, nutrient)) {
        return error;
    }
    pos = static_cast<std::size_t>(p - line);
    return nullptr;
}

}  // namespace nutrova

namespace {

// Where a field that starts at offset begin of line ends, for the line notes: behind its closing
// quote when it is quoted and closed before the line ends, else at its first field end (a quoted
// field that is not closed: at the line feed or the terminating zero).
std::size_t fieldEnd(const char* line, std::size_t begin) {
    const char* const start = line + begin;
    const char* const stop = start + std::strcspn(start, "\n");
    if (isQuoteChar(*start)) {
        const void* closing =
            std::memchr(start + 1, *start, static_cast<std::size_t>(stop - start - 1));
        return static_cast<std::size_t>(
            (closing != nullptr ? static_cast<const char*>(closing) + 1 : stop) - line);
    }
    return static_cast<std::size_t>(start + std::strcspn(start, ",\n") - line);
}

// Notes the error of field (-1: the whole line) that starts at offset begin.
void noteError(nutrova::LineNotes* notes, const char* line, int field, std::size_t begin) {
    notes->errorField = field;
    if (field < 0) {
        notes->errorBegin = 0;
        notes->errorEnd = std::strcspn(line, "\n");
    } else {
        notes->errorBegin = begin;
        notes->errorEnd = fieldEnd(line, begin);
    }
}

// parseFoodLine, filling *notes as well when kNotes is set; without it the notes cost nothing.
// end: the line's terminating zero; lineFeed: null, or its first line feed (end when it has none).
// Always inlined, so that each form of parseFoodLine has its own copy, fitted to what it knows.
template <bool kNotes>
[[gnu::always_inline]] inline const char* parseLine(const char* line, const char* end,
                                                    const char* lineFeed, FoodRecord* record,
                                                    nutrova::LineNotes* notes) {
    // Every scanner stops at the terminating zero at the latest and then steps over one more
    // character, so p never goes beyond end + 1, which marks a line that ended too early.
    LineFeedFinder lineFeeds(end, lineFeed);
    const char* p = line;

    std::size_t areaOffset = 0;
    std::uint16_t textOffsets[4] = {0, 0, 0, 0};
    for (int field = 0; field < 4; ++field) {
        TextSpan text{};
        const char* const start = p;
        if (const char* error = readText(p, lineFeeds, text)) {
            if constexpr (kNotes) {
                noteError(notes, line, field, static_cast<std::size_t>(start - line));
            }
            return invalidData(kTextLabels[field], error);
        }
        if (p > end) {
            if constexpr (kNotes) {
                noteError(notes, line, -1, 0);
            }
            return kInvalidLine;
        }
        // Blanks go before the limit applies, so leading blanks never cost characters.
        const TextSpan trimmed = trimBlanks(text);
        if constexpr (kNotes) {
            if (trimmed.length > kTextLimits[field]) {
                notes->cutFields = static_cast<std::uint8_t>(notes->cutFields | 1u << field);
            }
        }
        textOffsets[field] = static_cast<std::uint16_t>(areaOffset);
        areaOffset = storeText(record->texts, areaOffset, trimmed, kTextLimits[field]);
    }
    record->groupOffset = textOffsets[0];
    record->categoryOffset = textOffsets[1];
    record->servingOffset = textOffsets[2];
    record->descriptionOffset = textOffsets[3];

    std::uint16_t calories = 0;
    const char* const caloriesStart = p;
    if (const char* error = readCalories(p, calories)) {
        if constexpr (kNotes) {
            noteError(notes, line, 4, static_cast<std::size_t>(caloriesStart - line));
        }
        return invalidData("Calories", error);
    }
    if (p > end) {
        if constexpr (kNotes) {
            noteError(notes, line, -1, 0);
        }
        return kInvalidLine;
    }
    record->calories = calories;

    // Amounts are read with a look-ahead of kLookAhead characters: from the line while that many
    // remain, then from a padded copy of its end (after which nothing more is needed, as end - p
    // is never negative). Each part has a loop of its own, so that the first, which reads nearly
    // every amount, checks nothing but the room left.
    int nutrient = 0;
    // The error of the amount that starts at offset begin of the line, noted.
    auto amountError = [&](const char* error, std::size_t begin) {
        if constexpr (kNotes) {
            const bool wholeLine = error == kInvalidLine;
            noteError(notes, line, wholeLine ? -1 : 5 + nutrient, begin);
        }
        return error;
    };
    while ((nutrient = readCommonAmounts(p, end, record, nutrient)) < NUTRIENT_COUNT &&
           end - p >= kLookAhead) {
        // An amount that is no common one, read by the full rules.
        const char* const start = p;
        if (const char* error = readFullAmount(p, end, record, nutrient)) {
            return amountError(error, static_cast<std::size_t>(start - line));
        }
        ++nutrient;
    }
    if (nutrient < NUTRIENT_COUNT) {
        char tail[3 * kLookAhead];
        // Where the copy starts in the line.
        const auto shift = static_cast<std::size_t>(p - line);
        const char* q = p;
        const char* tailEnd = end;
        moveToTail(q, tailEnd, tail);
        for (; nutrient < NUTRIENT_COUNT; ++nutrient) {
            const char* const start = q;
            if (const char* error = readAnyAmount(q, tailEnd, record, nutrient)) {
                return amountError(error, shift + static_cast<std::size_t>(start - tail));
            }
        }
    }
    return nullptr;
}

}  // namespace

const char* parseFoodLine(const char* line, FoodRecord* record) {
    return parseLine<false>(line, line + std::strlen(line), nullptr, record, nullptr);
}

const char* parseFoodLine(const char* line, FoodRecord* record, nutrova::LineNotes* notes) {
    const char* const end = line + std::strlen(line);
    if (notes == nullptr) {
        return parseLine<false>(line, end, nullptr, record, nullptr);
    }
    notes->clear();
    return parseLine<true>(line, end, nullptr, record, notes);
}

const char* parseFoodLine(const char* line, const char* end, FoodRecord* record,
                          nutrova::LineNotes* notes) {
    NUTROVA_ASSERT(end == line + std::strlen(line));
    NUTROVA_ASSERT(line == end ||
                   std::memchr(line, '\n', static_cast<std::size_t>(end - line - 1)) ==
                       nullptr);  // a line feed only last
    const char* const lineFeed = line != end && end[-1] == '\n' ? end - 1 : end;
    if (notes == nullptr) {
        return parseLine<false>(line, end, lineFeed, record, nullptr);
    }
    notes->clear();
    return parseLine<true>(line, end, lineFeed, record, notes);
}
