// "-i": a CSV food list into one food database per group.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/drivers.h"
#include "app/import_chunks.h"
#include "app/import_pipeline.h"
#include "app/import_state.h"
#include "app/import_text.h"
#include "platform/workers.h"

namespace {

using csv_import::finishImport;
using csv_import::ListWalk;
using csv_import::PrintedReport;
using csv_import::WalkEnd;
using csv_import::walkList;

// Binary mode hands the reader the file's bytes as they are, line ends included. Null after the
// message is printed; otherwise the pointer returned owns the file.
std::unique_ptr<std::FILE, csv_import::FileCloser> openList(const std::string& path) {
    std::unique_ptr<std::FILE, csv_import::FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
    }
    return file;
}

}  // namespace

// Sets only the thread count; the piece size keeps its default. With one usable core, walkInChunks
// parses and applies each piece in turn.
WorkPlan WorkPlan::automatic() {
    WorkPlan plan;
    plan.threads = nutrova::usableCores();
    return plan;
}

// The result is dropped, so a failure shows only in what is printed.
void importCsv(const std::string& path) {
    importCsv(path, nutrova::CsvForm::Handheld, WorkPlan::automatic());
}

void importCsv(const std::string& path, const WorkPlan& plan) {
    importCsv(path, nutrova::CsvForm::Handheld, plan);
}

// False when the list cannot be opened or read, or has a bad line; finishImport is then never
// reached.
bool importCsv(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan) {
    std::printf("Importing from file %s\n", path.c_str());
    auto file = openList(path);
    if (!file) {
        return false;
    }
    PrintedReport report;
    // With everyLine false, nothing after the first bad line is parsed.
    ListWalk walk = walkList(file.get(), form, false, plan, report);
    switch (walk.end) {
        // Comes before a read error: walkList gives BadLine when both happen.
        case WalkEnd::BadLine:
            return false;
        case WalkEnd::Unreadable:
            std::printf("Error - unable to read file %s.\n", path.c_str());
            return false;
        case WalkEnd::Done:
            break;
    }
    file.reset();  // closed before the databases are written
    // The state is set whenever the walk ends in Done. The last argument is true only for a
    // handheld list detected as UTF-8.
    return finishImport(*walk.state, plan, path, walk.lines, walk.utf8);
}
