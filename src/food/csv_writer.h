// Writing one FoodRecord as one CSV food line.
//
// The line holds the four texts, each between a quote character it does not contain, the
// calories and the 21 amounts as shortest decimal texts, separated by commas and ended by a line
// feed: "Fruit","Fresh","1 cup","Apple",52,0,...,0
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "food_record.h"

// Writes one CSV line for a record whose 16-bit fields are in host order. Returns true when the
// whole line was written. Only the bytes the four offsets lead to are read, up to each text's
// terminating zero, so a record longer than FOOD_RECORD_MAX may be passed whole as long as its
// texts are terminated inside it (see isValidFoodRecord).
bool writeFoodLine(std::FILE* file, const FoodRecord* record);

// Appends to text the line writeFoodLine would write for record, under the same rules. Several
// threads may format lines at once, each into its own text.
void appendFoodLine(std::string& text, const FoodRecord* record);

// The writer's building blocks, in the library's namespace so that their plain names cannot
// clash with another program's.
namespace nutrova {

// The quote character for text: the double quote unless text holds one, else the apostrophe
// unless text holds one, else the tilde (whether or not text holds a tilde too).
char chooseQuote(const char* text);

// An amount in thousandths as its shortest decimal text: 1500 gives "1.5", 1005 gives "1.005",
// 7 gives "0.007", 2000 gives "2". The text lives in one buffer overwritten by the next call.
const char* formatAmount(unsigned long thousandths);

}  // namespace nutrova

// Writes CSV lines to a file in large blocks: the lines are gathered in a buffer of its own and
// reach the file, in order, as the same bytes that writeFoodLine would write line by line. The
// file must stay open until the last flush; lines not flushed are dropped with the writer.
class FoodLineWriter {
  public:
    explicit FoodLineWriter(std::FILE* file);
    FoodLineWriter(const FoodLineWriter&) = delete;
    FoodLineWriter& operator=(const FoodLineWriter&) = delete;

    // Adds the line of a record whose 16-bit fields are in host order, under writeFoodLine's
    // rules for the record. Writes the lines gathered so far first when the buffer is full.
    void write(const FoodRecord* record);

    // Adds text, lines already formatted (by appendFoodLine), after the lines gathered so far.
    void writeText(const std::string& text);

    // Writes every gathered line. Returns true when every line written so far reached the file
    // whole; a failure is remembered.
    bool flush();

  private:
    std::FILE* file_;
    std::unique_ptr<char[]> buffer_;  // size_ bytes, of which the first used_ hold lines
    std::size_t size_;
    std::size_t used_ = 0;
    bool failed_ = false;
};
