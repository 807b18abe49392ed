// Writing one FoodRecord as one CSV food line.
//
// The line holds the four texts, each between a quote character it does not contain, the
// calories and the 21 amounts as shortest decimal texts, separated by commas and ended by a line
// feed: "Fruit","Fresh","1 cup","Apple",52,0,...,0
#pragma once

#include <cstdio>

#include "food/food_record.h"

// Writes one CSV line for a record whose 16-bit fields are in host order. Returns true when the
// whole line was written. Only the bytes the four offsets lead to are read, up to each text's
// terminating zero, so a record longer than FOOD_RECORD_MAX may be passed whole as long as its
// texts are terminated inside it (see isValidFoodRecord).
bool writeFoodLine(std::FILE* file, const FoodRecord* record);

// The quote character for text: the double quote unless text holds one, else the apostrophe
// unless text holds one, else the tilde (whether or not text holds a tilde too).
char chooseQuote(const char* text);

// An amount in thousandths as its shortest decimal text: 1500 gives "1.5", 1005 gives "1.005",
// 7 gives "0.007", 2000 gives "2". The text lives in one buffer overwritten by the next call.
const char* formatAmount(unsigned long thousandths);
