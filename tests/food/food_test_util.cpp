/*
 * Builds input lines and binary records for the food tests and turns records back into text, so
 * that a test can check the parser and the writer separately. Lines start from one list of default
 * fields, have a single field swapped and are then joined. Records are assembled byte by byte: a
 * fixed part, then zero-terminated texts that the fixed part finds by offset. Reading a record
 * back follows the same offsets, or goes through the real writer and a temporary file.
 */
#include "food_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "food/csv_writer.h"

namespace food_test {

std::unique_ptr<FoodRecord> newRecord() {
    auto record = std::make_unique<FoodRecord>();
    // The nonzero fill keeps a field or terminator that a parser forgot to write from passing as a
    // valid zero.
    std::memset(record.get(), 0xAB, sizeof(FoodRecord));
    return record;
}

std::vector<std::string> baseFields() {
    std::vector<std::string> fields = {"G", "C", "S", "D", "52"};
    fields.resize(5 + NUTRIENT_COUNT, "0");
    return fields;
}

std::string joinLine(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? "" : ",") + fields[i];
    }
    return line + "\n";
}

std::string lineWith(std::size_t index, const std::string& text) {
    auto fields = baseFields();
    // An index past the last field makes at() throw std::out_of_range instead of writing outside
    // the vector.
    fields.at(index) = text;
    return joinLine(fields);
}

std::vector<std::uint8_t> buildRecord(const std::array<std::string, 4>& texts,
                                      std::uint16_t calories,
                                      const std::array<std::uint32_t, NUTRIENT_COUNT>& amounts) {
    std::size_t size = FOOD_FIXED_SIZE;
    for (const auto& text : texts) {
        size += text.size() + 1;
    }
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, FOOD_RECORD_MAX), 0);
    auto* record = reinterpret_cast<FoodRecord*>(bytes.data());
    std::uint16_t offsets[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        // Offsets count from the end of the fixed part, not from the start of the record: texts G,
        // C, S, D get 0, 2, 4 and 6, each text taking one byte more for its terminator.
        offsets[i] = static_cast<std::uint16_t>(at);
        std::memcpy(bytes.data() + FOOD_FIXED_SIZE + at, texts[i].c_str(), texts[i].size() + 1);
        at += texts[i].size() + 1;
    }
    record->groupOffset = offsets[0];
    record->categoryOffset = offsets[1];
    record->servingOffset = offsets[2];
    record->descriptionOffset = offsets[3];
    record->calories = calories;
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        putU24(amounts[i], record->amounts[i]);
    }
    return bytes;
}

std::array<std::string, 4> textsOf(const FoodRecord* record) {
    const char* area = reinterpret_cast<const char*>(record) + FOOD_FIXED_SIZE;
    return {area + record->groupOffset, area + record->categoryOffset, area + record->servingOffset,
            area + record->descriptionOffset};
}

std::string writtenLine(const FoodRecord* record) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create a temporary file";
        return {};
    }
    EXPECT_TRUE(writeFoodLine(file, record));
    std::string text;
    std::rewind(file);
    char chunk[512];
    std::size_t n;
    // Reads in chunks until fread returns 0, so a line longer than 512 bytes still comes back
    // whole.
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

}  // namespace food_test
