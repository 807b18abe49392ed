/*
 * Builds a reproducible food list one CSV line at a time from the word tables and a single 64-bit
 * random state. The constructor fixes how many lines each group gets; nextLine then draws a group,
 * the other texts, the calories and the nutrient amounts, and appends them as fields to the
 * caller's string. Every choice goes through below(), which steps the shared state, so the number
 * and order of draws are part of the output: adding, dropping or moving one changes what follows.
 * The two forms therefore draw alike and differ only in how they write what was drawn. pickGroup
 * needs the counts in remaining_ to add up to remainingLines_, so the two change together.
 */
#include "food_gen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// With the four texts and the calories these make the 26 fields of a line, so this count,
// kMaxUnits and kColumnNames must change together.
constexpr int kNutrients = 21;

// Realistic upper bounds, in whole units, for each nutrient in the importer's order; all are
// below 16777 so that every amount fits its 24 bits of thousandths.
constexpr std::array<std::uint32_t, kNutrients> kMaxUnits = {
    1500, 100, 30, 100, 40, 5, 30, 30, 40, 3000, 90, 3, 150, 5000, 90, 3, 16000, 3, 200, 40, 15};

// The position is the group number. The length of this and the tables below is the bound of a draw
// or a cut-off, so adding or moving an entry changes the lines a given seed makes.
const char* const kGroupNames[] = {"Fruits",
                                   "Vegetables",
                                   "Dairy and Egg Products",
                                   "Beef Products",
                                   "Pork Products",
                                   "Poultry Products",
                                   "Finfish and Shellfish",
                                   "Legumes",
                                   "Nuts and Seeds",
                                   "Cereal Grains and Pasta",
                                   "Baked Products",
                                   "Sweets",
                                   "Beverages",
                                   "Fats and Oils",
                                   "Soups, Sauces, and Gravies",
                                   "Spices and Herbs",
                                   "Breakfast Cereals",
                                   "Snacks",
                                   "Fast Foods",
                                   "Meals, Entrees, and Side Dishes",
                                   "Baby Foods",
                                   "Lamb, Veal, and Game",
                                   "Sausages and Luncheon Meats",
                                   "Restaurant Foods",
                                   "Meat/Fish",
                                   "Regional Foods",
                                   "Ethnic Foods",
                                   "Frozen Desserts",
                                   "Condiments",
                                   "Cheeses",
                                   "Breads",
                                   "Salads"};

const char* const kCategories[] = {
    "Raw",          "Cooked, boiled", "Canned",          "Frozen, unprepared",
    "Dried",        "Fresh",          "Roasted, salted", "Prepared from recipe",
    "Restaurant",   "Store brand",    "Baked",           "Fried",
    "Mom's recipe", "Light",          "Reduced fat, 2%"};

// These exercise each outcome of quoteFor: 1 cup can take the double quote, 1 medium (2-3/4" dia)
// falls to the apostrophe, and 1 8" baker's loaf to the tilde. No entry may hold all three
// characters, since no quote would be left for it.
const char* const kServings[] = {"1 cup",
                                 "1 cup, chopped",
                                 "100 g",
                                 "1 oz",
                                 "1 tbsp",
                                 "1 medium (2-3/4\" dia)",
                                 "1 slice",
                                 "3 oz",
                                 "1 serving",
                                 "1 piece (9\" x 13\" pan)",
                                 "1 chef's portion",
                                 "1 8\" baker's loaf",
                                 "1/2 cup",
                                 "1 large",
                                 "1 container (6 oz)"};

const char* const kFoods[] = {"Apples",         "Bananas",
                              "Oranges",        "Strawberries",
                              "Carrots",        "Broccoli",
                              "Spinach",        "Potatoes",
                              "Milk",           "Yogurt",
                              "Eggs",           "Cheddar cheese",
                              "Ground beef",    "Pork chops",
                              "Chicken breast", "Turkey",
                              "Salmon",         "Tuna",
                              "Shrimp",         "Lentils",
                              "Black beans",    "Almonds",
                              "Peanut butter",  "Walnuts",
                              "Rice",           "Spaghetti",
                              "Oatmeal",        "Bread, whole wheat",
                              "Bagels",         "Chocolate chip cookies",
                              "Ice cream",      "Cola",
                              "Orange juice",   "Olive oil",
                              "Butter",         "Tomato soup",
                              "Gravy, brown",   "Basil",
                              "Corn flakes",    "Potato chips",
                              "Hamburger",      "Pizza, cheese",
                              "Lasagna",        "Applesauce",
                              "Venison",        "Bologna",
                              "Caesar salad",   "Tortillas"};

