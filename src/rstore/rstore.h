// The record store: a general in-memory table of variable-length records.
//
// Records are uninterpreted byte strings copied into fixed-size pages. Each record gets a record
// number (a 32-bit slot number) that it keeps for its whole life. A store holds up to
// `indexSlots` numbered indexes, each a sorted sequence of record numbers ordered by a key of up
// to 16 typed fields, optionally unique and optionally filtered by a template record.
//
// Costs: insertion, deletion, update, a key search, moving to or reading a position and
// translating a position each take time logarithmic in the number of records (a key search on an
// index with duplicates also walks the run of equal keys it asks for); finding room for a record
// is logarithmic in the number of pages. Physical navigation steps over deleted slots one by one.
//
// Every operation returns a 32-bit status: 0 for success or one of the negative codes below, with
// results through out-parameters; the store prints nothing. Every operation that takes a store
// first checks the handle (RSTORE_E_BAD_HANDLE) and then releases the scratch buffers handed out
// by the previous call on that store.
//
// Orders: an index number selects that index's key order; RSTORE_NO_INDEX selects physical order
// (ascending record number, deleted records skipped). Each order has one cursor.
//
// Memory: every block the store owns comes from its allocation hooks and goes back through its
// release hook. Record pointers handed out stay valid while the record stays where it is.
//
// Threads: none. A store is used from one thread at a time; every call, reads included, changes
// the store (cursors, scratch buffers).
#pragma once

#include <cstdint>

constexpr std::uint32_t RSTORE_MAGIC = 0x2bad0001u;
constexpr std::uint32_t RSTORE_INDEX_MAGIC = 0x2bad2202u;
constexpr std::int32_t RSTORE_NO_INDEX = -1;
constexpr std::int32_t RSTORE_MAX_KEY_FIELDS = 16;

// Error codes.
constexpr std::int32_t RSTORE_E_NOT_IN_INDEX = -2000;  // dry-run check: would not enter the index
constexpr std::int32_t RSTORE_E_DUPLICATE = -2001;     // a unique index holds an equal key
constexpr std::int32_t RSTORE_E_NOT_FOUND = -2002;     // no record in that direction / for that key
constexpr std::int32_t RSTORE_E_NO_MEMORY = -2003;     // an allocation hook returned null
constexpr std::int32_t RSTORE_E_TOO_BIG = -2004;       // record too long for a page (page sizes)
constexpr std::int32_t RSTORE_E_SHORT_RECORD = -2005;  // too short for an unfiltered index's key
constexpr std::int32_t RSTORE_E_BAD_HANDLE = -2006;    // the handle's magic is wrong
constexpr std::int32_t RSTORE_E_BAD_POSITION = -2007;  // record number or position out of range
constexpr std::int32_t RSTORE_E_BAD_PAGE_SIZE = -2008;    // page size outside the bounds below
constexpr std::int32_t RSTORE_E_BAD_INDEX = -2009;        // index number outside the index slots
constexpr std::int32_t RSTORE_E_INDEX_EXISTS = -2010;     // an index already has that number
constexpr std::int32_t RSTORE_E_NO_SUCH_INDEX = -2011;    // no index under that number
constexpr std::int32_t RSTORE_E_BAD_FIELD_COUNT = -2012;  // key with fewer than 1 or over 16 fields
constexpr std::int32_t RSTORE_E_NO_FREE_INDEX = -2013;    // every index number is in use
constexpr std::int32_t RSTORE_E_BAD_FIELD_TYPE = -2014;   // unknown key field type code
constexpr std::int32_t RSTORE_E_NO_KEY = -2015;           // key search without key bytes
constexpr std::int32_t RSTORE_E_BAD_MODE = -2016;         // unknown kind of match
constexpr std::int32_t RSTORE_E_EMPTY_SLOT = -2017;       // record -1 or a deleted record
constexpr std::int32_t RSTORE_E_UNSUPPORTED = -2018;      // operation exists but is not supported
constexpr std::int32_t RSTORE_E_BAD_FILE = -2020;         // store file without the magic
constexpr std::int32_t RSTORE_E_IO = -2022;               // store file could not be read or written

// Page sizes: a store's page size is a multiple of 8 from RSTORE_MIN_PAGE_SIZE to
// RSTORE_MAX_PAGE_SIZE. A record is stored in a block of its length + 12 bytes rounded up to a
// multiple of 8, which must fit a page less its 12-byte header, so the longest record an insertion
// takes at page size P is P - 28 bytes: 484 at the smallest, 8164 at the default of 8192, 31972
// at the largest. A block that would leave too little of a free stretch takes all of it, up to
// the whole P - 12 bytes of a fresh page, and an update rewrites a record in place while it fits
// its block less 12, so a record can grow to P - 24 bytes (8168, 31976).
constexpr std::int32_t RSTORE_MIN_PAGE_SIZE = 512;
constexpr std::int32_t RSTORE_MAX_PAGE_SIZE = 32000;

