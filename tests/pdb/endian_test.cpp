// Byte order: the swapped value is big-endian in memory, and each swap is its own inverse.
#include <gtest/gtest.h>

#include <cstring>

#include "pdb/endian.h"

namespace {

TEST(EndianTest, Swap16LeavesTheValueBigEndianInMemory) {
    for (std::uint16_t value : {0x0000, 0x1234, 0x00FF, 0xFF00, 0xFFFF}) {
        const std::uint16_t swapped = endian_swap16(value);
        unsigned char bytes[2];
        // Copying the bytes out shows the order in memory, which comparing integers would hide:
        // 0x1234 must be stored as 12 34.
        std::memcpy(bytes, &swapped, sizeof bytes);
        EXPECT_EQ(bytes[0], value >> 8) << value;
        EXPECT_EQ(bytes[1], value & 0xFF) << value;
        EXPECT_EQ(endian_swap16(swapped), value);
    }
}

TEST(EndianTest, Swap32LeavesTheValueBigEndianInMemory) {
    for (std::uint32_t value : {0x00000000u, 0x12345678u, 0x000000FFu, 0xFF000000u, 0x7C25B080u}) {
        const std::uint32_t swapped = endian_swap32(value);
        unsigned char bytes[4];
        std::memcpy(bytes, &swapped, sizeof bytes);
        for (int k = 0; k < 4; ++k) {
            // Byte 0 is the most significant: for 0x12345678, k = 1 shifts by 16 and expects 0x34.
            EXPECT_EQ(bytes[k], (value >> (24 - 8 * k)) & 0xFF) << value << " byte " << k;
        }
        // Swapping twice must restore the value, so the same function serves for reading and for
        // writing.
        EXPECT_EQ(endian_swap32(swapped), value);
    }
}

}  // namespace
