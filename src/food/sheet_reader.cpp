#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "food/csv_messages.h"
#include "food/digit_words.h"
#include "food/sheet_csv.h"
#include "food/sheet_number.h"
#include "food/windows1252.h"

// A record is read in one pass, field by field, each text straight into the record: runs of
// bytes that are stored as they are go in with one copy, and only the few bytes that mean
// something (a comma, a quote, a line break, a zero byte, in UTF-8 a byte above 0x7F) are looked
// at one by one. Nothing is allocated, except for the notes' lists when they grow.

namespace {

using nutrova::LineNotes;
using nutrova::SheetCharset;
using nutrova::csv::invalidData;
using nutrova::csv::kInvalidLine;
using nutrova::csv::kMissingQuote;
using nutrova::csv::kNonnumeric;
using nutrova::csv::kTextLimits;

// Classes of the bytes of a text field; a plain byte is stored as it is.
enum ByteClass : std::uint8_t { kPlain, kComma, kQuote, kBreak, kZero, kHigh };

constexpr std::array<std::uint8_t, 256> byteClasses(bool utf8) {
    std::array<std::uint8_t, 256> classes{};
    classes[','] = kComma;
    classes['"'] = kQuote;
    classes['\n'] = classes['\r'] = kBreak;
    classes[0] = kZero;
    for (unsigned byte = 0x80; utf8 && byte < 0x100; ++byte) {
        classes[byte] = kHigh;
    }
    return classes;
}

constexpr std::array<std::uint8_t, 256> kHandheldClasses = byteClasses(false);
constexpr std::array<std::uint8_t, 256> kUtf8Classes = byteClasses(true);

std::uint8_t byteOf(char c) {
    return static_cast<std::uint8_t>(c);
}

// One text on its way into the record: its characters after the leading blanks are counted, the
// first limit of them stored at out, and the count up to the last character that is not a blank
// kept, so that the trailing blanks can be dropped and the cut made at the end.
struct TextSink {
    char* out;
    std::size_t limit;
    LineNotes* notes;       // null: no notes
    std::string* spelling;  // the Group's spelling, or null
    std::uint8_t field;
    std::size_t count = 0;             // characters after the leading blanks
    std::size_t nonBlank = 0;          // count up to the last character that is no blank
    std::size_t spellingNonBlank = 0;  // spelling's length at nonBlank, while within limit

    // One character c, spelled in the line as [spelled, spelled + length).
    void put(char c, const char* spelled, std::size_t length) {
        if (count == 0 && c == ' ') {
            return;
        }
        if (count < limit) {
            out[count] = c;
            if (spelling != nullptr) {
                spelling->append(spelled, length);
            }
        }
        ++count;
        if (c != ' ') {
            nonBlank = count;
            if (spelling != nullptr && count <= limit) {
                spellingNonBlank = spelling->size();
            }
        }
    }

    // A '?' for codePoint, which the handheld's set lacks; noted when the record keeps it.
    void putReplaced(char32_t codePoint, const char* spelled, std::size_t length) {
        if (notes != nullptr && count < limit) {
            notes->replaced.push_back({field, codePoint});
        }
        put('?', spelled, length);
    }

    // length bytes, each stored as it is.
    void putRun(const char* run, std::size_t length) {
        if (count == 0) {
            while (length > 0 && *run == ' ') {
                ++run;
                --length;
            }
            if (length == 0) {
                return;
            }
        }
        const std::size_t room = count < limit ? limit - count : 0;
        const std::size_t stored = length < room ? length : room;
        std::memcpy(out + count, run, stored);
        const std::size_t spelledBefore = spelling != nullptr ? spelling->size() : 0;
        if (spelling != nullptr) {
            spelling->append(run, stored);
        }
        std::size_t lastNonBlank = length;
        while (lastNonBlank > 0 && run[lastNonBlank - 1] == ' ') {
            --lastNonBlank;
        }
        if (lastNonBlank > 0) {
            nonBlank = count + lastNonBlank;
            if (lastNonBlank <= stored) {
                spellingNonBlank = spelledBefore + lastNonBlank;
            }
        }
        count += length;
    }

    // Ends the text: trailing blanks dropped, cut to limit, terminated. Returns its length.
    std::size_t finish() {
        const bool cut = nonBlank > limit;
        const std::size_t kept = cut ? limit : nonBlank;
        out[kept] = '\0';
        if (spelling != nullptr && !cut) {
            spelling->resize(spellingNonBlank);
        }
        if (notes != nullptr && cut) {
            notes->cutFields = static_cast<std::uint8_t>(notes->cutFields | 1u << field);
        }
        return kept;
    }
};

// Bit 7 of each byte of word that is zero.
std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - nutrova::kEachByte) & ~word & nutrova::kTopBits;
}

