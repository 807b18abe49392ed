/*
 * Walks a food list for its messages and counts, from bytes in memory or from a named file.
 * checkFoodList collects the messages through KeptReport and returns them with the counts, while
 * checkCsv prints them and reduces the result to pass or fail. Both add the UTF-8 warning after
 * the walk, so it follows the messages about single lines.
 */
#include "app/list_check.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/drivers.h"
#include "app/import_pipeline.h"
#include "app/import_state.h"

namespace {

using csv_import::FileCloser;
using csv_import::WalkEnd;
using csv_import::WalkReport;

// Keeps every message of the walk in a ListCheck.
class KeptReport final : public WalkReport {
  public:
    explicit KeptReport(ListCheck& check) : check_(check) {}

    void badLine(unsigned long long line, const std::string& error, std::string_view text,
                 int field, std::size_t begin, std::size_t end) override {
        // The text is copied, so the entry does not depend on the walk's view of the line.
        check_.badLines.push_back(
            ListCheck::BadLine{line, error, field, std::string(text), begin, end});
    }
    void warning(unsigned long long line, const std::string& text) override {
        check_.warnings.push_back(ListCheck::Warning{line, text});
    }

  private:
    ListCheck& check_;
};

}  // namespace

ListCheck checkFoodList(std::string_view bytes, nutrova::CsvForm form, const std::string& path) {
    ListCheck check;
    // fmemopen may refuse a size of zero, which the null check below would report as memory
    // running out.
    if (bytes.empty()) {
        return check;  // no line
    }
    // The bytes are only read.
    std::unique_ptr<std::FILE, FileCloser> file(
        fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb"));
    if (!file) {
        throw std::bad_alloc();
    }
    KeptReport report(check);
    // One thread: KeptReport appends to the vectors of check without a lock.
    const csv_import::ListWalk walk =
        walkList(file.get(), form, true, WorkPlan{1, WorkPlan{}.chunkBytes}, report);
    if (walk.utf8) {
        report.warning(0, csv_import::utf8Warning(path));
    }
    check.lines = walk.lines;
    check.foods = walk.foods;
    check.groups = walk.state->databaseCount();
    return check;
}

bool checkCsv(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan) {
    std::printf("Checking file %s\n", path.c_str());
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return false;
    }
    csv_import::PrintedReport report;
    const csv_import::ListWalk walk = walkList(file.get(), form, true, plan, report);
    // A read error returns before the summary, whose counts would cover only part of the file.
    if (walk.end == WalkEnd::Unreadable) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return false;
    }
    if (walk.utf8) {
        std::printf("%s\n", csv_import::utf8Warning(path).c_str());
    }
    std::printf("Checked %llu line(s) of %s: %llu food(s) in %zu group(s), %llu bad line(s)\n",
                walk.lines, path.c_str(), walk.foods, walk.state->databaseCount(), walk.badLines);
    // Warnings alone do not fail the check: two warnings and no bad line give true.
    return walk.badLines == 0;
}
