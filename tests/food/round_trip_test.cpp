/*
 * Checks that the CSV writer and parser undo each other. A line is parsed into one record, written
 * out, and parsed again into a second record. The bytes of both records and the text of both
 * writings must agree, while the first written line may differ from the original input. A last
 * case pins down a text for which this does not hold.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "food/csv_parser.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "food_test_util.h"

namespace {

using food_test::newRecord;
using food_test::writtenLine;

// The record's bytes up to its length.
std::vector<std::uint8_t> bytesOf(const FoodRecord* record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
    // Stops at the used length, because the bytes after it keep the fill from newRecord and say
    // nothing about the parse.
    return {bytes, bytes + foodRecordLength(record)};
}

std::string amounts(const std::string& first) {
    std::string text = "," + first;
    for (int i = 1; i < 21; ++i) {
        // Gives every later nutrient its own value, so swapped columns would show: i = 12 adds
        // 444.2.
        text += "," + std::to_string(i * 37) + "." + std::to_string(i % 10);
    }
    return text + "\n";
}

TEST(CsvRoundTrip, LineRecordLineRecordKeepsTheBytes) {
    // The quoted texts here contain at most two of the three quote characters, which leaves the
    // writer one that can enclose them. The others cover empty texts, long texts and the calorie
    // values 0 and 65535.
    const std::string lines[] = {
        "Fruit,Fresh,1 cup,Apple,52" + amounts("0"),
        "~Nuts, mixed~,'say \"hi\"',\"it's\",  padded  ,65535" + amounts("16777.215"),
        "\"~'\",~\"~,'~\"',\"\",0" + amounts("50%"),
        ",,,,0" + amounts(".0009"),
        std::string(90, 'g') + "," + std::string(90, 'c') + "," + std::string(90, 's') + "," +
            std::string(250, 'd') + ",1" + amounts("335%"),
        "G,C,S,D,7,1%,2%,3%,4%,5%,6%,7%,8%,9%,10%,11%,12%,13%,14%,15%,16%,17%,18%,19%,20%,21%\n",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto first = newRecord();
        ASSERT_EQ(parseFoodLine(line.c_str(), first.get()), nullptr);
        const std::string written = writtenLine(first.get());
        auto second = newRecord();
        ASSERT_EQ(parseFoodLine(written.c_str(), second.get()), nullptr) << written;
        EXPECT_EQ(bytesOf(second.get()), bytesOf(first.get())) << written;
        EXPECT_EQ(writtenLine(second.get()), written);
    }
}

TEST(CsvRoundTrip, TextWithAllThreeQuotesDoesNotReadBack) {
    auto first = newRecord();
    ASSERT_EQ(parseFoodLine(("G,C,S,a\"b'c~d,1" + amounts("0")).c_str(), first.get()), nullptr);
    const std::string written = writtenLine(first.get());
    auto second = newRecord();
    // The tilde inside the text is written as it stands, neither doubled nor escaped.
    EXPECT_NE(written.find(",~a\"b'c~d~,"), std::string::npos) << written;
    // The tilde chosen as the quote ends the text early; the rest of it derails the line.
    const char* error = parseFoodLine(written.c_str(), second.get());
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Invalid data for Calories, Missing terminating quote character");
}

}  // namespace
