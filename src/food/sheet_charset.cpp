#include <cstring>

#include "food/sheet_csv.h"
#include "food/windows1252.h"

namespace {

constexpr std::uint64_t kTopBits = 0x8080808080808080;

std::uint64_t wordAt(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The OR of the eight words at p, written out so that every compiler reads each word straight
// into the OR.
std::uint64_t orOf64(const unsigned char* p) {
    return wordAt(p) | wordAt(p + 8) | wordAt(p + 16) | wordAt(p + 24) | wordAt(p + 32) |
           wordAt(p + 40) | wordAt(p + 48) | wordAt(p + 56);
}

// True when the 128 bytes at p are all below 0x80: one test for sixteen words.
bool ascii128(const unsigned char* p) {
    return ((orOf64(p) | orOf64(p + 64)) & kTopBits) == 0;
}

// True when the 8 bytes at p are all below 0x80.
bool ascii8(const unsigned char* p) {
    return (wordAt(p) & kTopBits) == 0;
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
            // Runs of ASCII, the common case: 128 bytes at a time, then 8.
            while (end - p >= 128 && ascii128(p)) {
                p += 128;
            }
            while (end - p >= 8 && ascii8(p)) {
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
