// Conversion between host byte order and big-endian, the order of every number in a file.
#pragma once

#include <cstdint>

// Returns value with its two bytes reversed on a little-endian host and unchanged on a big-endian
// one. Converts a host-order value to big-endian and a big-endian value to host order; applying
// it twice gives value back.
std::uint16_t endian_swap16(std::uint16_t value);

// The same for a 32-bit value: all four bytes reversed on a little-endian host.
std::uint32_t endian_swap32(std::uint32_t value);
