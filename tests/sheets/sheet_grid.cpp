/*
 * Turns the XML of a saved spreadsheet into a Grid by scanning the string for tags, without
 * building a document tree. Two readers share the tag, attribute and entity helpers: the
 * OpenDocument one follows rows and cells in document order and expands repeat counts, while the
 * gnumeric one puts each cell at the row and column it names. Both finish by dropping trailing
 * empty cells and rows, so that grids from either program can be compared by size and position.
 * Malformed entities and a missing table or cell section end in std::runtime_error.
 */
#include "sheets/sheet_grid.h"

#include "sheets/food_sheet.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace nutrova::testing {
namespace {

// Whether tag (the text from '<' to '>') opens element name.
bool isTag(const std::string& tag, const std::string& name) {
    // The size check guards the read of the character after the name. That character must end the
    // name, or "text:s" would also match "<text:span>". End tags never match, as they begin with
    // "</".
    if (tag.compare(0, name.size() + 1, "<" + name) != 0 || tag.size() <= name.size() + 1) {
        return false;
    }
    const char next = tag[name.size() + 1];
    return next == ' ' || next == '>' || next == '/';
}

// The value of attribute name in tag (the text from '<' to '>'), or "" when it has none.
std::string attribute(const std::string& tag, const std::string& name) {
    // The leading space and the '="' make the whole name match, not the tail of a longer one. Only
    // values in double quotes are found, and they are returned with their entities still in place.
    const std::string key = " " + name + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t begin = at + key.size();
    return tag.substr(begin, tag.find('"', begin) - begin);
}

// XML character data with its entities and character references replaced.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string::npos) {
            throw std::runtime_error("an unterminated entity");
        }
        const std::string name = text.substr(i + 1, end - i - 1);
        static const std::pair<const char*, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        const auto named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                        [&](const auto& entity) { return name == entity.first; });
        if (named != std::end(kNamed)) {
            out += named->second;
        } else if (name.size() > 1 && name[0] == '#') {
            // Both "&#233;" and "&#xE9;" give code point 233: the digits start after "#" or after
            // "#x". A bare "&#;" fails the size test above and is thrown as unknown.
            const bool hex = name[1] == 'x';
            const auto c = std::strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
            out += utf8(std::u32string(1, static_cast<char32_t>(c)));
        } else {
            throw std::runtime_error("an unknown entity &" + name + ";");
        }
        // Resumes after the ';', so replaced text is not scanned again: "&amp;lt;" gives "&lt;",
        // not "<".
        i = end;
    }
    return out;
}

// The text of an OpenDocument cell's content: its paragraphs joined by line feeds, spaces and
// tabs given as elements restored, other elements (spans) left out.
std::string odsCellText(const std::string& content) {
    std::string out;
    int paragraphs = 0;
    bool inParagraph = false;
    for (std::size_t i = 0; i < content.size();) {
        if (content[i] != '<') {
            const std::size_t next = content.find('<', i);
            const std::size_t end = next == std::string::npos ? content.size() : next;
            // Text between paragraphs, such as the indentation of the XML, is not part of the
            // cell.
            if (inParagraph) {
                out += unescape(content.substr(i, end - i));
            }
            i = end;
            continue;
        }
        const std::size_t close = content.find('>', i);
        const std::string tag = content.substr(i, close - i + 1);
        if (isTag(tag, "text:p")) {
            if (paragraphs++ > 0) {
                out += '\n';
            }
            // A self-closing paragraph has no end tag to reset the flag. It still counts as a
            // paragraph, so an empty line in the cell survives.
            inParagraph = tag[tag.size() - 2] != '/';
        } else if (tag == "</text:p>") {
            inParagraph = false;
        } else if (isTag(tag, "text:s")) {
            // A run of spaces is stored as one element with a count, where no count means one:
            // text:c="3" appends three spaces.
            const std::string count = attribute(tag, "text:c");
            out.append(count.empty() ? 1 : std::strtoul(count.c_str(), nullptr, 10), ' ');
        } else if (isTag(tag, "text:tab")) {
            out += '\t';
        } else if (isTag(tag, "text:line-break")) {
            out += '\n';
        }
        // An unrecognised tag is skipped alone, so the text inside a span is still collected.
        i = close + 1;
    }
    return out;
}

// Only trailing cells and rows go; empty ones in between stay, because they hold the position of
// what follows.
void dropTrailingEmpty(Grid& grid) {
    for (auto& row : grid) {
        while (!row.empty() && row.back().type == GridCell::Type::Empty) {
            row.pop_back();
        }
    }
    // This must come after the cells are trimmed: a row of nothing but empty cells has only now
    // become an empty row.
    while (!grid.empty() && grid.back().empty()) {
        grid.pop_back();
    }
}

}  // namespace

