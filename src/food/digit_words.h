// Reading the digits of short numbers eight characters at a time, for the CSV readers.
//
// A word holds the eight characters at a position, the first in its lowest byte. Reading numbers
// this way costs no branches that follow the data from digit to digit, which character by
// character reading mispredicts often.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/byte_order.h"

namespace nutrova {

inline constexpr std::uint64_t kEachByte = 0x0101010101010101;
inline constexpr std::uint64_t kTopBits = 0x80 * kEachByte;

// The eight characters at s, each less '0': the bytes of digits hold their values 0 to 9.
inline std::uint64_t digitValues(const char* s) {
    return nutrova::getLE64(s) - '0' * kEachByte;
}

// How many leading bytes of values (from digitValues) are digits, where 7 stands for 7 or 8. A
// byte is a digit when it is at most 9, that is when neither it nor it plus 0x76 has its top bit
// set. Borrows and carries between bytes start only at bytes that are no digit, so they can only
// disturb bytes behind the first non-digit. (The top bit, always counted as a non-digit, spares
// the count a test for a word of eight digits.)
inline unsigned leadingDigits(std::uint64_t values) {
    const std::uint64_t notDigit = (values | (values + 0x76 * kEachByte)) & kTopBits;
    return static_cast<unsigned>(std::countr_zero(notDigit | std::uint64_t{1} << 63)) / 8;
}

// A mask of the count (0 to 7) lowest bytes.
inline std::uint64_t lowBytes(unsigned count) {
    return (std::uint64_t{1} << (8 * count)) - 1;
}

// The number that the count (1 to 8) lowest bytes of values make as digit values, the lowest
// byte most significant: they move to the top bytes behind zeros, then neighbouring pairs, fours
// and eights of digits combine in three multiplications.
inline std::uint32_t numberOf(std::uint64_t values, unsigned count) {
    std::uint64_t v = values << (64 - 8 * count);
    v = (v * (10 * 0x100 + 1)) >> 8;
    v = ((v & 0x00FF00FF00FF00FF) * (100 * 0x10000 + 1)) >> 16;
    return static_cast<std::uint32_t>(((v & 0x0000FFFF0000FFFF) * (10000 * 0x100000000 + 1)) >> 32);
}

}  // namespace nutrova
