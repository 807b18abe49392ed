#include "rstore/rstore_internal.h"

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_save(RecStore*, const char*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_load(const char*, RecStore**, RStoreAllocFn, RStoreReallocFn, RStoreFreeFn) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_getPageSize(RecStore*, std::int32_t*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_setPageSize(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_suggestPageSize(std::int32_t, std::int32_t) { return RSTORE_E_UNSUPPORTED; }
