// The handheld's character set, Windows-1252, and the UTF-8 sequences that the sheet form
// converts to and from it.
//
// The five bytes Windows-1252 leaves undefined, 0x81 0x8D 0x8F 0x90 0x9D, stand for the control
// characters of the same value (U+0081 and so on), so that every byte has a character and every
// text goes to UTF-8 and back unchanged.
#pragma once

#include <cstdint>

namespace nutrova {

// The character byte stands for.
char32_t windows1252ToUnicode(std::uint8_t byte);

// The byte that stands for codePoint; false when the set lacks it.
bool unicodeToWindows1252(char32_t codePoint, std::uint8_t& byte);

// The UTF-8 bytes of the character byte stands for: one to three bytes.
struct Utf8Bytes {
    char bytes[3];
    std::uint8_t length;
};
const Utf8Bytes& windows1252ToUtf8(std::uint8_t byte);

// How a UTF-8 sequence starting with lead goes on: the number of continuation bytes it needs
// (1 to 3) and the range the first of them must lie in (the others lie in 0x80..0xBF); the
// ranges shut out overlong forms, surrogates and code points above U+10FFFF. False, changing
// nothing, when lead starts no multi-byte sequence (an ASCII byte, a continuation byte, 0xC0,
// 0xC1, 0xF5 to 0xFF).
bool utf8Lead(std::uint8_t lead, std::uint8_t& continuations, std::uint8_t& low,
              std::uint8_t& high);

// One character of UTF-8 at p, before end (p < end, *p at least 0x80): its code point and
// length, or length 0 when *p does not start a valid, complete sequence before end.
struct Utf8Char {
    char32_t codePoint;
    unsigned length;
};
Utf8Char decodeUtf8(const unsigned char* p, const unsigned char* end);

}  // namespace nutrova
