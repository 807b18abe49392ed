#include "app/drivers.h"

void importCsv(const std::string& /*path*/) {}
