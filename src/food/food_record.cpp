#include "food/food_record.h"

#include <cstring>

#include "platform/byte_order.h"

const char* const nutrientNames[NUTRIENT_COUNT] = {
    "Calcium (mg)",   "Carbs, Total (g)",   "Carbs, Indigestible (g)",
    "Fat (g)",        "Fat, Saturated (g)", "Fat, Trans (g)",
    "Fiber (g)",      "Iron (mg)",          "Niacin (mg)",
    "Potassium (mg)", "Protein (g)",        "Riboflavin (mg)",
    "Selenium (mcg)", "Sodium (mg)",        "Sugars (g)",
    "Thiamin (mg)",   "Vitamin A (IU)",     "Vitamin B6 (mg)",
    "Vitamin C (mg)", "Vitamin E (IU)",     "Zinc (mg)",
};

const std::uint32_t dailyValues[NUTRIENT_COUNT] = {
    1000000, 300000, 0,       67000, 20000, 0,       25000, 10000, 20000, 3300000, 50000,
    1200,    30000,  2400000, 0,     1000,  5000000, 2000,  45000, 30000, 15000,
};

int foodRecordLength(const FoodRecord* record) {
    // Addressed through the record's bytes rather than the texts array, so that a record held in
    // a larger buffer is measured the same way.
    const char* description =
        reinterpret_cast<const char*>(record) + FOOD_FIXED_SIZE + record->descriptionOffset;
    return static_cast<int>(record->descriptionOffset + std::strlen(description) + FOOD_FIXED_SIZE +
                            1);
}

bool isValidFoodRecord(const std::uint8_t* bytes, std::size_t length) {
    if (length < static_cast<std::size_t>(FOOD_FIXED_SIZE)) {
        return false;
    }
    // A record that ends with a zero byte terminates every text that starts inside it, so only
    // the starts need checking; any other record needs a search for each text's zero.
    const bool endsWithZero = bytes[length - 1] == 0;
    for (int field = 0; field < 4; ++field) {
        const std::size_t offset = nutrova::getBE16(bytes + 2 * field);
        const std::size_t start = FOOD_FIXED_SIZE + offset;
        if (start >= length) {
            return false;
        }
        if (!endsWithZero && std::memchr(bytes + start, 0, length - start) == nullptr) {
            return false;
        }
    }
    return true;
}

void swapFoodRecordFields(FoodRecord* record) {
    record->groupOffset = endian_swap16(record->groupOffset);
    record->categoryOffset = endian_swap16(record->categoryOffset);
    record->servingOffset = endian_swap16(record->servingOffset);
    record->descriptionOffset = endian_swap16(record->descriptionOffset);
    record->calories = endian_swap16(record->calories);
}
