#include "food/windows1252.h"

#include <array>

namespace {

// The characters of bytes 0x80 to 0x9F; the other bytes stand for the code point of their value.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

constexpr char32_t toUnicode(unsigned byte) {
    return byte >= 0x80 && byte < 0xA0 ? kHighControls[byte - 0x80] : char32_t{byte};
}

constexpr std::array<nutrova::Utf8Bytes, 256> kUtf8 = [] {
    std::array<nutrova::Utf8Bytes, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        const char32_t c = toUnicode(byte);
        nutrova::Utf8Bytes& out = table[byte];
        if (c < 0x80) {
            out.bytes[0] = static_cast<char>(c);
            out.length = 1;
        } else if (c < 0x800) {
            out.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
            out.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
            out.length = 2;
        } else {
            out.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
            out.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
            out.length = 3;
        }
    }
    return table;
}();

}  // namespace

namespace nutrova {

char32_t windows1252ToUnicode(std::uint8_t byte) {
    return toUnicode(byte);
}

bool unicodeToWindows1252(char32_t codePoint, std::uint8_t& byte) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        byte = static_cast<std::uint8_t>(codePoint);
        return true;
    }
    for (unsigned i = 0; i < 32; ++i) {
        if (kHighControls[i] == codePoint) {
            byte = static_cast<std::uint8_t>(0x80 + i);
            return true;
        }
    }
    return false;
}

const Utf8Bytes& windows1252ToUtf8(std::uint8_t byte) {
    return kUtf8[byte];
}

bool utf8Lead(std::uint8_t lead, std::uint8_t& continuations, std::uint8_t& low,
              std::uint8_t& high) {
    std::uint8_t count = 0, first = 0x80, last = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2;
        first = lead == 0xE0 ? 0xA0 : 0x80;  // shorter forms are overlong
        last = lead == 0xED ? 0x9F : 0xBF;   // 0xED 0xA0 and above are surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3;
        first = lead == 0xF0 ? 0x90 : 0x80;  // overlong
        last = lead == 0xF4 ? 0x8F : 0xBF;   // above U+10FFFF
    } else {
        return false;
    }
    continuations = count;
    low = first;
    high = last;
    return true;
}

Utf8Char decodeUtf8(const unsigned char* p, const unsigned char* end) {
    std::uint8_t continuations = 0, low = 0, high = 0;
    if (!utf8Lead(*p, continuations, low, high) || end - p <= continuations) {
        return {0, 0};
    }
    // The lead byte's payload bits: 5, 4 or 3 of them.
    char32_t c = *p & (0x7Fu >> (continuations + 1));
    for (unsigned i = 1; i <= continuations; ++i) {
        const unsigned char next = p[i];
        if (next < low || next > high) {
            return {0, 0};
        }
        c = (c << 6) | (next & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {c, continuations + 1u};
}

}  // namespace nutrova
