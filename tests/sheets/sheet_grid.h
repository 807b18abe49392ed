// The cells of a spreadsheet file as a program saved it: the rows of its first sheet, each the
// cells from the first column to its last non-empty one. Reads the two plain XML forms the
// spreadsheet programs write: the flat OpenDocument spreadsheet (.fods) and gnumeric's own
// uncompressed XML.
#pragma once

#include <string>
#include <vector>

namespace nutrova::testing {

struct GridCell {
    enum class Type { Empty, Number, Text, Other };
    Type type = Type::Empty;
    std::string text;     // Text: the cell's text, UTF-8, paragraphs joined by line feeds
    double number = 0.0;  // Number: its value
};

using Grid = std::vector<std::vector<GridCell>>;

// Throws std::runtime_error when xml is not of the expected form.
Grid readFlatOds(const std::string& xml);
Grid readGnumericXml(const std::string& xml);

// A cell for a test message: "number 1.5", "text \"Apple\"", "empty".
std::string describeCell(const GridCell& cell);

}  // namespace nutrova::testing
