// The sheet form's writer, and the way back through the reader.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "food/csv_writer.h"
#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "food_test_util.h"

namespace {

using food_test::buildRecord;
using food_test::newRecord;
using nutrova::appendSheetLine;
using nutrova::LineNotes;
using nutrova::parseSheetLine;
using nutrova::SheetCharset;

const FoodRecord* asRecord(const std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<const FoodRecord*>(bytes.data());
}

std::string sheetLine(const FoodRecord* record) {
    std::string text;
    appendSheetLine(text, record);
    return text;
}

const std::string kZeros = [] {
    std::string zeros;
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        zeros += ",0";
    }
    return zeros;
}();

TEST(SheetWriter, TitleRowNamesTheColumns) {
    std::string text = "before\n";
    nutrova::appendSheetTitleRow(text);
    EXPECT_EQ(text,
              "before\nGroup,Category,Serving,Description,Calories,Calcium (mg),"
              "\"Carbs, Total (g)\",\"Carbs, Indigestible (g)\",Fat (g),\"Fat, Saturated (g)\","
              "\"Fat, Trans (g)\",Fiber (g),Iron (mg),Niacin (mg),Potassium (mg),Protein (g),"
              "Riboflavin (mg),Selenium (mcg),Sodium (mg),Sugars (g),Thiamin (mg),"
              "Vitamin A (IU),Vitamin B6 (mg),Vitamin C (mg),Vitamin E (IU),Zinc (mg)\n");
}

struct FieldCase {
    const char* name;
    std::string text;      // a text as the record holds it (Windows-1252)
    std::string expected;  // its field in the sheet line
};

TEST(SheetWriter, TextFields) {
    const FieldCase cases[] = {
        {"plain", "Apple", "Apple"},
        {"empty", "", ""},
        {"comma quoted", "Nuts, mixed", "\"Nuts, mixed\""},
        {"quote doubled", "5\" disc", "\"5\"\" disc\""},
        {"only a quote", "\"", "\"\"\"\""},
        {"apostrophe and tilde bare", "it's ~ok~", "it's ~ok~"},
        {"leading blank quoted", " a", "\" a\""},
        {"trailing blank quoted", "a ", "\"a \""},
        {"inner blank bare", "1 cup", "1 cup"},
        {"carriage return quoted", "a\rb", "\"a\rb\""},
        {"line feed quoted", "a\nb", "\"a\nb\""},
        {"tab bare", "a\tb", "a\tb"},
        {"accented letters to UTF-8", "Cr\xE8me br\xFBl\xE9\x65",
         "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65"},
        {"0x80 row to UTF-8", "\x80\x93\x9F", "\xE2\x82\xAC\xE2\x80\x9C\xC5\xB8"},
        {"undefined bytes as control characters", "\x81\x8D\x8F\x90\x9D",
         "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"no-break space and y with diaeresis", "\xA0\xFF", "\xC2\xA0\xC3\xBF"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = buildRecord({c.text, "C", "S", "D"}, 52);
        EXPECT_EQ(sheetLine(asRecord(bytes)), c.expected + ",C,S,D,52" + kZeros + "\n");
    }
}

TEST(SheetWriter, NumbersAsTheHandheldWriterWritesThem) {
    std::array<std::uint32_t, NUTRIENT_COUNT> amounts{};
    const std::uint32_t values[] = {0, 1000, 1500, 1050, 1005, 250, 7, 16777215};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        amounts[i] = values[i];
    }
    const auto bytes = buildRecord({"G", "C", "S", "D"}, 65535, amounts);
    std::string expected = "G,C,S,D,65535,0,1,1.5,1.05,1.005,0.25,0.007,16777.215";
    for (std::size_t i = std::size(values); i < NUTRIENT_COUNT; ++i) {
        expected += ",0";
    }
    EXPECT_EQ(sheetLine(asRecord(bytes)), expected + "\n");
    // The same numbers as the handheld form's line.
    const std::string handheld = food_test::writtenLine(asRecord(bytes));
    EXPECT_EQ(handheld.substr(handheld.find("65535")),
              expected.substr(expected.find("65535")) + "\n");
}

// Parses line (its line feed dropped) as UTF-8 and expects the record back byte for byte.
void expectSameRecord(const FoodRecord* record, const std::string& line) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\n');
    auto reread = newRecord();
    LineNotes notes;
    const char* error = parseSheetLine(std::string_view(line).substr(0, line.size() - 1),
                                       SheetCharset::Utf8, reread.get(), &notes);
    ASSERT_EQ(error, nullptr) << line << ": " << error;
    EXPECT_TRUE(notes.replaced.empty()) << line;
    EXPECT_EQ(notes.cutFields, 0) << line;
    const int length = foodRecordLength(record);
    ASSERT_EQ(foodRecordLength(reread.get()), length) << line;
    EXPECT_EQ(std::memcmp(record, reread.get(), static_cast<std::size_t>(length)), 0) << line;
}

