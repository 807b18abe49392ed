/*
 * Builds one fixed list of foods and gives it in three shapes: a flat OpenDocument spreadsheet,
 * the values a handheld is to store, and the handheld's text line. sheetFoods makes the list once
 * from the text table, a hash of each cell's position and a few cells set by hand. flatOdsDocument
 * writes those cells with their formats, while storedFood works out the stored values from the
 * same cells, and handheldLine turns its result into single-byte text. Numbers stay decimal
 * integers with a scale throughout, so rounding is exact and free of binary fractions.
 */
#include "sheets/food_sheet.h"

#include <cstdint>
#include <stdexcept>

namespace nutrova::testing {
namespace {

// Reference values (what 100% stands for) in thousandths of each nutrient's unit, in column
// order; 0 where a nutrient has none.
constexpr std::int64_t kReference[21] = {1000000, 300000, 0,       67000, 20000, 0,     25000,
                                         10000,   20000,  3300000, 50000, 1200,  30000, 2400000,
                                         0,       1000,   5000000, 2000,  45000, 30000, 15000};

// A text's limit in handheld characters.
constexpr std::size_t kLimit[4] = {80, 80, 80, 200};

// A decimal number mantissa / 10^scale, with mantissa >= 0.
struct Decimal {
    // The digits without their point: 0.0725 is mantissa 725 with scale 4.
    std::int64_t mantissa = 0;
    int scale = 0;
};

// Gives 1 for n of zero or less. The result fits 64 bits up to n = 18.
std::int64_t powerOfTen(int n) {
    std::int64_t p = 1;
    while (n-- > 0) {
        p *= 10;
    }
    return p;
}

// numerator / denominator, half away from zero (both positive).
std::int64_t divideRounded(std::int64_t numerator, std::int64_t denominator) {
    // Adding half the denominator before the division rounds up from the half; doubling both sides
    // keeps that half whole when the denominator is odd. 955 / 10 becomes 1920 / 20 = 96, and 954
    // / 10 becomes 1918 / 20 = 95. Twice the numerator must fit 64 bits.
    return (2 * numerator + denominator) / (2 * denominator);
}

// Takes digits and a point, with no sign, grouping mark or exponent. Digits behind the point raise
// the scale, so "95.5" gives 955 with scale 1. Trailing zeros count too: "1.50" gives 150 with
// scale 2. Empty text gives zero.
Decimal parseDecimal(const std::string& text) {
    Decimal d;
    bool fraction = false;
    for (char c : text) {
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') {
            throw std::invalid_argument("not a decimal: " + text);
        }
        d.mantissa = d.mantissa * 10 + (c - '0');
        d.scale += fraction ? 1 : 0;
    }
    return d;
}

std::string decimalText(Decimal d) {
    std::string digits = std::to_string(d.mantissa);
    // Returns before the zeros are stripped below, which would turn 1250 into 125.
    if (d.scale == 0) {
        return digits;
    }
    // Pads so that at least one digit stands before the point: 725 with scale 4 becomes "00725",
    // and then "0.0725".
    if (digits.size() <= static_cast<std::size_t>(d.scale)) {
        digits.insert(0, static_cast<std::size_t>(d.scale) + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - static_cast<std::size_t>(d.scale), ".");
    // The point stops this loop, so zeros of the whole part stay: "10.0" becomes "10." here and
    // "10" below.
    while (digits.back() == '0') {
        digits.pop_back();
    }
    if (digits.back() == '.') {
        digits.pop_back();
    }
    return digits;
}

Decimal roundDecimal(Decimal d, int decimals) {
    // Negative decimals mean a format without a fixed number of them, so the value stays as it is.
    // A value with no more decimals than asked for is not padded either.
    if (decimals < 0 || d.scale <= decimals) {
        return d;
    }
    // 1.8124 at two decimals is 18124 / 100, rounded to 181 with scale 2.
    return {divideRounded(d.mantissa, powerOfTen(d.scale - decimals)), decimals};
}

// The value a program writes for cell, as a decimal (a percentage as its percentage).
Decimal savedValue(const SheetCell& cell, CellSaving saving) {
    // A percentage is rounded while still in percent, as its format shows it: 137.5 with no
    // decimals becomes 138, not a rounding of 1.375.
    const Decimal value = parseDecimal(cell.value);
    return saving == CellSaving::AsShown ? roundDecimal(value, cell.decimals) : value;
}

// A hash of a cell's position, the source of the generated numbers.
std::uint32_t mix(std::uint32_t food, std::uint32_t column) {
    // Unsigned arithmetic wraps, so a position gives the same number on every run. The shifts
    // carry high bits down into the low ones, which the callers' remainders depend on.
    std::uint32_t h = (food * 131u + column * 31u + 7u) * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return h;
}

// The text loses trailing zeros on the way, so 1250 with scale 1 is kept as "125". How many
// decimals are shown is told by decimals alone.
SheetCell cell(SheetCell::Kind kind, Decimal value, int decimals, bool grouped) {
    return {kind, decimalText(value), decimals, grouped};
}

// The generated cells cycle through every kind of number a sheet holds. Where a format shows
// fewer decimals than the value has, the value is never halfway between two shown values, so
// the spreadsheet's rounding of its binary value cannot go either way.
SheetCell amountCell(std::uint32_t food, std::uint32_t column) {
    using Kind = SheetCell::Kind;
    const std::uint32_t h = mix(food, column);
    // 3 shares no factor with 10, so ten neighbouring columns of a food meet ten different cases,
    // and the 21 columns go through every case at least twice.
    switch ((food * 7 + column * 3) % 10) {
        case 0:
            return {};
        case 1:
        case 2:
        case 3:
            // Low bits give the digits and bits 8 and 9 the scale, from 0 to 3: 15999 with scale 3
            // is 15.999.
            return cell(Kind::Number, {h % 16000, static_cast<int>((h >> 8) % 4)}, -1, false);
        case 4: {  // four decimals shown as two: 1.8124 shows 1.81
            std::int64_t m = h % 100000;
            // Moves a value off the halfway point: 18150, which is 1.8150, becomes 18151 and shows
            // 1.82.
            m += m % 100 == 50 ? 1 : 0;
            return cell(Kind::Number, {m, 4}, 2, false);
        }
        case 5:  // 0.1% to 250.0%, shown as written
            return cell(Kind::Percentage, {h % 2500 + 1, 1}, 1, false);
        case 6: {  // a percentage with a decimal shown whole: 137.4% shows 137%
            std::int64_t m = h % 2500 + 1;
            m += m % 10 == 5 ? 1 : 0;
            return cell(Kind::Percentage, {m, 1}, 0, false);
        }
        case 7:  // 10,191
            // From 1,000 upwards, so that the grouping has a separator to show.
            return cell(Kind::Number, {1000 + h % 15000, 0}, 0, true);
        case 8: {  // 1,234.56 shows 1,234.6
            std::int64_t m = 100000 + h % 1500000;
            m += m % 10 == 5 ? 1 : 0;
            return cell(Kind::Number, {m, 2}, 1, true);
        }
        default:  // more decimals than the handheld keeps: 0.0725
            // Stored amounts are whole thousandths, so 0.0725 is stored as 73, the half rounded
            // up. Halves may occur here because no format rounds the value first.
            return cell(Kind::Number, {h % 1000000, 4}, -1, false);
    }
}

SheetCell caloriesCell(std::uint32_t food) {
    using Kind = SheetCell::Kind;
    // Column 99 lies outside the 21 amount columns, so calories share no position with an amount.
    const std::uint32_t h = mix(food, 99);
    switch (food % 6) {
        case 1:  // 1,250
            return cell(Kind::Number, {1000 + h % 3000, 0}, 0, true);
        case 2:  // 95.5 calories are 96
            // The value ends in .5 each time, which puts the rounding to whole calories on its
            // halfway point.
            return cell(Kind::Number, {(h % 900) * 10 + 5, 1}, -1, false);
        case 3:
            return {};
        case 4: {  // 95.4567 shows 95.46
            std::int64_t m = h % 9000000;
            m += m % 100 == 50 ? 1 : 0;
            return cell(Kind::Number, {m, 4}, 2, false);
        }
        default:
            return cell(Kind::Number, {h % 900, 0}, -1, false);
    }
}

// text repeated, cut to length code points.
std::string repeatedText(const std::u32string& text, std::size_t length) {
    // Appends whole copies until the length is reached and then cuts the last one. Working on code
    // points keeps an accented letter from being cut in two. The text must not be empty, or the
    // loop would not end.
    std::u32string out;
    while (out.size() < length) {
        out += text;
    }
    out.resize(length);
    return utf8(out);
}

std::u32string u32(const char* text) {
    return codePoints(text);
}

// makeFoods also replaces a null serving, by a text of 90 characters. That and the 230-character
// descriptions exceed the limits of 80 and 200 in kLimit, so storedFood has to cut them.
struct Texts {
    const char* group;
    const char* category;
    const char* serving;
    const char* description;
};

// The foods' texts; a null description is replaced by a long one below.
constexpr Texts kTexts[] = {
    {"Fruit", "Fresh", "1 medium", "Apple, raw"},
    {"Fruit", "Fresh", "1 large", "Banana"},
    {"Fruit", "Frozen", "1 cup", "~Mixed berries, thawed"},
    {"Fruit", "Bowls", "1 bowl", "Açaí bowl with granola"},
    {"Fruit", "Fresh", "1 medium", "Pear, \"Bartlett\""},
    {"Fruit", "Dried", "1/4 cup", nullptr},
    {"Vegetables", "Raw", "1 pepper", "Jalapeño"},
    {"Vegetables", "Platters", "1 plate", "Crudités, assorted"},
    {"Vegetables", "Cooked", "1 cup", "Spinach, boiled"},
    {"Vegetables", "Raw", "1 medium", "Carrot, raw"},
    {"Vegetables", "", "100 g", nullptr},
    {"Dairy", "Cream", "2 tbsp", "Crème fraîche"},
    {"Dairy", "Cheese", "1 oz", "Gruyère"},
    {"Dairy", "Milk", "1 cup", "Milk, 2% fat"},
    {"Dairy", "Yogurt", "170 g", "Yogurt \"Greek\", plain"},
    {"Dairy", "Yogurt", nullptr, "Skyr, vanilla"},
    {"Dairy", "Cheese", "1 oz", "Mysost, brunost"},
    {"Meat/Fish", "Cured", "1 oz", "'Nduja"},
    {"Meat/Fish", "Cured", "1 oz", "Jamón ibérico"},
    {"Meat/Fish", "Fish", "3 oz", "Salmon, smoked"},
    {"Meat/Fish", "Poultry", "1 piece", "Chicken \"Kiev\""},
    {"Meat/Fish", "Fish", "1 steak", "Tuna, 6\" steak"},
    {"Meat/Fish", "Beef", "4 oz", "Bœuf bourguignon"},
    {"Meat/Fish", "Fish", "1 fillet", "'Baccalà' mantecato"},
    {"Grains", "Bread", "1 roll", "Brötchen"},
    {"Grains", "Pasta", "1 cup", "Spätzle"},
    {"Grains", "Cereal", "1/2 cup", "Muesli, Bircher"},
    {"Grains", "Seeds", "1 cup", "Quinoa, cooked"},
    {"Grains", "Bread", "1 slice", "Bread, \"whole wheat\""},
    {"Pâtisserie", "Desserts", "1 ramekin", nullptr},
    {"Pâtisserie", "Desserts", "1 serving", "Île flottante"},
    {"Pâtisserie", "Pastries", "1 piece", "Mille-feuille"},
    {"Pâtisserie", "Pastries", "1 pastry", "Pain au chocolat"},
    {"Pâtisserie", "Tarts", "1 slice (€4.50)", "Tarte Tatin"},
    {"Soups", "Vietnamese", "1 bowl", nullptr},
    {"Soups", "Vietnamese", "1 bowl", "Bún bò Huế"},
    {"Soups", "Cold — Spanish", "1 cup", "Gazpacho, “Andaluz”"},
};

std::vector<SheetFood> makeFoods() {
    std::vector<SheetFood> foods;
    // The row in kTexts, which also feeds the hash. A row inserted in the middle changes the
    // generated cells of the rows behind it and moves the foods that are addressed by number
    // further down.
    std::uint32_t index = 0;
    for (const Texts& t : kTexts) {
        SheetFood food;
        food.texts[0] = t.group;
        food.texts[1] = t.category;
        food.texts[2] = t.serving != nullptr
                            ? t.serving
                            : repeatedText(u32("150 g pot, stirred, with a spoon of jam; "), 90);
        food.texts[3] = t.description != nullptr ? t.description : "";
        food.calories = caloriesCell(index);
        for (std::uint32_t n = 0; n < 21; ++n) {
            food.amounts[n] = amountCell(index, n);
        }
        foods.push_back(food);
        ++index;
    }
    using Kind = SheetCell::Kind;
    // Descriptions of 230 characters, accented letters and commas among them; the soup's
    // begins with a letter the handheld's set lacks.
    foods[5].texts[3] =
        repeatedText(u32("Abricots secs, moelleux, dénoyautés, sans sucre ajouté; "), 230);
    // foods[5], [10], [29] and [34] are the rows with a null description; another such row would
    // keep an empty one unless it is filled in here too.
    foods[10].texts[3] =
        repeatedText(u32("Pak choi, étuvé à la vapeur, huile de sésame, sel; "), 230);
    // The 14 characters of the opening and 216 of the repeated text make 230.
    foods[29].texts[3] =
        "Crème brûlée: " +
        repeatedText(u32("crème, jaunes d'œufs, sucre caramélisé, vanille; "), 216);
    // 8 and 222 characters make 230. The third letter is the one storedFood turns into '?'.
    foods[34].texts[3] =
        "Phở bò: " +
        repeatedText(u32("bouillon de bœuf, nouilles de riz, herbes fraîches, citron vert; "), 222);
    // The cells people type: 137.5% and 10.5% shown as they are, 137.5% shown whole, 10,191
    // and 1,234.5 grouped, 1.8124 shown with two decimals.
    SheetFood& creme = foods[29];
    // These replace generated cells. The subscript leaves out the four texts and the calories, so
    // amounts[18] stands under columnNames()[23]. 137.5% of the reference 45000 is stored as 61875
    // thousandths.
    creme.amounts[18] = {Kind::Percentage, "137.5", 1, false};      // Vitamin C
    creme.amounts[0] = {Kind::Percentage, "10.5", 1, false};        // Calcium
    creme.amounts[16] = {Kind::Number, "10191", 0, true};           // Vitamin A
    creme.amounts[9] = {Kind::Number, "1234.5", 1, true};           // Potassium
    // Stored as 1812 thousandths from the full value, but as 1810 when saved as shown.
    creme.amounts[3] = {Kind::Number, "1.8124", 2, false};          // Fat
    // Shows how the two ways of saving differ: 137.5% of 1200 thousandths is 1650, while the shown
    // 138% gives 1656. It is a halfway case, but its fraction 1.375 is exact in binary, so the
    // spreadsheet's rounding is still settled.
    foods[11].amounts[11] = {Kind::Percentage, "137.5", 0, false};  // Riboflavin, shows 138%
    return foods;
}

// Entry i is the code point of byte 0x80 + i, so the order of the entries is the mapping itself.
constexpr std::uint32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The byte of c in Windows-1252, or -1.
int handheldByte(char32_t c) {
    // In these two ranges the byte equals the code point. Code points from 0x80 to 0x9F must go
    // through the table, where U+0153 at entry 28 gives byte 0x9C.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<int>(c);
    }
    for (int i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c) {
            return 0x80 + i;
        }
    }
    return -1;
}

