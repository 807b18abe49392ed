// The sheet form's reader: quoting, texts, character sets, numbers, short records, errors and
// their places, title rows.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "food_test_util.h"

namespace {

using food_test::newRecord;
using food_test::textsOf;
using nutrova::isSheetTitleRow;
using nutrova::LineNotes;
using nutrova::parseSheetLine;
using nutrova::SheetCharset;

// The 21 amounts as zeros, after the calories: ",0" 21 times.
const std::string kZeros = [] {
    // The leading comma lets the string follow the calories directly, so a line made of four
    // texts, ",52" and kZeros has exactly 26 fields. Where a line already gives an amount before
    // kZeros, the last zero becomes a 27th field, which the reader ignores.
    std::string zeros;
    for (int i = 0; i < NUTRIENT_COUNT; ++i) {
        zeros += ",0";
    }
    return zeros;
}();

// A record of the sheet form (no line end) with the given fields from field index on:
// "G,C,S,D,52,0,...,0" with fields [index, index + replacement.size()) replaced.
std::string recordWith(std::size_t index, const std::vector<std::string>& replacement) {
    std::vector<std::string> fields = {"G", "C", "S", "D", "52"};
    // The five leading fields stay and the rest are filled with "0", up to index 25. A replacement
    // for the first amount therefore goes to index 5 and one for the last to index 25.
    fields.resize(5 + NUTRIENT_COUNT, "0");
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        // The text goes in unchanged, so a value containing a comma must bring its own quotes, as
        // "\"7,7\"" at index 25 does. An index past the last field makes at() throw, which fails
        // the test instead of silently lengthening the record.
        fields.at(index + i) = replacement[i];
    }
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? "" : ",") + fields[i];
    }
    return line;
}

// The parsers return nullptr for an accepted line, and building a std::string from nullptr is
// undefined, so success is mapped to the empty string. Comparing strings also makes a failed check
// print the parser's message instead of a pointer.
std::string errorOf(const char* error) {
    return error == nullptr ? std::string() : std::string(error);
}

// One record's four leading fields as they stand in the file, quotes and blanks included, and the
// texts the record must hold for them, in the order Group, Category, Serving, Description.
struct TextCase {
    const char* name;
    std::string texts;  // the record up to and without the comma before Calories
    std::array<std::string, 4> expected;
};

