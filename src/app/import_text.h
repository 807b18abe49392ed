// What every part of the import needs to know of a line's text: the directive, and the Group
// text as the databases are found by it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "app/csv_lines.h"
#include "pdb/pdb.h"

namespace csv_import {

constexpr const char kDirective[] = "#setdbsuffix ";
constexpr std::size_t kDirectiveLength = sizeof kDirective - 1;
constexpr std::size_t kMaxSuffix = 39;
// A database holds at most this many records; the line that would add one more is refused.
constexpr std::uint16_t kMaxRecords = PDB_MAX_RECORDS;

// Group names and suffixes become parts of file names: no slash or backslash may remain.
// Returns the length of text.
inline std::size_t replaceSlashes(char* text) {
    const std::size_t length = std::strlen(text);
    // Most texts hold neither: two searches then spare a look at each character.
    if (std::memchr(text, '/', length) != nullptr || std::memchr(text, '\\', length) != nullptr) {
        std::replace_if(
            text, text + length, [](char c) { return c == '/' || c == '\\'; }, '-');
    }
    return length;
}

// A line's Group text (zero-terminated) with its hash, worked out once for the lookups of one
// search for the group's database (ImportState::databaseFor), which the walk makes once a piece
// for each group the piece holds (Chunk::groups).
struct GroupText {
    explicit GroupText(std::string_view groupText)
        : text(groupText), hash(std::hash<std::string_view>{}(groupText)) {}

    std::string_view text;
    std::size_t hash;
};

}  // namespace csv_import
