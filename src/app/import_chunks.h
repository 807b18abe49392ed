// The reader of pieces: the import's file cut into pieces that any thread parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_lines.h"
#include "food/csv_form.h"
#include "food/line_notes.h"
#include "food/sheet_csv.h"
#include "platform/line_reader.h"

namespace csv_import {

// How the lines of a food list are read and parsed.
struct ListReading {
    nutrova::CsvForm form = nutrova::CsvForm::Handheld;
    // The sheet form's character set: charset when fixed, otherwise that of the file up to the
    // end of each piece, which the whole file's may still overturn (ChunkReader::overturned).
    bool charsetFixed = false;
    nutrova::SheetCharset charset = nutrova::SheetCharset::Handheld;
    // Every line is parsed, bad ones and those after them too (the check); otherwise nothing
    // after the first bad line is parsed (the import).
    bool everyLine = false;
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
        std::uint32_t groupSlot;       // a food read's Group text's place in groups
    };
    // A distinct Group text of the piece's food reads (after slashes are replaced), in the order
    // of its first read: reads with equal Group texts have one slot, so that the walk finds a
    // group's database once a piece rather than once a line.
    struct Group {
        std::uint32_t text;  // in groupTexts, zero-terminated
        std::uint16_t length;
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
    // The walk keeps the results (the databases point at them) rather than copying them.
    bool resultsKept = true;
    // The piece this chunk held before and the results it parsed to, by which the next piece's
    // results are given their room at once when they are kept (0: no piece yet).
    std::size_t lastSize = 0;
    std::size_t lastResults = 0;
    bool first = false;                                               // the file's first piece
    nutrova::SheetCharset charset = nutrova::SheetCharset::Handheld;  // the sheet form's
    std::vector<char> input;  // the file's bytes; the first size are the piece
    std::size_t size = 0;
    std::vector<Read> reads;  // up to and including the first bad line, unless every line
    // Records in their stored form, directive texts, and for the sheet form each record's group
    // as the file spells it (slashes and backslashes made hyphens), zero-terminated: the name of
    // its file. The handheld form's spelling is the record's Group text.
    std::vector<char> results;
    std::vector<Group> groups;     // in order of first read
    std::vector<char> groupTexts;  // the texts of groups
    // The parser's table of groups by a hash of their text: indices in groups plus one, zero
    // for an empty place; kept for its storage.
    std::vector<std::uint32_t> groupTable;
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

// Takes the reads of a chunk one by one, as soon as each is parsed.
class ReadSink {
  public:
    virtual ~ReadSink() = default;
    // The read of chunk at index in file order, as parseChunk(chunk) would keep it in
    // chunk.reads[index]; record: a food read's record (its stored bytes, read.length of them,
    // valid during the call), which chunk.results does not hold. Its Group text is at
    // record + (read.group - read.offset); everything else read points at is in chunk.results.
    // chunk.notes, chunk.bad and chunk.shown hold what they would for the reads up to this one.
    // Returns false to stop the parsing after this read.
    virtual bool take(const Chunk& chunk, std::uint32_t index, const Chunk::Read& read,
                      const char* record) = 0;
};

// Parses chunk as parseChunk(chunk) does, but hands each read to sink as soon as it is parsed,
// before the next one is read, instead of keeping it in chunk.reads (which stays empty) and its
// record in chunk.results: on one thread, the reads are then applied with no copy of a record
// between the parser and its database. Stops after the read for which sink returns false.
void parseChunk(Chunk& chunk, ReadSink& sink);

// Cuts an open file into chunks of chunkBytes bytes or less (see Chunk), after a byte-order mark
// that starts it; a chunk grows beyond chunkBytes only where no read ends in it.
//
// Each piece goes through a SheetCharsetDetector as it is cut, in file order, and takes the
// character set of the file up to its end. A piece so read as UTF-8 reads as the whole file's
// set unless a byte further on shows the file is not UTF-8 after all (overturned()): a piece
// taken as the handheld's set before the file's first multi-byte sequence holds only ASCII,
// which reads alike in both sets, and once the file is not UTF-8 it never is again.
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

    // What the pieces cut so far (after detectRest, the whole file) look like.
    const nutrova::SheetCharsetDetector& detector() const { return detector_; }

    // Passes the rest of the file through the detector when its answer could still overturn
    // the set a piece was read in (for a walk that stopped before the end).
    void detectRest();

    // True when a piece was read as UTF-8 but the whole file (every byte through the detector)
    // is not.
    bool overturned() const {
        return tentativeUtf8_ && detector_.result() == nutrova::SheetCharset::Handheld;
    }

  private:
    std::size_t read(char* into, std::size_t size);
    void detect(Chunk& chunk);

    std::FILE* file_;
    std::size_t chunkBytes_;
    const ListReading& reading_;
    SheetEnds ends_;  // the cutter's, in the sheet form
    nutrova::PieceCutter cutter_;
    nutrova::SheetCharsetDetector detector_;
    bool tentativeUtf8_ = false;  // a piece was given the set UTF-8
    bool first_ = true;
    std::vector<char> carry_;  // bytes read past the last chunk's end
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace csv_import
