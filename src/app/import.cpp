// "-i": a CSV food list into one food database per group.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/drivers.h"
#include "app/import_chunks.h"
#include "app/import_pipeline.h"
#include "app/import_state.h"
#include "app/import_text.h"
#include "platform/workers.h"

namespace {

using csv_import::ChunkReader;
using csv_import::finishImport;
using csv_import::ImportState;
using csv_import::kMaxRead;
using csv_import::walkInChunks;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The import with parsing on plan.threads threads, which give the same results, messages and
// files whatever their number.
void importFile(const std::string& path, const WorkPlan& plan) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return;
    }
    ImportState state;
    // 64 bits: a file of more than 2^31 lines is still counted right.
    unsigned long long lineCount = 0;
    ChunkReader reader(file.get(), std::max<std::size_t>(plan.chunkBytes, 2 * kMaxRead + 2));
    if (!walkInChunks(reader, plan, state, lineCount)) {
        return;
    }
    if (reader.failed()) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return;
    }
    file.reset();
    finishImport(state, plan, path, lineCount);
}

}  // namespace

WorkPlan WorkPlan::automatic() {
    WorkPlan plan;
    plan.threads = nutrova::usableCores();
    return plan;
}

void importCsv(const std::string& path) {
    importCsv(path, WorkPlan::automatic());
}

void importCsv(const std::string& path, const WorkPlan& plan) {
    std::printf("Importing from file %s\n", path.c_str());
    importFile(path, plan);
}
