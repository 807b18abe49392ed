#include <array>
#include <cstring>

#include "food/amount_text.h"
#include "food/csv_messages.h"
#include "food/sheet_csv.h"
#include "food/windows1252.h"

namespace {

// Bytes that make a text need quotes wherever they stand.
constexpr std::array<bool, 256> kNeedsQuotes = [] {
    std::array<bool, 256> needs{};
    needs['"'] = needs[','] = needs['\n'] = needs['\r'] = true;
    return needs;
}();

bool needsQuotes(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    if (text.front() == ' ' || text.back() == ' ') {
        return true;  // spreadsheets may trim blanks at the ends of a bare field
    }
    for (const char c : text) {
        if (kNeedsQuotes[static_cast<unsigned char>(c)]) {
            return true;
        }
    }
    return false;
}

// The most bytes a text of length bytes takes as a field: each byte becomes at most three
// bytes of UTF-8 (a quote two), and two quotes may enclose them.
std::size_t fieldRoom(std::size_t length) {
    return 3 * length + 2;
}

// Writes text, bytes of the handheld's set, as one field in UTF-8 at out, which has room for
// fieldRoom(text.size()) bytes, and returns the field's end.
char* putField(char* out, std::string_view text) {
    const bool quoted = needsQuotes(text);
    if (quoted) {
        *out++ = '"';
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // ASCII without quotes goes in runs.
        const char* const run = p;
        while (p != end && static_cast<unsigned char>(*p) < 0x80 && *p != '"') {
            ++p;
        }
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        if (p == end) {
            break;
        }
        if (*p == '"') {
            *out++ = '"';
            *out++ = '"';
        } else {
            const nutrova::Utf8Bytes& bytes =
                nutrova::windows1252ToUtf8(static_cast<std::uint8_t>(*p));
            std::memcpy(out, bytes.bytes, sizeof bytes.bytes);  // copied whole, counted after
            out += bytes.length;
        }
        ++p;
    }
    if (quoted) {
        *out++ = '"';
    }
    return out;
}

}  // namespace

namespace nutrova {

void appendSheetTitleRow(std::string& text) {
    for (int field = 0; field < 5 + NUTRIENT_COUNT; ++field) {
        const std::string_view label = csv::fieldLabel(field);
        const std::size_t used = text.size();
        text.resize(used + fieldRoom(label.size()) + 1);
        char* out = putField(text.data() + used, label);
        *out++ = field + 1 < 5 + NUTRIENT_COUNT ? ',' : '\n';
        text.resize(static_cast<std::size_t>(out - text.data()));
    }
}

void appendSheetLine(std::string& text, const FoodRecord* record) {
    // The texts are reached through the record's bytes, not the texts array, since the record may
    // be longer than a FoodRecord.
    const char* area = reinterpret_cast<const char*>(record) + FOOD_FIXED_SIZE;
    const std::string_view texts[4] = {area + record->groupOffset, area + record->categoryOffset,
                                       area + record->servingOffset,
                                       area + record->descriptionOffset};
    std::size_t room = kNumberTextRoom * (1 + NUTRIENT_COUNT) + NUTRIENT_COUNT + 1;
    for (const std::string_view field : texts) {
        room += fieldRoom(field.size()) + 1;
    }
    const std::size_t used = text.size();
    text.resize(used + room);
    char* const start = text.data() + used;
    char* out = start;
    for (const std::string_view field : texts) {
        out = putField(out, field);
        *out++ = ',';
    }
    out = putWholeText(out, record->calories);
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        *out++ = ',';
        out = putAmountText(out, getU24(record->amounts[i]));
    }
    *out++ = '\n';
    text.resize(used + static_cast<std::size_t>(out - start));
}

}  // namespace nutrova
