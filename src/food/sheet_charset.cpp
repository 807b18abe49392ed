#include <cstring>

#include "food/sheet_csv.h"
#include "food/windows1252.h"

namespace {

// True when the count bytes at p (a multiple of eight) are all below 0x80.
bool allAscii(const unsigned char* p, std::size_t count) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        any |= word;
    }
    return (any & 0x8080808080808080) == 0;
}

}  // namespace

namespace nutrova {

void SheetCharsetDetector::feed(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    for (std::size_t i = 0; i < bytes.size() && fed_ + i < 3; ++i) {
        firstBytes_[fed_ + i] = p[i];
    }
    fed_ += bytes.size();
    if (!valid_) {
        return;
    }
    while (p != end) {
        if (pending_ == 0) {
            // Runs of ASCII, eight bytes at a time.
            while (end - p >= 32 && allAscii(p, 32)) {
                p += 32;
            }
            while (end - p >= 8 && allAscii(p, 8)) {
                p += 8;
            }
            if (p == end) {
                break;
            }
            if (*p < 0x80) {
                ++p;
                continue;
            }
            if (!utf8Lead(*p, pending_, low_, high_)) {
                valid_ = false;
                return;
            }
            ++p;
            continue;
        }
        if (*p < low_ || *p > high_) {
            valid_ = false;
            return;
        }
        low_ = 0x80;
        high_ = 0xBF;
        if (--pending_ == 0) {
            sawMultiByte_ = true;
        }
        ++p;
    }
}

SheetCharset SheetCharsetDetector::result() const {
    if (hasByteOrderMark() || (valid_ && pending_ == 0 && sawMultiByte_)) {
        return SheetCharset::Utf8;
    }
    return SheetCharset::Handheld;
}

bool SheetCharsetDetector::hasByteOrderMark() const {
    return fed_ >= 3 && std::memcmp(firstBytes_, kUtf8ByteOrderMark.data(), 3) == 0;
}

}  // namespace nutrova
