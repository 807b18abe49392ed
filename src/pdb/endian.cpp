#include "pdb/endian.h"

#include <cstring>

namespace {

// Decided at run time: a 32-bit one whose first byte in memory is 1 means a little-endian host.
// Asked on every call (compilers fold it to a constant), so it holds even during static
// initialisation of other files.
bool hostIsLittleEndian() {
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace

std::uint16_t endian_swap16(std::uint16_t value) {
    if (!hostIsLittleEndian()) {
        return value;
    }
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

std::uint32_t endian_swap32(std::uint32_t value) {
    if (!hostIsLittleEndian()) {
        return value;
    }
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
           (value << 24);
}
