// "-i": a CSV food list into one food database per group.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/drivers.h"
#include "app/import_chunks.h"
#include "app/import_pipeline.h"
#include "app/import_state.h"
#include "app/import_text.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "platform/files.h"
#include "platform/memory_fallback.h"
#include "platform/text_reader.h"
#include "platform/workers.h"

namespace {

using csv_import::addFood;
using csv_import::Adding;
using csv_import::applyDirective;
using csv_import::ChunkReader;
using csv_import::finishImport;
using csv_import::GroupText;
using csv_import::ImportState;
using csv_import::kDirective;
using csv_import::kDirectiveLength;
using csv_import::kMaxRead;
using csv_import::replaceSlashes;
using csv_import::walkInChunks;

// The import on one thread: each read is parsed and applied as it comes.
void importOneByOne(const std::string& path, const WorkPlan& plan) {
    nutrova::TextReader reader;
    if (!reader.open(path)) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return;
    }
    ImportState state;
    // 64 bits: a file of more than 2^31 lines is still counted right.
    unsigned long long lineCount = 0;
    // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part of
    // the first group.
    reader.skipByteOrderMark();
    std::string suffix;
    std::string_view line;
    FoodRecord record;
    while (reader.readLine(line, kMaxRead)) {
        ++lineCount;
        // The line is a zero-terminated text: a zero byte read from the file ends it.
        const char* text = line.data();
        if (text[0] == '\0' || (text[0] == '\n' && text[1] == '\0')) {
            continue;
        }
        if (text[0] == kDirective[0] && std::strncmp(text, kDirective, kDirectiveLength) == 0) {
            applyDirective(text, suffix);
            continue;
        }
        if (const char* error = parseFoodLine(text, &record)) {
            std::printf("Error on line %llu: %s\n", lineCount, error);
            return;
        }
        char* group = record.texts + record.groupOffset;
        const std::size_t groupLength = replaceSlashes(group);
        const int length = foodRecordLength(&record);
        swapFoodRecordFields(&record);
        if (!addFood(state, suffix, lineCount, GroupText(std::string_view(group, groupLength)),
                     &record, static_cast<std::uint16_t>(length), Adding::Copy)) {
            return;
        }
    }
    if (reader.failed()) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return;
    }
    reader.close();
    finishImport(state, plan, path, lineCount);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The import with parsing on plan.threads threads: the same results, messages and files as
// importOneByOne. When memory runs out while the lines are read and nothing has been printed
// since the import began, the attempt is given up whole and the import starts again on one
// thread, which needs less: a file that one thread imports is imported whatever the threads.
void importInChunks(const std::string& path, const WorkPlan& plan) {
    std::unique_ptr<std::FILE, FileCloser> file(nutrova::openForReading(path));
    if (!file) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return;
    }
    std::unique_ptr<ImportState> state;
    unsigned long long lineCount = 0;  // 64 bits, as in importOneByOne
    bool walked = false;
    bool readFailed = false;
    const unsigned long long printed = csv_import::messagesWhileReading();
    nutrova::OutOfMemory failure;
    const bool fitted = nutrova::runUnlessOutOfMemory(
        [&] {
            state = std::make_unique<ImportState>();
            ChunkReader reader(file.get(),
                               std::max<std::size_t>(plan.chunkBytes, 2 * kMaxRead + 2));
            walked = walkInChunks(reader, plan, *state, lineCount);
            readFailed = reader.failed();
        },
        failure);
    if (!fitted) {
        state.reset();
        file.reset();
        if (csv_import::messagesWhileReading() != printed) {
            failure.raise();
        }
        std::string().swap(failure.message);  // nothing of the attempt is left
        nutrova::releaseFreeMemory();
        importOneByOne(path, WorkPlan{1, plan.chunkBytes});
        return;
    }
    if (!walked) {
        return;
    }
    if (readFailed) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return;
    }
    file.reset();
    finishImport(*state, plan, path, lineCount);
}

}  // namespace

WorkPlan WorkPlan::automatic() {
    // One thread or many, the allocator works alike under an address-space limit.
    nutrova::boundAllocatorForLimits();
    WorkPlan plan;
    plan.threads = nutrova::usableCores();
    return plan;
}

void importCsv(const std::string& path) {
    importCsv(path, WorkPlan::automatic());
}

void importCsv(const std::string& path, const WorkPlan& plan) {
    std::printf("Importing from file %s\n", path.c_str());
    WorkPlan fitted = plan;
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error); fitted.threads > 1 && !error) {
        // One thread holds the records, at most about twice the file; each thread more holds
        // its stack and two pieces in flight with what they parse to.
        fitted.threads =
            nutrova::threadsWithinAddressSpace(fitted.threads, 2 * size, 6 * fitted.chunkBytes);
    }
    if (fitted.threads > 1) {
        importInChunks(path, fitted);
    } else {
        importOneByOne(path, fitted);
    }
}