TEST(SheetWriter, EveryByteComesBackInEveryText) {
    // Every byte but the zero, inside a text, in each of the four texts. A line feed comes back
    // as a blank (see below); a carriage return right before the closing quote and a quote at
    // either end are among the edges covered.
    for (unsigned byte = 1; byte < 256; ++byte) {
        if (byte == '\n') {
            continue;
        }
        const std::string c(1, static_cast<char>(byte));
        for (int field = 0; field < 4; ++field) {
            for (const std::string& text : {"a" + c + "b", c + "x", "x" + c, c + c}) {
                if (text.front() == ' ' || text.back() == ' ') {
                    continue;  // blanks at the ends are trimmed, see below
                }
                SCOPED_TRACE("byte " + std::to_string(byte) + " in field " + std::to_string(field));
                std::array<std::string, 4> texts = {"G", "C", "S", "D"};
                texts[static_cast<std::size_t>(field)] = text;
                const auto bytes = buildRecord(texts, 7);
                expectSameRecord(asRecord(bytes), sheetLine(asRecord(bytes)));
            }
        }
    }
}

TEST(SheetWriter, WhatCannotComeBack) {
    // A line feed in a text is a line break in a cell, read back as one blank; blanks at the ends
    // of a text are trimmed by every reader of the food layer; the record must hold neither.
    struct Case {
        const char* name;
        std::string text, readBack;
    };
    const Case cases[] = {
        {"line feed", "a\nb", "a b"},
        {"CR LF", "a\r\nb", "a b"},
        {"leading and trailing blanks", "  a b ", "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = buildRecord({c.text, "C", "S", "D"}, 1);
        const std::string line = sheetLine(asRecord(bytes));
        auto reread = newRecord();
        ASSERT_EQ(parseSheetLine(std::string_view(line).substr(0, line.size() - 1),
                                 SheetCharset::Utf8, reread.get(), nullptr),
                  nullptr);
        EXPECT_EQ(food_test::textsOf(reread.get())[0], c.readBack);
    }
}

TEST(SheetWriter, RandomRecordsComeBack) {
    std::mt19937 random(2022);
    std::uniform_int_distribution<int> byteOf(1, 255);
    std::uniform_int_distribution<std::uint32_t> amountOf(0, FOOD_AMOUNT_MAX);
    const std::size_t limits[4] = {FOOD_TEXT_MAX, FOOD_TEXT_MAX, FOOD_TEXT_MAX,
                                   FOOD_DESCRIPTION_MAX};
    for (int round = 0; round < 3000; ++round) {
        std::array<std::string, 4> texts;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t length = random() % (limits[i] + 1);
            for (std::size_t k = 0; k < length; ++k) {
                char c = static_cast<char>(byteOf(random));
                texts[i] += c == '\n' ? '"' : c;
            }
            while (!texts[i].empty() && texts[i].back() == ' ') {
                texts[i].pop_back();
            }
            while (!texts[i].empty() && texts[i].front() == ' ') {
                texts[i].erase(0, 1);
            }
        }
        std::array<std::uint32_t, NUTRIENT_COUNT> amounts{};
        for (auto& amount : amounts) {
            amount = random() % 4 == 0 ? 0 : amountOf(random);
        }
        const auto bytes = buildRecord(texts, static_cast<std::uint16_t>(random()), amounts);
        const std::string line = sheetLine(asRecord(bytes));
        ASSERT_NO_FATAL_FAILURE(expectSameRecord(asRecord(bytes), line));
    }
}

TEST(SheetWriter, ExportedFileIsReadAsUtf8AndItsRecordsFound) {
    // A file of a title row and three lines, one with an accented letter and one with a line
    // break in a cell, read back as the import reads it.
    std::string file;
    nutrova::appendSheetTitleRow(file);
    const auto first = buildRecord({"Caf\xE9", "Hot", "1 cup", "Black, \"strong\""}, 2);
    const auto second = buildRecord({"Caf\xE9", "Cold", "1 glass", "Iced\r"}, 5);
    const auto third = buildRecord({"Tea", "Hot", "1 cup", "x"}, 0);
    appendSheetLine(file, asRecord(first));
    appendSheetLine(file, asRecord(second));
    appendSheetLine(file, asRecord(third));

    nutrova::SheetCharsetDetector detector;
    detector.feed(file);
    ASSERT_EQ(detector.result(), SheetCharset::Utf8);
    nutrova::SheetRecordScanner scanner;
    std::vector<std::string> records;
    std::string_view rest = file;
    for (std::size_t end; (end = scanner.findEnd(rest)) != nutrova::SheetRecordScanner::npos;) {
        records.emplace_back(rest.substr(0, end + 1));
        rest.remove_prefix(end + 1);
    }
    ASSERT_TRUE(rest.empty());
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(nutrova::isSheetTitleRow(records[0]));
    expectSameRecord(asRecord(first), records[1]);
    expectSameRecord(asRecord(second), records[2]);
    expectSameRecord(asRecord(third), records[3]);
}

}  // namespace
