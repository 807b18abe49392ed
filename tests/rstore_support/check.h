// The store against the model: the store's side of the choices the model leaves to it, a field
// by field comparison, and the one place the model's runs call the store's integrity checker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rstore/rstore.h"
#include "rstore_support/model.h"

namespace rstore_support {

// Reads a live store's indexes for the model (Model::observe). The store may be replaced, as
// after a load.
class StoreState : public StoreView {
  public:
    explicit StoreState(RecStore* store = nullptr) : store_(store) {}
    void watch(RecStore* store) { store_ = store; }

    std::optional<std::vector<std::int32_t>> entries(std::int32_t index) const override;
    std::int32_t cursor(std::int32_t index) const override;

  private:
    RecStore* store_;
};

// The store's navigation and key searches by Move and Find: pointer forms (bytes may be null)
// and copy forms (buffer may be null).
std::int32_t storeMove(RecStore* store, std::int32_t order, Move move, std::int32_t position,
                       std::int32_t* length, void** bytes);
std::int32_t storeMoveCopy(RecStore* store, std::int32_t order, Move move, std::int32_t position,
                           std::int32_t* length, void* buffer);
std::int32_t storeFind(RecStore* store, std::int32_t index, Find kind, std::int32_t* length,
                       void** key);
std::int32_t storeFindCopy(RecStore* store, std::int32_t index, Find kind, std::int32_t* length,
                           void* buffer);

// "" when the store holds what the model holds: records and their bytes, free numbers, the
// physical cursor, page size, index slots, validator, and per index its existence, definition,
// suspension, entries and (with cursors) cursor. Else the first difference.
std::string compareWithModel(RecStore* store, const Model& model, bool cursors);

// The store's integrity checker, each index held to the state the store records; fails as
// well for an index the model holds complete that the store records loose.
std::string checkIntegrity(RecStore* store, const Model& model);

// Whether two key definitions hold the same fields and mode.
bool sameKey(const KeyDef& a, const KeyDef& b);

// The stored bytes of a record of the store.
Bytes storedBytes(RecStore* store, std::int32_t record);

}  // namespace rstore_support
