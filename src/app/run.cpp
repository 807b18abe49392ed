#include "app/run.h"

#include <cstdio>
#include <new>

#include "app/drivers.h"
#include "platform/fatal.h"

int runCommandLine(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::printf("NutrovaDb Version %s\n\n", NUTROVADB_VERSION);
        std::printf("Usage: NutrovaDb [-i <Input CSV>] [-e <Input PDB] ...\n");
        return 0;
    }
    // Consecutive exports overlap: each CSV is flushed while the next ones run.
    ExportRun exports(WorkPlan::automatic());
    for (std::size_t k = 0; k < args.size(); k += 2) {
        const std::string& option = args[k];
        if (option != "-i" && option != "-e") {
            exports.complete();
            fatalError("Invalid command line switch: %s", option.c_str());
        }
        if (k + 1 >= args.size()) {
            exports.complete();
            fatalError("Missing file name for switch %s", option.c_str());
        }
        // Memory running out anywhere in a driver ends the run through the fatal path; the
        // unwinding has already dropped the output file being written.
        const bool import = option == "-i";
        try {
            if (import) {
                exports.complete();
                importCsv(args[k + 1]);
            } else {
                exports.add(args[k + 1]);
            }
        } catch (const std::bad_alloc&) {
            fatalError("Out of memory in %s", import ? "importCsv" : "exportPdb");
        }
    }
    try {
        exports.complete();
    } catch (const std::bad_alloc&) {
        fatalError("Out of memory in %s", "exportPdb");
    }
    return 0;
}
