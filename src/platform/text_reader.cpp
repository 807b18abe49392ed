#include "platform/text_reader.h"

#include <cstring>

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
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        return false;
    }
    buffer_.resize(kBlockSize);
    pos_ = end_ = 0;
    eof_ = failed_ = false;
    return true;
}

void TextReader::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // Bytes still buffered belong to the closed file: a later read must not see them.
    pos_ = end_ = 0;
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
    std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    end_ += got;
    if (got == 0) {
        eof_ = true;
        failed_ = std::ferror(file_) != 0;
        return false;
    }
    return true;
}

// Copies whole runs of ordinary characters: memchr finds the line feed within the bytes this read
// may still take; only a carriage return before it or at the end of the bytes needs a look of its
// own.
bool TextReader::readLine(std::string& line, std::size_t maxChars) {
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
