/*
 * Checks how one CSV line becomes a food record, for whole lines through parseFoodLine and for
 * single fields through the public scanners. Table cases go through parse, which runs a line
 * through several forms of parseFoodLine and demands one result; runFieldCases gets there by
 * putting one field into a good line. Later tests use the scanners as the reference:
 * parseByScanners builds the expected result of a whole line from them, and
 * expectParsedAsByScanners holds parseFoodLine to it. The scanners share a position, each moving
 * it past its field and separator, so they have to run in field order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food_test_util.h"

namespace {

using food_test::lineWith;
using food_test::newRecord;
using food_test::textsOf;
using nutrova::isFieldEnd;
using nutrova::isQuoteChar;
using nutrova::percentToAmount;
using nutrova::scanAmount;
using nutrova::scanCalories;
using nutrova::scanTextField;
using nutrova::trimSpaces;

// Completes four texts to a good line: its leading comma ends the Description, then come calories
// of 52, a zero for each nutrient and the line feed that the last amount needs after it.
const std::string kRest = [] {
    std::string rest = ",52";
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        rest += ",0";
    }
    return rest + "\n";
}();

// Parses line; on success fills texts, else returns the error text. A line that could be one
// read of the import (no zero byte, no line feed but as its last character) also goes through
// the form that is told where the line ends, which must give the same result, record and notes.
std::string parse(const std::string& line, FoodRecord* record) {
    const char* error = parseFoodLine(line.c_str(), record);
    // Copied before the calls below, since one that fails may overwrite the text that error points
    // to.
    const std::string result = error == nullptr ? std::string() : std::string(error);
    const std::size_t lineFeed = line.find('\n');
    if (line.find('\0') == std::string::npos &&
        (lineFeed == std::string::npos || lineFeed == line.size() - 1)) {
        auto withNotes = newRecord();
        auto withEnd = newRecord();
        nutrova::LineNotes notes;
        nutrova::LineNotes endNotes;
        const char* const noted = parseFoodLine(line.c_str(), withNotes.get(), &notes);
        const char* const ended =
            parseFoodLine(line.c_str(), line.c_str() + line.size(), withEnd.get(), &endNotes);
        EXPECT_EQ(ended == nullptr ? std::string() : std::string(ended), result) << line;
        EXPECT_EQ(noted == nullptr ? std::string() : std::string(noted), result) << line;
        EXPECT_EQ(endNotes.cutFields, notes.cutFields) << line;
        EXPECT_EQ(endNotes.errorField, notes.errorField) << line;
        EXPECT_EQ(endNotes.errorBegin, notes.errorBegin) << line;
        EXPECT_EQ(endNotes.errorEnd, notes.errorEnd) << line;
        if (error == nullptr && ended == nullptr) {
            const int length = foodRecordLength(record);
            EXPECT_EQ(foodRecordLength(withEnd.get()), length) << line;
            EXPECT_EQ(std::memcmp(withEnd.get(), record, static_cast<std::size_t>(length)), 0)
                << line;
        }
    }
    return result;
}

struct TextCase {
    const char* name;
    std::string texts;  // the line up to the Calories field
    std::array<std::string, 4> expected;
};

TEST(CsvParser, TextFields) {
    const std::string x80(80, 'x');
    // After a closing quote one character is skipped, whatever it is. In "~abc~ ,C,S" that is the
    // blank, so the comma after it ends an empty Category. In "~ab~~cd~" it is the second tilde,
    // and cd~ is read as an unquoted Category. Blanks are trimmed before the cut: 10 blanks and 75
    // letters keep all 75, while cutting to 80 first would keep 70. Nothing is trimmed after the
    // cut, so 79 letters, a blank and "yy" end in that blank.
    const TextCase cases[] = {
        {"tilde quotes", "~Nuts, mixed~,C,S,D", {"Nuts, mixed", "C", "S", "D"}},
        {"double quotes", "\"Nuts, mixed\",C,S,D", {"Nuts, mixed", "C", "S", "D"}},
        {"apostrophes", "'Nuts, mixed',C,S,D", {"Nuts, mixed", "C", "S", "D"}},
        {"other quotes inside",
         "\"it's ~ok~\",'say \"hi\"',~a'b\"c~,D",
         {"it's ~ok~", "say \"hi\"", "a'b\"c", "D"}},
        {"one character skipped after the closing quote", "~abc~ ,C,S", {"abc", "", "C", "S"}},
        {"quotes not doubled", "~ab~~cd~,S,D", {"ab", "cd~", "S", "D"}},
        {"blank first: not quoted", " ~x~,C,S,D", {"~x~", "C", "S", "D"}},
        {"quote after the first character", "a\"b,C'',S~,D", {"a\"b", "C''", "S~", "D"}},
        {"empty texts", ",,,", {"", "", "", ""}},
        {"empty quoted texts", "\"\",'',~~,\"\"", {"", "", "", ""}},
        {"blanks trimmed, tabs kept",
         "  Fruit  ,\tFresh ,\"  1 cup \",'   '",
         {"Fruit", "\tFresh", "1 cup", ""}},
        {"Group cut to 80",
         std::string(100, 'g') + ",C,S,D",
         {std::string(80, 'g'), "C", "S", "D"}},
        {"Description cut to 200",
         "G,C,S," + std::string(300, 'd'),
         {"G", "C", "S", std::string(200, 'd')}},
        {"trimmed before cut", std::string(10, ' ') + x80 + ",C,S,D", {x80, "C", "S", "D"}},
        {"85 with 10 leading blanks keeps 75",
         "'" + std::string(10, ' ') + std::string(75, 'y') + "',C,S,D",
         {std::string(75, 'y'), "C", "S", "D"}},
        {"blank left at the cut stays",
         std::string(79, 'z') + " yy,C,S,D",
         {std::string(79, 'z') + " ", "C", "S", "D"}},
        {"all four at their limits, from longer quoted fields",
         "~" + std::string(90, 'a') + "~,~" + std::string(90, 'b') + "~,~" + std::string(90, 'c') +
             "~,~" + std::string(900, 'd') + "~",
         {std::string(80, 'a'), std::string(80, 'b'), std::string(80, 'c'), std::string(200, 'd')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = newRecord();
        ASSERT_EQ(parse(c.texts + kRest, record.get()), "");
        EXPECT_EQ(textsOf(record.get()), c.expected);
        // Calories of 52 show that the four texts ended exactly where kRest begins; a wrong step
        // over a quote or separator would shift the fields.
        EXPECT_EQ(record->calories, 52);
    }
}

// One field replaced in an otherwise good line.
struct FieldCase {
    std::size_t field;    // 0-based field index of the line
    std::string text;     // the field as written in the line
    std::uint32_t value;  // expected calories or amount in thousandths, when error is empty
    std::string error;    // expected full error text
};

constexpr std::size_t kCalories = 4;
// The amounts follow four texts and the calories: nutrient 0 is field 5, nutrient 20 is field 25.
constexpr std::size_t amountField(int nutrient) {
    return 5 + static_cast<std::size_t>(nutrient);
}

// Puts each case's field into a good line and checks either the full error text or the stored
// number. The field must be 4 or higher: a text field would give a negative nutrient index below.
void runFieldCases(const std::vector<FieldCase>& cases) {
    for (const auto& c : cases) {
        const std::string line = lineWith(c.field, c.text);
        SCOPED_TRACE("field " + std::to_string(c.field) + ": " + c.text);
        auto record = newRecord();
        const std::string error = parse(line, record.get());
        EXPECT_EQ(error, c.error);
        if (!c.error.empty() || !error.empty()) {
            continue;
        }
        if (c.field == kCalories) {
            EXPECT_EQ(record->calories, c.value);
        } else {
            const int nutrient = static_cast<int>(c.field - 5);
            EXPECT_EQ(getU24(record->amounts[nutrient]), c.value);
            // The other amounts were read as the zeros they are.
            for (int i = 0; i < NUTRIENT_COUNT; ++i) {
                if (i != nutrient) {
                    EXPECT_EQ(getU24(record->amounts[i]), 0u) << i;
                }
            }
        }
    }
}

// The reasons that follow the field's label in the error text. WholeLines and
// ErrorTextLastsUntilTheNextCall spell out whole messages, so a change of wording touches those
// too.
const std::string kNonnumeric = "Nonnumeric data found";
const std::string kQuote = "Missing terminating quote character";
const std::string kPercent = "Invalid percentage value";
const std::string kTooLarge = "Value too large";

std::string calories(const std::string& reason) {
    return "Invalid data for Calories, " + reason;
}

TEST(CsvParser, Calories) {
    // Unlike in a text, a comma ends the field even inside quotes, so "~5,2~" lacks its closing
    // quote. Only the quote character that opened the field closes it: in "~5'~" the apostrophe is
    // a bad character. Leading zeros do not count towards the limit. Reading stops at the first
    // fault: "65536x" is too large at its fifth digit, before the x, while "6553x6" meets the x at
    // 6553.
    runFieldCases({
        {kCalories, "52", 52, ""},
        {kCalories, "~52~", 52, ""},
        {kCalories, "\"52\"", 52, ""},
        {kCalories, "'52'", 52, ""},
        {kCalories, "", 0, ""},
        {kCalories, "~~", 0, ""},
        {kCalories, "0000065535", 65535, ""},
        {kCalories, " 52", 0, calories(kNonnumeric)},
        {kCalories, "52 ", 0, calories(kNonnumeric)},
        {kCalories, "5.2", 0, calories(kNonnumeric)},
        {kCalories, "-1", 0, calories(kNonnumeric)},
        {kCalories, "+1", 0, calories(kNonnumeric)},
        {kCalories, "~5'~", 0, calories(kNonnumeric)},
        {kCalories, "~5,2~", 0, calories(kQuote)},
        {kCalories, "~52", 0, calories(kQuote)},
        // Refused instead of wrapping, at the digit that goes past 65535.
        {kCalories, "65536", 0, calories(kTooLarge)},
        {kCalories, "70000", 0, calories(kTooLarge)},
        {kCalories, "99999999999", 0, calories(kTooLarge)},
        {kCalories, "65536x", 0, calories(kTooLarge)},
        {kCalories, "~65536,", 0, calories(kTooLarge)},
        {kCalories, "6553x6", 0, calories(kNonnumeric)},
        {kCalories, "x65536", 0, calories(kNonnumeric)},
    });
}

std::string amountError(const std::string& label, const std::string& reason) {
    return "Invalid data for " + label + ", " + reason;
}

TEST(CsvParser, AmountForms) {
    const int calcium = 0, riboflavin = 11, sugars = 14, vitaminA = 16;
    const std::string ca = "Calcium (mg)";
    // The first decimal counts 100 thousandths, the second 10, the third 1: "5.25" is 5000 + 200 +
    // 50. A percentage is a share of the nutrient's daily value, so 33% of riboflavin is 1200 /
    // 100 * 33 = 396, and a daily value of 0 gives 0. It must be whole, which makes the sign in
    // "12.5%" a bad character. Once the sign is read, a missing closing quote counts as a
    // percentage fault, as "~50%" shows against "~5".
    runFieldCases({
        {amountField(calcium), "5", 5000, ""},
        {amountField(calcium), "5.", 5000, ""},
        {amountField(calcium), "5.5", 5500, ""},
        {amountField(calcium), "5.25", 5250, ""},
        {amountField(calcium), "5.025", 5025, ""},
        {amountField(calcium), ".5", 500, ""},
        {amountField(calcium), "0.125", 125, ""},
        {amountField(calcium), "0.1239", 123, ""},  // dropped, not rounded
        {amountField(calcium), "0.12399999", 123, ""},
        {amountField(calcium), "", 0, ""},
        {amountField(calcium), ".", 0, ""},
        {amountField(calcium), "~5.5~", 5500, ""},
        {amountField(calcium), "'5.5'", 5500, ""},
        {amountField(calcium), "\"5\"", 5000, ""},
        {amountField(calcium), "50%", 500000, ""},
        {amountField(calcium), "~50%~", 500000, ""},
        {amountField(calcium), "0%", 0, ""},
        {amountField(calcium), "%", 0, ""},
        {amountField(riboflavin), "33%", 396, ""},
        {amountField(sugars), "100%", 0, ""},
        {amountField(2), "100%", 0, ""},
        {amountField(5), "100%", 0, ""},
        {amountField(vitaminA), "1%", 50000, ""},
        {amountField(calcium), "5.x", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "1.2.3", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "12.5%", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), " 5", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "5 ", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "-5", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "5~", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "~5\"~", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "5%x", 0, amountError(ca, kPercent)},
        {amountField(calcium), "5%%", 0, amountError(ca, kPercent)},
        {amountField(calcium), "5%~", 0, amountError(ca, kPercent)},
        {amountField(calcium), "~50%", 0, amountError(ca, kPercent)},
        {amountField(calcium), "~50%x~", 0, amountError(ca, kPercent)},
        {amountField(calcium), "~5.5", 0, amountError(ca, kQuote)},
        {amountField(calcium), "~5", 0, amountError(ca, kQuote)},
        {amountField(calcium), "~5.5,5~", 0, amountError(ca, kQuote)},
    });
}

// Each nutrient in its place, with its label and the amount that 100 percent stands for.
TEST(CsvParser, NutrientTable) {
    // Rows stand in nutrient order, since one index picks both the row and the line's field. The
    // numbers are thousandths, so 1200 for riboflavin is 1.2 mg; a 0 makes any percentage of that
    // nutrient read as 0.
    const std::pair<const char*, std::uint32_t> table[NUTRIENT_COUNT] = {
        {"Calcium (mg)", 1000000},   {"Carbs, Total (g)", 300000},  {"Carbs, Indigestible (g)", 0},
        {"Fat (g)", 67000},          {"Fat, Saturated (g)", 20000}, {"Fat, Trans (g)", 0},
        {"Fiber (g)", 25000},        {"Iron (mg)", 10000},          {"Niacin (mg)", 20000},
        {"Potassium (mg)", 3300000}, {"Protein (g)", 50000},        {"Riboflavin (mg)", 1200},
        {"Selenium (mcg)", 30000},   {"Sodium (mg)", 2400000},      {"Sugars (g)", 0},
        {"Thiamin (mg)", 1000},      {"Vitamin A (IU)", 5000000},   {"Vitamin B6 (mg)", 2000},
        {"Vitamin C (mg)", 45000},   {"Vitamin E (IU)", 30000},     {"Zinc (mg)", 15000},
    };
    std::vector<FieldCase> cases;
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        cases.push_back({amountField(i), "100%", table[i].second, ""});
        // Dividing first loses nothing because each amount in the table is a multiple of 100:
        // riboflavin gives 1200 / 100 * 7 = 84. A value of 1250 would lose its 50 here.
        cases.push_back({amountField(i), "7%", table[i].second / 100 * 7, ""});
        cases.push_back({amountField(i), "1x", 0, amountError(table[i].first, kNonnumeric)});
    }
    runFieldCases(cases);
}

TEST(CsvParser, ValueTooLarge) {
    const int calcium = 0, potassium = 9, riboflavin = 11, sugars = 14, vitaminA = 16;
    const std::string ca = "Calcium (mg)", k = "Potassium (mg)", b2 = "Riboflavin (mg)",
                      sug = "Sugars (g)", a = "Vitamin A (IU)";
    // A plain amount must fit in 24 bits, 16777215 thousandths, and its whole part in 16 bits.
    // Vitamin A counts 50000 per percent: 335 gives 16750000 and fits, 336 gives 16800000 and does
    // not. Since a percent sign may still follow, a whole part of 16778 is refused only at the
    // point or the field's end: "16778.x" is too large, "16778x" meets the x first. Decimals are
    // checked as they are read, so "16777.22x" fails at its second decimal.
    runFieldCases({
        // Plain amounts: up to 16777.215 units.
        {amountField(calcium), "16777.215", 16777215, ""},
        {amountField(calcium), "16777.2159", 16777215, ""},
        {amountField(calcium), "16777.216", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16777.22", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16777.3", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16777", 16777000, ""},
        {amountField(calcium), "16778", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16778.", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "20000", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "70000", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "~16778~", 0, amountError(ca, kTooLarge)},
        // Whole part: 16 bits at most, whatever follows.
        {amountField(riboflavin), "65535%", 786420, ""},
        {amountField(riboflavin), "65536%", 0, amountError(b2, kTooLarge)},
        {amountField(sugars), "65535%", 0, ""},
        {amountField(sugars), "65536%", 0, amountError(sug, kTooLarge)},
        {amountField(calcium), "65535", 0, amountError(ca, kTooLarge)},
        // Percentages: the amount they stand for, up to 16777215 thousandths.
        {amountField(vitaminA), "335%", 16750000, ""},
        {amountField(vitaminA), "336%", 0, amountError(a, kTooLarge)},
        {amountField(potassium), "508%", 16764000, ""},
        {amountField(potassium), "509%", 0, amountError(k, kTooLarge)},
        {amountField(calcium), "1677%", 16770000, ""},
        {amountField(calcium), "1678%", 0, amountError(ca, kTooLarge)},
        // The first fault reading left to right is the one reported.
        {amountField(calcium), "65536x", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16778x", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "16778.x", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16777.22x", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "16777.2x", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "16777.2159x", 0, amountError(ca, kNonnumeric)},
        {amountField(calcium), "x16778", 0, amountError(ca, kNonnumeric)},
        {amountField(vitaminA), "336%x", 0, amountError(a, kTooLarge)},
        {amountField(vitaminA), "335%x", 0, amountError(a, kPercent)},
        {amountField(calcium), "~16778,", 0, amountError(ca, kTooLarge)},
        {amountField(calcium), "~16777,", 0, amountError(ca, kQuote)},
    });
}

TEST(CsvParser, WholeLines) {
    // resize cuts the 26 base fields down or fills them up with "9", so 25 drops Zinc and 27 adds
    // one field.
    auto fields = [](std::size_t count) {
        auto all = food_test::baseFields();
        all.resize(count, "9");
        std::string line = food_test::joinLine(all);
        return line;
    };
    std::string noLineFeed = fields(26);
    noLineFeed.pop_back();
    std::string lastQuoted = fields(26);
    lastQuoted.replace(lastQuoted.size() - 2, 1, "~0~");
    std::string lastQuotedAtEnd = lastQuoted;
    // Ending on the closing quote leaves no separator to step over, so the position moves past the
    // terminating zero and the line counts as too short.
    lastQuotedAtEnd.pop_back();
    std::string anyLast = fields(26);
    anyLast.insert(anyLast.size() - 1, ",\"unclosed~");
    std::string carriageReturn = fields(26);
    // Goes in before the line feed and so belongs to the Zinc field; the parser does not treat it
    // as part of a line end.
    carriageReturn.insert(carriageReturn.size() - 1, "\r");

    struct Case {
        const char* name;
        std::string line;
        std::string error;
    };
    // A separator after the last amount shows that it is complete; with 26 fields that is the line
    // feed, hence the refusal without it. A field's own fault is reported ahead of a line that is
    // too short: "G,C,'cup" names the Serving although the line has three fields. An open quote in
    // a text takes in everything, commas too, up to the line feed or the end.
    const Case cases[] = {
        {"26 fields", fields(26), ""},
        {"27 fields, the last ignored", fields(27), ""},
        {"27th field of anything", anyLast, ""},
        {"25 fields", fields(25), "Invalid import line"},
        {"26 fields without the line feed", noLineFeed, "Invalid import line"},
        {"last amount quoted", lastQuoted, ""},
        {"nothing after the last closing quote", lastQuotedAtEnd, "Invalid import line"},
        {"carriage return before the line feed", carriageReturn,
         "Invalid data for Zinc (mg), Nonnumeric data found"},
        {"empty line", "", "Invalid import line"},
        {"line feed alone", "\n", "Invalid import line"},
        {"texts only", "G,C,S,D\n", "Invalid import line"},
        {"ends in the Group", "\"Fruit\"", "Invalid import line"},
        {"Group without its closing quote", "\"Fruit,C,S,D" + kRest,
         "Invalid data for Group, Missing terminating quote character"},
        {"Category up to the line feed", "G,~Fresh\n",
         "Invalid data for Category, Missing terminating quote character"},
        {"Serving up to the end", "G,C,'cup",
         "Invalid data for Serving, Missing terminating quote character"},
        {"Description", "G,C,S,~d'" + kRest,
         "Invalid data for Description, Missing terminating quote character"},
        {"first bad field wins", "G,C,S,D,x,y" + kRest,
         "Invalid data for Calories, Nonnumeric data found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = newRecord();
        EXPECT_EQ(parse(c.line, record.get()), c.error);
    }
}

TEST(CsvParser, ErrorTextLastsUntilTheNextCall) {
    auto record = newRecord();
    // The line is a temporary that is gone after this statement, so the message must not point
    // into it.
    const char* first = parseFoodLine(lineWith(0, "\"x").c_str(), record.get());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "Invalid data for Group, Missing terminating quote character");
    // A good line in between does not touch it.
    EXPECT_EQ(parseFoodLine(lineWith(0, "x").c_str(), record.get()), nullptr);
    EXPECT_STREQ(first, "Invalid data for Group, Missing terminating quote character");
}

TEST(CsvParser, ScannersStepOverTheSeparator) {
    std::string text;
    std::size_t pos = 0;
    // The character after a closing quote is skipped unchecked: the semicolon at 4 passes for a
    // separator, and the next field starts at 5. The last closing quote is at 10 and the zero at
    // 11, so stepping over both leaves 12.
    const char* line = "~ab~;cd,\"e\"";
    ASSERT_EQ(scanTextField(line, pos, text), nullptr);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(pos, 5u);
    ASSERT_EQ(scanTextField(line, pos, text), nullptr);
    EXPECT_EQ(text, "cd");
    EXPECT_EQ(pos, 8u);
    ASSERT_EQ(scanTextField(line, pos, text), nullptr);
    EXPECT_EQ(text, "e");
    EXPECT_EQ(pos, 12u);  // one past the terminating zero: the line ended too early

    std::uint16_t calories = 0;
    pos = 0;
    ASSERT_EQ(scanCalories("'12'x3", pos, calories), nullptr);
    EXPECT_EQ(calories, 12);
    EXPECT_EQ(pos, 5u);

    std::uint8_t amount[3] = {};
    pos = 0;
    ASSERT_EQ(scanAmount("~50%~,1", pos, amount, 0), nullptr);
    EXPECT_EQ(getU24(amount), 500000u);
    EXPECT_EQ(pos, 6u);
    // Goes on at 6, behind the comma, with the plain 1, which stands for 1000 thousandths; the
    // zero at 7 ends it, so the position becomes 8.
    ASSERT_EQ(scanAmount("~50%~,1", pos, amount, 0), nullptr);
    EXPECT_EQ(getU24(amount), 1000u);
    EXPECT_EQ(pos, 8u);
}

TEST(CsvParser, CharacterClassesAndTrimming) {
    for (int c = 0; c < 256; ++c) {
        // Codes above 127 become negative where char is signed; they must not be taken for a quote
        // or a field end either.
        const char ch = static_cast<char>(c);
        EXPECT_EQ(isQuoteChar(ch), c == '"' || c == '\'' || c == '~') << c;
        EXPECT_EQ(isFieldEnd(ch), c == 0 || c == '\n' || c == ',') << c;
    }
    // Only blanks go, not tabs or line end characters: " \r\n " keeps its "\r\n".
    const std::pair<std::string, std::string> trims[] = {
        {"", ""},           {"   ", ""},        {"a", "a"},   {"  a b  ", "a b"},
        {"\ta\t", "\ta\t"}, {" \r\n ", "\r\n"}, {"a  ", "a"}, {"  a", "a"},
    };
    for (const auto& [in, out] : trims) {
        std::string text = in;
        trimSpaces(text);
        EXPECT_EQ(text, out) << '"' << in << '"';
    }
}

TEST(CsvParser, PercentToAmount) {
    // 3% of nutrient 3 is 67000 / 100 * 3 = 2010. 65535% of nutrient 16 is 65535 * 50000 =
    // 3276750000, which needs all 32 unsigned bits: the function does not refuse it, and the check
    // against 24 bits is left to the reading of the field.
    const struct {
        std::uint16_t percent;
        int nutrient;
        std::uint32_t thousandths;
    } cases[] = {
        {50, 0, 500000},          {33, 11, 396},   {100, 14, 0},
        {65535, 14, 0},           {1, 15, 10},     {3, 3, 2010},
        {65535, 16, 3276750000u}, {999, 7, 99900}, {0, 16, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentToAmount(c.percent, c.nutrient), c.thousandths)
            << c.percent << "% of nutrient " << c.nutrient;
    }
    // Exact for every percentage and nutrient: the reference value / 100 * percent.
    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        // Takes every seventh percentage; EveryPercentageIsAWholeMultiple goes through all of
        // them.
        for (std::uint32_t p = 0; p <= 65535; p += 7) {
            ASSERT_EQ(percentToAmount(static_cast<std::uint16_t>(p), nutrient),
                      dailyValues[nutrient] / 100 * p)
                << p << "% of nutrient " << nutrient;
        }
    }
}

// What parseFoodLine must return for line, composed from the public scanners, which read every
// field by the full rules: the error text, or "" with the amounts and calories in *record.
std::string parseByScanners(const std::string& line, FoodRecord* record) {
    const char* text = line.c_str();
    const std::size_t length = std::strlen(text);  // the line ends at its first zero byte
    std::size_t pos = 0;
    // Takes each text in turn just to satisfy the scanner. The texts do not reach *record, so a
    // caller can compare only calories and amounts.
    std::string field;
    const char* const labels[] = {"Group", "Category", "Serving", "Description"};
    for (const char* label : labels) {
        if (const char* error = scanTextField(text, pos, field)) {
            return std::string("Invalid data for ") + label + ", " + error;
        }
        // A position beyond length means that the terminating zero stood where the separator
        // belongs. A position equal to length is still fine: after the last amount it means that
        // the line ended with its separator, and before that the next scan reads an empty field
        // and moves past the end.
        if (pos > length) {
            return "Invalid import line";
        }
    }
    std::uint16_t calories = 0;
    if (const char* error = scanCalories(text, pos, calories)) {
        return std::string("Invalid data for Calories, ") + error;
    }
    record->calories = calories;
    if (pos > length) {
        return "Invalid import line";
    }
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        if (const char* error = scanAmount(text, pos, record->amounts[i], i)) {
            return std::string("Invalid data for ") + nutrientNames[i] + ", " + error;
        }
        if (pos > length) {
            return "Invalid import line";
        }
    }
    return "";
}

// parseFoodLine reads plain amounts eight characters at a time, and near the end of a line from a
// copy of it; every result must still be the scanners' one.
void expectParsedAsByScanners(const std::string& line) {
    SCOPED_TRACE(line);
    auto parsed = newRecord();
    auto expected = newRecord();
    // In a buffer of exactly its size, so that AddressSanitizer catches any read past its end.
    const auto exact = std::make_unique<char[]>(line.size() + 1);
    std::memcpy(exact.get(), line.c_str(), line.size() + 1);
    const char* result = parseFoodLine(exact.get(), parsed.get());
    const std::string error = result == nullptr ? "" : result;
    // Comes first, since a refused line has no numbers to compare. On a mismatch ASSERT leaves
    // only this helper, so the calling loop goes on with its next line.
    ASSERT_EQ(error, parseByScanners(line, expected.get()));
    if (error.empty()) {
        EXPECT_EQ(parsed->calories, expected->calories);
        for (int i = 0; i < NUTRIENT_COUNT; ++i) {
            EXPECT_EQ(getU24(parsed->amounts[i]), getU24(expected->amounts[i])) << i;
        }
    }
}

TEST(CsvParser, AmountsReadAsByTheScanners) {
    // Lengths from 0 to 10 characters lie on both sides of the eight read at once, and the values
    // on both sides of the limits. "5\n6" puts a line feed inside the line, which ends a field
    // just as a comma does.
    const char* const amounts[] = {
        "",       "0",         "5",          "12345",     "123456",     "0000012", "65535",
        "16777",  "16778",     "16777.215",  "16777.216", "16777.2159", "1.",      ".",
        ".5",     "1.2345678", "1.23456789", "0.0000001", "5%",         "0%",      "%",
        "65535%", "65536%",    "1677%",      "1678%",     "336%",       "5%%",     "5.5%",
        "%5",     "~5~",       "'5.5'",      "\"50%\"",   "~5",         "5 ",      " 5",
        "5x",     "x",         "-1",         "5.x",       "1.2.3",      "5\r",     "5\n",
        "5\n6",   "5\r\n"};
    for (const char* amount : amounts) {
        // In every place, so that it is read from the line itself, from the copy of its end, and
        // at each distance from the end.
        for (int i = 0; i < NUTRIENT_COUNT; ++i) {
            expectParsedAsByScanners(lineWith(5 + static_cast<std::size_t>(i), amount));
        }
    }
    // Whole lines of random amounts, mostly plain ones, so that the switch to the copy of the
    // line's end falls on every amount.
    std::mt19937 random(20240601);
    // 40 of the 49 characters are digits, so long plain numbers are common. A drawn comma or line
    // feed can end the field early and shift the ones after it; both readers must still agree.
    const std::string characters = "0123456789012345678901234567890123456789.%,~'\" x\n";
    auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    for (int round = 0; round < 20000; ++round) {
        auto fields = food_test::baseFields();
        for (int i = 0; i < NUTRIENT_COUNT; ++i) {
            std::string amount;
            for (std::size_t n = pick(11); n > 0; --n) {
                amount += characters[pick(characters.size())];
            }
            fields[5 + static_cast<std::size_t>(i)] = amount;
        }
        std::string line = food_test::joinLine(fields);
        // About one line in ten loses its line feed and ends right at the terminating zero. It may
        // still be accepted if a drawn comma gave it more than 26 fields.
        if (pick(10) == 0) {
            line.pop_back();  // no line feed at the end
        }
        expectParsedAsByScanners(line);
    }
}

// readCommonAmount relies on this when it multiplies instead of calling percentToAmount.
TEST(CsvParser, EveryPercentageIsAWholeMultiple) {
    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        // p has to be wider than 16 bits: a 16-bit counter would wrap to 0 after 65535 and the
        // loop would never end.
        for (std::uint32_t p = 0; p <= 65535; ++p) {
            ASSERT_EQ(percentToAmount(static_cast<std::uint16_t>(p), nutrient),
                      dailyValues[nutrient] / 100 * p)
                << p << "% of nutrient " << nutrient;
        }
    }
}

}  // namespace