const char* const kPreparations[] = {
    "raw",       "with skin",   "without salt", "low sodium",  "boiled, drained", "microwaved",
    "sweetened", "unsweetened", "enriched",     "whole grain", "lean only",       "skinless",
    "in water",  "in oil",      "homemade",     "ready-to-eat"};

// A note shares the description's limit of 200 characters. The longest case is a food of 22, two
// preparations of 17 with their separators, an item number of up to 28, a separator of 2 and a
// note of 92, which makes 178.
const char* const kNotes[] = {
    "values from the maker's label, per serving as sold, including any liquid in the package",
    "average of several samples; the amounts of trace nutrients were estimated from similar foods",
    "prepared as directed on the package with whole milk and butter, then cooled"};

// Foods with accented letters (UTF-8), every letter in Windows-1252.
const char* const kAccentedFoods[] = {"Cr\u00e8me fra\u00eeche",
                                      "Jalape\u00f1o peppers",
                                      "Caf\u00e9 au lait",
                                      "P\u00e2t\u00e9 de foie",
                                      "Cr\u00eapes",
                                      "A\u00e7a\u00ed berries",
                                      "Gruy\u00e8re cheese",
                                      "Sm\u00f6rg\u00e5st\u00e5rta",
                                      "Pi\u00f1a colada",
                                      "M\u00fcsli",
                                      "Entrec\u00f4te",
                                      "J\u00e4gerschnitzel",
                                      "Cr\u00e8me br\u00fbl\u00e9e",
                                      "Gef\u00fcllte Paprika"};

// The sheet form's title row: the column names, as a spreadsheet keeps them above the foods.
const char* const kColumnNames[] = {
    "Group",           "Category",           "Serving",          "Description",
    "Calories",        "Calcium (mg)",       "Carbs, Total (g)", "Carbs, Indigestible (g)",
    "Fat (g)",         "Fat, Saturated (g)", "Fat, Trans (g)",   "Fiber (g)",
    "Iron (mg)",       "Niacin (mg)",        "Potassium (mg)",   "Protein (g)",
    "Riboflavin (mg)", "Selenium (mcg)",     "Sodium (mg)",      "Sugars (g)",
    "Thiamin (mg)",    "Vitamin A (IU)",     "Vitamin B6 (mg)",  "Vitamin C (mg)",
    "Vitamin E (IU)",  "Zinc (mg)"};

// The text's UTF-8 characters, all below U+0100, as the handheld's single bytes.
std::string toHandheld(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A character from U+0080 to U+00FF is a lead byte C2 or C3, whose low two bits are the
        // top bits of the result, and a second byte that gives the low six. For example C3 A9
        // becomes C0 | 29 = E9. The index moves on here so that the second byte is not copied
        // again.
        if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size()) {
            bytes += static_cast<char>(((byte & 0x03) << 6) |
                                       (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            bytes += static_cast<char>(byte);
        }
    }
    return bytes;
}

// The quote character for a text: the first of the three that the text does not hold.
char quoteFor(const std::string& text) {
    for (char q : {'"', '\'', '~'}) {
        if (text.find(q) == std::string::npos) {
            return q;
        }
    }
    return '\0';  // never: no generated text holds all three
}

}  // namespace

FoodListGenerator::FoodListGenerator(std::uint64_t lines, std::uint32_t groups, std::uint64_t seed,
                                     ListForm form, bool accents)
    : form_(form), accents_(accents), state_(seed), remainingLines_(lines) {
    // Zero groups would leave weightSum at 0 and the divisions below would divide by it.
    groups = std::max<std::uint32_t>(groups, 1);
    constexpr std::uint32_t kNamed = sizeof kGroupNames / sizeof kGroupNames[0];
    std::uint64_t weightSum = 0;
    std::vector<std::uint64_t> weights(groups);
    for (std::uint32_t k = 0; k < groups; ++k) {
        if (k < kNamed) {
            groupNames_.emplace_back(kGroupNames[k]);
        } else {
            // Numbered from 1, so the first group past the 32 named ones is Group 33.
            groupNames_.push_back("Group " + std::to_string(k + 1));
        }
        weights[k] = 2 + (k * 7) % 5;  // shares from 2 to 6: uneven, none dominant
        weightSum += weights[k];
    }
    planned_.resize(groups);
    std::uint64_t assigned = 0;
    for (std::uint32_t k = 0; k < groups; ++k) {
        // Gives the rounded-down share lines * weight / weightSum, split into quotient and
        // remainder so that the product cannot overflow for a huge line count. With 100 lines in 3
        // groups the weights are 2, 4 and 6, their sum is 12, and the shares are 16, 33 and 50.
        planned_[k] = lines / weightSum * weights[k] + lines % weightSum * weights[k] / weightSum;
        assigned += planned_[k];
    }
    // Rounding down loses less than one line per group, so one pass at most hands out the rest
    // from the first group on. In the example above 99 lines are assigned, and the last one makes
    // the first group 17.
    for (std::uint32_t k = 0; assigned < lines; k = (k + 1) % groups) {
        ++planned_[k];
        ++assigned;
    }
    remaining_ = planned_;
}