// Key field type codes. A positive code is a run of that many bytes, compared byte by byte (as
// unsigned values); the codes of zero and below are these, with the aliases each also accepts
// (an alias is stored as given and behaves exactly like its main code):
constexpr std::int32_t RSTORE_TYPE_INT16 = 0;    // 2 bytes, signed; also -11
constexpr std::int32_t RSTORE_TYPE_UINT16 = -1;  // 2 bytes, unsigned; also -12
constexpr std::int32_t RSTORE_TYPE_INT32 = -2;   // 4 bytes, signed; also -3, -4, -5, -13, -14
constexpr std::int32_t RSTORE_TYPE_BYTES = -6;   // recorded for positive codes only
constexpr std::int32_t RSTORE_TYPE_STRING = -7;  // zero-terminated text in the record
// A pointer (host width) in the record to a zero-terminated text elsewhere; a null pointer reads
// as an empty text. A store file keeps the pointer's bytes, which mean nothing once loaded.
constexpr std::int32_t RSTORE_TYPE_STRING_PTR = -8;
constexpr std::int32_t RSTORE_TYPE_FLOAT = -9;    // 4 bytes; a NaN sorts after every number
constexpr std::int32_t RSTORE_TYPE_DOUBLE = -10;  // 8 bytes; a NaN sorts after every number

// Key field flags. The flag word is one of four values, not a set of bits: 1 descending, 2
// case-insensitive (ASCII letters), 3 both, and every other value (0, but also 4 or 5)
// ascending and exact. A word with a bit this store does not know therefore switches nothing on,
// where testing single bits would read 5 as descending.
constexpr std::int32_t RSTORE_FLAG_DESCENDING = 1;
constexpr std::int32_t RSTORE_FLAG_NO_CASE = 2;

// Kinds of key (KeyDef::uniqueMode).
constexpr std::int32_t RSTORE_KEY_DUPLICATES = 0;  // equal keys allowed
constexpr std::int32_t RSTORE_KEY_UNIQUE = 1;      // a record with an equal key is refused
// A record with an equal key is stored but left out of this index (it stays out even when the
// record it collided with is later deleted or changes its key).
constexpr std::int32_t RSTORE_KEY_UNIQUE_LEAVE_OUT = 2;

struct RecStore;

using RStoreAllocFn = void* (*)(std::int32_t size);
using RStoreReallocFn = void* (*)(void* block, std::int32_t size);
using RStoreFreeFn = void (*)(void* block);
// Returns 0 to accept a record, anything else to refuse it. The value is handed back unchanged as
// the result of the refused call, positive values included, so a validator should refuse with
// values outside the store's codes (-2000 to -2022): its RSTORE_E_DUPLICATE would read as the
// store's own refusal.
using RStoreValidatorFn = std::int32_t (*)(std::int32_t length, const void* bytes);

struct KeyField {
    std::int32_t offset;  // byte offset of the field from the start of the record
    std::int32_t length;  // bytes the field occupies
    std::int32_t flags;   // a flag value: 1 descending, 2 case-insensitive, 3 both, other: neither
    std::int32_t type;    // type code
};

struct KeyDef {
    std::int32_t fieldCount;  // 1 to 16
    // RSTORE_KEY_DUPLICATES, RSTORE_KEY_UNIQUE or RSTORE_KEY_UNIQUE_LEAVE_OUT. Any other value
    // is kept as given: the index then stores duplicates as RSTORE_KEY_DUPLICATES does, but a key
    // search starts from any one of the equal keys instead of the first or the last of them, so
    // findEqual may give any of them and findLess or findGreater a record with the equal key.
    std::int32_t uniqueMode;
    KeyField fields[RSTORE_MAX_KEY_FIELDS];
};

// ---- Handle, memory hooks, insertion ------------------------------------------------------

// Makes an empty store (page size 8192, two index slots) and stores its handle in *store. A null
// hook selects the runtime's own routine. Returns 0, or RSTORE_E_NO_MEMORY storing nothing.
std::int32_t rstore_create(RecStore** store, RStoreAllocFn allocFn, RStoreReallocFn reallocFn,
                           RStoreFreeFn freeFn);

// Releases the store and everything it owns. The handle is invalid afterwards.
std::int32_t rstore_destroy(RecStore* store);

