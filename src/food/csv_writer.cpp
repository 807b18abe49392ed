#include "food/csv_writer.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace {

// Longest text of formatAmount: the whole part of the largest unsigned long (17 digits for
// 64 bits), a full stop and three decimals.
constexpr std::size_t kAmountTextMax = 24;
// Longest text of an amount a record can hold: "16777.215".
constexpr std::size_t kRecordAmountMax = 9;
// Longest line from texts of the importer's limits: 4 texts of 80, 80, 80 and 200 characters,
// their quotes and commas, 5 digits of calories, 21 amounts with their commas, the line feed.
constexpr std::size_t kLocalLine = 1024;

// Writes the shortest decimal text of thousandths at out and returns the end of the text.
char* putAmount(char* out, char* end, unsigned long thousandths) {
    out = std::to_chars(out, end, thousandths / 1000).ptr;
    unsigned rest = static_cast<unsigned>(thousandths % 1000);
    if (rest != 0) {
        *out++ = '.';
        // Digits from the hundreds down, stopping after the last nonzero one.
        for (unsigned scale = 100; rest != 0; scale /= 10) {
            *out++ = static_cast<char>('0' + rest / scale);
            rest %= scale;
        }
    }
    return out;
}

}  // namespace

char chooseQuote(const char* text) {
    if (std::strchr(text, '"') == nullptr) {
        return '"';
    }
    if (std::strchr(text, '\'') == nullptr) {
        return '\'';
    }
    return '~';
}

const char* formatAmount(unsigned long thousandths) {
    static char text[kAmountTextMax];
    *putAmount(text, text + sizeof text - 1, thousandths) = '\0';
    return text;
}

bool writeFoodLine(std::FILE* file, const FoodRecord* record) {
    // The texts are reached through the record's bytes, not the texts array, since the record may
    // be longer than a FoodRecord.
    const char* area = reinterpret_cast<const char*>(record) + FOOD_FIXED_SIZE;
    const char* texts[4] = {area + record->groupOffset, area + record->categoryOffset,
                            area + record->servingOffset, area + record->descriptionOffset};
    std::size_t lengths[4];
    std::size_t size = 5 + NUTRIENT_COUNT * (1 + kRecordAmountMax) + 1;  // calories, amounts, \n
    for (int i = 0; i < 4; ++i) {
        lengths[i] = std::strlen(texts[i]);
        size += lengths[i] + 3;  // two quotes and a comma
    }

    // The whole line is built in memory and written at once; only texts longer than any the
    // importer makes need a buffer from the heap.
    char local[kLocalLine];
    std::vector<char> large;
    char* line = local;
    if (size > sizeof local) {
        large.resize(size);
        line = large.data();
    }
    char* const end = line + size;
    char* out = line;
    for (int i = 0; i < 4; ++i) {
        const char quote = chooseQuote(texts[i]);
        *out++ = quote;
        std::memcpy(out, texts[i], lengths[i]);
        out += lengths[i];
        *out++ = quote;
        *out++ = ',';
    }
    out = std::to_chars(out, end, unsigned{record->calories}).ptr;
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        *out++ = ',';
        out = putAmount(out, end, getU24(record->amounts[i]));
    }
    *out++ = '\n';

    const std::size_t written = static_cast<std::size_t>(out - line);
    return std::fwrite(line, 1, written, file) == written;
}
