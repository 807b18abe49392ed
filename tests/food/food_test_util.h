// Small helpers shared by the food record tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "food/food_record.h"

namespace food_test {

// A record on the heap, exactly FOOD_RECORD_MAX bytes, so that AddressSanitizer catches any
// write past its end.
std::unique_ptr<FoodRecord> newRecord();

// The 26 fields of an ordinary line: G, C, S, D, 52 and 21 zeros.
std::vector<std::string> baseFields();
// The fields joined by commas, followed by a line feed.
std::string joinLine(const std::vector<std::string>& fields);
// baseFields with field index replaced by text, as a line.
std::string lineWith(std::size_t index, const std::string& text);

// A record laid out as the importer lays it out, in a buffer of at least FOOD_RECORD_MAX bytes
// (larger when the texts need it), 16-bit fields in host order. Built by hand, independently of
// the parser.
std::vector<std::uint8_t> buildRecord(
    const std::array<std::string, 4>& texts, std::uint16_t calories = 0,
    const std::array<std::uint32_t, NUTRIENT_COUNT>& amounts = {});

// The four texts of a record whose 16-bit fields are in host order.
std::array<std::string, 4> textsOf(const FoodRecord* record);

// What writeFoodLine writes for record.
std::string writtenLine(const FoodRecord* record);

}  // namespace food_test
