#include "platform/text_reader.h"

#include <cstring>

#include "platform/fatal.h"

namespace nutrova {

namespace {

constexpr std::size_t kBlockSize = 1 << 16;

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

void TextReader::skipByteOrderMark() {
    // A stream other than a regular file may hand out fewer bytes per read than asked for.
    while (end_ - pos_ < kByteOrderMark.size() && fill()) {
    }
    pos_ += byteOrderMarkLength(std::string_view(buffer_.data() + pos_, end_ - pos_));
}

// Moves any unread bytes to the front of the buffer (growing it when they fill it) and reads
// more behind them. Returns false when no byte could be added.
bool TextReader::fill() {
    if (eof_ || file_ == nullptr) {
        return false;
    }
    if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == buffer_.size()) {
        buffer_.resize(2 * buffer_.size());
    }
    const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    end_ += got;
    if (got == 0) {
        eof_ = true;
        failed_ = std::ferror(file_) != 0;
        return false;
    }
    return true;
}

// Takes the next read into read_, reading more of the file until it is complete.
bool TextReader::nextRead(std::size_t maxChars) {
    checkPrecondition(maxChars >= 1, "TextReader::readLine reads at least one character");
    read_.text = {};
    if (file_ == nullptr && pos_ == end_) {
        return false;  // closed, or never opened
    }
    for (;;) {
        LineReader reader(std::string_view(buffer_.data() + pos_, end_ - pos_),
                          LineRules::reads(maxChars), false, eof_ || file_ == nullptr);
        if (reader.next(read_)) {
            pos_ += reader.position();
            return true;
        }
        if (eof_ || file_ == nullptr || (!fill() && pos_ == end_)) {
            return false;
        }
    }
}

bool TextReader::readLine(std::string& line, std::size_t maxChars) {
    line.clear();
    if (!nextRead(maxChars)) {
        return false;
    }
    line.assign(read_.text);
    return true;
}

bool TextReader::readLine(std::string_view& line, std::size_t maxChars) {
    const bool got = nextRead(maxChars);
    line = read_.text;
    return got;
}

}  // namespace nutrova
