/*
 * Builds the error texts and field labels that the CSV readers share.
 */
#include "food/csv_messages.h"

#include <cstdio>

namespace nutrova::csv {

const char* invalidData(const char* label, const char* reason) {
    static thread_local char message[128];
    std::snprintf(message, sizeof message, "Invalid data for %s, %s", label, reason);
    return message;
}

const char* fieldLabel(int field) {
    if (field < 4) {
        return kTextLabels[field];
    }
    // The amounts start at field 5: field 5 takes nutrientNames[0], field 25 nutrientNames[20].
    return field == 4 ? kCaloriesLabel : nutrientNames[field - 5];
}

}  // namespace nutrova::csv