// Installs a validator, called by rstore_insert and rstore_update with the new contents once
// their arguments are checked and before anything else (an update asks it even before finding
// the current record); null removes it. Nothing else calls it: index changes and rstore_load do
// not.
std::int32_t rstore_setValidator(RecStore* store, RStoreValidatorFn validator);

// Copies length bytes into a new record and enters it into every index that is not suspended.
// On success the record is the current record of physical order and of every index that took it.
// On failure the records and every index's entries are as they were, and so is the cursor of
// physical order; but an index that took the record before a later index refused it has its
// cursor left at the position where the record stood (which now holds the entry after it), and
// a page made for the record may remain, empty. A negative length, or null bytes with a positive
// length, gives RSTORE_E_BAD_POSITION.
std::int32_t rstore_insert(RecStore* store, std::int32_t length, const void* bytes);

// ---- Keys and indexes ---------------------------------------------------------------------

// Fills *key: uniqueMode, fieldCount, then per field three variadic arguments: the field's
// address (const void*) inside a record image starting at base, its flags (int) and its type
// code (int). Returns 0, RSTORE_E_BAD_FIELD_COUNT (key untouched) or RSTORE_E_BAD_FIELD_TYPE
// (key partly written, not to be used; also for a field address below base).
std::int32_t rstore_defineKey(KeyDef* key, std::int32_t uniqueMode, std::int32_t fieldCount,
                              const void* base, ...);

// Creates an index under number index and enters every stored record. filter is a record-shaped
// template or null. The key and template are copied.
std::int32_t rstore_addIndexAt(RecStore* store, std::int32_t index, const KeyDef* key,
                               const void* filter);

// As rstore_addIndexAt on the lowest free index number, reported in *index.
std::int32_t rstore_addIndex(RecStore* store, std::int32_t* index, const KeyDef* key,
                             const void* filter);

// Removes an index; its number is free again.
std::int32_t rstore_dropIndex(RecStore* store, std::int32_t index);

// Tells whether index would take the record, changing nothing: 0, RSTORE_E_NOT_IN_INDEX,
// RSTORE_E_SHORT_RECORD or RSTORE_E_DUPLICATE (also for a duplicate that an
// RSTORE_KEY_UNIQUE_LEAVE_OUT index would store and leave out). A suspended index answers 0 to
// every record.
std::int32_t rstore_checkRecord(RecStore* store, std::int32_t index, std::int32_t length,
                                const void* bytes);

// ---- Cursors and key searches -------------------------------------------------------------
// Pointer forms give the record's length and, when record is not null, the address of its stored
// bytes (writable; valid while the record stays where it is). Copy forms copy the record into
// buffer when it is not null; the buffer must hold the whole record, which is at most
// RSTORE_MAX_PAGE_SIZE - 24 (31976) bytes, and at most P - 24 bytes while the page size has
// never been above P (8168 at the default page size; see the page sizes above).
//
// Key bytes change only through the store. A caller may rewrite a record's bytes through the
// address a pointer form gave, and then passes that address to rstore_update, which puts the
// record where its new key belongs in every index. Between a rewrite of key
// bytes and that update, a search on an index whose key fields were rewritten may find or miss
// that record as if it held either key, and may miss records whose keys sort beside either key;
// it never reports as equal a record whose key differs from the search key. The integrity
// checker may report that index out of order meanwhile. Every other index, and every operation
// that does not search such an index, stays exact; bytes outside every key may be rewritten in
// place at any time. So a caller that rewrites key bytes calls rstore_update before anything
// else searches that index (an insertion or another record's update searches it too), one record
// at a time. A pointed text (RSTORE_TYPE_STRING_PTR) lies outside the record, but changing the
// text a key points at changes that record's key all the same: update the record (its own bytes
// will do) before the index is searched again, or, when the text is shared by several records,
// rebuild the index (rstore_rebuildIndex).
//
// An index that is suspended, or resumed and not yet rebuilt, may hold marked entries for records
// deleted while it was suspended. Moving onto one (first, next, moveTo...) moves the cursor there
// and gives RSTORE_E_EMPTY_SLOT, so that a walk can go on past it.

std::int32_t rstore_current(RecStore* store, std::int32_t order, std::int32_t* length,
                            void** record);
std::int32_t rstore_currentCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                                void* buffer);
std::int32_t rstore_first(RecStore* store, std::int32_t order, std::int32_t* length, void** record);
std::int32_t rstore_firstCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                              void* buffer);
std::int32_t rstore_last(RecStore* store, std::int32_t order, std::int32_t* length, void** record);
std::int32_t rstore_lastCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                             void* buffer);
std::int32_t rstore_next(RecStore* store, std::int32_t order, std::int32_t* length, void** record);
std::int32_t rstore_nextCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                             void* buffer);
std::int32_t rstore_previous(RecStore* store, std::int32_t order, std::int32_t* length,
                             void** record);
