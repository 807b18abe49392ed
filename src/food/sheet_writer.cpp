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

// Appends text, bytes of the handheld's set, as one field in UTF-8.
void appendField(std::string& out, std::string_view text) {
    const bool quoted = needsQuotes(text);
    if (quoted) {
        out += '"';
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // ASCII without quotes goes in runs.
        const char* const run = p;
        while (p != end && static_cast<unsigned char>(*p) < 0x80 && *p != '"') {
            ++p;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) {
            break;
        }
        if (*p == '"') {
            out += "\"\"";
        } else {
            const nutrova::Utf8Bytes& bytes =
                nutrova::windows1252ToUtf8(static_cast<std::uint8_t>(*p));
            out.append(bytes.bytes, bytes.length);
        }
        ++p;
    }
    if (quoted) {
        out += '"';
    }
}

}  // namespace

namespace nutrova {

void appendSheetTitleRow(std::string& text) {
    for (int field = 0; field < 5 + NUTRIENT_COUNT; ++field) {
        if (field > 0) {
            text += ',';
        }
        appendField(text, csv::fieldLabel(field));
    }
    text += '\n';
}

void appendSheetLine(std::string& text, const FoodRecord* record) {
    // The texts are reached through the record's bytes, not the texts array, since the record may
    // be longer than a FoodRecord.
    const char* area = reinterpret_cast<const char*>(record) + FOOD_FIXED_SIZE;
    const std::uint16_t offsets[4] = {record->groupOffset, record->categoryOffset,
                                      record->servingOffset, record->descriptionOffset};
    for (const std::uint16_t offset : offsets) {
        appendField(text, area + offset);
        text += ',';
    }
    char number[kNumberTextRoom];
    text.append(number, static_cast<std::size_t>(putWholeText(number, record->calories) - number));
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        text += ',';
        const char* const end = putAmountText(number, getU24(record->amounts[i]));
        text.append(number, static_cast<std::size_t>(end - number));
    }
    text += '\n';
}

}  // namespace nutrova
