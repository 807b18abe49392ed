#include "platform/text_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/fatal.h"
#include "platform/files.h"

namespace nutrova {

namespace {

constexpr std::size_t kBlockSize = 1 << 16;

// The number of leading bytes of text[0, length) that can be copied as they are: up to the first
// line feed, or to the carriage return just before it, or, without a line feed, to a carriage
// return that ends the bytes (the next byte, not yet read, may be a line feed). Every other
// carriage return is data.
std::size_t ordinaryRun(const char* text, std::size_t length) {
    const void* found = std::memchr(text, '\n', length);
    if (found != nullptr) {
        const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - text);
        return lineFeed > 0 && text[lineFeed - 1] == '\r' ? lineFeed - 1 : lineFeed;
    }
    return length > 0 && text[length - 1] == '\r' ? length - 1 : length;
}

}  // namespace

TextReader::~TextReader() {
    close();
}

bool TextReader::open(const std::string& path) {
    close();
    file_ = openForReading(path);
    if (file_ == nullptr) {
        return false;
    }
    buffer_.resize(kBlockSize + 1);
    pos_ = end_ = 0;
    eof_ = failed_ = borrowing_ = false;
    return true;
}

void TextReader::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // Bytes still buffered belong to the closed file: a later read must not see them.
    pos_ = end_ = 0;
    borrowing_ = false;
}

void TextReader::skipByteOrderMark() {
    static constexpr char kMark[] = "\xEF\xBB\xBF";
    constexpr std::size_t kMarkSize = sizeof kMark - 1;
    // A stream other than a regular file may hand out fewer bytes per read than asked for.
    while (end_ - pos_ < kMarkSize && fill()) {
    }
    if (end_ - pos_ >= kMarkSize && std::memcmp(buffer_.data() + pos_, kMark, kMarkSize) == 0) {
        pos_ += kMarkSize;
    }
}

void TextReader::restoreBorrowedByte() {
    if (borrowing_) {
        buffer_[borrowed_] = borrowedByte_;
        borrowing_ = false;
    }
}

// Hands out the length bytes at pos_ as the line, borrowing the byte behind them for its
// terminating zero (the spare byte behind the buffer when they end the bytes read).
std::string_view TextReader::lineAt(std::size_t length) {
    char* const start = buffer_.data() + pos_;
    borrowed_ = pos_ + length;
    borrowedByte_ = buffer_[borrowed_];
    borrowing_ = true;
    buffer_[borrowed_] = '\0';
    pos_ += length;
    return {start, length};
}

// Moves any unread bytes to the front of the buffer and reads more behind them.
// Returns false when no byte could be added.
bool TextReader::fill() {
    if (eof_ || file_ == nullptr) {
        return false;
    }
    if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    std::size_t got = std::fread(buffer_.data() + end_, 1, kBlockSize - end_, file_);
    end_ += got;
    if (got == 0) {
        eof_ = true;
        failed_ = std::ferror(file_) != 0;
        return false;
    }
    return true;
}

bool TextReader::readLine(std::string& line, std::size_t maxChars) {
    checkPrecondition(maxChars >= 1, "TextReader::readLine reads at least one character");
    restoreBorrowedByte();
    return copyLine(line, maxChars);
}

// A line that lies whole in the buffer and whose end is plain is handed out where it lies: ended
// by a line feed, by a CR LF (the line feed then moves onto the carriage return), by the limit
// (unless a carriage return stands at it, which may start a CR LF), or by the end of the file.
// Every other line is copied. Lines up to half a block always fit behind the bytes kept by fill.
bool TextReader::readLine(std::string_view& line, std::size_t maxChars) {
    checkPrecondition(maxChars >= 1, "TextReader::readLine reads at least one character");
    restoreBorrowedByte();
    line = {};
    if (file_ == nullptr && pos_ == end_) {
        return false;  // closed, or never opened
    }
    while (maxChars <= kBlockSize / 2) {
        char* const start = buffer_.data() + pos_;
        const std::size_t avail = end_ - pos_;
        const std::size_t span = std::min(avail, maxChars);
        if (const void* found = std::memchr(start, '\n', span)) {
            const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - start);
            if (lineFeed > 0 && start[lineFeed - 1] == '\r') {
                start[lineFeed - 1] = '\n';
                start[lineFeed] = '\0';  // both were read and are not read again
                pos_ += lineFeed + 1;
                line = std::string_view(start, lineFeed);
                return true;
            }
            line = lineAt(lineFeed + 1);
            return true;
        }
        if (span == maxChars) {
            if (start[span - 1] == '\r') {
                break;
            }
            line = lineAt(span);
            return true;
        }
        if (eof_ || file_ == nullptr) {
            if (avail == 0) {
                return false;
            }
            line = lineAt(avail);  // the last line; a carriage return ending it is data
            return true;
        }
        fill();  // at the end of the file the next pass hands out what is left
    }
    if (!copyLine(copy_, maxChars)) {
        return false;
    }
    line = copy_;
    return true;
}

// Copies whole runs of ordinary characters: memchr finds the line feed within the bytes this read
// may still take; only a carriage return before it or at the end of the bytes needs a look of its
// own.
bool TextReader::copyLine(std::string& line, std::size_t maxChars) {
    line.clear();
    while (line.size() < maxChars) {
        if (pos_ == end_ && !fill()) {
            break;
        }
        const std::size_t room = maxChars - line.size();
        const std::size_t avail = end_ - pos_;
        const std::size_t span = avail < room ? avail : room;
        const char* start = buffer_.data() + pos_;
        const std::size_t run = ordinaryRun(start, span);
        line.append(start, run);
        pos_ += run;
        if (run == span) {
            continue;
        }
        if (buffer_[pos_] == '\n') {
            line.push_back('\n');
            ++pos_;
            return true;
        }
        // A carriage return: one line end when a line feed follows, data otherwise.
        if (pos_ + 1 == end_) {
            fill();
        }
        if (pos_ + 1 < end_ && buffer_[pos_ + 1] == '\n') {
            line.push_back('\n');
            pos_ += 2;
            return true;
        }
        line.push_back('\r');
        ++pos_;
    }
    return !line.empty();
}

}  // namespace nutrova
