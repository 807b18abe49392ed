// The two CSV forms side by side: the handheld parser's line notes, the form names, and the
// property that on lines both forms write alike (ASCII, no quote characters, at most three
// decimals, 26 fields) they read the same record, or fail alike.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "food/csv_form.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "food_test_util.h"

namespace {

using food_test::newRecord;
using nutrova::LineNotes;

// Turns the null that means "accepted" into an empty string, so that results compare by value. The
// text is copied because it lasts only until a later failing call, and below two results are
// compared in one expression.
std::string errorOf(const char* error) {
    return error == nullptr ? std::string() : std::string(error);
}

TEST(CsvForm, Names) {
    nutrova::CsvForm form = nutrova::CsvForm::Handheld;
    EXPECT_TRUE(nutrova::parseCsvForm("sheet", form));
    EXPECT_EQ(form, nutrova::CsvForm::Sheet);
    EXPECT_EQ(nutrova::csvFormName(form), "sheet");
    EXPECT_TRUE(nutrova::parseCsvForm("handheld", form));
    EXPECT_EQ(form, nutrova::CsvForm::Handheld);
    EXPECT_EQ(nutrova::csvFormName(form), "handheld");
    // A name must match exactly: a capital, a trailing blank or a mere beginning such as "hand" is
    // refused. On refusal the caller's value has to stay as it was, which is why form is set again
    // before each call.
    for (const char* name : {"", "Sheet", "xyz", "sheet ", "hand"}) {
        form = nutrova::CsvForm::Sheet;
        EXPECT_FALSE(nutrova::parseCsvForm(name, form)) << name;
        EXPECT_EQ(form, nutrova::CsvForm::Sheet) << name;
    }
}

struct HandheldNotesCase {
    const char* name;
    std::string line;
    const char* error;  // nullptr: accepted
    // 0-based index in the line; -1 when the line is accepted or when no single field is to blame,
    // as with "Invalid import line".
    int errorField;
    // The bytes that errorBegin and errorEnd must enclose, quotes included; for a line with too
    // few fields this is the whole line without its line feed.
    std::string errorBytes;
    // One bit for each text field that lost characters to its limit: 0x01 is field 0, the Group,
    // and 0x08 is field 3, the Description.
    std::uint8_t cutFields;
};

TEST(HandheldParserNotes, CutsAndErrorPlaces) {
    const std::string rest = food_test::lineWith(0, "G").substr(1);  // ",C,S,D,52,0,...\n"
    // The Description case has 2 + 201 + 2 characters: trimming leaves 201, one more than the 200
    // kept, so the cut is noted. Its tail is taken from the first ",0" of rest, which drops the
    // texts and the 52 and leaves the amounts to follow its own calories of 1.
    const HandheldNotesCase cases[] = {
        {"clean line", "G" + rest, nullptr, -1, "", 0},
        {"Group cut", std::string(81, 'g') + rest, nullptr, -1, "", 0x01},
        {"Description cut, blanks not counted",
         "G,C,S,  " + std::string(201, 'd') + "  ,1" + rest.substr(rest.find(",0")), nullptr, -1,
         "", 0x08},
        {"cut noted on a line that fails later", std::string(90, 'g') + ",C,S,D,x\n",
         "Invalid data for Calories, Nonnumeric data found", 4, "x", 0x01},
        {"unclosed quote in a text", "G,~C,S,D\n",
         "Invalid data for Category, Missing terminating quote character", 1, "~C,S,D", 0},
        {"quoted calories left open at a comma", food_test::lineWith(4, "~5,2~"),
         "Invalid data for Calories, Missing terminating quote character", 4, "~5,2~", 0},
        {"bad amount in the middle", food_test::lineWith(10, "1.2.3"),
         "Invalid data for Fat, Trans (g), Nonnumeric data found", 10, "1.2.3", 0},
        {"bad last amount, read from the line's end", food_test::lineWith(25, "5%x"),
         "Invalid data for Zinc (mg), Invalid percentage value", 25, "5%x", 0},
        {"bad last amount before a carriage return", food_test::lineWith(25, "5\r"),
         "Invalid data for Zinc (mg), Nonnumeric data found", 25, "5\r", 0},
        {"too few fields", "G,C,S,D,52,1\n", "Invalid import line", -1, "G,C,S,D,52,1", 0},
        {"too few texts", "G,C\n", "Invalid import line", -1, "G,C", 0},
    };
    for (const HandheldNotesCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto withNotes = newRecord();
        auto without = newRecord();
        LineNotes notes;
        // Old content in the notes must not survive a call; the check for an empty groupSpelling
        // below fails if the parser leaves it there.
        notes.groupSpelling = "left over";
        const std::string error = errorOf(parseFoodLine(c.line.c_str(), withNotes.get(), &notes));
        EXPECT_EQ(error, errorOf(parseFoodLine(c.line.c_str(), without.get())));
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
        EXPECT_EQ(notes.errorField, c.errorField);
        EXPECT_EQ(notes.cutFields, c.cutFields);
        EXPECT_TRUE(notes.groupSpelling.empty());
        EXPECT_TRUE(notes.replaced.empty());
        if (c.error != nullptr) {
            // errorEnd is one past the last marked byte, so the difference is a length. In
            // "G,~C,S,D" field 1 begins at 2 and runs up to the line feed at 8, since an open
            // quote takes in the commas.
            EXPECT_EQ(c.line.substr(notes.errorBegin, notes.errorEnd - notes.errorBegin),
                      c.errorBytes);
        } else {
            const int length = foodRecordLength(without.get());
            EXPECT_EQ(std::memcmp(withNotes.get(), without.get(), static_cast<std::size_t>(length)),
                      0);
        }
        EXPECT_EQ(errorOf(parseFoodLine(c.line.c_str(), withNotes.get(), nullptr)), error);
    }
}

// Lines that both forms write alike, with faults both forms read alike: texts of printable ASCII
// without commas and quote characters (blanks at the ends, sometimes beyond the limits), whole
// calories, amounts with at most three decimals or whole percentages, empty fields; now and
// then a field with a letter, a sign or a blank in it, or a value too large.
class LineGenerator {
  public:
    explicit LineGenerator(std::uint32_t seed) : random_(seed) {}

