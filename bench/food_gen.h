// Deterministic, realistic CSV food lists for the benchmarks.
//
// A FoodListGenerator makes the same lines for the same line count, group count and seed on every
// platform: it uses its own pseudo-random generator and its own integer arithmetic, never the
// standard library's distributions. Every line it makes is a valid food line for the importer:
// 26 fields ending in a line feed, texts within their limits (80 characters, 200 for the
// description), amounts at most 16777.215 units and percentages whose amounts fit as well.
//
// The lines mix what real lists hold: texts quoted with each of the three quote characters
// (chosen so that the text does not hold its own quote), texts with commas inside, unquoted
// texts with blanks around them, decimal amounts with up to three decimals, whole numbers,
// percentages and empty fields.
//
// In the sheet form the same foods come as a spreadsheet saves them: a title row of column
// names first, then one record per food, fields quoted with " where they must be (a comma, a ",
// a line break inside) and at random elsewhere, inner " doubled, a description's note after a
// line break inside its quoted field, amounts of 1000 and more grouped with commas in quoted
// fields ("1,234.5"), texts without blanks at their ends, UTF-8. With accents, a quarter of the
// descriptions name foods with accented letters, all of them in the handheld's character set
// (Windows-1252): in UTF-8 in the sheet form, as the handheld's single bytes in the handheld
// form. The lines of the two forms for the same arguments give the same records when each is
// read in its form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The most records the importer accepts for one group.
constexpr std::uint64_t kMaxRecordsPerGroup = 65535;

enum class ListForm { Handheld, Sheet };

class FoodListGenerator {
  public:
    // lines data lines spread over groups groups (1 or more). Group sizes are fixed up front
    // (uneven, as in real lists) and the lines of all groups are interleaved at random. Without
    // accents, the handheld form's lines are those of earlier versions for the same arguments.
    FoodListGenerator(std::uint64_t lines, std::uint32_t groups, std::uint64_t seed,
                      ListForm form = ListForm::Handheld, bool accents = false);

    // The largest number of lines any one group gets.
    std::uint64_t largestGroup() const;

    // The group names, in group number order, as they appear in the CSV (before quoting).
    const std::vector<std::string>& groupNames() const { return groupNames_; }

    // Appends the next line, line feed included, to out (in the sheet form the title row
    // first; a record with a line break inside counts as one line). Returns false, appending
    // nothing, once all lines are made.
    bool nextLine(std::string& out);

  private:
    std::uint64_t random();
    std::uint64_t below(std::uint64_t bound);
    std::uint32_t pickGroup();
    void appendText(std::string& out, const std::string& text);
    void appendSheetText(std::string& out, const std::string& text, bool quoteAnyway);
    void appendAmount(std::string& out, int nutrient);

    ListForm form_;
    bool accents_;
    bool titleDone_ = false;  // sheet form: the title row is made
    std::uint64_t state_;
    std::uint64_t remainingLines_;
    std::uint64_t serial_ = 0;
    std::vector<std::string> groupNames_;
    std::vector<std::uint64_t> remaining_;  // lines still to make, per group
    std::vector<std::uint64_t> planned_;    // lines planned, per group
    std::string text_;                      // reused text buffer
};

}  // namespace bench
