// The reader of pieces: the import's file cut into pieces that any thread parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace csv_import {

// A piece of the file that starts at a read's start and ends at a read's end: after a line
// feed, at the end of the file, or (inside a line longer than the piece) after a whole number of
// reads of kMaxRead characters that is not followed by a line feed. The reads of such pieces,
// one after the other, are the reads of the whole file: every rule of a read (the kMaxRead
// characters, CR LF as one line feed, a zero byte) starts afresh at a line feed.
struct Chunk {
    // What one read of the piece gives, in file order.
    struct Read {
        enum class Kind : std::uint8_t { Blank, Directive, Food, Bad } kind;
        std::uint16_t length;       // of the record
        std::uint16_t groupLength;  // of the record's Group text
        std::uint32_t offset;       // of the record or the directive's text in results
        std::uint32_t group;        // of the Group text in results
        std::size_t groupHash;      // of the Group text, as GroupText hashes it
    };

    std::vector<char> input;  // the file's bytes; the first size are the piece
    std::size_t size = 0;
    std::vector<Read> reads;    // up to and including the first bad line
    std::vector<char> results;  // records in their stored form, directive texts
    std::string error;          // the bad line's error text
    std::future<void> parsed;
};

// Parses every read of chunk, exactly as the import on one thread reads and parses them, up to
// the first bad line. Touches nothing but chunk, so chunks are parsed on any thread.
void parseChunk(Chunk& chunk);

// Cuts an open file into chunks of at most chunkBytes bytes (see Chunk), after a byte-order mark
// that starts it.
class ChunkReader {
  public:
    ChunkReader(std::FILE* file, std::size_t chunkBytes);

    // Whether bytes remain for another chunk.
    bool more() const { return !carry_.empty() || !ended_; }

    // True when a read error (not the end of the file) stopped reading.
    bool failed() const { return failed_; }

    // Fills chunk with the next piece of the file (chunk.size 0 when none is left).
    void next(Chunk& chunk);

  private:
    std::size_t read(char* into, std::size_t size);

    std::FILE* file_;
    std::size_t chunkBytes_;
    std::vector<char> carry_;  // bytes read past the last chunk's end
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace csv_import