std::string escapeXml(const std::string& text) {
    std::string out;
    // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are 0x80 or
    // above and match none of the cases.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string textCell(const std::string& text, const char* style) {
    // An empty text still writes a cell, since leaving it out would shift the rest of the row one
    // column to the left.
    if (text.empty()) {
        return "<table:table-cell/>";
    }
    std::string out = "<table:table-cell";
    if (style != nullptr) {
        out += std::string(" table:style-name=\"") + style + "\"";
    }
    return out + " office:value-type=\"string\"><text:p>" + escapeXml(text) +
           "</text:p></table:table-cell>";
}

// The cell style of a number cell's format.
const char* styleOf(const SheetCell& cell) {
    const bool percent = cell.kind == SheetCell::Kind::Percentage;
    // The general format needs no style, so numberCell writes no style attribute for it.
    if (cell.decimals < 0 && !percent && !cell.grouped) {
        return nullptr;
    }
    if (percent && !cell.grouped && cell.decimals == 0)
        return "cp0";
    if (percent && !cell.grouped && cell.decimals == 1)
        return "cp1";
    if (!percent && cell.grouped && cell.decimals == 0)
        return "cg0";
    if (!percent && cell.grouped && cell.decimals == 1)
        return "cg1";
    if (!percent && !cell.grouped && cell.decimals == 2)
        return "cd2";
    // The names returned above must be declared in flatOdsDocument. A new format, such as a
    // percentage with two decimals, needs a case here and a style there, and stops here until it
    // has them.
    throw std::logic_error("a cell format the sheet has no style for");
}

