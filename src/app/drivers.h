// The two drivers of the converter, one per command-line switch.
//
// Each runs to its end and returns, unless it ends the process through fatalError. Problems with
// a CSV file are printed on standard output and the driver returns, so that the run goes on with
// the next switch pair: for the import, a CSV file that cannot be opened or read, a bad line, a
// group whose database is full or would take another group's file name, and a database that
// cannot be written; for the export, a CSV file that cannot be created or written or that is the
// database itself, and records that are no food records (skipped). A database to export that
// cannot be opened or is damaged ends the process through fatalError, as does running out of
// memory in either driver.
//
// Large inputs are parsed and formatted on several threads, and output files are flushed while
// the next ones are written; what is printed and every byte written are those of one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "food/csv_form.h"

namespace nutrova {
class OrderedPublisher;
class WorkerPool;
}  // namespace nutrova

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
// its last full stop's tail replaced by ".csv" (or ".csv" appended when it has none); the full
// stop is searched in the whole path, so one in a directory name counts when the file name has
// none. In the sheet form the file starts with the title row and holds sheet lines.
// The plan is WorkPlan::automatic() unless given; the form handheld.
void exportPdb(const std::string& path);
void exportPdb(const std::string& path, const WorkPlan& plan);
// Returns true when the CSV file was written; false when it could not be created or written, or
// was the database itself.
bool exportPdb(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan);

// "-i": reads the CSV food list at path in form (handheld unless given) and, when every line is
// good, writes one PDB database per food group in group-name order. One bad line writes
// nothing; a database that cannot be written is reported and the others are still written.
// Returns true when every database was written; false when the file could not be opened or read,
// a line was bad (or its group's database full, or its file another group's) or a database could
// not be written. The plan is WorkPlan::automatic() unless given.
void importCsv(const std::string& path);
void importCsv(const std::string& path, const WorkPlan& plan);
bool importCsv(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan);

// "-t": checks the CSV food list at path in form as the import would read it, writing nothing:
// prints "Checking file", every bad line and every warning in line order as the import would
// print them, then a summary of the lines, foods, groups and bad lines (see list_check.h).
// Returns true when the file was read and no line is bad.
bool checkCsv(const std::string& path, nutrova::CsvForm form, const WorkPlan& plan);

// Exports run one after another as one job, as consecutive "-e" switches are: each CSV file is
// flushed to disk by a worker while the next exports run, and what each export prints comes out
// once its file is in place, in order, so that standard output and every file are those of
// exportPdb called for each path in turn (nutrova::OrderedPublisher). When an export ends the
// run (fatalError, or an exception leaving add), the exports before it are completed first, as
// they would have been, and its own messages printed. With one thread (plan.threads 1) every
// export is completed before add returns.
class ExportRun {
  public:
    explicit ExportRun(const WorkPlan& plan);
    // Completes the exports added (see complete()).
    ~ExportRun();
    ExportRun(const ExportRun&) = delete;
    ExportRun& operator=(const ExportRun&) = delete;

    // Exports the database at path in form as exportPdb does.
    void add(const std::string& path, nutrova::CsvForm form = nutrova::CsvForm::Handheld);

    // True when an export completed so far failed: its CSV file could not be created or
    // written, or was the database itself.
    bool failed() const;

    // Completes every export added: waits for its flush, gives the file its name, flushes the
    // directory and prints the export's messages.
    void complete();

  private:
    WorkPlan plan_;
    bool failed_ = false;  // an export ended without its file
    // Made by the first add: making an ExportRun allocates nothing, so a run that runs out of
    // memory at once still ends through the fatal path.
    std::unique_ptr<nutrova::OrderedPublisher> publisher_;
    // The workers formatting the databases' records in parts, made by the first export that
    // parts its records and kept for the next ones (one set of threads for the whole run), for
    // formatPoolThreads_ threads; given back by complete().
    std::unique_ptr<nutrova::WorkerPool> formatPool_;
    unsigned formatPoolThreads_ = 0;
    // The files the CSV files replace, held so that their storage is given back on the workers
    // rather than when their names are taken (nutrova::StorageHold); made by the first add that
    // holds one.
    struct ReplacedFiles;
    std::unique_ptr<ReplacedFiles> replaced_;
    void holdReplaced(const std::string& csvName);
    void releaseReplaced(bool all);
};
