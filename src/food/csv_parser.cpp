#include "food/csv_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char* const kInvalidLine = "Invalid import line";
const char* const kMissingQuote = "Missing terminating quote character";
const char* const kNonnumeric = "Nonnumeric data found";
const char* const kInvalidPercent = "Invalid percentage value";
const char* const kTooLarge = "Value too large";

constexpr std::uint32_t kWholeMax = 0xFFFF;

const char* const kTextLabels[4] = {"Group", "Category", "Serving", "Description"};
const std::size_t kTextLimits[4] = {FOOD_TEXT_MAX, FOOD_TEXT_MAX, FOOD_TEXT_MAX,
                                    FOOD_DESCRIPTION_MAX};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "Invalid data for <label>, <reason>" in the one buffer that the next call overwrites.
const char* invalidData(const char* label, const char* reason) {
    static char message[128];
    std::snprintf(message, sizeof message, "Invalid data for %s, %s", label, reason);
    return message;
}

}  // namespace

bool isQuoteChar(char c) {
    return c == '"' || c == '\'' || c == '~';
}

bool isFieldEnd(char c) {
    return c == '\0' || c == '\n' || c == ',';
}

void trimSpaces(std::string& text) {
    const std::size_t last = text.find_last_not_of(' ');
    if (last == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(' '));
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
    const char* start = line + pos;
    std::size_t length = 0;
    if (isQuoteChar(*start)) {
        const char close = *start++;
        // Commas and the other quote characters are ordinary text here.
        while (start[length] != close) {
            if (start[length] == '\n' || start[length] == '\0') {
                return kMissingQuote;
            }
            ++length;
        }
        pos += length + 2;  // opening and closing quote
    } else {
        while (!isFieldEnd(start[length])) {
            ++length;
        }
        pos += length;
    }
    text.assign(start, length);
    ++pos;  // the separator, whatever it is
    return nullptr;
}

const char* scanCalories(const char* line, std::size_t& pos, std::uint16_t& calories) {
    const bool quoted = isQuoteChar(line[pos]);
    const char close = quoted ? line[pos++] : '\0';
    std::uint32_t value = 0;
    for (;; ++pos) {
        const char c = line[pos];
        if (quoted) {
            if (c == close) {
                break;
            }
            if (isFieldEnd(c)) {
                return kMissingQuote;
            }
        } else if (isFieldEnd(c)) {
            break;
        }
        if (!isDigit(c)) {
            return kNonnumeric;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > kWholeMax) {
            return kTooLarge;
        }
    }
    if (quoted) {
        ++pos;
    }
    ++pos;
    calories = static_cast<std::uint16_t>(value);
    return nullptr;
}

const char* scanAmount(const char* line, std::size_t& pos, std::uint8_t amount[3], int nutrient) {
    const bool quoted = isQuoteChar(line[pos]);
    const char close = quoted ? line[pos++] : '\0';
    auto endsField = [&](char c) { return isFieldEnd(c) || (quoted && c == close); };

    std::uint32_t whole = 0;
    char c = line[pos];
    while (!endsField(c) && c != '.' && c != '%') {
        if (!isDigit(c)) {
            return kNonnumeric;
        }
        whole = whole * 10 + static_cast<std::uint32_t>(c - '0');
        if (whole > kWholeMax) {
            return kTooLarge;
        }
        c = line[++pos];
    }

    if (c == '%') {
        const std::uint32_t value = percentToAmount(static_cast<std::uint16_t>(whole), nutrient);
        if (value > FOOD_AMOUNT_MAX) {
            return kTooLarge;
        }
        c = line[++pos];
        if (quoted ? c != close : !isFieldEnd(c)) {
            return kInvalidPercent;
        }
        if (quoted) {
            ++pos;
        }
        ++pos;
        putU24(value, amount);
        return nullptr;
    }

    // No percent sign: the value is the whole part in thousandths plus the decimals.
    std::uint32_t value = whole * 1000;
    if (value > FOOD_AMOUNT_MAX) {
        return kTooLarge;
    }
    if (c == '.') {
        // Each of the first three decimals adds its digit times 100, 10 or 1; further decimals
        // must be digits but count for nothing (they are dropped, not rounded).
        std::uint32_t scale = 100;
        for (c = line[++pos]; !endsField(c); c = line[++pos]) {
            if (!isDigit(c)) {
                return kNonnumeric;
            }
            value += static_cast<std::uint32_t>(c - '0') * scale;
            if (value > FOOD_AMOUNT_MAX) {
                return kTooLarge;
            }
            scale /= 10;
        }
    }
    if (quoted) {
        if (c != close) {
            return kMissingQuote;
        }
        ++pos;
    }
    ++pos;
    putU24(value, amount);
    return nullptr;
}

const char* parseFoodLine(const char* line, FoodRecord* record) {
    // One text buffer reused from line to line: it grows to the longest field seen and then no
    // line needs the heap.
    static std::string text;
    const std::size_t length = std::strlen(line);
    std::size_t pos = 0;

    std::size_t areaOffset = 0;
    std::uint16_t textOffsets[4] = {0, 0, 0, 0};
    for (int field = 0; field < 4; ++field) {
        if (const char* error = scanTextField(line, pos, text)) {
            return invalidData(kTextLabels[field], error);
        }
        if (pos > length) {
            return kInvalidLine;
        }
        // Blanks go before the limit applies, so leading blanks never cost characters.
        trimSpaces(text);
        const std::size_t kept = std::min(text.size(), kTextLimits[field]);
        textOffsets[field] = static_cast<std::uint16_t>(areaOffset);
        std::memcpy(record->texts + areaOffset, text.data(), kept);
        record->texts[areaOffset + kept] = '\0';
        areaOffset += kept + 1;
    }
    record->groupOffset = textOffsets[0];
    record->categoryOffset = textOffsets[1];
    record->servingOffset = textOffsets[2];
    record->descriptionOffset = textOffsets[3];

    std::uint16_t calories = 0;
    if (const char* error = scanCalories(line, pos, calories)) {
        return invalidData("Calories", error);
    }
    if (pos > length) {
        return kInvalidLine;
    }
    record->calories = calories;

    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        if (const char* error = scanAmount(line, pos, record->amounts[nutrient], nutrient)) {
            return invalidData(nutrientNames[nutrient], error);
        }
        if (pos > length) {
            return kInvalidLine;
        }
    }
    return nullptr;
}
