// The number reader of the sheet form: exact decimal values, rounded once.
#pragma once

#include <cstdint>

namespace nutrova {

// How a number field is read: value = the number times unit (a percentage: times percentUnit),
// rounded half away from zero to a whole number and refused above limit.
struct SheetNumberKind {
    std::uint32_t unit;         // 1 for Calories, 1000 (thousandths) for an amount
    bool percentAllowed;        // false for Calories
    std::uint32_t percentUnit;  // thousandths that one percent stands for
    std::uint32_t limit;
};

// Reads the number in [begin, end), the field's characters after unquoting (see sheet_csv.h for
// the form; grouped allows digit groups, as in a quoted field). Returns nullptr with value set,
// or the scanner's error text.
const char* readSheetNumber(const char* begin, const char* end, bool grouped,
                            const SheetNumberKind& kind, std::uint32_t& value);

}  // namespace nutrova
