// The two drivers of the converter, one per command-line switch.
//
// Each runs to its end and returns. Per-file problems (a file that cannot be opened or created,
// a bad CSV line) are printed on standard output and the run goes on; anything else ends the
// process through fatalError.
#pragma once

#include <string>

// "-e": reads the PDB food database at path and writes its records as CSV lines to the path with
// its last full stop's tail replaced by ".csv" (or ".csv" appended when it has none).
void exportPdb(const std::string& path);

// "-i": reads the CSV food list at path and, when every line is good, writes one PDB database per
// food group in group-name order. One bad line writes nothing.
void importCsv(const std::string& path);