std::int32_t rstore_previousCopy(RecStore* store, std::int32_t order, std::int32_t* length,
                                 void* buffer);
std::int32_t rstore_moveTo(RecStore* store, std::int32_t order, std::int32_t position,
                           std::int32_t* length, void** record);
std::int32_t rstore_moveToCopy(RecStore* store, std::int32_t order, std::int32_t position,
                               std::int32_t* length, void* buffer);

// Key searches on an index. Pointer form: *key points at a record-shaped search key on entry and,
// on success only, at the found record. Copy form: buffer holds the key on entry and, on success
// only, receives the found record. The found record becomes the index's current record.
std::int32_t rstore_findEqual(RecStore* store, std::int32_t index, std::int32_t* length,
                              void** key);
std::int32_t rstore_findEqualCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                  void* buffer);
std::int32_t rstore_findLess(RecStore* store, std::int32_t index, std::int32_t* length, void** key);
std::int32_t rstore_findLessCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                 void* buffer);
std::int32_t rstore_findGreater(RecStore* store, std::int32_t index, std::int32_t* length,
                                void** key);
std::int32_t rstore_findGreaterCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                    void* buffer);
std::int32_t rstore_findAtOrBefore(RecStore* store, std::int32_t index, std::int32_t* length,
                                   void** key);
std::int32_t rstore_findAtOrBeforeCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                       void* buffer);
std::int32_t rstore_findAtOrAfter(RecStore* store, std::int32_t index, std::int32_t* length,
                                  void** key);
std::int32_t rstore_findAtOrAfterCopy(RecStore* store, std::int32_t index, std::int32_t* length,
                                      void* buffer);

// Physical order: the number of stored records; an index: its entry count (marked included).
std::int32_t rstore_count(RecStore* store, std::int32_t order, std::int32_t* count);
// The order's cursor; RSTORE_E_NOT_FOUND when the order is empty.
std::int32_t rstore_getPosition(RecStore* store, std::int32_t order, std::int32_t* position);
// The position in order `to` of the record at `position` of order `from`; no cursor moves. A
// physical position is a record number, stored or not; a marked entry of an index gives
// RSTORE_E_EMPTY_SLOT, and a record `to` does not hold RSTORE_E_NOT_FOUND.
std::int32_t rstore_translatePosition(RecStore* store, std::int32_t from, std::int32_t position,
                                      std::int32_t to, std::int32_t* result);
std::int32_t rstore_getIndexSlots(RecStore* store, std::int32_t* slots);
std::int32_t rstore_getKeyDef(RecStore* store, std::int32_t index, KeyDef* key);
// As rstore_getKeyDef, plus the filter record (a scratch buffer valid until the next call on the
// store) and its length, or 0 and null for an index without a filter.
std::int32_t rstore_getIndexDef(RecStore* store, std::int32_t index, KeyDef* key,
                                std::int32_t* filterLength, const void** filter);

// ---- Update, deletion, index control ------------------------------------------------------

// Replaces the current record of order by length bytes of data (which may be the record's own
// stored bytes). The record keeps its record number. It is rewritten in place while the new
// length fits its block (length + 12 at most the block, which never shrinks), and moves to a new
// block otherwise; a move handed the record's own stored bytes is refused (RSTORE_E_TOO_BIG).
// On success each index that is not suspended holds the record where its new key puts it, with
// its cursor there, or leaves it out (filter, RSTORE_KEY_UNIQUE_LEAVE_OUT); a suspended index
// keeps its entry when the record is rewritten in place and has it marked when the record moves.
// The cursor of physical order moves to the record when it moves and stays where it was when it
// is rewritten in place.
// On failure the old record stays, with every index's entries and every cursor as they were. When
// data is the record's own stored bytes, the caller's edits to them stay (at the old length) and
// the indexes follow the old bytes: writing those back makes the store consistent again.
std::int32_t rstore_update(RecStore* store, std::int32_t order, std::int32_t length,
                           const void* data);
