#include "rstore/rstore_internal.h"

// TODO(stub): replaced by the real implementation.
std::string rstore_checkIntegrity(RecStore*) { return "not implemented"; }
