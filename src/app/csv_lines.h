// The one reader of lines (platform/line_reader.h) for a CSV form: the rules by which a food
// list's bytes become the lines its parser takes.
#pragma once

#include <cstddef>
#include <string_view>

#include "food/csv_form.h"
#include "food/sheet_csv.h"
#include "platform/line_reader.h"

namespace csv_import {

// One read of the handheld form takes at most this many characters, line feed included when it
// fits.
constexpr std::size_t kMaxRead = 1023;

// The sheet form's record ends (nutrova::SheetRecordScanner) for the one reader of lines.
class SheetEnds final : public nutrova::RecordEnds {
  public:
    std::size_t findEnd(std::string_view bytes) override { return scanner_.findEnd(bytes); }
    std::size_t findLastEnd(std::string_view bytes) override { return scanner_.findLastEnd(bytes); }
    void reset() override { scanner_.reset(); }

  private:
    nutrova::SheetRecordScanner scanner_;
};

// The rules of form's lines: the handheld form's reads of at most kMaxRead characters, or the
// sheet form's records, whose ends ends finds (it must outlive the reader given the rules, and
// serve one reader or cutter at a time).
//
// A whole file held in memory is read as
//     SheetEnds ends;
//     nutrova::LineReader reader(bytes, linesOf(form, ends), true, true);
//     nutrova::LineRead line;
//     while (reader.next(line)) { ... line.text ... }
// which passes over a byte-order mark at its start; each read is one line as the import and the
// check number them.
inline nutrova::LineRules linesOf(nutrova::CsvForm form, SheetEnds& ends) {
    return form == nutrova::CsvForm::Sheet ? nutrova::LineRules::records(ends)
                                           : nutrova::LineRules::reads(kMaxRead);
}

}  // namespace csv_import
