// The number texts of the handheld writer, for the other writers to share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nutrova {

// Bytes a text below may take at out, including bytes written past its end.
inline constexpr std::size_t kNumberTextRoom = 16;

// Writes formatAmount's text of an amount of at most FOOD_AMOUNT_MAX thousandths at out and
// returns the end of the text.
char* putAmountText(char* out, std::uint32_t thousandths);

// Writes the decimal digits of whole (below 100000) at out and returns the end of the text.
char* putWholeText(char* out, unsigned whole);

}  // namespace nutrova
