// The error texts and field labels that both CSV forms' readers report, and the texts' limits.
#pragma once

#include <cstddef>

#include "food_record.h"

namespace nutrova::csv {

inline constexpr const char* kInvalidLine = "Invalid import line";
inline constexpr const char* kMissingQuote = "Missing terminating quote character";
inline constexpr const char* kNonnumeric = "Nonnumeric data found";
inline constexpr const char* kInvalidPercent = "Invalid percentage value";
inline constexpr const char* kTooLarge = "Value too large";

// Labels of the four text fields and the fifth, Calories; the amounts are labelled with
// nutrientNames.
inline constexpr const char* kTextLabels[4] = {"Group", "Category", "Serving", "Description"};
inline constexpr const char* kCaloriesLabel = "Calories";
inline constexpr std::size_t kTextLimits[4] = {FOOD_TEXT_MAX, FOOD_TEXT_MAX, FOOD_TEXT_MAX,
                                               FOOD_DESCRIPTION_MAX};

// Largest Calories value and largest whole part of an amount or percentage.
inline constexpr std::uint32_t kWholeMax = 0xFFFF;

// "Invalid data for <label>, <reason>" in a buffer of the calling thread, which that thread's
// next call overwrites: lines may be parsed on several threads at once.
const char* invalidData(const char* label, const char* reason);

// The label of field (0 to 25): a text's, "Calories" or the nutrient's name.
const char* fieldLabel(int field);

}  // namespace nutrova::csv
