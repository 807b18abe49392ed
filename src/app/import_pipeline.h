// The pipeline of an import on several threads: pieces read ahead, parsed by workers, and
// applied in file order on the calling thread.
#pragma once

#include <cstdio>
#include <memory>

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

// What a walk over a whole list ended with.
struct ListWalk {
    WalkEnd end = WalkEnd::Done;
    std::unique_ptr<ImportState> state;                     // its databases, unwritten
    unsigned long long lines = 0, foods = 0, badLines = 0;  // as Walk counts them
    bool utf8 = false;  // the handheld form's list passes the UTF-8 test
};

// Walks the list in the open file (at its start) in form on plan's threads, its messages to
// report: up to its first bad line, or every line when everyLine. The sheet form's pieces are
// read in the character set of the file up to their end (see ChunkReader); should the whole file
// overturn it, the walk starts again from the file's start with the handheld's set, so that the
// messages and databases are those of the whole file's set (a file that cannot be read again
// from its start, such as a pipe, is then unreadable).
ListWalk walkList(std::FILE* file, nutrova::CsvForm form, bool everyLine, const WorkPlan& plan,
                  WalkReport& report);

}  // namespace csv_import
