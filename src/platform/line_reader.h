// The one reader of a food list's lines: how bytes become the reads the parsers take, for both
// ways a list may be cut into lines, over a span of bytes.
//
// Bounded reads (LineRules::reads) are those of the C library's fgets on a stream opened in text
// mode where a carriage return followed by a line feed is one line end: every CR LF pair reads
// as a single LF, a lone CR stays data, and a read takes at most maxChars characters, stopping
// after the first line feed, so that a long line takes several reads. A read may hold zero bytes;
// a parser that takes it as a zero-terminated text sees it end at the first.
//
// Records (LineRules::records) end at the line feeds a RecordEnds accepts (for a form whose
// quoted fields may hold line ends, those outside quoted fields), with no length limit; a record's
// text is its bytes without the line end that ends it (LF, or CR LF).
//
// In both, a UTF-8 byte-order mark (EF BB BF) that starts the file belongs to no read.
//
// Pieces: PieceCutter tells where a file read in pieces may be cut so that the reads of the
// pieces, one after the other, are exactly the reads of the whole file; each piece can then be
// read on a thread of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nutrova {

// The UTF-8 byte-order mark.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The number of bytes of a byte-order mark that starts bytes: 3, or 0 when they start otherwise
// (also when they are a mark cut short).
std::size_t byteOrderMarkLength(std::string_view bytes);

// Where records end, for a form whose fields may hold line ends. Fed a file's bytes in order; a
// reader keeps one of its own, since it holds the state of the record being scanned.
class RecordEnds {
  public:
    static constexpr std::size_t npos = std::string_view::npos;

    virtual ~RecordEnds() = default;
    // Scans bytes, which continue those scanned since the construction, the last reset or the
    // last end found (the record's start). Returns the offset in bytes of the line feed that ends
    // the record, or npos when the record goes on past them.
    virtual std::size_t findEnd(std::string_view bytes) = 0;
    // Scans all of bytes, which continue those scanned before as for findEnd. Returns the length
    // of their part that ends with the last record end in them (the offset just past its line
    // feed), or 0 when no record ends in them; the state is then that of the record the last
    // bytes begin, as if findEnd had been called until it returned npos. This one calls findEnd;
    // a form whose scan can skip whole runs of bytes overrides it.
    virtual std::size_t findLastEnd(std::string_view bytes);
    // Starts a new record.
    virtual void reset() = 0;
};

// How bytes become reads: bounded reads, or records whose ends a RecordEnds finds.
struct LineRules {
    // Reads of at most maxChars characters (at least 1).
    static LineRules reads(std::size_t maxChars) { return LineRules{maxChars, nullptr}; }
    // Records; ends must outlive every reader and cutter given these rules, and be used by one
    // of them at a time.
    static LineRules records(RecordEnds& ends) { return LineRules{0, &ends}; }

    std::size_t maxChars;  // reads; 0 for records
    RecordEnds* ends;      // records; null for reads
};

// One read. A reader fills the same LineRead again and again, reusing its storage.
struct LineRead {
    // Bounded reads: the read's characters, its line feed included when it has one, followed by
    // a zero byte (not counted), held in storage, or in the span itself for a reader given bytes
    // it may write to (see LineReader). Records: the record's bytes in the span, without its line
    // end.
    std::string_view text;
    // The bytes of the span the read takes, [begin, end): its line end included (both bytes of a
    // CR LF), the byte-order mark before the first read not.
    std::size_t begin = 0, end = 0;
    // Bounded reads: the text read as a zero-terminated text is empty or a line feed alone.
    // Records: the record is empty.
    bool blank = false;
    std::string storage;
};

// The reads of a span of bytes, in order.
class LineReader {
  public:
    // bytes starts at a read's start; fileStart: it also starts the file, so that a byte-order
    // mark at its start is passed over (a mark is known only when its three bytes are in bytes:
    // a reader of a file in blocks gives the first at least three); fileEnd: it ends the file, so
    // that its last bytes are a read whatever they end with. When fileEnd is false, a read that
    // more bytes could still change is not given: next() returns false before it and more() tells
    // so. For records the rules' RecordEnds is reset first.
    LineReader(std::string_view bytes, const LineRules& rules, bool fileStart, bool fileEnd);

    // The same reads over size bytes at bytes that the reader may write to while it reads them,
    // which spares a bounded read its copy: its text is shown in the span, a zero written over
    // the byte after it (a read of a CR LF shows its carriage return as the line feed and has the
    // zero over the line feed). Only a read that ends where the span ends, with no byte after
    // it, is copied to storage. The bytes are as they were again at the next call of next() and
    // at the reader's end; until then the span holds them changed, so nothing else may write to
    // it, nor read it but through the read.
    LineReader(char* bytes, std::size_t size, const LineRules& rules, bool fileStart, bool fileEnd);

    ~LineReader() { restore(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Fills read with the next read and returns true; false when none is left (or, fileEnd
    // false, the next is not complete in the span).
    bool next(LineRead& read);

    // The bytes of the span taken by the reads so far, a byte-order mark passed over included.
    std::size_t position() const { return pos_; }

    // True when next() returned false before bytes that do not make a complete read.
    bool more() const { return pos_ < bytes_.size(); }

  private:
    bool nextBounded(LineRead& read);
    bool nextRecord(LineRead& read);
    // Puts back the bytes the last read in place wrote over.
    void restore() {
        if (saving_) {
            restoreBytes();
        }
    }
    void restoreBytes();

    std::string_view bytes_;
    LineRules rules_;
    bool fileEnd_;
    std::size_t pos_ = 0;
    char* writable_ = nullptr;  // bytes_'s bytes, when the reader may write to them
    bool saving_ = false;       // the last read was in place: saved_ holds what it wrote over
    std::size_t savedAt_ = 0;   // where: its last character and the byte after it
    char saved_[2] = {};
};

// Where a file read in pieces may be cut: each piece starts where the one before was cut (the
// first at the file's start), and the reads of all the pieces, each read by a LineReader of its
// own (fileStart for the first, fileEnd for the last), are the reads of the whole file.
//
// Bounded reads: after the last line feed of the piece; in a piece with no line feed, after the
// last whole read of maxChars characters that leaves at least one byte behind (that byte is no
// line feed, so a carriage return before it is data). Records: after the last record end,
// scanned in file order.
class PieceCutter {
  public:
    // For records, the rules' RecordEnds is this cutter's from here on.
    explicit PieceCutter(const LineRules& rules);

    // piece: the bytes from the last cut on (those the last call left behind first), with more
    // bytes of the file after them. Returns the length of the part to cut off as a piece; 0 when
    // no read ends in it yet: the piece must grow (call again with the same bytes and more).
    std::size_t cut(std::string_view piece);

  private:
    LineRules rules_;
    std::size_t scanned_ = 0;  // records: bytes at the piece's start already scanned
};

}  // namespace nutrova
