// Checking a food list without writing anything: every bad line with its own cause, as the
// import would report it, and every warning the import would print, in line order.
//
// The check walks the list exactly as the import does (the same reader of lines, the same
// parsers, groups, directive, database names and clash checks) but goes on past a bad line: a
// line the import would stop at is reported and left out, and the walk goes on with the next.
// A line is numbered as the import numbers it: each read of the handheld form (at most 1023
// characters), each record of the sheet form (a line break inside a quoted field starts no new
// line), blank lines and the directive counted, the byte-order mark part of no line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "food/csv_form.h"

struct ListCheck {
    struct BadLine {
        unsigned long long line;  // its number, from 1
        std::string message;      // what the import prints after "Error on line N: "
        // The field (0 Group to 25, the last amount) the error was found in; -1 when it
        // concerns the whole line (too few fields, a group whose file another group writes, a
        // database that is full).
        int field;
        // The line's text: its bytes as the parser took them (the handheld form's up to a zero
        // byte, the sheet form's with the line breaks inside quoted fields), without its line
        // end; in the file's own character set.
        std::string text;
        // The bytes of field in text, [begin, end), from its first character (an opening quote
        // included) to the comma that ends it, not included; the whole text when field is -1.
        std::size_t begin, end;
    };
    struct Warning {
        unsigned long long line;  // the line it is about; 0 for the whole file
        std::string text;         // the whole message as printed, without its line feed
    };

    std::vector<BadLine> badLines;  // in line order
    // In line order, the whole-file warning (the handheld form's UTF-8 warning) last. Holds the
    // notices too: a skipped title row, a directive whose argument is too long.
    std::vector<Warning> warnings;
    unsigned long long lines = 0;  // lines read, as the import's last message counts them
    unsigned long long foods = 0;  // good food lines
    std::size_t groups = 0;        // databases the import would write
};

// Checks the food list whose whole file is bytes, in form, on the calling thread. path is the
// name the whole-file warning gives the list. Requires that no import runs at the same time (the
// group cache is the process's one). Out of memory throws std::bad_alloc; other failures end
// the run through fatalError as they would the import's.
ListCheck checkFoodList(std::string_view bytes, nutrova::CsvForm form, const std::string& path);
