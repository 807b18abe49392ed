#include "rstore/rstore_internal.h"

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_create(RecStore**, RStoreAllocFn, RStoreReallocFn, RStoreFreeFn) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_destroy(RecStore*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_setValidator(RecStore*, RStoreValidatorFn) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_insert(RecStore*, std::int32_t, const void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t checkHandle(RecStore*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
void* scratchAlloc(RecStore*, std::int32_t) { return nullptr; }

// TODO(stub): replaced by the real implementation.
std::int32_t getSlot(RecStore*, std::int32_t, RecordBlock**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t insertRecord(RecStore*, std::int32_t, const void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t findSpace(RecStore*, std::int32_t, StorePage**, std::int32_t*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t newPage(RecStore*, StorePage**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t allocSlot(RecStore*, std::int32_t*, bool*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t setSlot(RecStore*, std::int32_t, RecordBlock*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
void recomputeLargestFree(StorePage*) {}
