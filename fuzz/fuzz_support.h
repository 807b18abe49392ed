// Shared plumbing of the fuzz targets: a private working directory per process, standard output
// silenced or captured, whole-file helpers and a loud failure.
//
// Every target runs many inputs in one process, so nothing here may leak from one input to the
// next: files are removed between inputs and standard output is pointed back at the null device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "food/food_record.h"

namespace fuzz {

// Makes a fresh temporary directory for this process (once), changes into it and removes it with
// everything in it at exit. Also silences standard output. Returns the directory.
const std::string& enterWorkDir();

// Removes every entry of the working directory.
void clearWorkDir();

// Names of the working directory's entries, sorted.
std::vector<std::string> listWorkDir();

// Points standard output at the null device (the drivers print progress there).
void silenceStdout();

// Points standard output at a file of the working directory until stopCapture, which returns
// everything printed since and silences standard output again.
void startCapture();
std::string stopCapture();

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size);
void writeFile(const std::string& path, const std::string& bytes);
// The whole file, or false when it cannot be read.
bool readFile(const std::string& path, std::string& bytes);
bool fileExists(const std::string& path);

// Checks the shape of every record the CSV readers make: texts back to back from offset 0, each
// within its limit, without a leading blank or a line feed, the whole within FOOD_RECORD_MAX.
// Fails loudly otherwise.
void checkParsedRecord(const FoodRecord& record);

// Reports what went wrong on standard error and aborts, so that the fuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);

}  // namespace fuzz

#define FUZZ_CHECK(condition, what)                                           \
    do {                                                                      \
        if (!(condition)) {                                                   \
            ::fuzz::fail(std::string(#condition) + ": " + std::string(what)); \
        }                                                                     \
    } while (false)
