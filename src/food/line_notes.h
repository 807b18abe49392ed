// What a CSV line parser tells besides the record: texts it cut, characters it replaced, the
// group as the file spells it, and where in the line an error lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nutrova {

struct LineNotes {
    // Bit f set: text field f (0 Group, 1 Category, 2 Serving, 3 Description) was longer than
    // its limit and was cut.
    std::uint8_t cutFields = 0;
    // Sheet form: characters the handheld's set lacks, each stored as '?', in line order.
    // Only characters the record keeps are listed (none from the part of a text cut away). An
    // invalid UTF-8 byte in a line read as UTF-8 is listed as U+FFFD, a zero byte as U+0000.
    struct Replaced {
        std::uint8_t field;
        char32_t codePoint;
    };
    std::vector<Replaced> replaced;
    // Sheet form: the Group text as the file spells it (UTF-8 bytes when the file is read as
    // UTF-8), unquoted, "" undoubled, blanks trimmed, the same characters the record keeps. A
    // line break inside the Group is spelled as the one blank it becomes, a zero byte as the '?'
    // it becomes; a byte that is not valid UTF-8 is kept as it is. Left empty by the handheld
    // parser.
    std::string groupSpelling;
    // On an error: the field (0..25) it was found in, -1 when it concerns the whole line; and
    // that field's bytes in the line, [errorBegin, errorEnd).
    //
    // A field's bytes run from its first character (an opening quote included) to the separator
    // that ends it, not included, or to the end of the line (its line end not included) when no
    // separator ends it, as for a quoted field without its closing quote. A whole-line error
    // (-1) covers the whole line without its line end.
    int errorField = -1;
    std::size_t errorBegin = 0, errorEnd = 0;

    // Back to the state of a new LineNotes, keeping the capacity of replaced and groupSpelling.
    void clear();
};

}  // namespace nutrova
