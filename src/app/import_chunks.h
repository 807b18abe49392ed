// The reader of pieces: the import's file cut into pieces that any thread parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "food/csv_form.h"
#include "food/line_notes.h"
#include "food/sheet_csv.h"
#include "platform/line_reader.h"

namespace csv_import {

// How the lines of a food list are read and parsed.
struct ListReading {
    nutrova::CsvForm form = nutrova::CsvForm::Handheld;
    // The sheet form's character set, decided for the whole file before its lines are parsed.
    nutrova::SheetCharset charset = nutrova::SheetCharset::Handheld;
    // Every line is parsed, bad ones and those after them too (the check); otherwise nothing
    // after the first bad line is parsed (the import).
    bool everyLine = false;
};

// The sheet form's record ends (nutrova::SheetRecordScanner) for the one reader of lines.
class SheetEnds final : public nutrova::RecordEnds {
  public:
    std::size_t findEnd(std::string_view bytes) override { return scanner_.findEnd(bytes); }
    void reset() override { scanner_.reset(); }

  private:
    nutrova::SheetRecordScanner scanner_;
};

// A piece of the file that starts at a read's start and ends at a read's end, where
// nutrova::PieceCutter cuts: the reads of such pieces, one after the other, are the reads of the
// whole file.
struct Chunk {
    // What one read of the piece gives, in file order.
    struct Read {
        enum class Kind : std::uint8_t { Blank, Directive, Food, Bad, Title } kind;
        std::uint16_t length;          // of the record
        std::uint16_t groupLength;     // of the record's Group text
        std::uint16_t spellingLength;  // of the group's spelling
        std::uint32_t offset;          // of the record or the directive's text in results
        std::uint32_t group;           // of the Group text in results
        std::uint32_t spelling;        // of the group's spelling (see below) in results
        std::size_t groupHash;         // of the Group text, as GroupText hashes it
    };
    // A warning for a food read: a text cut to its limit, or a character the handheld's set
    // lacks, stored as '?'.
    struct Note {
        std::uint32_t read;  // index in reads
        std::uint8_t field;  // 0 Group, 1 Category, 2 Serving, 3 Description
        bool cut;
        char32_t codePoint;  // the character replaced, when not cut
    };
    // A bad read: its error and where it lies in the read's text.
    struct Bad {
        std::uint32_t read;  // index in reads
        std::string error;
        int field;  // the field the error is in, -1 for the whole line
        std::size_t begin, end;
    };

    const ListReading* reading = nullptr;
    bool first = false;       // the file's first piece
    std::vector<char> input;  // the file's bytes; the first size are the piece
    std::size_t size = 0;
    std::vector<Read> reads;  // up to and including the first bad line, unless every line
    // Records in their stored form, directive texts, and for the sheet form each record's group
    // as the file spells it (slashes and backslashes made hyphens), zero-terminated: the name of
    // its file. The handheld form's spelling is the record's Group text.
    std::vector<char> results;
    std::vector<Note> notes;  // in read order
    std::vector<Bad> bad;     // in read order
    // Every line: each read's text in input, without its line end (as the parser took it).
    std::vector<std::string_view> shown;
    std::future<void> parsed;
    nutrova::LineRead line;  // the parser's, kept for its storage
    nutrova::LineNotes lineNotes;
};

// Parses every read of chunk as chunk.reading says, exactly as the reads of the whole file would
// be parsed. Touches nothing but chunk, so chunks are parsed on any thread.
void parseChunk(Chunk& chunk);

// Cuts an open file into chunks of chunkBytes bytes or less (see Chunk), after a byte-order mark
// that starts it; a chunk grows beyond chunkBytes only where no read ends in it. In the handheld
// form the bytes read go through detector too, as long as they are valid UTF-8 so far.
class ChunkReader {
  public:
    // reading must outlive the reader and the chunks it fills.
    ChunkReader(std::FILE* file, std::size_t chunkBytes, const ListReading& reading);

    // Whether bytes remain for another chunk.
    bool more() const { return !carry_.empty() || !ended_; }

    // True when a read error (not the end of the file) stopped reading.
    bool failed() const { return failed_; }

    // Fills chunk with the next piece of the file (chunk.size 0 when none is left).
    void next(Chunk& chunk);

    // The handheld form: what the bytes read so far look like (see detector above).
    const nutrova::SheetCharsetDetector& detector() const { return detector_; }

  private:
    std::size_t read(char* into, std::size_t size);

    std::FILE* file_;
    std::size_t chunkBytes_;
    const ListReading& reading_;
    SheetEnds ends_;  // the cutter's, in the sheet form
    nutrova::PieceCutter cutter_;
    nutrova::SheetCharsetDetector detector_;
    bool first_ = true;
    std::vector<char> carry_;  // bytes read past the last chunk's end
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace csv_import