std::string numberCell(const SheetCell& cell) {
    if (cell.kind == SheetCell::Kind::Empty) {
        return "<table:table-cell/>";
    }
    std::string out = "<table:table-cell";
    if (const char* style = styleOf(cell)) {
        out += std::string(" table:style-name=\"") + style + "\"";
    }
    Decimal value = parseDecimal(cell.value);
    if (cell.kind == SheetCell::Kind::Percentage) {
        // OpenDocument holds a percentage as a fraction, and raising the scale by 2 divides by 100
        // without rounding: 137.5 becomes 1.375.
        value.scale += 2;
        out += " office:value-type=\"percentage\"";
    } else {
        out += " office:value-type=\"float\"";
    }
    // The full value is written, not the shown one; the rounding is left to the cell's style.
    return out + " office:value=\"" + decimalText(value) + "\"/>";
}

}  // namespace

const std::vector<SheetFood>& sheetFoods() {
    // Built on the first call and kept until the program ends, so references into the list stay
    // valid.
    static const std::vector<SheetFood> foods = makeFoods();
    return foods;
}

const std::vector<std::string>& columnNames() {
    // The order is that of a row: four texts, the calories, then the amounts, with amounts[n]
    // under entry 5 + n. kReference follows the same order of amounts.
    static const std::vector<std::string> names = {
        "Group",           "Category",           "Serving",          "Description",
        "Calories",        "Calcium (mg)",       "Carbs, Total (g)", "Carbs, Indigestible (g)",
        "Fat (g)",         "Fat, Saturated (g)", "Fat, Trans (g)",   "Fiber (g)",
        "Iron (mg)",       "Niacin (mg)",        "Potassium (mg)",   "Protein (g)",
        "Riboflavin (mg)", "Selenium (mcg)",     "Sodium (mg)",      "Sugars (g)",
        "Thiamin (mg)",    "Vitamin A (IU)",     "Vitamin B6 (mg)",  "Vitamin C (mg)",
        "Vitamin E (IU)",  "Zinc (mg)"};
    return names;
}

