// Reading the digits of short numbers eight characters at a time, for the CSV readers.
//
// A word holds the eight characters at a position, the first in its lowest byte. Reading numbers
// this way costs no branches that follow the data from digit to digit, which character by
// character reading mispredicts often.
#pragma once

#include <algorithm>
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

// The number that the digit values in the top bytes of v make, the lowest of them most
// significant, with zero bytes below them: neighbouring pairs, fours and eights of digits combine
// in three multiplications.
inline std::uint32_t numberOfTop(std::uint64_t v) {
    v = (v * (10 * 0x100 + 1)) >> 8;
    v = ((v & 0x00FF00FF00FF00FF) * (100 * 0x10000 + 1)) >> 16;
    return static_cast<std::uint32_t>(((v & 0x0000FFFF0000FFFF) * (10000 * 0x100000000 + 1)) >> 32);
}

// A short plain number as read from the two words at its start: up to five digits of whole part,
// then nothing more, or a percent sign, or a full stop and decimals. What follows it is for the
// caller to check.
struct ShortNumber {
    std::uint32_t thousandths;  // the whole part and the first three decimals, in thousandths
    std::uint32_t whole;        // the whole part
    unsigned decimals;          // decimals after the full stop; 7 stands for 7 or more
    unsigned length;            // characters the number takes
    unsigned percent;           // 1 when a percent sign follows the whole part, else 0
};

// Reads the short number at p, of which the 14 characters at p must be readable.
[[gnu::always_inline]] inline ShortNumber readShortNumber(const char* p) {
    // The whole part, and what follows it: a full stop, a percent sign or anything else. A sixth
    // digit stands where the number must end, so the caller finds no end there.
    const std::uint64_t wholeValues = digitValues(p);
    const unsigned wholeDigits = std::min(leadingDigits(wholeValues), 5u);
    const char next = p[wholeDigits];
    const unsigned dot = next == '.';
    const unsigned percent = next == '%';
    // Decimals count only after a full stop (0u - dot is all ones then, zero otherwise).
    const std::uint64_t decimalValues = digitValues(p + wholeDigits + 1);
    const unsigned decimals = leadingDigits(decimalValues) & (0u - dot);

    // The whole digits followed by the first three decimals, missing ones as zeros, make the
    // number in thousandths; without decimals the whole part times 1000. The whole digits go to
    // bytes 5 - wholeDigits to 4 (the left shift, in two steps so that no digits is no shift by
    // 64, drops the bytes behind them), the decimals to bytes 5 to 7, where those past the third
    // are shifted out and dropped.
    const std::uint64_t wholeTop = (wholeValues << (63 - 8 * wholeDigits) << 1) >> 24;
    const std::uint64_t decimalTop = (decimalValues & lowBytes(decimals)) << 40;
    const std::uint32_t thousandths = numberOfTop(wholeTop | decimalTop);
    return {thousandths, thousandths / 1000, decimals,
            wholeDigits + ((1 + decimals) & (0u - dot)) + percent, percent};
}

// The amount in thousandths number stands for: itself, or as a percentage the whole part times
// percentUnit, the thousandths one percent stands for. Chosen without a branch.
inline std::uint64_t shortAmount(const ShortNumber& number, std::uint32_t percentUnit) {
    const std::uint64_t share = std::uint64_t{number.whole} * percentUnit;
    return number.thousandths +
           ((share - number.thousandths) & (0 - std::uint64_t{number.percent}));
}

}  // namespace nutrova
