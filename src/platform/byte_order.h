// Byte order: every number in a file is big-endian (most significant byte first), whatever the
// host. Two ways to get there, each for its own use:
// - getBE16 ... putBE32 read and write a number at a byte address, in any alignment and on any
//   host; files are assembled and taken apart with these.
// - endian_swap16 and endian_swap32 turn a value between host order and big-endian in place, for
//   structures read straight from a file or written straight out of one (the PDB header, the
//   16-bit fields of a food record).
//
// Inline, because they run for every field of every record; compilers fold the host test to a
// constant.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace nutrova {

inline constexpr bool kHostIsLittleEndian = std::endian::native == std::endian::little;

inline std::uint16_t getBE16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

inline std::uint32_t getBE24(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
}

inline std::uint32_t getBE32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// Each put stores the low bits of value that fit its width; higher bits are dropped.
inline void putBE16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

inline void putBE24(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 16);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value);
}

inline void putBE32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// The eight bytes at in as a number whose lowest byte is the first: one load on a little-endian
// host. For word-at-a-time scanning of text, not for file numbers.
inline std::uint64_t getLE64(const void* in) {
    std::uint64_t word = 0;
    if constexpr (kHostIsLittleEndian) {
        std::memcpy(&word, in, sizeof word);
    } else {
        const auto* bytes = static_cast<const std::uint8_t*>(in);
        for (int i = 0; i < 8; ++i) {
            word |= std::uint64_t{bytes[i]} << (8 * i);
        }
    }
    return word;
}

}  // namespace nutrova

// Returns value with its two bytes reversed on a little-endian host and unchanged on a big-endian
// one. Converts a host-order value to big-endian and a big-endian value to host order; applying
// it twice gives value back.
inline std::uint16_t endian_swap16(std::uint16_t value) {
    if constexpr (!nutrova::kHostIsLittleEndian) {
        return value;
    }
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

// The same for a 32-bit value: all four bytes reversed on a little-endian host.
inline std::uint32_t endian_swap32(std::uint32_t value) {
    if constexpr (!nutrova::kHostIsLittleEndian) {
        return value;
    }
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
           (value << 24);
}