// These cases contain only ASCII bytes, so both character sets must give the same texts. Each case
// therefore runs once per set against a single expectation. What differs between the sets is
// tested in CharacterSets.
TEST(SheetReader, TextFields) {
    // A quote closes a quoted field only before a comma or the record's end. In "\"a\" ,b\"" the
    // second quote is followed by a blank, so it and the comma after it belong to the text, which
    // ends at the third quote. Each LF or CR LF in quotes becomes one blank before the ends are
    // trimmed, so "\na\n\r\nb\n" gives "a  b". Trimming comes before cutting: 79 letters, a blank
    // and "yy" keep the blank as the 80th character. The zero byte case passes its length, 9,
    // because a plain literal would end at that byte.
    const TextCase cases[] = {
        {"bare texts", "Fruit,Fresh,1 cup,Apple", {"Fruit", "Fresh", "1 cup", "Apple"}},
        {"comma inside quotes", "\"Nuts, mixed\",C,S,D", {"Nuts, mixed", "C", "S", "D"}},
        {"doubled quote stands for one",
         "\"say \"\"hi\"\"\",\"\"\"\",\"a\"\"\",D",
         {"say \"hi\"", "\"", "a\"", "D"}},
        {"apostrophe and tilde are ordinary", "'Nuts',~x~,'a,b'", {"'Nuts'", "~x~", "'a", "b'"}},
        {"quote after the first character is ordinary",
         "5\" disc,a\"\"b,S,D",
         {"5\" disc", "a\"\"b", "S", "D"}},
        {"quote followed by another character inside quotes is ordinary",
         "\"5\" disc\",\"a\"b\"c\",S,D",
         {"5\" disc", "a\"b\"c", "S", "D"}},
        {"quote followed by a blank does not close", "\"a\" ,b\",C,S,D", {"a\" ,b", "C", "S", "D"}},
        {"line feed in quotes is one blank", "\"two\nlines\",C,S,D", {"two lines", "C", "S", "D"}},
        {"CR LF in quotes is one blank", "\"two\r\nlines\",C,S,D", {"two lines", "C", "S", "D"}},
        {"several line breaks, blanks at the ends trimmed",
         "\"\na\n\r\nb\n\",C,S,D",
         {"a  b", "C", "S", "D"}},
        {"lone carriage return is kept", "\"a\rb\",C,S,D", {"a\rb", "C", "S", "D"}},
        {"blanks trimmed inside and outside quotes, tabs kept",
         "  Fruit  ,\" Fresh \",\t1 cup,\"   \"",
         {"Fruit", "Fresh", "\t1 cup", ""}},
        {"empty texts", ",,,", {"", "", "", ""}},
        {"empty quoted texts", "\"\",\"\",\"\",\"\"", {"", "", "", ""}},
        {"zero byte becomes ?", std::string("a\0b,C,S,D", 9), {"a?b", "C", "S", "D"}},
        {"no 1023-character limit",
         "G,C,S," + std::string(5000, 'd'),
         {"G", "C", "S", std::string(200, 'd')}},
        {"Group cut to 80 after trimming",
         std::string(10, ' ') + std::string(100, 'g') + ",C,S,D",
         {std::string(80, 'g'), "C", "S", "D"}},
        {"blank left at the cut stays",
         std::string(79, 'z') + " yy,C,S,D",
         {std::string(79, 'z') + " ", "C", "S", "D"}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = newRecord();
        const std::string line = c.texts + ",52" + kZeros;
        for (SheetCharset charset : {SheetCharset::Utf8, SheetCharset::Handheld}) {
            // The assertion leaves the whole test on failure, so textsOf never reads a record that
            // the parser refused to fill; the cases after it are then not run. The null last
            // argument shows that the notes are optional.
            ASSERT_EQ(errorOf(parseSheetLine(line, charset, record.get(), nullptr)), "");
            EXPECT_EQ(textsOf(record.get()), c.expected);
            EXPECT_EQ(record->calories, 52);
        }
    }
}

TEST(SheetReader, RecordLaidOutAsTheImporterLaysItOut) {
    auto record = newRecord();
    // The 1.5 is followed by all 21 zeros, so this line has 27 fields and the last zero is
    // ignored. The quoted Group checks a comma in a text, the Description a doubled quote right
    // before the closing one.
    const std::string line = "\"Nuts, mixed\",Fresh,1 cup,\"a \"\"b\"\"\",70,1.5" + kZeros;
    ASSERT_EQ(errorOf(parseSheetLine(line, SheetCharset::Utf8, record.get(), nullptr)), "");
    std::array<std::uint32_t, NUTRIENT_COUNT> amounts{};
    // Amounts are held in thousandths of their unit, so 1.5 is stored as 1500.
    amounts[0] = 1500;
    const std::vector<std::uint8_t> expected =
        food_test::buildRecord({"Nuts, mixed", "Fresh", "1 cup", "a \"b\""}, 70, amounts);
    // The length is worked out from each record's own contents. Comparing the lengths first gives
    // a clearer failure than differing bytes, and only the bytes within that length are compared,
    // since what lies behind it in the buffer has no meaning.
    const int length = foodRecordLength(record.get());
    EXPECT_EQ(length, foodRecordLength(reinterpret_cast<const FoodRecord*>(expected.data())));
    EXPECT_EQ(std::memcmp(record.get(), expected.data(), static_cast<std::size_t>(length)), 0);
}

// In cutFields, bit i stands for text i: 0x01 is the Group, 0x02 the Category, 0x04 the Serving
// and 0x08 the Description. The lengths are counted in the record's bytes, of which each character
// takes one, whatever it took in the file.
struct CutCase {
    const char* name;
    std::string texts;
    SheetCharset charset;
    std::uint8_t cutFields;
    std::array<std::size_t, 4> lengths;
};

TEST(SheetReader, CutTextsAreNoted) {
    const std::string e9 = "\xC3\xA9";  // é in UTF-8
    std::string accented80;
    for (int i = 0; i < 80; ++i) {
        accented80 += e9;
    }
    // The limits are 80, 80, 80 and 200 characters, counted after trimming and after conversion.
    // accented80 is 160 bytes: read as UTF-8 it is 80 characters and fits, while one more letter
    // in the Category sets bit 1. Read in the handheld's set the same bytes are 160 characters, so
    // the Group is cut and bit 0 is set.
    const CutCase cases[] = {
        {"nothing cut", "G,C,S,D", SheetCharset::Utf8, 0, {1, 1, 1, 1}},
        {"exactly at the limits",
         std::string(80, 'g') + "," + std::string(80, 'c') + "," + std::string(80, 's') + "," +
             std::string(200, 'd'),
         SheetCharset::Handheld,
         0,
         {80, 80, 80, 200}},
        {"one over each limit",
         std::string(81, 'g') + "," + std::string(81, 'c') + "," + std::string(81, 's') + "," +
             std::string(201, 'd'),
         SheetCharset::Handheld,
         0x0F,
         {80, 80, 80, 200}},
        {"trailing blanks beyond the limit are no cut",
         std::string(80, 'g') + "   ,C,S,D",
         SheetCharset::Handheld,
         0,
         {80, 1, 1, 1}},
        {"80 accented letters in UTF-8 are 80 characters",
         accented80 + "," + accented80 + e9 + ",S,D",
         SheetCharset::Utf8,
         0x02,
         {80, 80, 1, 1}},
        {"the same bytes in the handheld's set are 160",
         accented80 + ",C,S,D",
         SheetCharset::Handheld,
         0x01,
         {80, 1, 1, 1}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = newRecord();
        LineNotes notes;
        const std::string line = c.texts + ",52" + kZeros;
        ASSERT_EQ(errorOf(parseSheetLine(line, c.charset, record.get(), &notes)), "");
        EXPECT_EQ(notes.cutFields, c.cutFields);
        const auto texts = textsOf(record.get());
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(texts[i].size(), c.lengths[i]) << "text " << i;
        }
    }
}

// Only the Group varies here, because it is the one text whose spelling the notes keep. replaced
// lists the code points that became "?", in the order they occur, and spelling is the Group in the
// file's own bytes after unquoting and trimming but before conversion.
struct CharsetCase {
    const char* name;
    std::string group;  // the Group field as in the file
    SheetCharset charset;
    std::string expected;  // the Group as the record holds it
    std::vector<char32_t> replaced;
    std::string spelling;
};

TEST(SheetReader, CharacterSets) {
    // Each byte that is not part of a valid UTF-8 sequence gives its own "?" and is noted as
    // U+FFFD: "\xE2\x82x" gives two and keeps the x, and the overlong form with the surrogate
    // gives five. A valid character the set lacks gives one "?" under its own code point. The
    // letter e after "\xA9" is written \x65 because a hex escape takes in every hex digit that
    // follows it.
    const CharsetCase cases[] = {
        {"accented letters converted",
         "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65",
         SheetCharset::Utf8,
         "Cr\xE8me br\xFBl\xE9\x65",
         {},
         "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65"},
        {"euro sign and curly quote from the 0x80 row",
         "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D",
         SheetCharset::Utf8,
         "\x80 \x93q\x94",
         {},
         "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"the five undefined bytes as their control characters",
         "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D",
         SheetCharset::Utf8,
         "\x81\x8D\x8F\x90\x9D",
         {},
         "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"unmappable character in a group: ? noted, spelling kept",
         "Ph\xE1\xBB\x9F",
         SheetCharset::Utf8,
         "Ph?",
         {0x1EDF},
         "Ph\xE1\xBB\x9F"},
        {"a control character of the 0x80 row the set lacks",
         "a\xC2\x80",
         SheetCharset::Utf8,
         "a?",
         {0x80},
         "a\xC2\x80"},
        {"four-byte character",
         "\xF0\x9F\x8D\x8E pie",
         SheetCharset::Utf8,
         "? pie",
         {0x1F34E},
         "\xF0\x9F\x8D\x8E pie"},
        {"sequence cut short by the closing quote",
         "\"ab\xC3\"",
         SheetCharset::Utf8,
         "ab?",
         {0xFFFD},
         "ab\xC3"},
        {"sequence cut short at the end of the field",
         "ab\xE2\x82",
         SheetCharset::Utf8,
         "ab??",
         {0xFFFD, 0xFFFD},
         "ab\xE2\x82"},
        {"lead byte followed by ASCII",
         "\xE2\x82x",
         SheetCharset::Utf8,
         "??x",
         {0xFFFD, 0xFFFD},
         "\xE2\x82x"},
        {"overlong form and surrogate",
         "\xC0\xAF\xED\xA0\x80",
         SheetCharset::Utf8,
         "?????",
         {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD},
         "\xC0\xAF\xED\xA0\x80"},
        {"Windows-1252 byte in a UTF-8 file",
         "Caf\xE9",
         SheetCharset::Utf8,
         "Caf?",
         {0xFFFD},
         "Caf\xE9"},
        {"byte-order mark inside a field",
         "\xEF\xBB\xBFx",
         SheetCharset::Utf8,
         "?x",
         {0xFEFF},
         "\xEF\xBB\xBFx"},
        {"handheld set: bytes as they are",
         "Caf\xE9 \xC3\xA9",
         SheetCharset::Handheld,
         "Caf\xE9 \xC3\xA9",
         {},
         "Caf\xE9 \xC3\xA9"},
        {"spelling trimmed like the text, line break as its blank",
         "\"  a\nb\xC3\xA9  \"",
         SheetCharset::Utf8,
         "a b\xE9",
         {},
         "a b\xC3\xA9"},
        {"spelling undoubles quotes", "\"x\"\"y\"", SheetCharset::Utf8, "x\"y", {}, "x\"y"},
    };
    for (const CharsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = newRecord();
        LineNotes notes;
        const std::string line = c.group + ",C,S,D,52" + kZeros;
        ASSERT_EQ(errorOf(parseSheetLine(line, c.charset, record.get(), &notes)), "");
        EXPECT_EQ(textsOf(record.get())[0], c.expected);
        std::vector<char32_t> replaced;
        // The other three texts are plain ASCII, so every note must name field 0. The code points
        // are gathered into a vector so that their number and order are compared in one step.
        for (const LineNotes::Replaced& r : notes.replaced) {
            EXPECT_EQ(r.field, 0);
            replaced.push_back(r.codePoint);
        }
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(notes.groupSpelling, c.spelling);
    }
}

TEST(SheetReader, ReplacedNotesNameTheirFieldAndSkipTheCutPart) {
    auto record = newRecord();
    LineNotes notes;
    // The Serving's ? lies in its first 80 characters, the Description's beyond its 200.
    const std::string line = "G,C\xE2\x82\xAC,\xE2\x98\x83" + std::string(85, 's') + "," +
                             std::string(200, 'd') + "\xE2\x98\x83,52" + kZeros;
    ASSERT_EQ(errorOf(parseSheetLine(line, SheetCharset::Utf8, record.get(), &notes)), "");
    ASSERT_EQ(notes.replaced.size(), 1u);
    EXPECT_EQ(notes.replaced[0].field, 2);
    EXPECT_EQ(notes.replaced[0].codePoint, 0x2603u);
    EXPECT_EQ(notes.cutFields, 0x0C);
    EXPECT_EQ(textsOf(record.get())[1], "C\x80");
}

TEST(SheetReader, GroupSpellingIsCutWithTheGroup) {
    auto record = newRecord();
    LineNotes notes;
    std::string group;
    for (int i = 0; i < 85; ++i) {
        group += "\xC3\xA9";
    }
    // The line ends after the calories, which is the shortest record the reader accepts.
    ASSERT_EQ(errorOf(parseSheetLine(group + ",C,S,D,1", SheetCharset::Utf8, record.get(), &notes)),
              "");
    // The spelling is cut by characters, not by bytes: of 85 two-byte letters the first 80 remain,
    // which are 160 bytes here and 80 bytes in the record. Cutting at 80 bytes would leave only
    // half of the Group's spelling.
    EXPECT_EQ(notes.groupSpelling, group.substr(0, 160));
    EXPECT_EQ(textsOf(record.get())[0], std::string(80, '\xE9'));
    EXPECT_EQ(notes.cutFields, 1);
}

TEST(SheetReader, NotesAreClearedForEachRecord) {
    auto record = newRecord();
    LineNotes notes;
    // One line fills several notes at once: an unmappable character in the Group, a Category of 90
    // characters and calories that are no number. The texts come before the calories, so their
    // notes are already present when the error ends the reading.
    const std::string first = "Ph\xE1\xBB\x9F," + std::string(90, 'c') + ",S,D,x" + kZeros;
    ASSERT_NE(parseSheetLine(first, SheetCharset::Utf8, record.get(), &notes), nullptr);
    EXPECT_EQ(notes.errorField, 4);
    EXPECT_EQ(notes.cutFields, 0x02);
    EXPECT_EQ(notes.replaced.size(), 1u);
    // The same notes object is passed again without being reset. A caller can thus use one object
    // for a whole file, and nothing noted for an earlier record may show up for this one.
    ASSERT_EQ(errorOf(parseSheetLine("G,C,S,D,1", SheetCharset::Utf8, record.get(), &notes)), "");
    EXPECT_EQ(notes.errorField, -1);
    EXPECT_EQ(notes.errorBegin, 0u);
    EXPECT_EQ(notes.errorEnd, 0u);
    EXPECT_EQ(notes.cutFields, 0);
    EXPECT_TRUE(notes.replaced.empty());
    EXPECT_EQ(notes.groupSpelling, "G");
}

// expected is in thousandths for amounts and in whole units for the calories, so "5" gives 5000 in
// an amount field and "52" gives 52 in Calories. It is not looked at when error is set.
struct NumberCase {
    const char* name;
    std::size_t field;  // 4 Calories, 5 and on the amounts
    std::string text;   // the field as in the file
    std::uint32_t expected;
    const char* error;  // the scanner's text, or nullptr
};

// Field numbers count from the start of the line, so the first amount, field 5, is amounts[0].
// Amounts are 24 bits wide and need getU24, while the calories are a plain 16-bit value.
std::uint32_t valueOf(const FoodRecord* record, std::size_t field) {
    return field == 4 ? record->calories : getU24(record->amounts[field - 5]);
}

TEST(SheetReader, Numbers) {
    // These fields differ in what 100% means. The cases imply 1000000 thousandths for Calcium,
    // 67000 for fat (137.5% gives 92125), 1200 for riboflavin and 45000 for vitamin C. Sugars have
    // no reference value, so an accepted percentage gives 0 there.
    constexpr std::size_t kCal = 4, kCalcium = 5, kFat = 8, kRiboflavin = 16, kSugars = 19,
                          kVitaminC = 23;
    // Rounding is half up and happens once, on the exact value: 12345678E-4 is 1234.5678, so
    // 1234568 thousandths. The range is checked after rounding, so 16777.2154999 fits as 16777215
    // and 16777.2155 does not. Percentages round the resulting amount: 0.0416666% of 1200 is just
    // under 0.5 and gives 0, 0.0416667% gives 1. Grouping needs one to three digits, then groups
    // of exactly three. Unlike texts, numbers are not trimmed: an empty field is 0, but a blank is
    // an error. U+2212 counts as a minus only in the exponent, and its literal is split so that
    // the escape does not take in the digits.
    const NumberCase cases[] = {
        {"empty is 0", kCalcium, "", 0, nullptr},
        {"quoted empty is 0", kCalcium, "\"\"", 0, nullptr},
        {"whole", kCalcium, "5", 5000, nullptr},
        {"decimals", kCalcium, "5.25", 5250, nullptr},
        {"no whole part", kCalcium, ".5", 500, nullptr},
        {"no decimals after the point", kCalcium, "5.", 5000, nullptr},
        {"a point alone is 0, as in the handheld form", kCalcium, ".", 0, nullptr},
        {"quoted", kCalcium, "\"5.5\"", 5500, nullptr},
        {"leading zeros", kCalcium, "00000000000012.5", 12500, nullptr},
        {"fourth decimal below half rounds down", kCalcium, "1.0004999", 1000, nullptr},
        {"fourth decimal half rounds up", kCalcium, "1.0005", 1001, nullptr},
        {"rounding carries into the whole part", kCalcium, "1.9995", 2000, nullptr},
        {"float noise", kCalcium, "0.0099999999999999999998", 10, nullptr},
        {"float noise below", kCalcium, "0.0100000000000000000002", 10, nullptr},
        {"many digits just below half", kCalcium, "0.00049999999999999999999999999999", 0, nullptr},
        {"largest amount", kCalcium, "16777.215", 16777215, nullptr},
        {"rounds down to the largest", kCalcium, "16777.2154999", 16777215, nullptr},
        {"rounds up above the largest", kCalcium, "16777.2155", 0, "Value too large"},
        {"above the largest", kCalcium, "16777.216", 0, "Value too large"},
        {"whole part far too large", kCalcium, "99999999999999999999", 0, "Value too large"},
        {"grouped", kCalcium, "\"10,191\"", 10191000, nullptr},
        {"grouped with decimals", kCalcium, "\"1,234.5\"", 1234500, nullptr},
        {"grouped first group of one", kCalcium, "\"1,000\"", 1000000, nullptr},
        {"grouped too large", kCalcium, "\"1,234,567\"", 0, "Value too large"},
        {"group of two", kCalcium, "\"1,23\"", 0, "Nonnumeric data found"},
        {"group of four", kCalcium, "\"1,2345\"", 0, "Nonnumeric data found"},
        {"first group of four", kCalcium, "\"1234,567\"", 0, "Nonnumeric data found"},
        {"leading comma", kCalcium, "\",123\"", 0, "Nonnumeric data found"},
        {"trailing comma", kCalcium, "\"123,\"", 0, "Nonnumeric data found"},
        {"grouping in the decimals", kCalcium, "\"1.234,5\"", 0, "Nonnumeric data found"},
        {"exponent", kCalcium, "1.5e3", 1500000, nullptr},
        {"exponent with plus", kCalcium, "2E+02", 200000, nullptr},
        {"small exponent rounds to 0", kCalcium, "1E-05", 0, nullptr},
        {"small exponent at half", kCalcium, "5E-04", 1, nullptr},
        {"small exponent below half", kCalcium, "4.9999E-04", 0, nullptr},
        {"exponent minus written as U+2212", kCalcium,
         "5E\xE2\x88\x92"
         "04",
         1, nullptr},
        {"U+2212 as the number's own sign", kCalcium,
         "\xE2\x88\x92"
         "1",
         0, "Nonnumeric data found"},
        {"exponent moves the point into the digits", kCalcium, "12345678E-4", 1234568, nullptr},
        {"zero with a huge exponent", kCalcium, "0E999999999999", 0, nullptr},
        {"huge negative exponent", kCalcium, "7E-999999999999", 0, nullptr},
        {"huge exponent", kCalcium, "1E999999999999", 0, "Value too large"},
        {"exponent too large", kCalcium, "1E5", 0, "Value too large"},
        {"exponent without digits", kCalcium, "1E", 0, "Nonnumeric data found"},
        {"exponent sign without digits", kCalcium, "1E+", 0, "Nonnumeric data found"},
        {"exponent without mantissa", kCalcium, "E5", 0, "Nonnumeric data found"},
        {"minus sign", kCalcium, "-1", 0, "Nonnumeric data found"},
        {"plus sign", kCalcium, "+1", 0, "Nonnumeric data found"},
        {"leading blank", kCalcium, " 1", 0, "Nonnumeric data found"},
        {"trailing blank", kCalcium, "1 ", 0, "Nonnumeric data found"},
        {"quoted trailing blank", kCalcium, "\"1 \"", 0, "Nonnumeric data found"},
        {"blanks only", kCalcium, "  ", 0, "Nonnumeric data found"},
        {"two points", kCalcium, "1.2.3", 0, "Nonnumeric data found"},
        {"letter", kCalcium, "5x", 0, "Nonnumeric data found"},
        {"line break in a quoted number", kCalcium, "\"1\n\"", 0, "Nonnumeric data found"},
        {"quote inside a quoted number", kCalcium, "\"1\"\"\"", 0, "Nonnumeric data found"},
        {"whole percentage", kCalcium, "50%", 500000, nullptr},
        {"decimal percentage", kCalcium, "12.5%", 125000, nullptr},
        {"decimal percentage of fat", kFat, "137.5%", 92125, nullptr},
        {"decimal percentage of vitamin C", kVitaminC, "10.5%", 4725, nullptr},
        {"percentage rounded half up", kRiboflavin, "33.3333%", 400, nullptr},
        {"percentage just below half a thousandth", kRiboflavin, "0.0416666%", 0, nullptr},
        {"percentage just above half a thousandth", kRiboflavin, "0.0416667%", 1, nullptr},
        {"percentage with an exponent", kCalcium, "1.25E1%", 125000, nullptr},
        {"quoted grouped percentage", kSugars, "\"1,000%\"", 0, nullptr},
        {"percentage without reference value", kSugars, "65535%", 0, nullptr},
        {"percentage above 65535", kSugars, "65535.5%", 0, "Value too large"},
        {"percentage too large for its amount", kCalcium, "1677.7216%", 0, "Value too large"},
        {"percentage at the largest amount", kCalcium, "1677.7215%", 16777215, nullptr},
        {"percent sign alone is 0, as in the handheld form", kCalcium, "%", 0, nullptr},
        {"characters after the percent sign", kCalcium, "5%x", 0, "Invalid percentage value"},
        {"two percent signs", kCalcium, "5%%", 0, "Invalid percentage value"},
        {"quoted percentage", kCalcium, "\"50%\"", 500000, nullptr},
        {"calories", kCal, "52", 52, nullptr},
        {"calories half rounds up", kCal, "52.5", 53, nullptr},
        {"calories below half rounds down", kCal, "52.4999999", 52, nullptr},
        {"calories half of one", kCal, "0.5", 1, nullptr},
        {"calories grouped", kCal, "\"1,234\"", 1234, nullptr},
        {"calories exponent", kCal, "5.2E1", 52, nullptr},
        {"largest calories", kCal, "65535.4999", 65535, nullptr},
        {"calories rounded above the largest", kCal, "65535.5", 0, "Value too large"},
        {"calories too large", kCal, "65536", 0, "Value too large"},
        {"calories take no percentage", kCal, "5%", 0, "Nonnumeric data found"},
        {"calories with a sign", kCal, "-1", 0, "Nonnumeric data found"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        auto record = newRecord();
        LineNotes notes;
        // The other numbers are 52 and zeros, which are valid, so an error can only come from the
        // field under test.
        const std::string line = recordWith(c.field, {c.text});
        const std::string error =
            errorOf(parseSheetLine(line, SheetCharset::Utf8, record.get(), &notes));
        if (c.error == nullptr) {
            ASSERT_EQ(error, "");
            EXPECT_EQ(valueOf(record.get(), c.field), c.expected);
            EXPECT_EQ(notes.errorField, -1);
            continue;
        }
        // nutrientNames covers only the amounts, so Calories needs its own label and the amounts
        // their index less 5.
        const char* label = c.field == 4 ? "Calories" : nutrientNames[c.field - 5];
        EXPECT_EQ(error, std::string("Invalid data for ") + label + ", " + c.error);
        EXPECT_EQ(notes.errorField, static_cast<int>(c.field));
        // errorBegin and errorEnd are byte offsets into the line, the end exclusive, and cover the
        // field with its quotes. For "\"1,23\"" in the Calcium field, eleven bytes come before it,
        // so the range is 11 to 17.
        EXPECT_EQ(line.substr(notes.errorBegin, notes.errorEnd - notes.errorBegin), c.text);
    }
}

TEST(SheetReader, WholePercentagesGiveWhatTheHandheldFormGives) {
    auto sheet = newRecord();
    auto handheld = newRecord();
    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        // Every percentage up to 2000 is tried, then every 97th, which keeps the run short and
        // still lands exactly on the upper bound: 2000 + 655 * 97 = 65535. The counter is 32 bits
        // wide because the next step goes to 65632; in 16 bits it would wrap to 96 and the loop
        // would not end.
        for (std::uint32_t percent = 0; percent <= 0xFFFF; percent += percent < 2000 ? 1 : 97) {
            const std::string text = std::to_string(percent) + "%";
            const std::string line = recordWith(5 + static_cast<std::size_t>(nutrient), {text});
            const std::string sheetError =
                errorOf(parseSheetLine(line, SheetCharset::Handheld, sheet.get(), nullptr));
            // The handheld form's parser takes a C string that ends in a line feed, while the
            // sheet reader takes the record without one. The temporary string lives until the end
            // of the whole expression, so it outlasts the call.
            const std::string handheldError =
                errorOf(parseFoodLine((line + "\n").c_str(), handheld.get()));
            // Refusals must agree too, down to the text. Calcium, for one, takes 1677% (16770000)
            // but not 1678% (16780000), which no longer fits in 24 bits. Assertions are used so
            // that one difference does not repeat over thousands of lines.
            ASSERT_EQ(sheetError, handheldError) << text << " of nutrient " << nutrient;
            if (sheetError.empty()) {
                ASSERT_EQ(getU24(sheet->amounts[nutrient]), getU24(handheld->amounts[nutrient]))
                    << text << " of nutrient " << nutrient;
                // Comparing with percentToAmount as well ties both parsers to one conversion, so
                // an error they had in common would still show up.
                ASSERT_EQ(getU24(sheet->amounts[nutrient]),
                          nutrova::percentToAmount(static_cast<std::uint16_t>(percent), nutrient));
            }
        }
    }
}

// An errorField of -1 has two meanings: no error, or an error of the record as a whole, as with
// too few fields. In the second case errorBytes is the entire record.
struct ShapeCase {
    const char* name;
    std::string line;
    const char* error;  // nullptr: accepted
    int errorField;
    std::string errorBytes;  // the bytes the error's place covers
};

TEST(SheetReader, RecordShapesAndErrorPlaces) {
    const std::string full = recordWith(0, {});
    // Fewer than five fields make the whole record invalid. An unclosed quote is reported first,
    // even when fewer than five fields were found, because it swallows the commas after it: in
    // "G,\"C,S,D,52" the Category runs to the end and is named as the culprit. After a doubled
    // quote at the end the field is still open. Reading stops at the first bad field, and fields
    // beyond the 26th are not checked at all.
    const ShapeCase cases[] = {
        {"26 fields", full, nullptr, -1, ""},
        {"fields after the 26th ignored, even broken ones", full + ",x,\"unclosed", nullptr, -1,
         ""},
        {"five fields: the amounts are 0", "G,C,S,D,52", nullptr, -1, ""},
        {"six fields", "G,C,S,D,52,1.5", nullptr, -1, ""},
        {"four fields", "G,C,S,D", "Invalid import line", -1, "G,C,S,D"},
        {"one field", "G", "Invalid import line", -1, "G"},
        {"empty record", "", "Invalid import line", -1, ""},
        {"unclosed quote at the end of the record", "G,C,S,D,52,\"1.5",
         "Invalid data for Calcium (mg), Missing terminating quote character", 5, "\"1.5"},
        {"unclosed quoted text", "G,\"C,S,D,52",
         "Invalid data for Category, Missing terminating quote character", 1, "\"C,S,D,52"},
        {"quoted field spanning lines, unclosed at the end of the record",
         "G,C,S,\"first line\nsecond line",
         "Invalid data for Description, Missing terminating quote character", 3,
         "\"first line\nsecond line"},
        {"quoted field spanning lines closed at the end of the record",
         "G,C,S,\"first line\r\nsecond line\"", "Invalid import line", -1,
         "G,C,S,\"first line\r\nsecond line\""},
        {"quoted text spanning lines then calories", "G,C,S,\"a\nb\",52", nullptr, -1, ""},
        {"doubled quote at the end leaves it open", "G,C,S,\"a\"\"",
         "Invalid data for Description, Missing terminating quote character", 3, "\"a\"\""},
        {"bad calories", "G,C,S,D,5x,1", "Invalid data for Calories, Nonnumeric data found", 4,
         "5x"},
        {"bad last amount", recordWith(25, {"\"7,7\""}),
         "Invalid data for Zinc (mg), Nonnumeric data found", 25, "\"7,7\""},
        {"first bad field is the one reported", recordWith(6, {"x", "y"}),
         "Invalid data for Carbs, Total (g), Nonnumeric data found", 6, "x"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = newRecord();
        LineNotes notes;
        const std::string error =
            errorOf(parseSheetLine(c.line, SheetCharset::Utf8, record.get(), &notes));
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
        EXPECT_EQ(notes.errorField, c.errorField);
        if (c.error != nullptr) {
            EXPECT_EQ(c.line.substr(notes.errorBegin, notes.errorEnd - notes.errorBegin),
                      c.errorBytes);
        } else {
            // Accepted records are read once more without notes, since leaving them out must not
            // change the outcome.
            EXPECT_EQ(errorOf(parseSheetLine(c.line, SheetCharset::Utf8, record.get(), nullptr)),
                      "");
        }
    }
}

TEST(SheetReader, ShortRecordReadsAsEmptyCells) {
    auto shortRecord = newRecord();
    auto fullRecord = newRecord();
    ASSERT_EQ(
        errorOf(parseSheetLine("G,C,S,D,52,1.5,2", SheetCharset::Utf8, shortRecord.get(), nullptr)),
        "");
    std::string full = "G,C,S,D,52,1.5,2";
    // The line already holds the first two amounts, so counting starts at 2: 19 commas add 19
    // empty cells to the 7 fields, 26 in all.
    for (int i = 2; i < NUTRIENT_COUNT; ++i) {
        full += ",";
    }
    ASSERT_EQ(errorOf(parseSheetLine(full, SheetCharset::Utf8, fullRecord.get(), nullptr)), "");
    const int length = foodRecordLength(fullRecord.get());
    ASSERT_EQ(foodRecordLength(shortRecord.get()), length);
    EXPECT_EQ(std::memcmp(shortRecord.get(), fullRecord.get(), static_cast<std::size_t>(length)),
              0);
    // These two checks guard against both records being wrong in the same way: the last amount
    // given is in its place, and the last amount of all, which the short record leaves out, is 0.
    EXPECT_EQ(getU24(shortRecord->amounts[1]), 2000u);
    EXPECT_EQ(getU24(shortRecord->amounts[20]), 0u);
}

struct TitleCase {
    const char* name;
    std::string line;
    bool title;
};

// A row counts as a title unless one of its fields 5 to 26 begins like a number. Blanks, an
// opening quote, a sign or a point may come before the digit, so " 5", "\"1,234\"" and "+.5" all
// mark a food, and so does "-5", although the reader would refuse it. "B6" begins with a letter
// and does not count, nor do digits in the four texts or beyond the 26th field.
TEST(SheetReader, TitleRows) {
    std::string exported;
    nutrova::appendSheetTitleRow(exported);
    // Records reach the reader without their line end. Leaving it in would also put a line feed in
    // the middle of the cases that append a 27th field.
    exported.pop_back();  // its line feed
    const TitleCase cases[] = {
        {"the exported title row", exported, true},
        {"column names, some quoted",
         "Group,Category,Serving,Description,Calories,\"Calcium (mg)\",\"Vitamin B6 (mg)\"", true},
        {"a title followed by empty cells", "My foods,,,,,,,,,,,,,,,,,,,,,,,,,", true},
        {"a title alone", "My foods", true},
        {"column names over 27 columns", exported + ",Notes 2", true},
        {"a food", recordWith(0, {}), false},
        {"a food with only calories", "G,C,S,D,52", false},
        {"a food whose calories are empty but one amount is not", "G,C,S,D,,,,,,1", false},
        {"a food with a bad number still looks like a food", "G,C,S,D,-5,x", false},
        {"a number after a blank", "G,C,S,D, 5", false},
        {"a number starting with its point", "G,C,S,D,.5", false},
        {"a quoted number", "G,C,S,D,\"1,234\"", false},
        {"a number that is not the first field after text", "G,C,S,D,Cal,Calcium,+.5", false},
        {"a digit only in the texts", "1,2,3,4,Calories", true},
        {"a number beyond the 26th field does not count", exported + ",5", true},
        {"text with a digit inside", "G,C,S,D,kcal,B6", true},
        {"an unclosed quote", "G,C,S,D,\"Cal", true},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSheetTitleRow(c.line), c.title);
    }
}

}  // namespace
