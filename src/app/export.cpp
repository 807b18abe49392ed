#include "app/drivers.h"

void exportPdb(const std::string& /*path*/) {}
