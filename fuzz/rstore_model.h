// A plain model of a record store for the operation fuzzer: records by record number, the
// free-number stack, the physical cursor and, per index, its key, its filter and its entries in
// order, all in standard containers. Each operation follows the store's documented rules step
// by step (binary search, placement of a new entry in front of the equal entry the search meets,
// cursor moves, error codes) and returns the status the store must return, so that after every
// step the store can be compared with the model field by field.
//
// Where the rules leave a choice, the model takes the one the store documents: a key field that
// a record is too short for sorts before a present one, a string ends at the end of its buffer,
// a NaN sorts after every number and equal to another NaN, an update or deletion that fails
// changes nothing, a marked entry translates to RSTORE_E_EMPTY_SLOT, and a cursor left past the
// end of an index steps back onto the last entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rstore/rstore.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// A record-shaped buffer and its length, or -1 when the length is unknown (a caller's key).
struct KeySide {
    const std::uint8_t* bytes;
    std::int32_t length;
};

// compareKeys of the store: negative, zero or positive as a sorts before, with or after b.
std::int32_t modelCompare(const KeyDef& key, KeySide a, KeySide b);

struct ModelIndex {
    KeyDef key{};  // as the index holds it (string lengths from the filter applied)
    Bytes filter;  // packed filter template; empty: no filter
    bool suspended = false;
    // Entries may lack records, hold marks or be out of order: suspended, resumed and not yet
    // rebuilt, or emptied while records remain.
    bool loose = false;
    std::vector<std::int32_t> entries;
    std::int32_t cursor = 0;
};

// What a navigation or search found: a status and, on success, the record number.
struct Found {
    std::int32_t status = 0;
    std::int32_t record = -1;
};

enum class Move { Current, First, Last, Next, Previous, To };
enum class Find { Equal, Less, Greater, AtOrBefore, AtOrAfter };

class Model {
  public:
    static constexpr std::int32_t kValidatorCode = 77;
    static constexpr std::int32_t kRefusedLength = 13;

    std::vector<std::optional<Bytes>> slots;  // record number -> bytes; empty: deleted
    std::vector<std::int32_t> freeStack;
    std::int32_t current = 0;
    std::int32_t pageSize = 8192;
    std::int32_t indexSlots = 2;
    std::vector<std::optional<ModelIndex>> indexes = std::vector<std::optional<ModelIndex>>(2);
    bool validator = false;

    std::int32_t liveCount() const;
    // getSlot: 0 with the record, RSTORE_E_EMPTY_SLOT for -1 or a deleted record,
    // RSTORE_E_BAD_POSITION out of range.
    std::int32_t fetch(std::int32_t record, const Bytes** bytes) const;
    // 0, RSTORE_E_BAD_INDEX or RSTORE_E_NO_SUCH_INDEX for an order (-1: physical order).
    std::int32_t checkOrder(std::int32_t order) const;
    std::int32_t checkIndex(std::int32_t number, bool mustExist) const;

    // The record number of the current record of order (after checkOrder), as update and
    // delete find it; RSTORE_E_BAD_POSITION when the index cursor is outside its entries.
    std::int32_t underCursor(std::int32_t order, std::int32_t* record) const;

    std::int32_t insert(const Bytes& bytes);
    std::int32_t insertNegative() const;
    // data replaces the current record of order; blockSize is the record's block in the store;
    // own: data is the stored record itself.
    std::int32_t update(std::int32_t order, const Bytes& data, bool own, std::int32_t blockSize);
    std::int32_t remove(std::int32_t order);
    Found navigate(std::int32_t order, Move move, std::int32_t position);
    Found find(std::int32_t index, Find kind, const std::uint8_t* key);
    // key: the definition as made by rstore_defineKey; filter: a template whose strings end
    // inside it, or null. lowest: rstore_addIndex (the lowest free number), else
    // rstore_addIndexAt on number. The number used is reported in *made.
    std::int32_t addIndex(bool lowest, std::int32_t number, const KeyDef& key,
                          const std::uint8_t* filter, std::int32_t* made);
    std::int32_t dropIndex(std::int32_t number);
    std::int32_t suspend(std::int32_t number, bool on);
    std::int32_t rebuild(std::int32_t order);
    std::int32_t clear();
    std::int32_t clearIndex(std::int32_t number);
    std::int32_t setIndexSlots(std::int32_t count);
    std::int32_t setPageSize(std::int32_t size);
    std::int32_t checkRecord(std::int32_t number, const Bytes& bytes);
    std::int32_t count(std::int32_t order, std::int32_t* result) const;
    std::int32_t position(std::int32_t order, std::int32_t* result) const;
    std::int32_t translate(std::int32_t from, std::int32_t position, std::int32_t to,
                           std::int32_t* result) const;
    // The filter record rstore_getIndexDef hands out for an index with a filter.
    Bytes filterRecord(const ModelIndex& index) const;
    // After a save: the physical walk leaves the cursor on the last stored record.
    void saved();
    // The store a load of the saved file makes: the records renumbered in order, no index.
    Model loaded() const;
    // The status a load of the saved file gives.
    std::int32_t loadStatus() const;

    // Checks the model's own invariants for indexes that are not loose: entries in key order,
    // no equal keys in a unique index, each entry a stored record that passes the length test
    // and the filter, and every such record present (in mode 2, left-out duplicates stay out
    // until a rebuild, so presence is not checked there). Returns the first violation, or "".
    std::string selfCheck() const;

  private:
    bool refuses(const Bytes& bytes) const;
    std::int32_t search(const ModelIndex& index, KeySide key, std::int32_t kind,
                        std::int32_t* position) const;
    std::int32_t admits(const ModelIndex& index, const Bytes& bytes) const;
    std::int32_t indexInsert(ModelIndex& index, std::int32_t record, const Bytes& bytes,
                             bool checkOnly) const;
    void indexRemove(ModelIndex& index, std::int32_t record) const;
    std::int32_t insertRecord(const Bytes& bytes);
    std::int32_t deleteRecord(std::int32_t record);
    std::int32_t rebuildOne(ModelIndex& index) const;
};

}  // namespace fuzz
