#include "platform/line_reader.h"

#include <cstring>

#include "platform/fatal.h"

namespace nutrova {

std::size_t byteOrderMarkLength(std::string_view bytes) {
    return bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
}

LineReader::LineReader(std::string_view bytes, const LineRules& rules, bool fileStart, bool fileEnd)
    : bytes_(bytes), rules_(rules), fileEnd_(fileEnd) {
    checkPrecondition((rules.maxChars >= 1) != (rules.ends != nullptr),
                      "LineReader takes bounded reads or records");
    if (fileStart) {
        pos_ = byteOrderMarkLength(bytes);
    }
    if (rules_.ends != nullptr) {
        rules_.ends->reset();
    }
}

LineReader::LineReader(char* bytes, std::size_t size, const LineRules& rules, bool fileStart,
                       bool fileEnd)
    : LineReader(std::string_view(bytes, size), rules, fileStart, fileEnd) {
    writable_ = bytes;
}

void LineReader::restoreBytes() {
    writable_[savedAt_] = saved_[0];
    writable_[savedAt_ + 1] = saved_[1];
    saving_ = false;
}

bool LineReader::next(LineRead& read) {
    restore();
    return rules_.ends != nullptr ? nextRecord(read) : nextBounded(read);
}

// One read: up to the first line feed (a CR LF read as one) or maxChars characters. A carriage
// return as the last character a read may take is a line end only when a line feed follows it,
// so such a read needs the byte after it.
bool LineReader::nextBounded(LineRead& read) {
    const char* const p = bytes_.data() + pos_;
    const std::size_t avail = bytes_.size() - pos_;
    const std::size_t maxChars = rules_.maxChars;
    const std::size_t span = avail < maxChars ? avail : maxChars;
    std::size_t length = span;  // characters read
    std::size_t taken = span;   // bytes they take
    if (const void* found = std::memchr(p, '\n', span)) {
        const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - p);
        taken = lineFeed + 1;
        length = lineFeed > 0 && p[lineFeed - 1] == '\r' ? lineFeed : lineFeed + 1;
    } else if (span == maxChars) {
        if (p[span - 1] == '\r') {
            if (span < avail) {
                if (p[span] == '\n') {
                    taken = span + 1;  // a CR LF at the limit: its line feed is the last character
                }
            } else if (!fileEnd_) {
                return false;
            }
        }
    } else if (!fileEnd_ || span == 0) {
        return false;  // the end of the bytes, inside a read or after the last
    }
    const char* text;
    if (writable_ != nullptr && length < avail) {
        // In place: the read's last character (the carriage return of a CR LF) and the byte
        // after it are kept, then written over.
        char* const last = writable_ + pos_ + length - 1;
        savedAt_ = pos_ + length - 1;
        saved_[0] = last[0];
        saved_[1] = last[1];
        saving_ = true;
        if (length < taken) {
            last[0] = '\n';
        }
        last[1] = '\0';
        text = writable_ + pos_;
    } else {
        read.storage.assign(p, length);
        if (length < taken) {
            read.storage.back() = '\n';
        }
        text = read.storage.c_str();
    }
    read.text = std::string_view(text, length);
    read.begin = pos_;
    read.end = pos_ + taken;
    read.blank = text[0] == '\0' || (text[0] == '\n' && text[1] == '\0');
    pos_ += taken;
    return true;
}

bool LineReader::nextRecord(LineRead& read) {
    const std::string_view rest = bytes_.substr(pos_);
    std::size_t textLength = rest.size();
    std::size_t taken = rest.size();
    const std::size_t lineFeed = rest.empty() ? RecordEnds::npos : rules_.ends->findEnd(rest);
    if (lineFeed != RecordEnds::npos) {
        taken = lineFeed + 1;
        textLength = lineFeed > 0 && rest[lineFeed - 1] == '\r' ? lineFeed - 1 : lineFeed;
    } else if (!fileEnd_ || rest.empty()) {
        return false;
    }
    read.text = rest.substr(0, textLength);
    read.begin = pos_;
    read.end = pos_ + taken;
    read.blank = textLength == 0;
    pos_ += taken;
    return true;
}

PieceCutter::PieceCutter(const LineRules& rules) : rules_(rules) {
    checkPrecondition((rules.maxChars >= 1) != (rules.ends != nullptr),
                      "PieceCutter takes bounded reads or records");
    if (rules_.ends != nullptr) {
        rules_.ends->reset();
    }
}

std::size_t PieceCutter::cut(std::string_view piece) {
    if (rules_.ends == nullptr) {
        // Every rule of a read starts afresh after a line feed.
        std::size_t cut = piece.size();
        while (cut > 0 && piece[cut - 1] != '\n') {
            --cut;
        }
        if (cut == 0 && !piece.empty()) {
            // Reads of maxChars characters each, none ended by a line feed.
            cut = (piece.size() - 1) / rules_.maxChars * rules_.maxChars;
        }
        return cut;
    }
    // Records: the bytes are scanned once, in file order, whatever the pieces.
    checkPrecondition(piece.size() >= scanned_, "PieceCutter::cut takes the bytes it left behind");
    const std::size_t last = rules_.ends->findLastEnd(piece.substr(scanned_));
    const std::size_t cut = last == 0 ? 0 : scanned_ + last;
    scanned_ = piece.size() - cut;
    return cut;
}

std::size_t RecordEnds::findLastEnd(std::string_view bytes) {
    std::size_t last = 0;
    while (last < bytes.size()) {
        const std::size_t lineFeed = findEnd(bytes.substr(last));
        if (lineFeed == npos) {
            break;
        }
        last += lineFeed + 1;
    }
    return last;
}

}  // namespace nutrova
