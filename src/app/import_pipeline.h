// The pipeline of an import on several threads: pieces read ahead, parsed by workers, and
// applied in file order on the calling thread.
#pragma once

#include <cstdio>

#include "app/drivers.h"
#include "app/import_chunks.h"
#include "app/import_state.h"

namespace csv_import {

// The walk of the lines in order on this thread, with parsing on plan.threads threads: the file
// is cut into chunks that workers parse while this thread, or a reader thread of its own where
// one can be started, reads ahead. With one thread, or a file of one chunk, each chunk is read,
// parsed and applied on this thread in turn. Returns false when a line failed, its error
// printed.
bool walkInChunks(ChunkReader& reader, const WorkPlan& plan, Walk& walk);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

enum class WalkEnd {
    Done,        // every line walked
    BadLine,     // stopped at a bad line, reported
    Unreadable,  // the file could not be read (not reported)
};

// Walks the list in the open file (at its start) in form, on plan's threads: up to its first bad
// line, or every line when everyLine. For the sheet form the file is read once first to decide
// its character set (then put back at its start). utf8 is set when the handheld form's list
// passes the UTF-8 test.
WalkEnd walkList(std::FILE* file, nutrova::CsvForm form, bool everyLine, const WorkPlan& plan,
                 Walk& walk, bool& utf8);

}  // namespace csv_import
