// The reader of pieces: cuts the file at read boundaries and parses each piece on any thread.
#include "app/import_chunks.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/import_text.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "platform/line_reader.h"

namespace csv_import {

void parseChunk(Chunk& chunk) {
    chunk.reads.clear();
    chunk.results.clear();
    chunk.error.clear();
    nutrova::LineReader lines(std::string_view(chunk.input.data(), chunk.size),
                              nutrova::LineRules::reads(kMaxRead), false, true);
    nutrova::LineRead& line = chunk.line;
    FoodRecord record;
    while (lines.next(line)) {
        const char* const text = line.text.data();
        Chunk::Read read{Chunk::Read::Kind::Blank, 0, 0, 0, 0, 0};
        if (line.blank) {
            chunk.reads.push_back(read);
            continue;
        }
        read.offset = static_cast<std::uint32_t>(chunk.results.size());
        if (text[0] == kDirective[0] && std::strncmp(text, kDirective, kDirectiveLength) == 0) {
            read.kind = Chunk::Read::Kind::Directive;
            chunk.results.insert(chunk.results.end(), text, text + std::strlen(text) + 1);
            chunk.reads.push_back(read);
            continue;
        }
        if (const char* error = parseFoodLine(text, &record)) {
            read.kind = Chunk::Read::Kind::Bad;
            chunk.error = error;
            chunk.reads.push_back(read);
            return;  // nothing after the first bad line is used
        }
        read.kind = Chunk::Read::Kind::Food;
        read.group = read.offset + FOOD_FIXED_SIZE + record.groupOffset;
        read.groupLength =
            static_cast<std::uint16_t>(replaceSlashes(record.texts + record.groupOffset));
        read.groupHash =
            GroupText(std::string_view(record.texts + record.groupOffset, read.groupLength)).hash;
        read.length = static_cast<std::uint16_t>(foodRecordLength(&record));
        swapFoodRecordFields(&record);
        const auto* bytes = reinterpret_cast<const char*>(&record);
        chunk.results.insert(chunk.results.end(), bytes, bytes + read.length);
        chunk.reads.push_back(read);
    }
    // The records stay in memory until their databases are written: room the growth left
    // unused is given back here, on the parsing thread.
    if (chunk.results.capacity() - chunk.results.size() > chunk.results.size() / 4) {
        // A copy rather than shrink_to_fit, which would hide running out of memory.
        std::vector<char>(chunk.results.begin(), chunk.results.end()).swap(chunk.results);
    }
}

ChunkReader::ChunkReader(std::FILE* file, std::size_t chunkBytes)
    : file_(file), chunkBytes_(chunkBytes), cutter_(nutrova::LineRules::reads(kMaxRead)) {
    // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part
    // of the first group.
    carry_.resize(nutrova::kByteOrderMark.size());
    carry_.resize(read(carry_.data(), carry_.size()));
    carry_.erase(carry_.begin(),
                 carry_.begin() + static_cast<std::ptrdiff_t>(nutrova::byteOrderMarkLength(
                                      std::string_view(carry_.data(), carry_.size()))));
}

void ChunkReader::next(Chunk& chunk) {
    chunk.input.resize(std::max(chunkBytes_, carry_.size()));
    std::memcpy(chunk.input.data(), carry_.data(), carry_.size());
    std::size_t filled = carry_.size();
    carry_.clear();
    for (;;) {
        filled += read(chunk.input.data() + filled, chunk.input.size() - filled);
        chunk.size = filled;
        if (ended_ || filled == 0) {
            return;
        }
        const std::size_t cut = cutter_.cut(std::string_view(chunk.input.data(), filled));
        if (cut > 0) {
            carry_.assign(chunk.input.data() + cut, chunk.input.data() + filled);
            chunk.size = cut;
            return;
        }
        // No read ends in the piece yet: it grows until one does or the file ends.
        chunk.input.resize(2 * chunk.input.size());
    }
}

std::size_t ChunkReader::read(char* into, std::size_t size) {
    std::size_t got = 0;
    while (!ended_ && got < size) {
        const std::size_t n = std::fread(into + got, 1, size - got, file_);
        got += n;
        if (n == 0) {
            ended_ = true;
            failed_ = std::ferror(file_) != 0;
        }
    }
    return got;
}

}  // namespace csv_import