Grid readFlatOds(const std::string& xml) {
    // The space after the name keeps this from matching "<table:table-row". The first match is the
    // first sheet, and the scan stops at its end tag.
    const std::size_t table = xml.find("<table:table ");
    const std::size_t tableEnd = xml.find("</table:table>", table);
    if (table == std::string::npos || tableEnd == std::string::npos) {
        throw std::runtime_error("no table in the document");
    }
    Grid grid;
    std::vector<GridCell>* row = nullptr;
    for (std::size_t i = xml.find('<', table + 1); i < tableEnd; i = xml.find('<', i + 1)) {
        const std::size_t close = xml.find('>', i);
        const std::string tag = xml.substr(i, close - i + 1);
        const bool selfClosing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        if (isTag(tag, "table:table-row")) {
            const std::string repeated = attribute(tag, "table:number-rows-repeated");
            const unsigned long count =
                repeated.empty() ? 1 : std::strtoul(repeated.c_str(), nullptr, 10);
            // Rows repeated many times are the empty rest of the sheet.
            for (unsigned long k = 0; k < (count > 1 ? 1 : count); ++k) {
                grid.emplace_back();
            }
            // Adding a row can move the grid's storage, so the pointer is taken anew for each row.
            // A self-closing row has no cells, hence null.
            row = selfClosing ? nullptr : &grid.back();
            continue;
        }
        const bool cellTag =
            isTag(tag, "table:table-cell") || isTag(tag, "table:covered-table-cell");
        if (!cellTag || row == nullptr) {
            continue;
        }
        GridCell cell;
        const std::string type = attribute(tag, "office:value-type");
        std::string content;
        if (!selfClosing) {
            const std::size_t end = xml.find("</table:", close);
            content = xml.substr(close + 1, end - close - 1);
            // Continues from the end tag, so the paragraph tags inside the cell are not visited as
            // table tags.
            i = end;
        }
        if (type == "string") {
            cell.type = GridCell::Type::Text;
            cell.text = odsCellText(content);
        } else if (type == "float" || type == "percentage" || type == "currency") {
            cell.type = GridCell::Type::Number;
            // Takes the stored value, not the displayed text: a cell that shows 138% for 1.375
            // gives 1.375.
            cell.number = std::strtod(attribute(tag, "office:value").c_str(), nullptr);
        } else if (!type.empty()) {
            // Keeps the type's name as the text, so a failure message can tell what kind of cell
            // turned up. A cell without a value type stays Empty.
            cell.type = GridCell::Type::Other;
            cell.text = type;
        }
        // An empty cell repeated 3 times must add three cells to keep later columns in place;
        // repeated 1000 times it adds one, which avoids huge rows. Cells with a value are repeated
        // in full.
        const std::string repeated = attribute(tag, "table:number-columns-repeated");
        const unsigned long count =
            repeated.empty() ? 1 : std::strtoul(repeated.c_str(), nullptr, 10);
        // Cells repeated many times are the empty rest of the row.
        row->insert(row->end(), cell.type == GridCell::Type::Empty && count > 64 ? 1 : count, cell);
    }
    dropTrailingEmpty(grid);
    return grid;
}

Grid readGnumericXml(const std::string& xml) {
    const std::size_t cells = xml.find("<gnm:Cells>");
    if (cells == std::string::npos) {
        throw std::runtime_error("no cells in the workbook");
    }
    const std::size_t cellsEnd = xml.find("</gnm:Cells>", cells);
    Grid grid;
    // The space in the search text keeps the enclosing "<gnm:Cells>" from matching.
    for (std::size_t i = xml.find("<gnm:Cell ", cells); i < cellsEnd;
         i = xml.find("<gnm:Cell ", i + 1)) {
        const std::size_t close = xml.find('>', i);
        const std::string tag = xml.substr(i, close - i + 1);
        std::string content;
        if (tag[tag.size() - 2] != '/') {
            const std::size_t end = xml.find("</gnm:Cell>", close);
            content = unescape(xml.substr(close + 1, end - close - 1));
        }
        // Rows and columns count from 0, so Row="3" needs a grid of four rows. Positions without a
        // cell element are left as default Empty cells, and cells may come in any order since the
        // grid only grows.
        const std::size_t r = std::strtoul(attribute(tag, "Row").c_str(), nullptr, 10);
        const std::size_t c = std::strtoul(attribute(tag, "Col").c_str(), nullptr, 10);
        if (grid.size() <= r) {
            grid.resize(r + 1);
        }
        if (grid[r].size() <= c) {
            grid[r].resize(c + 1);
        }
        GridCell& cell = grid[r][c];
        const std::string type = attribute(tag, "ValueType");
        if (type == "40" || type == "30") {
            cell.type = GridCell::Type::Number;
            cell.number = std::strtod(content.c_str(), nullptr);
        } else if (type == "60") {
            cell.type = GridCell::Type::Text;
            cell.text = content;
        } else {
            // Unlike the OpenDocument reader, this keeps the cell's content rather than its type.
            cell.type = GridCell::Type::Other;
            cell.text = content;
        }
    }
    dropTrailingEmpty(grid);
    return grid;
}

std::string describeCell(const GridCell& cell) {
    switch (cell.type) {
        case GridCell::Type::Empty:
            return "empty";
        case GridCell::Type::Number:
            // std::to_string prints six decimals, so 1.5 reads "number 1.500000" and two values
            // that differ only further down look the same in a message.
            return "number " + std::to_string(cell.number);
        case GridCell::Type::Text:
            return "text \"" + cell.text + "\"";
        default:
            return "other \"" + cell.text + "\"";
    }
}

}  // namespace nutrova::testing