// Reads the plan, not what remains, so the answer stays the same while lines are being made. It is
// 0 when there are no lines.
std::uint64_t FoodListGenerator::largestGroup() const {
    return planned_.empty() ? 0 : *std::max_element(planned_.begin(), planned_.end());
}

// Only state_ carries over between calls; z is a scrambled copy of it. The arithmetic relies on
// unsigned 64-bit wraparound, so the types must stay as they are.
std::uint64_t FoodListGenerator::random() {
    // splitmix64: the same sequence for the same seed everywhere.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Gives a value from 0 to bound - 1. A bound of 0 gives 0 without stepping the state.
std::uint64_t FoodListGenerator::below(std::uint64_t bound) {
    return bound == 0 ? 0 : random() % bound;
}

// Picks one of the lines still to make, each equally likely, and finds the group it falls in, so
// larger groups come up more often and every group ends at its planned size. With 17, 33 and 50
// left, a draw of 20 passes the first group, leaves 3 and lands in the second. The caller must
// make sure that a line remains, or the loop would run past the last group.
std::uint32_t FoodListGenerator::pickGroup() {
    std::uint64_t r = below(remainingLines_);
    std::uint32_t k = 0;
    while (r >= remaining_[k]) {
        r -= remaining_[k];
        ++k;
    }
    --remaining_[k];
    --remainingLines_;
    return k;
}

// Quoted with " where a spreadsheet must quote (a comma, a ", a line break, a blank at an end)
// or when asked to; inner " doubled.
void FoodListGenerator::appendSheetText(std::string& out, const std::string& text,
                                        bool quoteAnyway) {
    const bool mustQuote = text.find_first_of(",\"\r\n") != std::string::npos ||
                           (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!mustQuote && !quoteAnyway) {
        out += text;
        return;
    }
    out += '"';
    // The text 1 medium (2-3/4" dia) comes out as "1 medium (2-3/4"" dia)".
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

void FoodListGenerator::appendText(std::string& out, const std::string& utf8) {
    // Drawn in both forms, so that both make the same foods.
    const std::uint64_t r = below(100);
    if (form_ == ListForm::Sheet) {
        appendSheetText(out, utf8, r < 20);
        return;
    }
    std::string converted;
    // The assignment yields converted itself, so text refers to one string or the other without a
    // further copy. The quote is then chosen on the bytes that are really written.
    const std::string& text = accents_ ? (converted = toHandheld(utf8)) : utf8;
    const char quote = quoteFor(text);
    // A comma would split an unquoted field, and a quote character in front would look like an
    // opening quote. One further inside, as in Mom's recipe, may stay unquoted.
    const bool mustQuote = text.find(',') != std::string::npos ||
                           (!text.empty() && (text[0] == '"' || text[0] == '\'' || text[0] == '~'));
    // Of the texts free to go either way, 70 in 100 are quoted, 25 are bare and 5 are padded with
    // blanks.
    if (mustQuote || r < 70) {
        out += quote;
        out += text;
        out += quote;
    } else if (r < 95) {
        out += text;
    } else {
        out += "  ";  // unquoted texts lose their blanks on both sides
        out += text;
        out += ' ';
    }
}

// One draw r selects the kind: below 8 empty, below 20 a percentage, below 35 a whole number,
// otherwise a decimal. It is used again further down to quote the decimals from 35 to 37.
void FoodListGenerator::appendAmount(std::string& out, int nutrient) {
    char buffer[32];
    const std::uint64_t r = below(100);
    if (r < 8) {
        return;  // empty field: zero
    }
    if (r < 20) {
        std::snprintf(buffer, sizeof buffer, "%u%%", static_cast<unsigned>(below(101)));
        out += buffer;
        return;
    }
    const std::uint32_t maxUnits = kMaxUnits[static_cast<std::size_t>(nutrient)];
    if (r < 35) {
        std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(below(maxUnits + 1)));
        out += buffer;
        return;
    }
    // Drawn in thousandths with the maximum included. The largest, 16000 units, gives 16000000,
    // which fits an unsigned int.
    const auto thousandths = static_cast<unsigned>(below(std::uint64_t{maxUnits} * 1000 + 1));
    const unsigned whole = thousandths / 1000;
    const unsigned rest = thousandths % 1000;
    // Digits are cut off, not rounded, so the amount cannot rise above its maximum: 1234567
    // thousandths become 1234.5, 1234.56 or 1234.567. The zero padding keeps the place value, so 7
    // thousandths are written 0.007.
    switch (below(3)) {
        case 0:
            std::snprintf(buffer, sizeof buffer, "%u.%u", whole, rest / 100);
            break;
        case 1:
            std::snprintf(buffer, sizeof buffer, "%u.%02u", whole, rest / 10);
            break;
        default:
            std::snprintf(buffer, sizeof buffer, "%u.%03u", whole, rest);
            break;
    }
    const char* text = buffer;
    // The extra draw depends only on the amount, which is the same in both forms, so they stay in
    // step.
    if (whole == 0 && below(4) == 0) {
        ++text;  // ".5" form
    }
    if (r < 38) {
        out += '"';
        // 1234.5 is written as 1,234 followed by the rest of the text from its point on. One comma
        // is enough because no maximum reaches a million, and the field is already inside quotes,
        // which the comma needs.
        if (form_ == ListForm::Sheet && whole >= 1000) {
            // As a spreadsheet writes a number formatted with thousands separators.
            char grouped[32];
            std::snprintf(grouped, sizeof grouped, "%u,%03u", whole / 1000, whole % 1000);
            out += grouped;
            text = std::strchr(text, '.');
        }
        out += text;
        out += '"';
    } else {
        out += text;
    }
}

bool FoodListGenerator::nextLine(std::string& out) {
    // The title row takes no random draws, so the foods after it match the handheld form's. It
    // comes before the check for remaining lines, so a list of 0 lines still has its titles.
    if (form_ == ListForm::Sheet && !titleDone_) {
        titleDone_ = true;
        for (const char* name : kColumnNames) {
            // Compares addresses, not texts: only the first entry goes without a comma before it.
            if (name != kColumnNames[0]) {
                out += ',';
            }
            appendSheetText(out, name, false);
        }
        out += '\n';
        return true;
    }
    if (remainingLines_ == 0) {
        return false;
    }
    ++serial_;
    // Takes the table by reference, so that sizeof sees the whole array and not a pointer.
    constexpr auto count = [](const auto& table) { return sizeof table / sizeof table[0]; };

    appendText(out, groupNames_[pickGroup()]);
    out += ',';
    appendText(out, kCategories[below(count(kCategories))]);
    out += ',';
    appendText(out, kServings[below(count(kServings))]);
    out += ',';

    text_ = kFoods[below(count(kFoods))];
    // Without accents the test stops before drawing, so the sequence is untouched. With accents
    // the plain food above has still been drawn and is replaced.
    if (accents_ && below(4) == 0) {
        text_ = kAccentedFoods[below(count(kAccentedFoods))];
    }
    // This comma means that every description has to be quoted, in both forms.
    text_ += ", ";
    text_ += kPreparations[below(count(kPreparations))];
    if (below(3) == 0) {
        text_ += ", ";
        text_ += kPreparations[below(count(kPreparations))];
    }
    // The serial number makes each description in the list different, even when the food and
    // preparations repeat.
    text_ += " (item ";
    text_ += std::to_string(serial_);
    text_ += ')';
    if (below(20) == 0) {
        // A spreadsheet cell may hold a line break, which the sheet form reads as a blank.
        text_ += form_ == ListForm::Sheet ? ";\n" : "; ";
        text_ += kNotes[below(count(kNotes))];
    }
    appendText(out, text_);

    char calories[16];
    // The comma before the field is part of the format. With 0 to 900 calories the text needs at
    // most 5 bytes with its terminator.
    std::snprintf(calories, sizeof calories, ",%u", static_cast<unsigned>(below(901)));
    out += calories;
    for (int i = 0; i < kNutrients; ++i) {
        out += ',';
        appendAmount(out, i);
    }
    out += '\n';
    return true;
}

}  // namespace bench
