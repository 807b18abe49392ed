// An export of an arbitrary file. The target reads the file itself the way the database module
// must (78-byte header, record count, 8-byte list entries of which only the offsets count, each
// record running from its offset to the next one, the last to the end of the file, lengths taken
// in 16 bits) and holds the export to the result:
//
// - a file the module cannot read: the matching fatal message, and no CSV file;
// - otherwise: the CSV file holds (compared by size and hash) one line for each record that is a
// food record (at least 73
//   bytes, every text starting and ending inside the record), as the writer makes it from an
//   exact copy of that record, and nothing else; records of length 0 and records that break the
//   layout are left out.
//
// The sanitizers watch that no read leaves a record or the working buffer.
//
// Files of an even size are exported on the calling thread alone; files of an odd size on two
// threads, in parts of the least record bytes a part may take (2048), so that both the one-pass
// export and the export in parts with its flush on a worker meet every kind of input. Two
// threads show the ordering of parts as well as many would, at a fraction of the cost of
// starting a thread per core for every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/drivers.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "fuzz_support.h"
#include "platform/fatal.h"

namespace {

constexpr char kInput[] = "input.pdb";
constexpr char kOutput[] = "input.csv";

std::uint32_t be(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// A running digest of bytes: their count and a 64-bit FNV-1a hash. A file's records may add up
// to gigabytes of CSV (records overlap, and lengths come from offsets modulo 65,536), so the
// export is compared with the records by digest, never held whole.
struct Digest {
    std::uint64_t size = 0;
    std::uint64_t hash = 14695981039346656037ull;
    void add(const char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
        }
        size += count;
    }
    bool operator==(const Digest&) const = default;
};

// The digest of the file at path; false when it cannot be read.
bool digestOfFile(const char* path, Digest& digest) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<char> block(1 << 16);
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        digest.add(block.data(), got);
    }
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

struct Expected {
    std::string fatal;  // the fatal message, or empty
    Digest csv;
    unsigned count = 0;
};

// Whether the stored record (16-bit fields big-endian) has every text inside it.
bool isFoodRecord(std::string_view record) {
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
    const auto lengthOf = [&](std::uint32_t i) { return (offsets[i + 1] - offsets[i]) & 0xFFFF; };
    // Every record is checked before any line counts: the first one outside the file is fatal.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t available = offsets[i] < file.size() ? file.size() - offsets[i] : 0;
        if (available < lengthOf(i)) {
            result.fatal = "Error reading record " + std::to_string(i + 1) + " in " + kInput;
            return result;
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t length = lengthOf(i);
        if (length == 0) {
            continue;
        }
        const std::string_view record = std::string_view(file).substr(offsets[i], length);
        if (isFoodRecord(record)) {
            const std::string line = lineFor(std::string(record));
            result.csv.add(line.data(), line.size());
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
        WorkPlan plan;
        plan.threads = size % 2 == 0 ? 1 : 2;
        plan.chunkBytes = 2048;
        exportPdb(kInput, plan);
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
    Digest csv;
    FUZZ_CHECK(digestOfFile(kOutput, csv), "cannot read the CSV file");
    FUZZ_CHECK(csv == expected.csv,
               "CSV file differs from the records: " + std::to_string(csv.size) +
                   " bytes, expected " + std::to_string(expected.csv.size));
    const std::string last =
        "Processed " + std::to_string(expected.count) + " record(s) from PDB " + kInput + "\n";
    FUZZ_CHECK(output.size() >= last.size() &&
                   output.compare(output.size() - last.size(), last.size(), last) == 0,
               "final message: " + output);
    return 0;
}
