// Conversion between host byte order and big-endian, the order of every number in a file.
//
// Defined here, inline, because they run for every field of every record; the host's order is
// still decided at run time, and compilers fold that test to a constant.
#pragma once

#include <cstdint>
#include <cstring>

namespace endian_detail {

// A 32-bit one whose first byte in memory is 1 means a little-endian host. Asked on every call,
// so it holds even during static initialisation of other files.
inline bool hostIsLittleEndian() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace endian_detail

// Returns value with its two bytes reversed on a little-endian host and unchanged on a big-endian
// one. Converts a host-order value to big-endian and a big-endian value to host order; applying
// it twice gives value back.
inline std::uint16_t endian_swap16(std::uint16_t value) {
    if (!endian_detail::hostIsLittleEndian()) {
        return value;
    }
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

// The same for a 32-bit value: all four bytes reversed on a little-endian host.
inline std::uint32_t endian_swap32(std::uint32_t value) {
    if (!endian_detail::hostIsLittleEndian()) {
        return value;
    }
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
           (value << 24);
}
