/*
 * Empties a parser's notes for reuse.
 */
#include "food/line_notes.h"

namespace nutrova {

void LineNotes::clear() {
    cutFields = 0;
    replaced.clear();
    groupSpelling.clear();
    // Zero would name the Group field.
    errorField = -1;
    errorBegin = 0;
    errorEnd = 0;
}

}  // namespace nutrova
