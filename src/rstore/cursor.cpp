#include "rstore/rstore_internal.h"

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_current(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_currentCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_first(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_firstCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_last(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_lastCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_next(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_nextCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_previous(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_previousCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_moveTo(RecStore*, std::int32_t, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_moveToCopy(RecStore*, std::int32_t, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findEqual(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findEqualCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findLess(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findLessCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findGreater(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findGreaterCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findAtOrBefore(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findAtOrBeforeCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findAtOrAfter(RecStore*, std::int32_t, std::int32_t*, void**) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_findAtOrAfterCopy(RecStore*, std::int32_t, std::int32_t*, void*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_count(RecStore*, std::int32_t, std::int32_t*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_getPosition(RecStore*, std::int32_t, std::int32_t*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_translatePosition(RecStore*, std::int32_t, std::int32_t, std::int32_t, std::int32_t*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_getIndexSlots(RecStore*, std::int32_t*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_getKeyDef(RecStore*, std::int32_t, KeyDef*) { return RSTORE_E_UNSUPPORTED; }

// TODO(stub): replaced by the real implementation.
std::int32_t rstore_getIndexDef(RecStore*, std::int32_t, KeyDef*, std::int32_t*, const void**) { return RSTORE_E_UNSUPPORTED; }
