// "-i": a CSV food list into one food database per group.
#include <cstdio>
#include <memory>
#include <string>

#include "app/drivers.h"
#include "app/import_pipeline.h"
#include "app/import_state.h"
#include "platform/workers.h"

namespace {

using csv_import::finishImport;
using csv_import::ListWalk;
using csv_import::PrintedReport;
using csv_import::WalkEnd;

}  // namespace

WorkPlan WorkPlan::automatic() {
    // One thread or many, the allocator works alike under an address-space limit.
    nutrova::boundAllocatorForLimits();
    WorkPlan plan;
    plan.threads = nutrova::usableCores();
    return plan;
}

void importCsv(const std::string& path) {
    importCsv(path, nutrova::CsvForm::Handheld, WorkPlan::automatic());
}

void importCsv(const std::string& path, const WorkPlan& plan) {
    importCsv(path, nutrova::CsvForm::Handheld, plan);
}

bool importCsv(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan) {
    std::printf("Importing from file %s\n", path.c_str());
    auto file = csv_import::openList(path);
    if (!file) {
        return false;
    }
    PrintedReport report;
    WorkPlan fitted = csv_import::planForList(path, plan);
    ListWalk walk = csv_import::walkListAdapting(file.get(), form, false, fitted, report);
    switch (walk.end) {
        case WalkEnd::BadLine:
            return false;
        case WalkEnd::Unreadable:
            std::printf("Error - unable to read file %s.\n", path.c_str());
            return false;
        case WalkEnd::Done:
            break;
    }
    file.reset();  // closed before the databases are written
    return finishImport(*walk.state, fitted, path, walk.lines, walk.utf8);
}
