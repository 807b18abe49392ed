// Byte order: numbers read and written at byte addresses are big-endian whatever the host, the
// swapped value is big-endian in memory, and each swap is its own inverse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/byte_order.h"

namespace {

using nutrova::getBE16;
using nutrova::getBE24;
using nutrova::getBE32;
using nutrova::putBE16;
using nutrova::putBE24;
using nutrova::putBE32;

// Checks the byte order functions against bytes written out by hand, so the expected results do
// not depend on the host. Tables of NumberCase drive the put and get functions in both directions
// at 16, 24 and 32 bits. The swap tests copy the swapped value into a byte array and compare it
// with shifts of the original, then swap again to get the value back.
struct NumberCase {
    std::uint32_t value;
    std::vector<std::uint8_t> bytes;  // as in a file, most significant first
};

TEST(ByteOrderTest, NumbersAreWrittenMostSignificantByteFirst) {
    const std::vector<NumberCase> cases16 = {
        {0x0000, {0x00, 0x00}}, {0x1234, {0x12, 0x34}}, {0xFF01, {0xFF, 0x01}}};
    for (const NumberCase& c : cases16) {
        std::uint8_t out[2] = {};
        putBE16(out, c.value);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 2), c.bytes) << c.value;
        EXPECT_EQ(getBE16(c.bytes.data()), c.value) << c.value;
    }
    const std::vector<NumberCase> cases24 = {{0x000000, {0x00, 0x00, 0x00}},
                                             {0x0B0C0D, {0x0B, 0x0C, 0x0D}},
                                             {0xFFFFFF, {0xFF, 0xFF, 0xFF}}};
    for (const NumberCase& c : cases24) {
        // The array is exactly as wide as the number, with no spare byte for a fourth.
        std::uint8_t out[3] = {};
        putBE24(out, c.value);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), c.bytes) << c.value;
        EXPECT_EQ(getBE24(c.bytes.data()), c.value) << c.value;
    }
    // Values with the top bit set, in the number or in its last byte, would show a sign extension
    // while the bytes are joined.
    const std::vector<NumberCase> cases32 = {{0x00000000u, {0x00, 0x00, 0x00, 0x00}},
                                             {0x2BAD0001u, {0x2B, 0xAD, 0x00, 0x01}},
                                             {0xFF000080u, {0xFF, 0x00, 0x00, 0x80}}};
    for (const NumberCase& c : cases32) {
        std::uint8_t out[4] = {};
        putBE32(out, c.value);
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), c.bytes) << c.value;
        EXPECT_EQ(getBE32(c.bytes.data()), c.value) << c.value;
    }
}

TEST(ByteOrderTest, PutsDropTheBitsAboveTheirWidth) {
    std::uint8_t out[4] = {};
    putBE16(out, 0xABCD1234u);
    EXPECT_EQ(getBE16(out), 0x1234u);
    // The same buffer is reused: the first three bytes are overwritten, and the bits AB above the
    // 24 are dropped.
    putBE24(out, 0xAB123456u);
    EXPECT_EQ(getBE24(out), 0x123456u);
}

TEST(ByteOrderTest, Little64ReadsTheFirstByteAsTheLowest) {
    // The read starts at index 1, so the leading EE must not appear in the result. The last byte,
    // 88, becomes the highest.
    const std::uint8_t bytes[9] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(nutrova::getLE64(bytes + 1), 0x8807060504030201u) << "any alignment";
}

TEST(ByteOrderTest, Swap16LeavesTheValueBigEndianInMemory) {
    for (std::uint16_t value : {0x0000, 0x1234, 0x00FF, 0xFF00, 0xFFFF}) {
        const std::uint16_t swapped = endian_swap16(value);
        unsigned char bytes[2];
        // Copying the object's bytes shows its real memory layout. On a little-endian host 0x1234
        // becomes 0x3412, stored as 12 34; a big-endian host has to leave the value unchanged.
        std::memcpy(bytes, &swapped, sizeof bytes);
        EXPECT_EQ(bytes[0], value >> 8) << value;
        EXPECT_EQ(bytes[1], value & 0xFF) << value;
        EXPECT_EQ(endian_swap16(swapped), value);
    }
}

TEST(ByteOrderTest, Swap32LeavesTheValueBigEndianInMemory) {
    for (std::uint32_t value : {0x00000000u, 0x12345678u, 0x000000FFu, 0xFF000000u, 0x7C25B080u}) {
        const std::uint32_t swapped = endian_swap32(value);
        unsigned char bytes[4];
        std::memcpy(bytes, &swapped, sizeof bytes);
        for (int k = 0; k < 4; ++k) {
            // Byte k must be the k-th from the top: for 0x12345678 and k = 1 the shift is 16,
            // which leaves 0x34.
            EXPECT_EQ(bytes[k], (value >> (24 - 8 * k)) & 0xFF) << value << " byte " << k;
        }
        EXPECT_EQ(endian_swap32(swapped), value);
    }
}

}  // namespace
