/*
 * Checks how food records become CSV text, from single amounts and quote choices up to whole lines
 * and a buffered writer. Records are built as raw bytes, viewed through asRecord and turned into
 * text by writtenLine, whose result is compared with lines spelled out here. Amounts are in
 * thousandths, and formatAmount returns them in a buffer that its next call overwrites.
 * FoodLineWriter must give the same bytes as writeFoodLine, and its output and failures are
 * checked after a flush.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "food/csv_writer.h"
#include "food/food_record.h"
#include "food_test_util.h"
#include "support/temp_dir.h"

namespace {

using food_test::buildRecord;
using food_test::writtenLine;
using nutrova::chooseQuote;
using nutrova::formatAmount;

// A view into the vector, not a copy: the vector must outlive the pointer, and resizing it can
// leave the pointer dangling.
const FoodRecord* asRecord(const std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<const FoodRecord*>(bytes.data());
}

TEST(CsvWriter, FormatAmount) {
    // Zeros after the last non-zero decimal are dropped, those before it stay: 1050 is 1 with
    // remainder 050 and gives 1.05.
    const std::pair<unsigned long, const char*> cases[] = {
        {0, "0"},
        {1000, "1"},
        {1500, "1.5"},
        {1050, "1.05"},
        {1005, "1.005"},
        {250, "0.25"},
        {7, "0.007"},
        {16777215, "16777.215"},
        {10, "0.01"},
        {100, "0.1"},
        {999, "0.999"},
        {12340, "12.34"},
        {16777000, "16777"},
        {4294967295ul, "4294967.295"},
    };
    for (const auto& [thousandths, text] : cases) {
        EXPECT_STREQ(formatAmount(thousandths), text) << thousandths;
    }
    // With a 32-bit unsigned long, ULONG_MAX is the 4294967295 already in the table.
    if (ULONG_MAX == 18446744073709551615ull) {
        EXPECT_STREQ(formatAmount(ULONG_MAX), "18446744073709551.615");
    }
}

// The shortest text, built digit by digit, is the one the printf formats give.
TEST(CsvWriter, FormatAmountMatchesItsPrintfForm) {
    // The last non-zero decimal sets the format, so digits are tested from the right: 1050 leaves
    // d1 = 0, d2 = 5, d3 = 0, and the second branch prints 1.05.
    auto reference = [](unsigned long v) {
        const unsigned long w = v / 1000;
        const int r = static_cast<int>(v % 1000), d1 = r / 100, d2 = r % 100 / 10, d3 = r % 10;
        char text[32];
        if (d3 != 0) {
            std::snprintf(text, sizeof text, "%lu.%d%d%d", w, d1, d2, d3);
        } else if (d2 != 0) {
            std::snprintf(text, sizeof text, "%lu.%d%d", w, d1, d2);
        } else if (d1 != 0) {
            std::snprintf(text, sizeof text, "%lu.%d", w, d1);
        } else {
            std::snprintf(text, sizeof text, "%lu", w);
        }
        return std::string(text);
    };
    // Up to 30000 each value is tried, so all 1000 remainders occur. The later stride of 9973
    // shares no factor with 1000, so the remainders keep varying while the loop stays short.
    for (unsigned long v = 0; v <= 16777215; v += (v < 30000 ? 1 : 9973)) {
        ASSERT_EQ(formatAmount(v), reference(v)) << v;
    }
}

TEST(CsvWriter, FormatAmountReusesOneBuffer) {
    const char* first = formatAmount(1500);
    const char* second = formatAmount(7);
    // On char pointers this compares addresses. A caller who still needs the first text must copy
    // it before the next call.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "0.007");
}

TEST(CsvWriter, ChooseQuote) {
    // The double quote is preferred, then the single quote if the text holds a double one, then
    // the tilde if it holds both, even when a tilde is in the text too.
    const std::pair<const char*, char> cases[] = {
        {"", '"'},       {"Apple", '"'}, {"it's", '"'},     {"a~b", '"'}, {"say \"hi\"", '\''},
        {"\"~\"", '\''}, {"\"'", '~'},   {"a\"b'c~d", '~'},
    };
    for (const auto& [text, quote] : cases) {
        EXPECT_EQ(chooseQuote(text), quote) << text;
    }
}

std::string zeros(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += ",0";
    }
    return text;
}

TEST(CsvWriter, Lines) {
    std::array<std::uint32_t, NUTRIENT_COUNT> amounts{};
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        // Amounts that differ from column to column make a swapped or repeated column visible.
        amounts[i] = static_cast<std::uint32_t>(i) * 1005;
    }
    std::string amountTexts;
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        // The text is copied into the string before the next call reuses the buffer.
        amountTexts += std::string(",") + formatAmount(amounts[i]);
    }
    // Pins the start as literal text, so that the expected line does not rest on formatAmount
    // alone.
    EXPECT_EQ(amountTexts.substr(0, 20), ",0,1.005,2.01,3.015,");

    struct Case {
        const char* name;
        std::vector<std::uint8_t> record;
        std::string line;
    };
    // Each text gets its own quote and is written as stored, without escaping: the tildes inside
    // the third text of the quote case are not doubled.
    const Case cases[] = {
        {"apple", buildRecord({"Fruit", "Fresh", "1 cup", "Apple"}, 52),
         "\"Fruit\",\"Fresh\",\"1 cup\",\"Apple\",52" + zeros(21) + "\n"},
        {"empty texts", buildRecord({"", "", "", ""}), "\"\",\"\",\"\",\"\",0" + zeros(21) + "\n"},
        {"quote choices", buildRecord({"say \"hi\"", "it's \"x\"", "~\"'~", "a'b"}, 65535),
         "'say \"hi\"',~it's \"x\"~,~~\"'~~,\"a'b\",65535" + zeros(21) + "\n"},
        {"blanks and commas as stored", buildRecord({" a, b ", ",", "  ", "x,y"}, 1),
         "\" a, b \",\",\",\"  \",\"x,y\",1" + zeros(21) + "\n"},
        {"amounts", buildRecord({"G", "C", "S", "D"}, 7, amounts),
         "\"G\",\"C\",\"S\",\"D\",7" + amountTexts + "\n"},
        {"largest amount", buildRecord({"G", "C", "S", "D"}, 0, {16777215}),
         "\"G\",\"C\",\"S\",\"D\",0,16777.215" + zeros(20) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writtenLine(asRecord(c.record)), c.line);
    }
}

TEST(CsvWriter, TextsAreFoundThroughTheOffsetsOnly) {
    // Offsets in any order, sharing text: each field reads from its own offset to its zero.
    auto bytes = buildRecord({"Fruit", "Fresh", "1 cup", "Apple"});
    // The texts start at 0, 6, 12 and 18, so offset 2 skips two letters of Fruit and 14 skips the
    // "1 " of "1 cup".
    auto* record = reinterpret_cast<FoodRecord*>(bytes.data());
    record->groupOffset = 18;       // Apple
    record->categoryOffset = 2;     // uit
    record->servingOffset = 14;     // cup
    record->descriptionOffset = 0;  // Fruit
    EXPECT_EQ(writtenLine(record), "\"Apple\",\"uit\",\"cup\",\"Fruit\",0" + zeros(21) + "\n");

    // A double quote in a text no offset leads to does not change the quotes of the others.
    auto skipped = buildRecord({"Fruit", "say \"x\"", "1 cup", "Apple"});
    auto* skipping = reinterpret_cast<FoodRecord*>(skipped.data());
    skipping->categoryOffset = skipping->groupOffset;
    EXPECT_EQ(writtenLine(skipping),
              "\"Fruit\",\"Fruit\",\"1 cup\",\"Apple\",0" + zeros(21) + "\n");
}

TEST(CsvWriter, RecordLongerThanAFoodRecordIsWrittenWhole) {
    // Held in a buffer of exactly its own size, so that a read past its end is caught.
    const std::string description(3000, 'd');
    auto bytes = buildRecord({"G", "C", std::string(1000, 's'), description}, 9);
    // The fixed part takes 73 bytes and each text its length plus a zero, 4079 bytes in all.
    bytes.resize(73 + 2 + 2 + 1001 + 3001);
    bytes.shrink_to_fit();
    EXPECT_EQ(writtenLine(asRecord(bytes)), "\"G\",\"C\",\"" + std::string(1000, 's') + "\",\"" +
                                                description + "\",9" + zeros(21) + "\n");
}

// Many lines through one FoodLineWriter, enough for several buffers' worth, with a line longer
// than the whole buffer among them: the file holds what writeFoodLine writes line by line.
TEST(CsvWriter, LineWriterWritesTheBytesOfWriteFoodLine) {
    std::array<std::uint32_t, NUTRIENT_COUNT> amounts{};
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        // With 21 amounts the largest is 20 * 799999 = 15999980, which still fits in the 24 bits
        // of a stored amount.
        amounts[i] = static_cast<std::uint32_t>(i) * 799999 % 16777216;
    }
    std::vector<std::vector<std::uint8_t>> records = {
        buildRecord({"Fruit", "Fresh", "1 cup", "Apple"}, 52),
        buildRecord({"say \"hi\"", "it's \"x\"", "~\"'~", std::string(200, 'd')}, 65535, amounts),
        buildRecord({"", "", "", ""}),
    };
    // Four offsets to one text of 65,000 characters: a line of over 260,000 bytes.
    auto huge = buildRecord({std::string(65000, 'h'), "", "", ""}, 1);
    auto* hugeRecord = reinterpret_cast<FoodRecord*>(huge.data());
    hugeRecord->categoryOffset = hugeRecord->servingOffset = hugeRecord->descriptionOffset = 0;

    nutrova::testing::TempDir dir;
    const std::string path = dir.file("lines.csv");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string expected;
    {
        FoodLineWriter writer(file);
        for (int n = 0; n < 3000; ++n) {
            // Both choices are existing vectors, so the pointer stays good for the two uses below.
            // The huge line comes midway, with ordinary lines before and after it.
            const auto* record = asRecord(n == 1500 ? huge : records[n % records.size()]);
            writer.write(record);
            expected += writtenLine(record);
        }
        EXPECT_TRUE(writer.flush());
        EXPECT_TRUE(writer.flush());  // nothing left to write
    }
    // Closing hands on what stdio still holds, so it has to come before the file is read back.
    std::fclose(file);
    // Guards the test itself: at 786432 bytes or fewer, too few buffers might have been filled.
    ASSERT_GT(expected.size(), 3 * 256 * 1024u);
    EXPECT_EQ(nutrova::testing::readFile(path), expected);
}

TEST(CsvWriter, ReportsAFailedWrite) {
    nutrova::testing::TempDir dir;
    const std::string path = dir.file("foods.csv");
    nutrova::testing::writeFile(path, "");
    // Mode "r" does not create a file, hence the empty one written first. Writing to a read-only
    // stream then fails without needing a full disk.
    std::FILE* readOnly = std::fopen(path.c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    auto bytes = buildRecord({"Fruit", "Fresh", "1 cup", "Apple"}, 52);
    EXPECT_FALSE(writeFoodLine(readOnly, asRecord(bytes)));

    // The line writer reports it at the flush and keeps reporting it.
    FoodLineWriter writer(readOnly);
    writer.write(asRecord(bytes));
    EXPECT_FALSE(writer.flush());
    EXPECT_FALSE(writer.flush());
    std::fclose(readOnly);
}

}  // namespace
