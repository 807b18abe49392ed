/*
 * Converts between the two CSV forms and their exact names, so that either function undoes the
 * other.
 */
#include "food/csv_form.h"

namespace nutrova {

bool parseCsvForm(std::string_view name, CsvForm& form) {
    if (name == "handheld") {
        form = CsvForm::Handheld;
        return true;
    }
    if (name == "sheet") {
        form = CsvForm::Sheet;
        return true;
    }
    return false;
}

std::string_view csvFormName(CsvForm form) {
    // Every value but Sheet gives "handheld".
    return form == CsvForm::Sheet ? "sheet" : "handheld";
}

}  // namespace nutrova