// The end of the run of plain bytes (see byteClasses) that starts at p: eight bytes at a time,
// then one by one. Of the bits zeroBytes sets, the lowest is always right (a wrong one can only
// follow a right one), and only the lowest is used.
template <bool kUtf8>
const char* plainRunEnd(const char* p, const char* end) {
    using nutrova::kEachByte;
    for (; end - p >= 8; p += 8) {
        const std::uint64_t word = nutrova::getLE64(p);
        std::uint64_t special = zeroBytes(word) | zeroBytes(word ^ (',' * kEachByte)) |
                                zeroBytes(word ^ ('"' * kEachByte)) |
                                zeroBytes(word ^ ('\n' * kEachByte)) |
                                zeroBytes(word ^ ('\r' * kEachByte));
        if constexpr (kUtf8) {
            special |= word & nutrova::kTopBits;
        }
        if (special != 0) {
            return p + std::countr_zero(special) / 8;
        }
    }
    const std::array<std::uint8_t, 256>& classes = kUtf8 ? kUtf8Classes : kHandheldClasses;
    while (p != end && classes[byteOf(*p)] == kPlain) {
        ++p;
    }
    return p;
}

// The text field at p into sink. On success p is at the comma after the field or at end; on
// error (an unclosed quote) at end.
template <bool kUtf8>
const char* readText(const char*& p, const char* end, TextSink& sink) {
    const std::array<std::uint8_t, 256>& classes = kUtf8 ? kUtf8Classes : kHandheldClasses;
    const bool quoted = p != end && *p == '"';
    if (quoted) {
        ++p;
    }
    for (;;) {
        const char* const run = p;
        p = plainRunEnd<kUtf8>(p, end);
        if (p != run) {
            sink.putRun(run, static_cast<std::size_t>(p - run));
        }
        if (p == end) {
            return quoted ? kMissingQuote : nullptr;
        }
        switch (classes[byteOf(*p)]) {
            case kComma:
                if (!quoted) {
                    return nullptr;
                }
                sink.put(',', p, 1);
                ++p;
                break;
            case kQuote:
                if (quoted) {
                    if (p + 1 == end) {
                        ++p;
                        return nullptr;
                    }
                    if (p[1] == ',') {
                        ++p;
                        return nullptr;
                    }
                    if (p[1] == '"') {
                        ++p;  // "" stands for one ", spelled as one
                    }
                }
                sink.put('"', p, 1);
                ++p;
                break;
            case kBreak:
                if (*p == '\n' || (p + 1 != end && p[1] == '\n')) {
                    sink.put(' ', " ", 1);  // a line break, LF or CR LF, is one blank
                    p += *p == '\n' ? 1 : 2;
                } else {
                    sink.put('\r', p, 1);  // a carriage return alone is an ordinary character
                    ++p;
                }
                break;
            case kZero:
                sink.putReplaced(0, "?", 1);  // spelled as stored: no name holds a zero byte
                ++p;
                break;
            default: {  // kHigh: a UTF-8 sequence, or a byte of none
                const auto* const bytes = reinterpret_cast<const unsigned char*>(p);
                const nutrova::Utf8Char c =
                    nutrova::decodeUtf8(bytes, reinterpret_cast<const unsigned char*>(end));
                std::uint8_t byte = 0;
                if (c.length == 0) {
                    sink.putReplaced(0xFFFD, p, 1);
                    ++p;
                } else if (nutrova::unicodeToWindows1252(c.codePoint, byte)) {
                    sink.put(static_cast<char>(byte), p, c.length);
                    p += c.length;
                } else {
                    sink.putReplaced(c.codePoint, p, c.length);
                    p += c.length;
                }
                break;
            }
        }
    }
}

// The characters of the number field at p, unquoted, as [begin, end) of the line; quoted tells
// whether it was quoted. On success and on error p is at the comma after the field or at end.
// A quoted field holding a " in any form is no number.
const char* numberField(const char*& p, const char* end, const char*& begin, const char*& stop,
                        bool& quoted) {
    quoted = p != end && *p == '"';
    if (!quoted) {
        const void* comma = std::memchr(p, ',', static_cast<std::size_t>(end - p));
        begin = p;
        stop = comma != nullptr ? static_cast<const char*>(comma) : end;
        p = stop;
        return nullptr;
    }
    begin = p + 1;
    bool holdsQuote = false;
    for (const char* q = begin;;) {
        const void* found = std::memchr(q, '"', static_cast<std::size_t>(end - q));
        if (found == nullptr) {
            p = end;
            return kMissingQuote;
        }
        q = static_cast<const char*>(found);
        if (q + 1 == end || q[1] == ',') {
            stop = q;
            p = q + 1;
            return holdsQuote ? kNonnumeric : nullptr;
        }
        holdsQuote = true;
        q += q[1] == '"' ? 2 : 1;
    }
}