std::string flatOdsDocument() {
    // Formatting takes two steps: a number style such as P0 holds the decimals and grouping, and
    // the cell style cp0 refers to it. Cells name the cell style, so both must be declared.
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
        " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
        " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
        " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
        " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
        " xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\""
        " office:version=\"1.2\""
        " office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">\n"
        "<office:automatic-styles>\n"
        "<number:percentage-style style:name=\"P0\"><number:number number:decimal-places=\"0\""
        " number:min-integer-digits=\"1\"/><number:text>%</number:text></number:percentage-style>\n"
        "<number:percentage-style style:name=\"P1\"><number:number number:decimal-places=\"1\""
        " number:min-integer-digits=\"1\"/><number:text>%</number:text></number:percentage-style>\n"
        "<number:number-style style:name=\"G0\"><number:number number:decimal-places=\"0\""
        " number:min-integer-digits=\"1\" number:grouping=\"true\"/></number:number-style>\n"
        "<number:number-style style:name=\"G1\"><number:number number:decimal-places=\"1\""
        " number:min-integer-digits=\"1\" number:grouping=\"true\"/></number:number-style>\n"
        "<number:number-style style:name=\"D2\"><number:number number:decimal-places=\"2\""
        " number:min-integer-digits=\"1\"/></number:number-style>\n"
        "<style:style style:name=\"cp0\" style:family=\"table-cell\" "
        "style:data-style-name=\"P0\"/>\n"
        "<style:style style:name=\"cp1\" style:family=\"table-cell\" "
        "style:data-style-name=\"P1\"/>\n"
        "<style:style style:name=\"cg0\" style:family=\"table-cell\" "
        "style:data-style-name=\"G0\"/>\n"
        "<style:style style:name=\"cg1\" style:family=\"table-cell\" "
        "style:data-style-name=\"G1\"/>\n"
        "<style:style style:name=\"cd2\" style:family=\"table-cell\" "
        "style:data-style-name=\"D2\"/>\n"
        "<style:style style:name=\"title\" style:family=\"table-cell\">"
        "<style:text-properties fo:font-weight=\"bold\"/></style:style>\n"
        "</office:automatic-styles>\n"
        "<office:body><office:spreadsheet><table:table table:name=\"Foods\">\n"
        "<table:table-row>";
    for (const std::string& name : columnNames()) {
        doc += textCell(name, "title");
    }
    doc += "</table:table-row>\n";
    for (const SheetFood& food : sheetFoods()) {
        doc += "<table:table-row>";
        for (const std::string& text : food.texts) {
            doc += textCell(text, nullptr);
        }
        doc += numberCell(food.calories);
        for (const SheetCell& amount : food.amounts) {
            doc += numberCell(amount);
        }
        doc += "</table:table-row>\n";
    }
    return doc + "</table:table></office:spreadsheet></office:body></office:document>\n";
}

