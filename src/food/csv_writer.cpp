#include "food/csv_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "food/amount_text.h"

namespace {

// Longest text of formatAmount: the whole part of the largest unsigned long (17 digits for
// 64 bits), a full stop and three decimals.
constexpr std::size_t kAmountTextMax = 24;
// Longest text of an amount a record can hold: "16777.215".
constexpr std::size_t kRecordAmountMax = 9;
// Longest line from texts of the importer's limits: 4 texts of 80, 80, 80 and 200 characters,
// their quotes and commas, 5 digits of calories, 21 amounts with their commas, the line feed.
constexpr std::size_t kLocalLine = 1024;
// What FoodLineWriter gathers before it writes.
constexpr std::size_t kWriterBuffer = 256 * 1024;

// The decimal ending of a rest of 0 to 999 thousandths: a full stop and the digits up to the
// last nonzero one (".5" for 500, ".05" for 50, ".005" for 5), or nothing for 0. The text is
// padded to four bytes, so that it can always be copied whole and the length then counted.
struct DecimalEnding {
    char text[4];
    std::uint8_t length;
};

constexpr std::array<DecimalEnding, 1000> makeDecimalEndings() {
    std::array<DecimalEnding, 1000> endings{};
    for (unsigned rest = 0; rest < 1000; ++rest) {
        DecimalEnding& ending = endings[rest];
        const char digits[3] = {static_cast<char>('0' + rest / 100),
                                static_cast<char>('0' + rest / 10 % 10),
                                static_cast<char>('0' + rest % 10)};
        unsigned kept = rest % 10 != 0 ? 3 : rest % 100 != 0 ? 2 : rest != 0 ? 1 : 0;
        ending.length = static_cast<std::uint8_t>(kept == 0 ? 0 : kept + 1);
        ending.text[0] = kept == 0 ? '\0' : '.';
        for (unsigned k = 0; k < 3; ++k) {
            ending.text[k + 1] = k < kept ? digits[k] : '\0';
        }
    }
    return endings;
}

constexpr std::array<DecimalEnding, 1000> kDecimalEndings = makeDecimalEndings();

// The decimal digits of 0 to 999 without leading zeros, and their count: four bytes that are
// copied whole, the count then telling how many of them are the text.
struct SmallNumber {
    char text[3];
    std::uint8_t length;
};

constexpr std::array<SmallNumber, 1000> makeSmallNumbers() {
    std::array<SmallNumber, 1000> numbers{};
    for (unsigned n = 0; n < 1000; ++n) {
        SmallNumber& number = numbers[n];
        number.length = static_cast<std::uint8_t>(n >= 100 ? 3 : n >= 10 ? 2 : 1);
        unsigned rest = n;
        for (unsigned k = number.length; k-- > 0; rest /= 10) {
            number.text[k] = static_cast<char>('0' + rest % 10);
        }
    }
    return numbers;
}

constexpr std::array<SmallNumber, 1000> kSmallNumbers = makeSmallNumbers();

// Writes the decimal digits of n (below 1000) at out and returns their end. Four bytes are
// always written: the text is copied whole, then its length counted.
char* putSmallNumber(char* out, unsigned n) {
    std::memcpy(out, &kSmallNumbers[n], sizeof(SmallNumber));
    return out + kSmallNumbers[n].length;
}

// Writes the decimal digits of n (below 100000) at out, with no leading zeros, and returns the
// end of the text. Up to five bytes are written, also when the text is shorter. Table look-ups
// rather than a digit at a time: on generated food lists this is about twice as fast.
char* putSmallWhole(char* out, unsigned n) {
    if (n < 1000) {
        return putSmallNumber(out, n);
    }
    out = putSmallNumber(out, n / 1000);  // 1 to 99: at most two digits and two bytes more
    const unsigned rest = n % 1000;
    *out++ = static_cast<char>('0' + rest / 100);
    *out++ = static_cast<char>('0' + rest / 10 % 10);
    *out++ = static_cast<char>('0' + rest % 10);
    return out;
}

// Writes the decimal ending of rest (below 1000) at out and returns the end of the text. Four
// bytes are always written: the ending is copied whole, then its length counted.
char* putDecimalEnding(char* out, unsigned rest) {
    const DecimalEnding& ending = kDecimalEndings[rest];
    std::memcpy(out, ending.text, sizeof ending.text);
    return out + ending.length;
}

// Writes the shortest decimal text of an amount a record can hold (at most FOOD_AMOUNT_MAX
// thousandths) at out and returns the end of the text. Writes within kRecordAmountMax bytes from
// out, also past a shorter text's end.
char* putRecordAmount(char* out, std::uint32_t thousandths) {
    out = putSmallWhole(out, thousandths / 1000);
    return putDecimalEnding(out, thousandths % 1000);
}

// The quote character for a text of length characters: chooseQuote's rule, with the length
// known so that the text is searched with memchr.
char quoteFor(const char* text, std::size_t length) {
    if (std::memchr(text, '"', length) == nullptr) {
        return '"';
    }
    if (std::memchr(text, '\'', length) == nullptr) {
        return '\'';
    }
    return '~';
}

// The four texts of a record, found through its offsets, with their lengths and quotes.
struct LineTexts {
    const char* text[4];
    std::size_t length[4];
    char quote[4];
};

// Chooses the quote of each text. Texts rarely hold a double quote, so the stretch of the record
// that holds all four texts is searched once; only when it holds one is each text asked alone.
void chooseQuotes(LineTexts& texts) {
    const char* first = texts.text[0];
    const char* end = texts.text[0] + texts.length[0];
    for (int i = 1; i < 4; ++i) {
        first = std::min(first, texts.text[i]);
        end = std::max(end, texts.text[i] + texts.length[i]);
    }
    const bool anyDoubleQuote =
        std::memchr(first, '"', static_cast<std::size_t>(end - first)) != nullptr;
    for (int i = 0; i < 4; ++i) {
        texts.quote[i] = anyDoubleQuote ? quoteFor(texts.text[i], texts.length[i]) : '"';
    }
}

// Finds the texts of record and their quotes, and returns the most bytes its line can take.
std::size_t measureLine(const FoodRecord* record, LineTexts& texts) {
    // The texts are reached through the record's bytes, not the texts array, since the record may
    // be longer than a FoodRecord.
    const char* area = reinterpret_cast<const char*>(record) + FOOD_FIXED_SIZE;
    const std::uint16_t offsets[4] = {record->groupOffset, record->categoryOffset,
                                      record->servingOffset, record->descriptionOffset};
    std::size_t size = 5 + NUTRIENT_COUNT * (1 + kRecordAmountMax) + 1;  // calories, amounts, \n
    for (int i = 0; i < 4; ++i) {
        texts.text[i] = area + offsets[i];
        texts.length[i] = std::strlen(texts.text[i]);
        size += texts.length[i] + 3;  // two quotes and a comma
    }
    chooseQuotes(texts);
    return size;
}

// Writes the line of record at out, which has room for the size measureLine returned, and
// returns the end of the line.
char* putLine(char* out, const FoodRecord* record, const LineTexts& texts) {
    for (int i = 0; i < 4; ++i) {
        const char quote = texts.quote[i];
        *out++ = quote;
        std::memcpy(out, texts.text[i], texts.length[i]);
        out += texts.length[i];
        *out++ = quote;
        *out++ = ',';
    }
    out = putSmallWhole(out, record->calories);
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        *out++ = ',';
        out = putRecordAmount(out, getU24(record->amounts[i]));
    }
    *out++ = '\n';
    return out;
}

}  // namespace

