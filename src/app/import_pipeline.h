// The pipeline of an import on several threads: pieces read ahead, parsed by workers, and
// applied in file order on the calling thread.
#pragma once

#include "app/drivers.h"
#include "app/import_chunks.h"
#include "app/import_state.h"

namespace csv_import {

// The walk of the lines in order on this thread, with parsing on plan.threads threads: the file
// is cut into chunks that workers parse while this thread, or a reader thread of its own where
// one can be started, reads ahead. Returns false when a line failed, its error printed.
bool walkInChunks(ChunkReader& reader, const WorkPlan& plan, ImportState& state,
                  unsigned long long& lineCount);

}  // namespace csv_import
