#include "app/run.h"

#include <cstdio>
#include <new>

#include "app/drivers.h"
#include "food/csv_form.h"
#include "platform/fatal.h"

int runCommandLine(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::printf("NutrovaDb Version %s\n\n", NUTROVADB_VERSION);
        std::printf("Usage: NutrovaDb [-i <Input CSV>] [-e <Input PDB] ...\n");
        return 0;
    }
    // Consecutive exports overlap: each CSV is flushed while the next ones run.
    const WorkPlan plan = WorkPlan::automatic();
    ExportRun exports(plan);
    nutrova::CsvForm form = nutrova::CsvForm::Handheld;  // every run starts in handheld
    bool failed = false;  // a pair that failed, once every pair has run
    for (std::size_t k = 0; k < args.size(); k += 2) {
        const std::string& option = args[k];
        if (option != "-i" && option != "-e" && option != "-t" && option != "-c") {
            exports.complete();
            fatalError("Invalid command line switch: %s", option.c_str());
        }
        if (k + 1 >= args.size()) {
            exports.complete();
            fatalError("Missing file name for switch %s", option.c_str());
        }
        const std::string& file = args[k + 1];
        if (option == "-c") {
            if (!nutrova::parseCsvForm(file, form)) {
                exports.complete();
                fatalError("Unknown CSV form: %s", file.c_str());
            }
            continue;
        }
        // Memory running out anywhere in a driver ends the run through the fatal path; the
        // unwinding has already dropped the output file being written.
        const bool exporting = option == "-e";
        try {
            if (exporting) {
                exports.add(file, form);
            } else {
                exports.complete();
                const bool done =
                    option == "-i" ? importCsv(file, form, plan) : checkCsv(file, form, plan);
                failed = failed || !done;
            }
        } catch (const std::bad_alloc&) {
            fatalError("Out of memory in %s", exporting ? "exportPdb" : "importCsv");
        }
    }
    try {
        exports.complete();
    } catch (const std::bad_alloc&) {
        fatalError("Out of memory in %s", "exportPdb");
    }
    return failed || exports.failed() ? 1 : 0;
}
