// Builders of CSV food lines and readers of the databases the program writes, for the driver
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nutrova::testing {

// A valid food line with the given texts (double-quoted), calories and all 21 amounts set to
// amount, ending with a line feed.
std::string foodLine(const std::string& group, const std::string& description = "Apple",
                     int calories = 52, const std::string& amount = "0");

// The stored form (16-bit fields big-endian) of a valid CSV line's record.
std::string storedRecord(const std::string& line);

// Writes a database at path holding records.
void makeDatabase(const std::string& path, const std::vector<std::string>& records);

// The records of the database file at path, each as its bytes, read with the program's own
// PDB reader.
std::vector<std::string> readRecords(const std::string& path);

// The database name stored in the header of the file at path.
std::string databaseName(const std::string& path);

}  // namespace nutrova::testing
