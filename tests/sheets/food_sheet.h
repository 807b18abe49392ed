// A food list as people keep it in a spreadsheet, and what the converter must make of it.
//
// The sheet holds 37 foods under a bold title row: accented names, texts with commas and with
// double quotes inside, texts starting with an apostrophe or a tilde, a Meat/Fish group, a group
// whose name holds an accented letter, characters the handheld's set lacks, cells formatted as
// percentages, numbers with thousands separators and with a fixed number of decimals, empty
// cells, and descriptions longer than the handheld keeps. Each cell keeps its value and its
// format, so the test can tell, for each way of saving the sheet as CSV, which value a food
// must arrive with: the raw value, or the value the cell's format shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nutrova::testing {

// A number cell: its value as decimal digits, its format.
struct SheetCell {
    enum class Kind { Empty, Number, Percentage };
    Kind kind = Kind::Empty;
    // The value as the cell shows it with enough decimals: for a percentage the percentage
    // itself (137.5 for a cell holding 1.375), else the number; digits and at most one '.'.
    std::string value;
    // The format's decimals; -1 for the general format, which shows every digit.
    int decimals = -1;
    // The format groups thousands with commas (10,191).
    bool grouped = false;
};

struct SheetFood {
    std::string texts[4];  // Group, Category, Serving, Description, UTF-8
    SheetCell calories;
    SheetCell amounts[21];
};

// How a program writes a number cell to CSV.
enum class CellSaving {
    Raw,      // the cell's value in full, a percentage as its percentage with the sign (137.5%)
    AsShown,  // what the cell's format shows (138%, 1.81, "10,191")
};

// The 37 foods, in sheet order.
const std::vector<SheetFood>& sheetFoods();

// The 26 column names of the title row, which is also the title row of a sheet export.
const std::vector<std::string>& columnNames();

// The sheet as a flat OpenDocument spreadsheet (.fods): the title row in bold, then the foods.
std::string flatOdsDocument();

// One food as the handheld keeps it once it has been imported, texts as Unicode code points.
struct StoredFood {
    std::u32string texts[4];  // Group with slashes as hyphens; unmappable characters as '?'
    std::uint32_t calories = 0;
    std::uint32_t amounts[21] = {};  // thousandths of the unit
};

// What food must become when the sheet is saved with saving and imported.
StoredFood storedFood(const SheetFood& food, CellSaving saving);

// The text's code points, a text's UTF-8 bytes, and its bytes in the handheld's set (Windows-1252;
// every code point of text must be in it).
std::u32string codePoints(const std::string& utf8);
std::string utf8(const std::u32string& text);
std::string handheldBytes(const std::u32string& text);
// Whether the handheld's set holds code point c.
bool handheldHas(char32_t c);

// The line the handheld form's export writes for food: each text between '"', or '\'' when it
// holds a '"', or '~' when it holds both; calories; amounts in their shortest form; a line feed.
std::string handheldLine(const StoredFood& food);

// The amount in thousandths as its shortest decimal text ("0", "1.5", "0.007").
std::string amountText(std::uint32_t thousandths);

}  // namespace nutrova::testing