StoredFood storedFood(const SheetFood& food, CellSaving saving) {
    StoredFood stored;
    for (int f = 0; f < 4; ++f) {
        std::u32string text;
        for (char32_t c : codePoints(food.texts[f])) {
            // Slashes are replaced in the group alone: "Meat/Fish" becomes "Meat-Fish", while the
            // serving "1/4 cup" keeps its slash.
            if (f == 0 && (c == '/' || c == '\\')) {
                c = '-';
            }
            // One '?' stands for one character, so the length does not change.
            text += handheldHas(c) ? c : U'?';
        }
        // Trims plain spaces at both ends. A text of nothing but spaces becomes empty, and it
        // needs its own case because substr would throw when started at npos.
        const std::size_t first = text.find_first_not_of(U' ');
        text = first == std::u32string::npos
                   ? std::u32string()
                   : text.substr(first, text.find_last_not_of(U' ') - first + 1);
        // Cut after the trimming, so leading spaces do not use up the limit. The cut text is not
        // trimmed again and may end in a space.
        if (text.size() > kLimit[f]) {
            text.resize(kLimit[f]);
        }
        stored.texts[f] = text;
    }
    if (food.calories.kind != SheetCell::Kind::Empty) {
        // Saving as shown rounds twice, which can change the result: 95.4967 shown with two
        // decimals is 95.50 and gives 96 calories, while the full value gives 95.
        const Decimal d = savedValue(food.calories, saving);
        stored.calories =
            static_cast<std::uint32_t>(divideRounded(d.mantissa, powerOfTen(d.scale)));
    }
    for (int n = 0; n < 21; ++n) {
        const SheetCell& cell = food.amounts[n];
        // An empty cell leaves the amount at its initial value.
        if (cell.kind == SheetCell::Kind::Empty) {
            continue;
        }
        const Decimal d = savedValue(cell, saving);
        // Multiplying before the one division keeps the result to a single rounding. 10.5% of
        // 1000000 is 105 * 1000000 / 1000 = 105000 thousandths. A nutrient without a reference
        // gets 0 from a percentage.
        const std::int64_t thousandths =
            cell.kind == SheetCell::Kind::Percentage
                ? divideRounded(d.mantissa * kReference[n], 100 * powerOfTen(d.scale))
                : divideRounded(d.mantissa * 1000, powerOfTen(d.scale));
        stored.amounts[n] = static_cast<std::uint32_t>(thousandths);
    }
    return stored;
}

