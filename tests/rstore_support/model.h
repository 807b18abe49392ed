// A plain model of a record store, shared by the randomized model test and the operation fuzzer:
// records by record number, the free-number stack, the physical cursor and, per index, its key,
// its filter, its entries and its cursor, all in standard containers. Each operation returns the
// status the store must return and changes the model as the store must change.
//
// The model is written from the store's rules, not from its code. Where a rule fixes a result
// only up to a property, the model checks the property and takes the store's choice over:
//
// - A new entry in an ordered index goes directly in front of an equal entry the binary search
//   meets, or at the insertion point when there is none. The model does not know which equal
//   entry the search meets; it asks the store where the entry went (StoreView), checks that the
//   place lies among the equal keys (never behind the last of them) and keeps it.
// - Key searches on an ordered index with uniqueMode 0, 1 or 2 are answered from the order alone:
//   the first or the last of the equal entries, or the insertion point.
//
// Two things depend on exactly which entries the binary search visits, and for those the model
// runs the search by its documented probe order (halve between lo and hi, rounding down): the
// searches of an index whose uniqueMode lies outside 0 to 2 (they stop at whichever equal entry
// they meet), and every search of an index that is not in key order (IndexState::Loose: marked
// entries give RSTORE_E_EMPTY_SLOT when visited, and out-of-order entries steer the search).
//
// Where the rules leave a choice, the model takes the one the store documents: a key field that
// a record is too short for sorts before a present one, a string ends at the end of its buffer,
// a NaN sorts after every number and equal to another NaN, an update or deletion that fails
// changes nothing, a refused insertion leaves the cursor of an index that took and gave back the
// record where the record stood, a marked entry translates to RSTORE_E_EMPTY_SLOT, a cursor left
// past the end of an index steps back onto the last entry, and a load refuses a record longer
// than the file's page size with RSTORE_E_BAD_FILE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rstore/rstore.h"

namespace rstore_support {

using Bytes = std::vector<std::uint8_t>;

// What the rules promise about an index's entries; the one name for the index state in the
// model, the model test and the fuzzer.
enum class IndexState {
    // In key order, no marked entry, every stored record it admits present (except, in mode 2,
    // duplicates it left out, which stay out until a rebuild).
    Complete,
    // In key order and no marked entry, but records may be missing: emptied, rebuilt while
    // suspended, or a rebuild stopped part-way.
    Partial,
    // Suspended, or resumed and not yet rebuilt: entries may be out of order, marked (-1) or
    // missing.
    Loose,
};

const char* nameOf(IndexState state);

struct ModelIndex {
    KeyDef key{};  // as the index holds it (string lengths from the filter applied)
    Bytes filter;  // packed filter template; empty: no filter
    bool suspended = false;
    IndexState state = IndexState::Complete;
    std::vector<std::int32_t> entries;
    std::int32_t cursor = 0;
};

// The store's side of the choices the rules leave open, read after the store ran the operation.
class StoreView {
  public:
    virtual ~StoreView() = default;
    // The entries of an index, or nothing when the store has no index under that number.
    virtual std::optional<std::vector<std::int32_t>> entries(std::int32_t index) const = 0;
    virtual std::int32_t cursor(std::int32_t index) const = 0;
};

// What a navigation or search found: a status and, on success, the record number.
struct Found {
    std::int32_t status = 0;
    std::int32_t record = -1;
};

// In this order: Model::navigate reads its aims by it.
enum class Move { Current, First, Last, Next, Previous, To };
// In this order: the store's search of each kind is looked up by it.
enum class Find { Equal, Less, Greater, AtOrBefore, AtOrAfter };

// The validator both runs install: it refuses a record of kRefusedLength bytes and one whose
// first byte is '!', with kValidatorCode.
constexpr std::int32_t kValidatorCode = 77;
constexpr std::int32_t kRefusedLength = 13;
std::int32_t modelValidator(std::int32_t length, const void* bytes);

// Negative, zero or positive as a sorts before, with or after b under key. A length of -1: the
// buffer holds every key field (a caller's search key).
std::int32_t compareKey(const KeyDef& key, const std::uint8_t* a, std::int32_t aLength,
                        const std::uint8_t* b, std::int32_t bLength);

class Model {
  public:
    std::vector<std::optional<Bytes>> slots;  // record number -> bytes; empty: deleted
    std::vector<std::int32_t> freeStack;
    std::int32_t current = 0;
    std::int32_t pageSize = 8192;
    std::int32_t indexSlots = 2;
    std::vector<std::optional<ModelIndex>> indexes = std::vector<std::optional<ModelIndex>>(2);
    bool validator = false;

