/*
 * Checks the food record as a block of bytes: five 16-bit fields, 21 amounts of three bytes each,
 * then zero-ended texts found through offsets that count from byte 73. One group of tests covers
 * records in memory, as the parser or buildRecord makes them, and their length. Another covers the
 * stored form, in which swapFoodRecordFields has made the 16-bit fields big-endian, and the check
 * that accepts or refuses such bytes. The helpers stored and setStoredOffset prepare that form, so
 * offsets changed after stored must be written high byte first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food_test_util.h"

namespace {

using food_test::buildRecord;

// The offsets count from the start of the texts, while length covers the whole record with its 73
// fixed bytes. For Fruit, Fresh, 1 cup and Apple the last text starts at 18, which gives 73 + 18 +
// 5 + 1 = 97.
struct LayoutCase {
    std::string group, category, serving, description;
    std::uint16_t offsets[4];
    int length;
};

// Records as the parser builds them: the texts one after the other, each after the zero of the
// one before.
TEST(FoodRecord, OffsetsAndLengthsOfParsedRecords) {
    const LayoutCase cases[] = {
        {"", "", "", "", {0, 1, 2, 3}, 77},
        {"Fruit", "Fresh", "1 cup", "Apple", {0, 6, 12, 18}, 97},
        {std::string(80, 'g'),
         std::string(80, 'c'),
         std::string(80, 's'),
         std::string(200, 'd'),
         {0, 81, 162, 243},
         517},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group + "/" + c.category + "/" + c.serving + "/" + c.description);
        // The base fields supply the rest of the line, so that the cases differ in their four
        // texts alone.
        auto fields = food_test::baseFields();
        fields[0] = c.group;
        fields[1] = c.category;
        fields[2] = c.serving;
        fields[3] = c.description;
        auto record = food_test::newRecord();
        // A null result means the line was parsed; otherwise the checks below would have no record
        // to look at.
        ASSERT_EQ(parseFoodLine(food_test::joinLine(fields).c_str(), record.get()), nullptr);
        EXPECT_EQ(record->groupOffset, c.offsets[0]);
        EXPECT_EQ(record->categoryOffset, c.offsets[1]);
        EXPECT_EQ(record->servingOffset, c.offsets[2]);
        EXPECT_EQ(record->descriptionOffset, c.offsets[3]);
        ASSERT_EQ(foodRecordLength(record.get()), c.length);
        const std::array<std::string, 4> texts = {c.group, c.category, c.serving, c.description};
        EXPECT_EQ(food_test::textsOf(record.get()), texts);
        // The record ends with the Description's zero (for four empty texts: four zero bytes).
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.get());
        EXPECT_EQ(bytes[c.length - 1], 0);
    }
}

TEST(FoodRecord, LengthFollowsTheDescriptionOffsetAlsoPastTheStructure) {
    // A record of some other program, longer than a FoodRecord, in a buffer of its own size.
    auto bytes = buildRecord({"G", "C", "S", std::string(600, 'd')});
    // The 6 stands for three one-letter texts with their zeros, which makes 680 bytes.
    EXPECT_EQ(foodRecordLength(reinterpret_cast<const FoodRecord*>(bytes.data())),
              73 + 6 + 600 + 1);
    // Offsets need not follow the importer's order: only the Description's counts.
    auto* record = reinterpret_cast<FoodRecord*>(bytes.data());
    record->descriptionOffset = 2;  // points at "S"
    EXPECT_EQ(foodRecordLength(record), 73 + 2 + 1 + 1);
}

TEST(FoodRecord, SwappedFieldsAreStoredBigEndianAtTheirOffsets) {
    // The bytes run from 1 to 16 without a repeat, so any wrong order or position shows up in the
    // comparison.
    FoodRecord record{};
    record.groupOffset = 0x0102;
    record.categoryOffset = 0x0304;
    record.servingOffset = 0x0506;
    record.descriptionOffset = 0x0708;
    record.calories = 0x090A;
    // putU24 writes the high byte first by itself, so the swap must leave the amounts alone.
    putU24(0x0B0C0D, record.amounts[0]);
    putU24(0x0E0F10, record.amounts[20]);
    record.texts[0] = 'x';
    swapFoodRecordFields(&record);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    const std::vector<std::uint8_t> head(bytes, bytes + 13);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    // Five 16-bit fields take 10 bytes and amounts[20] starts at 10 + 20 * 3 = 70, so the texts
    // begin at byte 73.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 70, bytes + 74),
              (std::vector<std::uint8_t>{14, 15, 16, 'x'}));
    // The same call serves both directions, so calling it once too often undoes the conversion.
    swapFoodRecordFields(&record);  // and back
    EXPECT_EQ(record.groupOffset, 0x0102);
    EXPECT_EQ(record.calories, 0x090A);
}

TEST(FoodRecord, U24Codec) {
    struct Case {
        std::uint32_t value;
        std::uint8_t bytes[3];
        std::uint32_t readBack;
    };
    const Case cases[] = {
        {0, {0, 0, 0}, 0},
        {65536, {1, 0, 0}, 65536},
        {0x123456, {0x12, 0x34, 0x56}, 0x123456},
        {16777215, {0xFF, 0xFF, 0xFF}, 16777215},
        {16777216, {0, 0, 0}, 0},  // higher bits dropped
        {0xFFABCDEF, {0xAB, 0xCD, 0xEF}, 0xABCDEF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The filler 0x55 occurs in none of the expected bytes, so a byte that putU24 failed to
        // write would show.
        std::uint8_t bytes[4] = {0x55, 0x55, 0x55, 0x55};
        putU24(c.value, bytes);
        EXPECT_EQ(bytes[0], c.bytes[0]);
        EXPECT_EQ(bytes[1], c.bytes[1]);
        EXPECT_EQ(bytes[2], c.bytes[2]);
        EXPECT_EQ(bytes[3], 0x55);  // nothing past the three bytes
        EXPECT_EQ(getU24(bytes), c.readBack);
    }
}

// The bytes of a record as stored in a file: 16-bit fields big-endian.
std::vector<std::uint8_t> stored(std::vector<std::uint8_t> bytes, std::size_t length) {
    // The vector came in by value, so the caller's record keeps its in-memory order.
    swapFoodRecordFields(reinterpret_cast<FoodRecord*>(bytes.data()));
    bytes.resize(length);
    return bytes;
}

// Fields 0 to 3 are Group, Category, Serving and Description, two bytes each. Offset 24 in field 2
// sets byte 4 to 0 and byte 5 to 24; bits above the low 16 are lost.
void setStoredOffset(std::vector<std::uint8_t>& bytes, int field, unsigned offset) {
    bytes[2 * field] = static_cast<std::uint8_t>(offset >> 8);
    bytes[2 * field + 1] = static_cast<std::uint8_t>(offset);
}

// A record is valid when each of its four offsets leads to a zero within the given bytes; the
// texts may overlap or be empty.
TEST(FoodRecord, ValidityOfStoredRecords) {
    const auto apple = stored(buildRecord({"Fruit", "Fresh", "1 cup", "Apple"}), 97);
    const auto empty = stored(buildRecord({"", "", "", ""}), 77);
    const auto large = stored(buildRecord({"G", "C", "S", std::string(700, 'd')}), 73 + 6 + 701);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool valid;
    };
    std::vector<Case> cases = {
        {"apple", apple, true},
        {"four empty texts", empty, true},
        {"longer than a FoodRecord", large, true},
        {"fixed part only", std::vector<std::uint8_t>(apple.begin(), apple.begin() + 73), false},
        {"shorter than the fixed part",
         std::vector<std::uint8_t>(apple.begin(), apple.begin() + 72), false},
        {"empty", {}, false},
        {"Description cut before its zero",
         std::vector<std::uint8_t>(apple.begin(), apple.begin() + 96), false},
    };
    // Each call starts from a fresh copy of the valid apple record and changes one offset, so the
    // result depends on that offset alone.
    auto offsetAt = [&](int field, unsigned offset, const char* name, bool valid) {
        auto bytes = apple;
        setStoredOffset(bytes, field, offset);
        cases.push_back({name, bytes, valid});
    };
    // The record has 97 - 73 = 24 bytes of text, so 23 is the last offset inside it and reads as
    // an empty text, while 24 is the first outside.
    offsetAt(0, 23, "Group starting at the last byte, the zero", true);
    offsetAt(1, 22, "Category at the Description's last letter", true);
    offsetAt(2, 24, "Serving starting just past the end", false);
    offsetAt(3, 0xFFFF, "Description far outside", false);
    {
        auto bytes = apple;
        bytes.back() = 'x';  // the Description's zero replaced: no zero after offset 18
        cases.push_back({"Description without its zero", bytes, false});
        auto moved = bytes;
        // Offset 0 reads Fruit up to the zero at 5, so the record passes although its last byte is
        // not a zero.
        setStoredOffset(moved, 3, 0);  // the Group's zero ends this text
        cases.push_back({"Description reading into Group", moved, true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the record's bytes on the heap, so that a read past them is caught.
        auto copy = std::make_unique<std::uint8_t[]>(c.bytes.size() + (c.bytes.empty() ? 1 : 0));
        // The empty case gets one spare byte but is still passed with size 0, so it has to be
        // refused by its length.
        std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
        EXPECT_EQ(isValidFoodRecord(copy.get(), c.bytes.size()), c.valid);
    }
}

}  // namespace