// Reads the number field at p with kind into value.
unsigned digitOf(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// Reads the number at p when it is a common one: unquoted, up to five digits, then either a
// percent sign or a full stop and up to three decimals, and then a comma or the end. On success
// sets value (exactly as readSheetNumber would), moves p to the comma or end and returns true;
// else returns false and changes nothing.
bool readCommonNumber(const char*& p, const char* end, const nutrova::SheetNumberKind& kind,
                      std::uint32_t& value) {
    const char* s = p;
    std::uint32_t whole = 0;
    const char* const wholeEnd = end - s > 5 ? s + 5 : end;
    for (unsigned digit; s != wholeEnd && (digit = digitOf(*s)) <= 9; ++s) {
        whole = whole * 10 + digit;
    }
    std::uint64_t total = 0;
    if (s != end && *s == '%') {
        if (!kind.percentAllowed) {
            return false;
        }
        ++s;
        total = std::uint64_t{whole} * kind.percentUnit;
    } else {
        std::uint32_t thousandths = 0;
        if (s != end && *s == '.') {
            ++s;
            std::uint32_t place = 100;
            for (unsigned digit; place != 0 && s != end && (digit = digitOf(*s)) <= 9; ++s) {
                thousandths += digit * place;
                place /= 10;
            }
        }
        // At most three decimals: the value is exact, rounded only to the unit.
        total = std::uint64_t{whole} * kind.unit +
                (std::uint64_t{thousandths} * kind.unit + 500) / 1000;
    }
    if ((s != end && *s != ',') || whole > nutrova::csv::kWholeMax || total > kind.limit) {
        return false;  // longer, other or too large: readSheetNumber reads it or says why not
    }
    value = static_cast<std::uint32_t>(total);
    p = s;
    return true;
}

// Characters that must be readable at a position where readCommonAmount starts: it reads two
// words, the second starting at most six characters on.
constexpr std::ptrdiff_t kLookAhead = 16;

// The amount in thousandths that one percent of each nutrient stands for.
const std::array<std::uint32_t, NUTRIENT_COUNT> kPercentUnits = [] {
    std::array<std::uint32_t, NUTRIENT_COUNT> units{};
    for (std::size_t nutrient = 0; nutrient < units.size(); ++nutrient) {
        units[nutrient] = dailyValues[nutrient] / 100;
    }
    return units;
}();

// readCommonNumber for an amount of nutrient, eight characters at a time (see digit_words.h).
// Requires kLookAhead readable characters at p, those at end and after it no digits, full stops
// or percent signs.
// Always inlined, as it runs 21 times a record.
[[gnu::always_inline]] inline bool readCommonAmount(const char*& p, const char* end, int nutrient,
                                                    std::uint32_t& amount) {
    // More than three decimals need rounding, which readSheetNumber does.
    const nutrova::ShortNumber number = nutrova::readShortNumber(p);
    const std::uint64_t value =
        nutrova::shortAmount(number, kPercentUnits[static_cast<std::size_t>(nutrient)]);
    const char* const stop = p + number.length;
    const bool ended = (stop == end) | (*stop == ',');
    const bool fits = (number.decimals <= 3) & (number.whole <= nutrova::csv::kWholeMax) &
                      (value <= FOOD_AMOUNT_MAX);
    if (!(ended & fits)) {
        return false;
    }
    amount = static_cast<std::uint32_t>(value);
    p = stop;
    return true;
}

const char* readNumber(const char*& p, const char* end, const nutrova::SheetNumberKind& kind,
                       std::uint32_t& value) {
    if (readCommonNumber(p, end, kind, value)) {
        return nullptr;
    }
    const char* begin = nullptr;
    const char* stop = nullptr;
    bool quoted = false;
    if (const char* error = numberField(p, end, begin, stop, quoted)) {
        return error;
    }
    return nutrova::readSheetNumber(begin, stop, quoted, kind, value);
}

constexpr nutrova::SheetNumberKind kCaloriesKind{1, false, 0, nutrova::csv::kWholeMax};

// Notes an error of field (-1: the whole line) whose bytes are [begin, stop) of line.
void noteError(LineNotes* notes, int field, std::size_t begin, std::size_t stop) {
    if (notes != nullptr) {
        notes->errorField = field;
        notes->errorBegin = begin;
        notes->errorEnd = stop;
    }
}

template <bool kUtf8>
const char* parseRecord(std::string_view line, FoodRecord* record, LineNotes* notes) {
    const char* const start = line.data();
    const char* const end = start + line.size();
    const char* p = start;
    const auto offsetOf = [start](const char* at) { return static_cast<std::size_t>(at - start); };

    std::size_t areaOffset = 0;
    std::uint16_t textOffsets[4] = {0, 0, 0, 0};
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (p == end) {
                noteError(notes, -1, 0, line.size());
                return kInvalidLine;
            }
            ++p;  // the comma
        }
        const char* const fieldStart = p;
        TextSink sink{record->texts + areaOffset, kTextLimits[field], notes,
                      field == 0 && notes != nullptr ? &notes->groupSpelling : nullptr,
                      static_cast<std::uint8_t>(field)};
        if (const char* error = readText<kUtf8>(p, end, sink)) {
            noteError(notes, field, offsetOf(fieldStart), offsetOf(p));
            return invalidData(nutrova::csv::kTextLabels[field], error);
        }
        textOffsets[field] = static_cast<std::uint16_t>(areaOffset);
        areaOffset += sink.finish() + 1;
    }
    record->groupOffset = textOffsets[0];
    record->categoryOffset = textOffsets[1];
    record->servingOffset = textOffsets[2];
    record->descriptionOffset = textOffsets[3];

    if (p == end) {
        noteError(notes, -1, 0, line.size());
        return kInvalidLine;
    }
    ++p;
    const char* fieldStart = p;
    std::uint32_t calories = 0;
    if (const char* error = readNumber(p, end, kCaloriesKind, calories)) {
        noteError(notes, 4, offsetOf(fieldStart), offsetOf(p));
        return invalidData(nutrova::csv::kCaloriesLabel, error);
    }
    record->calories = static_cast<std::uint16_t>(calories);

    // Amounts are read with a look-ahead of kLookAhead characters: from the line while that many
    // remain, then from a copy of its end padded with zeros. shift + (q - origin) is the offset in
    // the line of a position q.
    char tail[3 * kLookAhead];
    const char* origin = start;
    std::size_t shift = 0;
    const auto lineOffset = [&origin, &shift](const char* at) {
        return shift + static_cast<std::size_t>(at - origin);
    };
    const char* stop = end;
    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        std::uint32_t amount = 0;
        if (p != stop) {  // else a field left out at the end of the record, as if empty
            ++p;
            if (stop - p < kLookAhead && origin == start) {
                const auto rest = static_cast<std::size_t>(stop - p);
                std::memcpy(tail, p, rest);
                std::memset(tail + rest, 0, sizeof tail - rest);
                shift = offsetOf(p);
                origin = p = tail;
                stop = tail + rest;
            }
            fieldStart = p;
            if (!readCommonAmount(p, stop, nutrient, amount)) {
                const nutrova::SheetNumberKind kind{
                    1000, true, kPercentUnits[static_cast<std::size_t>(nutrient)], FOOD_AMOUNT_MAX};
                if (const char* error = readNumber(p, stop, kind, amount)) {
                    noteError(notes, 5 + nutrient, lineOffset(fieldStart), lineOffset(p));
                    return invalidData(nutrientNames[nutrient], error);
                }
            }
        }
        putU24(amount, record->amounts[nutrient]);
    }
    return nullptr;
}