// Deletes the current record of order. No cursor moves. On failure the record stays, indexed.
std::int32_t rstore_delete(RecStore* store, std::int32_t order);
// Removes every record; indexes stay defined but empty (a suspended one stays suspended), every
// cursor goes to 0 and record numbers start again from 0. release nonzero also frees the pages,
// the slot table and the free-slot stack.
std::int32_t rstore_clear(RecStore* store, std::int32_t release);
// Takes every entry out of index; it stays defined, takes the records inserted from now on and
// lacks the others until rebuilt.
std::int32_t rstore_clearIndex(RecStore* store, std::int32_t index);
// A suspended index is passed by: records inserted or moved by an update do not enter it, and
// the entry of a deleted record is marked in place (the entry count stays). Resuming changes
// nothing but that: the index keeps what it missed, its marked entries and any entries now out of
// order until it is rebuilt.
std::int32_t rstore_suspendIndex(RecStore* store, std::int32_t index);
std::int32_t rstore_resumeIndex(RecStore* store, std::int32_t index);
// Empties index, or every index for RSTORE_NO_INDEX, and enters every stored record in ascending
// record number; the cursor ends where the last record entered went. A suspended index is left
// empty, as it takes no record. Memory for every index concerned is reserved before any is
// emptied, so RSTORE_E_NO_MEMORY leaves them as they were. A record an index refuses
// (RSTORE_E_DUPLICATE, RSTORE_E_SHORT_RECORD) stops the rebuild: that index then holds the
// records before it, indexes rebuilt before it are complete and later ones are as they were.
std::int32_t rstore_rebuildIndex(RecStore* store, std::int32_t index);
std::int32_t rstore_setIndexSlots(RecStore* store, std::int32_t count);

// ---- Store files and sizing ---------------------------------------------------------------

// Writes every stored record to a store file at path (big-endian numbers). Moves the physical
// cursor to the last stored record. The file is first written to a temporary file beside path
// (without a name where the file system allows, else named after path with ".tmp-" and random
// characters), flushed to stable storage, then renamed over path (replacing a symbolic link
// there, not its target) keeping the permission bits of a file it replaces, and the directory is
// flushed. On any failure (RSTORE_E_IO) an earlier file at path is as it was and no temporary
// file is left, unless the process is killed outright while a named one exists. The first save
// of a process installs the output files' signal handling: SIGXFSZ ignored, and SIGINT, SIGTERM,
// SIGHUP and SIGPIPE, where still at their default, removing named temporary files before the
// process ends as the signal would end it.
std::int32_t rstore_save(RecStore* store, const char* path);
// Makes a new store from a store file: the file's page size, then its records inserted in file
// order (record numbers from 0). On failure nothing is left behind and *store is unchanged. A
// record longer than an insertion takes at the file's page size P (P - 28), which a store holds
// after growing in place a record whose block took a whole free stretch, gets a page of its own
// whose whole free area is its block, as the saved store had it; so every record up to P - 24
// bytes loads, and a longer one is refused with RSTORE_E_TOO_BIG.
std::int32_t rstore_load(const char* path, RecStore** store, RStoreAllocFn allocFn,
                         RStoreReallocFn reallocFn, RStoreFreeFn freeFn);
std::int32_t rstore_getPageSize(RecStore* store, std::int32_t* size);
// Rounds size up to a multiple of 8; refuses results outside RSTORE_MIN_PAGE_SIZE to
// RSTORE_MAX_PAGE_SIZE (RSTORE_E_BAD_PAGE_SIZE, page size unchanged). Pages made before keep
// their own size.
std::int32_t rstore_setPageSize(RecStore* store, std::int32_t size);
// A page size suited to records of recordSize bytes and about expectedCount records.
std::int32_t rstore_suggestPageSize(std::int32_t recordSize, std::int32_t expectedCount);

// ---- Operations this store does not offer -------------------------------------------------
// A store of this kind often offers these; this one does not. Each returns RSTORE_E_UNSUPPORTED
// at once, reads none of its arguments and does not check the handle.

// Transactions: a group of changes applied or abandoned together.
std::int32_t rstore_beginTransaction(RecStore* store);
std::int32_t rstore_commitTransaction(RecStore* store);
std::int32_t rstore_rollbackTransaction(RecStore* store);
// Record locking: the current record of order kept from other users' changes.
std::int32_t rstore_lockRecord(RecStore* store, std::int32_t order);
std::int32_t rstore_unlockRecord(RecStore* store, std::int32_t order);
// Compaction: records moved together so that whole pages become free.
std::int32_t rstore_compact(RecStore* store);
// Record attributes and categories kept beside the current record of order.
std::int32_t rstore_getRecordAttributes(RecStore* store, std::int32_t order,
                                        std::int32_t* attributes);
std::int32_t rstore_setRecordCategory(RecStore* store, std::int32_t order, std::int32_t category);
// Keeping a file at path in step with every change of the store.
std::int32_t rstore_syncToFile(RecStore* store, const char* path);
