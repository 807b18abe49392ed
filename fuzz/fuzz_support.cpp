/*
 * Gives the fuzz targets a scratch directory, control of standard output, file helpers and checks
 * that abort on failure. enterWorkDir has to come first: it sets gWorkDir, which clearing and
 * listing iterate over, and makes that directory current, which the relative capture file name
 * relies on. A capture is a file there, opened by startCapture and read back by stopCapture.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fuzz {
namespace {

namespace fs = std::filesystem;

// Clearing and listing both skip this name, so a capture neither disappears while standard output
// may still point at it nor shows up as a target's output.
constexpr const char kCaptureName[] = ".stdout";

std::string gWorkDir;

void removeWorkDir() {
    if (!gWorkDir.empty()) {
        // Runs as an exit handler, where an escaping exception would terminate the process, hence
        // the error-code overloads. The process leaves the directory before deleting it.
        std::error_code ignored;
        fs::current_path(fs::temp_directory_path(ignored), ignored);
        fs::remove_all(gWorkDir, ignored);
    }
}

}  // namespace

const std::string& enterWorkDir() {
    if (gWorkDir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "nutrova-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a temporary directory");
        }
        gWorkDir = pattern;
        fs::current_path(gWorkDir);
        std::atexit(removeWorkDir);
        silenceStdout();
    }
    return gWorkDir;
}

void clearWorkDir() {
    for (const auto& entry : fs::directory_iterator(gWorkDir)) {
        if (entry.path().filename() != kCaptureName) {
            fs::remove_all(entry.path());
        }
    }
}

std::vector<std::string> listWorkDir() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(gWorkDir)) {
        std::string name = entry.path().filename().string();
        if (name != kCaptureName) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void silenceStdout() {
    std::fflush(stdout);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

void startCapture() {
    std::fflush(stdout);
    if (std::freopen(kCaptureName, "w", stdout) == nullptr) {
        fail("cannot capture standard output");
    }
}

std::string stopCapture() {
    std::fflush(stdout);
    // Reopening standard output closes the capture file, so its content is complete before it is
    // read.
    silenceStdout();
    std::string text;
    if (!readFile(kCaptureName, text)) {
        fail("cannot read captured standard output");
    }
    return text;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The result of fclose counts too, since buffered bytes may reach the disk only then.
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
        fail("cannot write " + path);
    }
}

void writeFile(const std::string& path, const std::string& bytes) {
    writeFile(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool readFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

void fail(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    // abort runs no exit handlers, so the working directory stays behind after a failure.
    std::abort();
}

void checkParsedRecord(const FoodRecord& record) {
    const std::uint16_t offsets[4] = {record.groupOffset, record.categoryOffset,
                                      record.servingOffset, record.descriptionOffset};
    const std::size_t limits[4] = {FOOD_TEXT_MAX, FOOD_TEXT_MAX, FOOD_TEXT_MAX,
                                   FOOD_DESCRIPTION_MAX};
    // Where the next text must start: "Fruit", "Fresh", "1 cup" and "Pear" belong at 0, 6, 12 and
    // 18, and the sum ends at 23, zero bytes included.
    std::size_t expected = 0;
    for (int i = 0; i < 4; ++i) {
        FUZZ_CHECK(offsets[i] == expected, "text " + std::to_string(i) + " misplaced");
        const char* const text = record.texts + offsets[i];
        const std::size_t length = std::strlen(text);
        FUZZ_CHECK(length <= limits[i], "text " + std::to_string(i) + " over its limit");
        FUZZ_CHECK(length == 0 || text[0] != ' ',
                   "text " + std::to_string(i) + " keeps a leading blank");
        FUZZ_CHECK(std::memchr(text, '\n', length) == nullptr, "text holds a line feed");
        expected += length + 1;
    }
    FUZZ_CHECK(foodRecordLength(&record) == static_cast<int>(FOOD_FIXED_SIZE + expected),
               "record length");
    FUZZ_CHECK(foodRecordLength(&record) <= FOOD_RECORD_MAX, "record too long");
}

}  // namespace fuzz
