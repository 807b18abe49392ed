// Helpers shared by the PDB tests: big-endian byte builders, file inspection and a fixture that
// turns fatal errors into exceptions inside a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdb/pdb.h"
#include "platform/fatal.h"
#include "support/temp_dir.h"

namespace pdbtest {

inline std::string be16(std::uint16_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

inline std::string be32(std::uint32_t value) {
    return be16(static_cast<std::uint16_t>(value >> 16)) +
           be16(static_cast<std::uint16_t>(value & 0xFFFF));
}

// The big-endian number at offset of bytes.
inline std::uint32_t readBe(const std::string& bytes, std::size_t offset, int size) {
    std::uint32_t value = 0;
    for (int k = 0; k < size; ++k) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + k));
    }
    return value;
}

// A 78-byte file header: name padded with zero bytes to 32, the given record count, every other
// field zero.
inline std::string headerBytes(const std::string& name, std::uint16_t count) {
    std::string header = name;
    header.resize(32, '\0');
    header += std::string(76 - 32, '\0');
    header += be16(count);
    return header;
}

// A record list with the given offsets (attribute and unique-ID bytes zero).
inline std::string listBytes(const std::vector<std::uint32_t>& offsets) {
    std::string list;
    for (std::uint32_t offset : offsets) {
        list += be32(offset) + std::string(4, '\0');
    }
    return list;
}

// A record's bytes as text.
inline std::string recordOf(const Pdb* pdb, std::uint16_t index) {
    int length = pdb_getRecord(pdb, index, nullptr);
    EXPECT_GE(length, 0);
    std::string bytes(static_cast<std::size_t>(length < 0 ? 0 : length), '\0');
    pdb_getRecord(pdb, index, bytes.data());
    return bytes;
}

// Runs each test in a fresh directory with fatal errors thrown as FatalErrorException.
class PdbTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = nutrova::setFatalHandler(nutrova::throwingFatalHandler); }
    void TearDown() override { nutrova::setFatalHandler(previous_); }

    // The message of the fatal error that action ends with; a failure when it ends normally.
    static std::string fatalMessageOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const nutrova::FatalErrorException& error) {
            return error.message();
        }
        ADD_FAILURE() << "no fatal error";
        return "";
    }

    nutrova::testing::TempDir dir_;

  private:
    nutrova::FatalHandler previous_ = nullptr;
};

}  // namespace pdbtest