// True when the field's characters [begin, stop), unquoted or not, start like a number: a digit,
// or a sign or a full stop or both and then a digit, after any blanks.
bool startsLikeNumber(const char* begin, const char* stop) {
    while (begin != stop && *begin == ' ') {
        ++begin;
    }
    if (begin != stop && (*begin == '+' || *begin == '-')) {
        ++begin;
    }
    if (begin != stop && *begin == '.') {
        ++begin;
    }
    return begin != stop && static_cast<unsigned>(*begin - '0') <= 9;
}

}  // namespace

namespace nutrova {

const char* parseSheetLine(std::string_view line, SheetCharset charset, FoodRecord* record,
                           LineNotes* notes) {
    if (notes != nullptr) {
        notes->clear();
    }
    return charset == SheetCharset::Utf8 ? parseRecord<true>(line, record, notes)
                                         : parseRecord<false>(line, record, notes);
}

bool isSheetTitleRow(std::string_view line) {
    const char* p = line.data();
    const char* const end = p + line.size();
    for (int field = 0; field < 5 + NUTRIENT_COUNT; ++field) {
        if (field > 0) {
            if (p == end) {
                break;
            }
            ++p;
        }
        // Texts are stepped over as numbers are, by their quotes and commas.
        const char* begin = nullptr;
        const char* stop = nullptr;
        bool quoted = false;
        if (numberField(p, end, begin, stop, quoted) == kMissingQuote) {
            stop = end;
        }
        if (field >= 4 && startsLikeNumber(begin, stop)) {
            return false;
        }
    }
    return true;
}

}  // namespace nutrova
