// The two drivers of the converter, one per command-line switch.
//
// Each runs to its end and returns. Per-file problems (a file that cannot be opened or created,
// a bad CSV line) are printed on standard output and the run goes on; anything else ends the
// process through fatalError.
//
// Large inputs are parsed and formatted on several threads, and output files are flushed while
// the next ones are written; what is printed and every byte written are those of one thread.
#pragma once

#include <cstddef>
#include <string>

// How a driver spreads its work over threads. The drivers choose it themselves
// (WorkPlan::automatic); the tests pin it to show that every choice gives the same result.
struct WorkPlan {
    // Threads that parse or format; 1 does everything on the calling thread as one pass.
    unsigned threads = 1;
    // Input bytes (CSV bytes, record bytes) that one task takes; at least 2048. An input of at
    // most this size is done on the calling thread whatever threads says.
    std::size_t chunkBytes = 256 * 1024;

    // As many threads as the process may run on (nutrova::usableCores), the default chunk size.
    static WorkPlan automatic();
};

// "-e": reads the PDB food database at path and writes its records as CSV lines to the path with
// its last full stop's tail replaced by ".csv" (or ".csv" appended when it has none).
// The plan is WorkPlan::automatic() unless given.
void exportPdb(const std::string& path);
void exportPdb(const std::string& path, const WorkPlan& plan);

// "-i": reads the CSV food list at path and, when every line is good, writes one PDB database per
// food group in group-name order. One bad line writes nothing.
// The plan is WorkPlan::automatic() unless given.
void importCsv(const std::string& path);
void importCsv(const std::string& path, const WorkPlan& plan);
