// An export of an arbitrary file. The target reads the file itself the way the database module
// must (78-byte header, record count, 8-byte list entries of which only the offsets count, each
// record running from its offset to the next one, the last to the end of the file, lengths taken
// in 16 bits) and holds the export to the result:
//
// - a file the module cannot read: the matching fatal message, and no CSV file;
// - otherwise: the CSV file holds one line for each record that is a food record (at least 73
//   bytes, every text starting and ending inside the record), as the writer makes it from an
//   exact copy of that record, and nothing else; records of length 0 and records that break the
//   layout are left out.
//
// The sanitizers watch that no read leaves a record or the working buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "fuzz_support.h"
#include "platform/fatal.h"

namespace {

constexpr char kInput[] = "input.pdb";
constexpr char kOutput[] = "input.csv";

std::uint32_t be(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

struct Expected {
    std::string fatal;  // the fatal message, or empty
    std::string csv;
    unsigned count = 0;
};

// Whether the stored record (16-bit fields big-endian) has every text inside it.
bool isFoodRecord(const std::string& record) {
    if (record.size() < static_cast<std::size_t>(FOOD_FIXED_SIZE)) {
        return false;
    }
    for (int field = 0; field < 4; ++field) {
        const std::size_t start =
            FOOD_FIXED_SIZE + be(record, 2 * static_cast<std::size_t>(field), 2);
        if (start >= record.size() || record.find('\0', start) == std::string::npos) {
            return false;
        }
    }
    return true;
}

// The line the writer makes for the record, from a heap copy of exactly its length.
std::string lineFor(const std::string& record) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[record.size()]);
    std::memcpy(exact.get(), record.data(), record.size());
    auto* food = reinterpret_cast<FoodRecord*>(exact.get());
    swapFoodRecordFields(food);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&text, &size);
    FUZZ_CHECK(memory != nullptr, "open_memstream");
    FUZZ_CHECK(writeFoodLine(memory, food), "writeFoodLine");
    std::fclose(memory);
    std::string line(text, size);
    std::free(text);
    return line;
}

Expected expect(const std::string& file) {
    Expected result;
    if (file.size() < 78) {
        result.fatal = std::string(kInput) + " is not a valid PDB file";
        return result;
    }
    const std::uint32_t n = be(file, 76, 2);
    result.count = n;
    if (n == 0) {
        return result;
    }
    if (file.size() < 78 + 8 * std::size_t{n}) {
        result.fatal = std::string("Error reading record list in file ") + kInput;
        return result;
    }
    std::vector<std::uint64_t> offsets(n + 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        offsets[i] = be(file, 78 + 8 * std::size_t{i}, 4);
    }
    offsets[n] = file.size();
    std::vector<std::string> records;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t length = (offsets[i + 1] - offsets[i]) & 0xFFFF;
        const std::uint64_t available = offsets[i] < file.size() ? file.size() - offsets[i] : 0;
        if (available < length) {
            result.fatal = "Error reading record " + std::to_string(i + 1) + " in " + kInput;
            return result;
        }
        records.push_back(length == 0 ? std::string() : file.substr(offsets[i], length));
    }
    for (const std::string& record : records) {
        if (!record.empty() && isFoodRecord(record)) {
            result.csv += lineFor(record);
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::enterWorkDir();
    nutrova::setFatalHandler(nutrova::throwingFatalHandler);
    fuzz::clearWorkDir();
    const std::string file(reinterpret_cast<const char*>(data), size);
    fuzz::writeFile(kInput, file);
    const Expected expected = expect(file);

    std::string fatal;
    fuzz::startCapture();
    try {
        exportPdb(kInput);
    } catch (const nutrova::FatalErrorException& error) {
        fatal = error.message();
    }
    const std::string output = fuzz::stopCapture();

    FUZZ_CHECK(fatal == expected.fatal,
               "fatal message \"" + fatal + "\", expected \"" + expected.fatal + "\"");
    if (!fatal.empty()) {
        FUZZ_CHECK(fuzz::listWorkDir() == std::vector<std::string>{kInput},
                   "files left behind by a failed export");
        return 0;
    }
    FUZZ_CHECK(fuzz::listWorkDir() == (std::vector<std::string>{kOutput, kInput}),
               "the export did not write exactly its CSV file");
    std::string csv;
    FUZZ_CHECK(fuzz::readFile(kOutput, csv), "cannot read the CSV file");
    FUZZ_CHECK(csv == expected.csv, "CSV file differs from the records");
    const std::string last =
        "Processed " + std::to_string(expected.count) + " record(s) from PDB " + kInput + "\n";
    FUZZ_CHECK(output.size() >= last.size() &&
                   output.compare(output.size() - last.size(), last.size(), last) == 0,
               "final message: " + output);
    return 0;
}
