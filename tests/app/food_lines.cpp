/*
 * Turns short test arguments into CSV lines, stored records and databases, and reads databases
 * back as raw bytes. A line from foodLine goes through the program's parser into its stored form,
 * which makeDatabase writes and readRecords gives back for comparison. No state is kept between
 * calls: each function that opens a database also closes it.
 */
#include "food_lines.h"

#include <gtest/gtest.h>

#include "food/csv_parser.h"
#include "food/food_record.h"
#include "pdb/pdb.h"

namespace nutrova::testing {

std::string foodLine(const std::string& group, const std::string& description, int calories,
                     const std::string& amount) {
    std::string line =
        "\"" + group + "\",\"Fresh\",\"1 cup\",\"" + description + "\"," + std::to_string(calories);
    // With the four texts and the calories, the 21 amounts make a line of 26 fields.
    for (int i = 0; i < 21; ++i) {
        line += "," + amount;
    }
    return line + "\n";
}

std::string storedRecord(const std::string& line) {
    FoodRecord record;
    const char* error = parseFoodLine(line.c_str(), &record);
    EXPECT_EQ(error, nullptr) << line;
    int length = foodRecordLength(&record);
    swapFoodRecordFields(&record);
    return std::string(reinterpret_cast<const char*>(&record), static_cast<std::size_t>(length));
}

void makeDatabase(const std::string& path, const std::vector<std::string>& records) {
    Pdb* pdb = pdb_create(path.c_str());
    for (const auto& r : records) {
        pdb_addRecord(pdb, static_cast<std::uint16_t>(r.size()), r.data());
    }
    pdb_close(pdb);
}

std::vector<std::string> readRecords(const std::string& path) {
    Pdb* pdb = pdb_open(path.c_str());
    std::vector<std::string> records;
    for (unsigned i = 0; i < pdb_getNumRecords(pdb); ++i) {
        // The null buffer asks for the length alone, so that the string can be sized before the
        // second call fills it.
        int length = pdb_getRecord(pdb, static_cast<std::uint16_t>(i), nullptr);
        std::string bytes(static_cast<std::size_t>(length), '\0');
        pdb_getRecord(pdb, static_cast<std::uint16_t>(i), bytes.data());
        records.push_back(bytes);
    }
    pdb_close(pdb);
    return records;
}

std::string databaseName(const std::string& path) {
    Pdb* pdb = pdb_open(path.c_str());
    std::string name = pdb_getName(pdb);
    pdb_close(pdb);
    return name;
}

}  // namespace nutrova::testing