namespace nutrova {

char chooseQuote(const char* text) {
    if (std::strchr(text, '"') == nullptr) {
        return '"';
    }
    if (std::strchr(text, '\'') == nullptr) {
        return '\'';
    }
    return '~';
}

char* putAmountText(char* out, std::uint32_t thousandths) {
    static_assert(kNumberTextRoom >= kRecordAmountMax + 3);  // the ending may write 3 past
    return putRecordAmount(out, thousandths);
}

char* putWholeText(char* out, unsigned whole) {
    return putSmallWhole(out, whole);
}

const char* formatAmount(unsigned long thousandths) {
    // Room for the longest text, the bytes the decimal ending may write behind it and the
    // terminator.
    static char text[kAmountTextMax + 4];
    char* end;
    if (thousandths <= FOOD_AMOUNT_MAX) {
        end = putRecordAmount(text, static_cast<std::uint32_t>(thousandths));
    } else {
        end = std::to_chars(text, text + kAmountTextMax, thousandths / 1000).ptr;
        end = putDecimalEnding(end, static_cast<unsigned>(thousandths % 1000));
    }
    *end = '\0';
    return text;
}

}  // namespace nutrova

bool writeFoodLine(std::FILE* file, const FoodRecord* record) {
    LineTexts texts;
    const std::size_t size = measureLine(record, texts);

    // The whole line is built in memory and written at once; only texts longer than any the
    // importer makes need a buffer from the heap.
    char local[kLocalLine];
    std::vector<char> large;
    char* line = local;
    if (size > sizeof local) {
        large.resize(size);
        line = large.data();
    }
    const std::size_t written = static_cast<std::size_t>(putLine(line, record, texts) - line);
    return std::fwrite(line, 1, written, file) == written;
}

void appendFoodLine(std::string& text, const FoodRecord* record) {
    LineTexts texts;
    const std::size_t size = measureLine(record, texts);
    const std::size_t used = text.size();
    text.resize(used + size);
    char* const start = text.data() + used;
    text.resize(used + static_cast<std::size_t>(putLine(start, record, texts) - start));
}

FoodLineWriter::FoodLineWriter(std::FILE* file)
    : file_(file), buffer_(new char[kWriterBuffer]), size_(kWriterBuffer) {}

void FoodLineWriter::write(const FoodRecord* record) {
    LineTexts texts;
    const std::size_t size = measureLine(record, texts);
    if (size_ - used_ < size) {
        flush();
        if (size_ < size) {
            // A line longer than the buffer, only from very long texts: the buffer grows to it.
            buffer_.reset(new char[size]);
            size_ = size;
        }
    }
    char* const start = buffer_.get() + used_;
    used_ += static_cast<std::size_t>(putLine(start, record, texts) - start);
}

void FoodLineWriter::writeText(const std::string& text) {
    if (size_ - used_ >= text.size()) {
        std::memcpy(buffer_.get() + used_, text.data(), text.size());
        used_ += text.size();
        return;
    }
    // Larger than the room left: the gathered lines go first, then the text as it is.
    flush();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
        failed_ = true;
    }
}

bool FoodLineWriter::flush() {
    if (used_ > 0 && std::fwrite(buffer_.get(), 1, used_, file_) != used_) {
        failed_ = true;
    }
    used_ = 0;
    return !failed_;
}