std::u32string codePoints(const std::string& utf8Text) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8Text.size();) {
        const auto b = static_cast<unsigned char>(utf8Text[i]);
        // The lead byte tells how many bytes follow, and the mask below keeps its payload bits:
        // 0xC3 0xA9 gives 3, then 3 * 64 + 0x29 = 0xE9. The input must be well-formed UTF-8, as
        // the kind of each byte is not checked.
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            // at() throws if the text ends inside a character.
            c = (c << 6) | (static_cast<unsigned char>(utf8Text.at(i + k)) & 0x3F);
        }
        out += c;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::string utf8(const std::u32string& text) {
    std::string out;
    // The reverse of codePoints, with one to four bytes by size: U+20AC takes three, 0xE2 0x82
    // 0xAC.
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool handheldHas(char32_t c) {
    // storedFood asks this before it keeps a character, and handheldBytes uses the same lookup, so
    // texts made by storedFood do not make it throw.
    return handheldByte(c) >= 0;
}

std::string handheldBytes(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        const int b = handheldByte(c);
        if (b < 0) {
            throw std::invalid_argument("a character the handheld's set lacks");
        }
        out += static_cast<char>(b);
    }
    return out;
}

std::string amountText(std::uint32_t thousandths) {
    // 61875 gives "61.875", 73 gives "0.073" and 0 gives "0".
    return decimalText({thousandths, 3});
}

std::string handheldLine(const StoredFood& food) {
    std::string line;
    for (const std::u32string& text : food.texts) {
        const std::string bytes = handheldBytes(text);
        // Nothing is escaped inside a text, so the quote must be a mark the text lacks: a double
        // quote by default, a single one for Tuna, 6" steak, and '~' when both occur. Curly quotes
        // are other bytes and do not count.
        const char quote = bytes.find('"') == std::string::npos    ? '"'
                           : bytes.find('\'') == std::string::npos ? '\''
                                                                   : '~';
        line += quote + bytes + quote + ",";
    }
    line += std::to_string(food.calories);
    for (std::uint32_t amount : food.amounts) {
        // The comma goes in front here, since the calories before it were written without one; the
        // line thus ends without a trailing comma.
        line += "," + amountText(amount);
    }
    return line + "\n";
}

}  // namespace nutrova::testing
