// The reader of pieces: cuts the file at read boundaries and parses each piece on any thread.
#include "app/import_chunks.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/import_text.h"
#include "food/csv_parser.h"
#include "food/food_record.h"

namespace csv_import {

void parseChunk(Chunk& chunk) {
    chunk.reads.clear();
    chunk.results.clear();
    chunk.error.clear();
    const char* p = chunk.input.data();
    const char* const end = p + chunk.size;
    char text[kMaxRead + 1];
    FoodRecord record;
    while (p < end) {
        // One read: up to the first line feed (a CR LF read as one) or kMaxRead characters.
        const auto span = std::min(static_cast<std::size_t>(end - p), kMaxRead);
        std::size_t length = span;  // characters read
        std::size_t taken = span;   // bytes of the file they take
        if (const void* found = std::memchr(p, '\n', span)) {
            const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - p);
            taken = lineFeed + 1;
            length = lineFeed > 0 && p[lineFeed - 1] == '\r' ? lineFeed : lineFeed + 1;
        } else if (span == kMaxRead && p[span - 1] == '\r' && p + span < end && p[span] == '\n') {
            taken = span + 1;  // a CR LF at the limit: its line feed is the last character
        }
        std::memcpy(text, p, length);
        if (length < taken) {
            text[length - 1] = '\n';
        }
        text[length] = '\0';
        p += taken;

        Chunk::Read read{Chunk::Read::Kind::Blank, 0, 0, 0, 0, 0};
        if (text[0] == '\0' || (text[0] == '\n' && text[1] == '\0')) {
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
    : file_(file), chunkBytes_(chunkBytes) {
    // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part
    // of the first group.
    static constexpr char kMark[] = "\xEF\xBB\xBF";
    carry_.resize(3);
    carry_.resize(read(carry_.data(), 3));
    if (carry_.size() == 3 && std::memcmp(carry_.data(), kMark, 3) == 0) {
        carry_.clear();
    }
}

void ChunkReader::next(Chunk& chunk) {
    chunk.input.resize(chunkBytes_);
    std::memcpy(chunk.input.data(), carry_.data(), carry_.size());
    std::size_t filled = carry_.size();
    filled += read(chunk.input.data() + filled, chunkBytes_ - filled);
    carry_.clear();
    chunk.size = filled;
    if (ended_ || filled == 0) {
        return;
    }
    const char* const start = chunk.input.data();
    std::size_t cut = filled;
    while (cut > 0 && start[cut - 1] != '\n') {
        --cut;
    }
    if (cut == 0) {
        // A line longer than the chunk: cut after whole reads, leaving at least one byte
        // behind, which is then known to be no line feed (a carriage return before it is
        // data).
        cut = (filled - 1) / kMaxRead * kMaxRead;
    }
    carry_.assign(start + cut, start + filled);
    chunk.size = cut;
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
