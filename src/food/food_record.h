// The stored food record: its byte layout, the nutrient table and the codec helpers.
//
// A FoodRecord is exactly the bytes of one database record: five 16-bit fields, 21 amounts of
// three bytes each (big-endian thousandths of the nutrient's unit) and, from byte 73, the string
// area with the four zero-terminated texts Group, Category, Serving and Description. The four
// offsets count from the start of the string area.
//
// In a file the 16-bit fields are big-endian; while the parser fills a record and while the
// writer reads one they are in host order (swapFoodRecordFields turns them). The amounts are
// always big-endian and are only read and written through getU24 and putU24.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../platform/byte_order.h"

constexpr int FOOD_FIXED_SIZE = 73, FOOD_TEXT_MAX = 80, FOOD_DESCRIPTION_MAX = 200,
              NUTRIENT_COUNT = 21;

// The fixed part: five 16-bit fields and the amounts.
static_assert(FOOD_FIXED_SIZE == 5 * 2 + NUTRIENT_COUNT * 3);

// The longest record the CSV parser makes, and the size of a FoodRecord: the fixed part, then
// Group, Category and Serving of at most FOOD_TEXT_MAX characters and the Description of at most
// FOOD_DESCRIPTION_MAX, each with its terminating zero. The parser writes no further than this.
constexpr int FOOD_RECORD_MAX =
    FOOD_FIXED_SIZE + 3 * (FOOD_TEXT_MAX + 1) + (FOOD_DESCRIPTION_MAX + 1);
static_assert(FOOD_RECORD_MAX == 517);

// Packed so that the in-memory form is the stored form on every host: no padding between the
// fields and none at the end.
struct __attribute__((packed)) FoodRecord {
    std::uint16_t groupOffset, categoryOffset, servingOffset, descriptionOffset, calories;
    std::uint8_t amounts[NUTRIENT_COUNT][3];
    char texts[FOOD_RECORD_MAX - FOOD_FIXED_SIZE];
};

static_assert(sizeof(FoodRecord) == FOOD_RECORD_MAX);
static_assert(alignof(FoodRecord) == 1);
static_assert(offsetof(FoodRecord, groupOffset) == 0);
static_assert(offsetof(FoodRecord, categoryOffset) == 2);
static_assert(offsetof(FoodRecord, servingOffset) == 4);
static_assert(offsetof(FoodRecord, descriptionOffset) == 6);
static_assert(offsetof(FoodRecord, calories) == 8);
static_assert(offsetof(FoodRecord, amounts) == 10);
static_assert(offsetof(FoodRecord, texts) == FOOD_FIXED_SIZE);

// Largest amount a record can hold, in thousandths (16777.215 units).
constexpr std::uint32_t FOOD_AMOUNT_MAX = 0xFFFFFF;

// The 21 nutrients in record order: the names (also the field labels of the CSV parser's error
// texts) and the amount in thousandths that 100 percent stands for (0: no percentage form).
extern const char* const nutrientNames[NUTRIENT_COUNT];
extern const std::uint32_t dailyValues[NUTRIENT_COUNT];

// The value of an amount's three bytes, first byte most significant. Inline: it runs for every
// amount.
inline std::uint32_t getU24(const std::uint8_t bytes[3]) {
    return nutrova::getBE24(bytes);
}

// Stores the low 24 bits of value as an amount, most significant byte first; higher bits are
// dropped.
inline void putU24(std::uint32_t value, std::uint8_t bytes[3]) {
    nutrova::putBE24(bytes, value);
}

// Byte length of a record whose 16-bit fields are in host order: the fixed part, the string area
// up to the Description, the Description and its terminating zero.
int foodRecordLength(const FoodRecord* record);

// Guard for records made by other programs, given the record's stored bytes (16-bit fields
// big-endian, as in the file): true when length >= 73 and each of the four texts starts inside
// the record and has its terminating zero inside the record. Such a record may be longer than
// FOOD_RECORD_MAX; reading its texts through the offsets then stays inside its bytes.
bool isValidFoodRecord(const std::uint8_t* bytes, std::size_t length);

// Turns the five 16-bit fields between host order and big-endian (its own inverse).
void swapFoodRecordFields(FoodRecord* record);
