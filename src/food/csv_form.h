// The two CSV forms a food list may take.
//
// Handheld is the form the handheld's own tools read and write: three quote characters, no
// escapes, bytes copied as they are (csv_parser.h, csv_writer.h). Sheet is the form spreadsheets
// write: only the double quote quotes, doubled inside, UTF-8 converted, grouped digits, decimal
// percentages and exponents (sheet_csv.h).
#pragma once

#include <string_view>

namespace nutrova {

enum class CsvForm { Handheld, Sheet };

// Sets form from its name, "handheld" or "sheet" exactly (case matters), and returns true;
// returns false, leaving form as it was, for any other name.
bool parseCsvForm(std::string_view name, CsvForm& form);

// The name parseCsvForm takes for form.
std::string_view csvFormName(CsvForm form);

}  // namespace nutrova
