// Line-by-line reading of a text file: the bounded reads of line_reader.h, taken from a file.
//
// Reads like the C library's fgets on a stream opened in text mode where a carriage return
// followed by a line feed is one line end: every CR LF pair reads as a single LF on every
// platform, while a lone CR stays data. A read returns at most maxChars characters and stops
// after the first line feed, so a long line takes several reads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/line_reader.h"

namespace nutrova {

class TextReader {
  public:
    TextReader() = default;
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Opens path for reading. Returns false, holding nothing, when it cannot be opened.
    bool open(const std::string& path);

    // Before the first read: passes over a UTF-8 byte-order mark (EF BB BF) that starts the file,
    // so that the reads see the file as if it had none. Any other start is read as it is.
    void skipByteOrderMark();

    // Replaces line with the next read: up to maxChars characters, ending with the first line
    // feed when it fits. maxChars must be at least 1 (checkPrecondition). The text may hold zero
    // bytes. Returns false, with line empty, at the end of the file or after a read error (see
    // failed()).
    bool readLine(std::string& line, std::size_t maxChars);

    // The same read into the reader's own storage: line shows the characters where the reader
    // holds them, followed by a zero byte (not counted in line), and stays valid until the next
    // read, open or close.
    bool readLine(std::string_view& line, std::size_t maxChars);

    // True when a read error (not the end of the file) stopped reading.
    bool failed() const { return failed_; }

    void close();

  private:
    bool fill();
    bool nextRead(std::size_t maxChars);

    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;  // the bytes read and not yet taken are [pos_, end_)
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    LineRead read_;  // the last read
    bool eof_ = false;
    bool failed_ = false;
};

}  // namespace nutrova