    // Four texts, the calories and the amounts, in line order. The longest texts, 95 and 230
    // characters, go beyond the limits of 80 and 200, so that cuts come up too.
    std::vector<std::string> fields() {
        std::vector<std::string> fields;
        for (int i = 0; i < 4; ++i) {
            fields.push_back(text(i == 3 ? 230 : 95));
        }
        fields.push_back(number(false));
        for (int i = 0; i < NUTRIENT_COUNT; ++i) {
            fields.push_back(number(true));
        }
        if (pick(10) == 0) {
            fields.push_back(text(10));  // a 27th field, ignored by both
        }
        return fields;
    }

  private:
    std::size_t pick(std::size_t n) { return random_() % n; }

    std::string text(std::size_t longest) {
        static const std::string kChars =
            " \tabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.%-+()/&*#;:!?";
        std::string text;
        const std::size_t length = pick(4) == 0 ? pick(longest + 1) : pick(20);
        for (std::size_t k = 0; k < length; ++k) {
            text += kChars[pick(kChars.size())];
        }
        return text;
    }

    std::string digits(std::size_t count) {
        std::string text;
        for (std::size_t k = 0; k < count; ++k) {
            text += static_cast<char>('0' + pick(10));
        }
        return text;
    }

    std::string number(bool amount) {
        // Each special case comes up once in 60 draws for an amount but once in 30 for calories. A
        // line has many amounts and a single fault fails it, so a higher rate for them would leave
        // few accepted lines to compare.
        switch (pick(amount ? 60 : 30)) {
            case 0:
                return "";
            case 1:  // a fault in a small number
                switch (pick(5)) {
                    case 0:
                        return digits(1 + pick(3)) + "x";
                    case 1:
                        return "-" + digits(1 + pick(3));
                    case 2:
                        return " " + digits(1 + pick(3));
                    case 3:
                        return digits(1 + pick(2)) + "." + digits(1) + "." + digits(1);
                    default:
                        return amount ? digits(1 + pick(2)) + "%x" : digits(2) + "%";
                }
            case 2:  // often too large
                return digits(6 + pick(3));
            case 3:
                return amount ? "." : digits(5);
            default:
                break;
        }
        // None to five digits: 99999 is beyond the 65535 allowed for calories and the 16777.215
        // for a plain amount, so values too large also come from here.
        std::string text = digits(pick(6));
        if (!amount) {
            return text.empty() ? "0" : text;
        }
        switch (pick(4)) {
            case 0:
                return text + "%";
            case 1:
                // None to three decimals, so the results include "." and "5." as well as ".125". A
                // fourth decimal would leave the range in which both forms are expected to agree.
                return text + "." + digits(pick(4));
            default:
                return text.empty() ? "7" : text;
        }
    }

    std::mt19937 random_;
};

TEST(CsvForms, AgreeOnLinesBothWriteAlike) {
    LineGenerator generator(20221231);
    int accepted = 0;
    for (int round = 0; round < 50000; ++round) {
        const std::vector<std::string> fields = generator.fields();
        std::string sheet;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            sheet += (i == 0 ? "" : ",") + fields[i];
        }
        // Only the handheld line gets the line feed, which that parser needs after the last of 26
        // fields. The bytes before it are identical, so the offsets in both sets of notes can be
        // compared directly.
        const std::string handheld = sheet + "\n";
        auto fromHandheld = newRecord();
        auto fromSheet = newRecord();
        LineNotes handheldNotes, sheetNotes;
        const std::string handheldError =
            errorOf(parseFoodLine(handheld.c_str(), fromHandheld.get(), &handheldNotes));
        // ASCII bytes read the same in both charsets, so each pass must reproduce the handheld
        // result. The second pass uses fromSheet and sheetNotes again, which also checks that
        // nothing left by the first one shows through.
        for (nutrova::SheetCharset charset :
             {nutrova::SheetCharset::Handheld, nutrova::SheetCharset::Utf8}) {
            const std::string sheetError =
                errorOf(nutrova::parseSheetLine(sheet, charset, fromSheet.get(), &sheetNotes));
            ASSERT_EQ(sheetError, handheldError) << sheet;
            ASSERT_EQ(sheetNotes.cutFields, handheldNotes.cutFields) << sheet;
            ASSERT_EQ(sheetNotes.errorField, handheldNotes.errorField) << sheet;
            ASSERT_EQ(sheetNotes.errorBegin, handheldNotes.errorBegin) << sheet;
            ASSERT_EQ(sheetNotes.errorEnd, handheldNotes.errorEnd) << sheet;
            if (handheldError.empty()) {
                const int length = foodRecordLength(fromHandheld.get());
                ASSERT_EQ(foodRecordLength(fromSheet.get()), length) << sheet;
                ASSERT_EQ(std::memcmp(fromSheet.get(), fromHandheld.get(),
                                      static_cast<std::size_t>(length)),
                          0)
                    << sheet;
            }
        }
        accepted += handheldError.empty() ? 1 : 0;
    }
    // Both kinds of line must have been met for the property to say anything.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 50000);
}

}  // namespace
