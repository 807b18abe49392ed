#include "rstore/rstore_internal.h"

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_update(RecStore*, std::int32_t, std::int32_t, const void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_delete(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_clear(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_clearIndex(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_suspendIndex(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_resumeIndex(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_rebuildIndex(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_setIndexSlots(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t deleteRecord(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t pushFreeSlot(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t indexRebuild(RecIndex*) { return RSTORE_E_UNSUPPORTED; }
