// Line-by-line reading of a text file.
//
// Reads like the C library's fgets on a stream opened in text mode where a carriage return
// followed by a line feed is one line end: every CR LF pair reads as a single LF on every
// platform, while a lone CR stays data. A read returns at most maxChars characters and stops
// after the first line feed, so a long line takes several reads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace nutrova {

class TextReader {
  public:
    TextReader() = default;
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Opens path for reading. Returns false, holding nothing, when it cannot be opened.
    bool open(const std::string& path);

    // Replaces line with the next read: up to maxChars characters (maxChars >= 1), ending with
    // the first line feed when it fits. The text may hold zero bytes. Returns false, with line
    // empty, at the end of the file or after a read error (see failed()).
    bool readLine(std::string& line, std::size_t maxChars);

    // True when a read error (not the end of the file) stopped reading.
    bool failed() const { return failed_; }

    void close();

  private:
    bool fill();

    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

}  // namespace nutrova