    // The store the choices are read from; null: the model takes the first place allowed.
    void observe(const StoreView* view) { view_ = view; }
    // The first rule the store's choices broke since the model was made, or "".
    const std::string& violation() const { return violation_; }

    std::int32_t liveCount() const;
    bool live(std::int32_t record) const;
    // 0, RSTORE_E_BAD_INDEX or RSTORE_E_NO_SUCH_INDEX for an order (-1: physical order).
    std::int32_t checkOrder(std::int32_t order) const;
    std::int32_t checkIndex(std::int32_t number, bool mustExist) const;
    // Whether a record of length bytes fits a page of the current page size.
    bool fits(std::int32_t length) const;

    // The record update and delete act on through order (after checkOrder): 0, or
    // RSTORE_E_BAD_POSITION when there is none (for update, RSTORE_E_EMPTY_SLOT on a marked entry).
    std::int32_t underCursor(std::int32_t order, bool forUpdate, std::int32_t* record) const;

    std::int32_t insert(const Bytes& bytes);
    // data replaces the current record of order; blockSize is the record's block in the store
    // (page layout is not modelled); own: data is the stored record itself.
    std::int32_t update(std::int32_t order, const Bytes& data, bool own, std::int32_t blockSize);
    std::int32_t remove(std::int32_t order);
    Found navigate(std::int32_t order, Move move, std::int32_t position);
    // key: a search key holding every key field, or null.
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
    // A save: the physical walk leaves the cursor on the last stored record.
    void saved();
    // The status a load of the saved file gives, and the store it makes: the records
    // renumbered in order, no index, the file's page size.
    std::int32_t loadStatus() const;
    Model loaded() const;

    // The model's own invariants for indexes in key order: entries in key order, no equal keys
    // in a unique index, each entry a stored record it admits, and in a complete index every
    // such record present. Returns the first violation, or "".
    std::string selfCheck() const;

  private:
    // Whether the index would take the record: 0, RSTORE_E_SHORT_RECORD or RSTORE_E_NOT_IN_INDEX
    // (length test and filter only).
    std::int32_t admits(const ModelIndex& index, const Bytes& bytes) const;
    std::int32_t compareEntry(const ModelIndex& index, std::int32_t at, const std::uint8_t* key,
                              std::int32_t keyLength, std::int32_t* rc) const;
    // The search by probe order (kind 0 any equal entry, 1 the first, 2 the last): 1 found at
    // *position, 0 not found (*position the insertion point), or a store error.
    std::int32_t probe(const ModelIndex& index, const std::uint8_t* key, std::int32_t keyLength,
                       std::int32_t kind, std::int32_t* position) const;
    // The run of entries equal to key in an index in key order: [*first, *end).
    void equalRun(const ModelIndex& index, const std::uint8_t* key, std::int32_t keyLength,
                  std::int32_t* first, std::int32_t* end) const;
    std::int32_t place(std::int32_t number, const ModelIndex& index, std::int32_t record,
                       std::int32_t first, std::int32_t end);
    std::int32_t indexInsert(std::int32_t number, ModelIndex& index, std::int32_t record,
                             const Bytes& bytes, bool checkOnly);
    static void indexRemove(ModelIndex& index, std::int32_t record);
    Found movePhysical(Move move, std::int32_t position);
    Found moveInIndex(ModelIndex& index, Move move, std::int32_t position);
    std::int32_t insertRecord(const Bytes& bytes);
    std::int32_t deleteRecord(std::int32_t record);
    std::int32_t rebuildOne(std::int32_t number, ModelIndex& index);
    void broken(const std::string& what);

    const StoreView* view_ = nullptr;
    std::string violation_;
};

}  // namespace rstore_support
