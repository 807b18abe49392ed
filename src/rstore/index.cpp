#include "rstore/rstore_internal.h"

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_defineKey(KeyDef*, std::int32_t, std::int32_t, const void*, ...) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_addIndexAt(RecStore*, std::int32_t, const KeyDef*, const void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_addIndex(RecStore*, std::int32_t*, const KeyDef*, const void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_dropIndex(RecStore*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_checkRecord(RecStore*, std::int32_t, std::int32_t, const void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t checkIndexNumber(RecStore*, std::int32_t, bool) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t indexInsert(RecIndex*, std::int32_t, std::int32_t, const void*, bool) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t indexRemove(RecIndex*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t indexSearch(RecIndex*, const void*, std::int32_t*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t compareKeys(const RecIndex*, const void*, std::int32_t, const void*, std::int32_t) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
void freeIndex(RecIndex*) {}
