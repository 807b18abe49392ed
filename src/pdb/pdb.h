// A Palm OS record database held whole in memory, read from and written to a .pdb file.
//
// To this module a record is a run of bytes with a length; it knows nothing of what records hold.
// A database comes from pdb_create (written to its path by pdb_close) or from pdb_open (a snapshot
// of a file, never written back) and belongs to the caller until pdb_close or pdb_discard.
//
// File layout: the 78-byte header (PdbHeader, numbers big-endian), one 8-byte entry per record
// (big-endian offset of the record's first byte, an attribute byte 0, then the three-byte unique
// ID: 0, the 1-based position low byte first), two zero bytes, then the records back to back.
//
// Every failure is reported through fatalError, which does not return; no operation returns an
// error code. An index beyond the records is no failure: it is answered with -1.
//
// Threads: a database is used by one thread at a time, except that several threads may read one
// database that nothing changes meanwhile (pdb_getNumRecords, pdb_getRecord, pdb_getName).
// Different databases may be used on different threads at once, all but pdb_getType and
// pdb_getCreator, which share one static buffer and stay on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nutrova {
class AtomicFile;
}

// Room for records in a new list, and the step by which a full list grows.
constexpr std::uint16_t PDB_LIST_GROWTH = 50;

// Seconds from 1904-01-01 00:00:00 UTC (the file's dates) to 1970-01-01 00:00:00 UTC.
constexpr std::uint32_t PALM_EPOCH_OFFSET = 2082844800u;

// The most records one database holds: the count is a 16-bit number.
constexpr std::uint16_t PDB_MAX_RECORDS = 65535;

// The first 78 bytes of a .pdb file, field for field with no gaps, so the file's header is read
// straight into it and written straight out of a copy. Numbers the file holds big-endian are in
// host order here; the ID fields hold the file's bytes untouched; type and creator hold their
// characters in reading order.
#pragma pack(push, 2)
struct PdbHeader {
    char name[32];  // zero-terminated text, the rest zero bytes
    std::uint16_t attributes;
    std::uint16_t version;
    std::uint32_t creationDate;      // seconds since 1904-01-01 00:00:00 UTC
    std::uint32_t modificationDate;  // same unit
    std::uint32_t backupDate;        // same unit
    std::uint32_t modificationNumber;
    std::uint8_t appInfoId[4];   // raw bytes, never interpreted
    std::uint8_t sortInfoId[4];  // raw bytes, never interpreted
    char type[4];                // four characters, first character first
    char creator[4];             // four characters, first character first
    std::uint32_t uniqueIdSeed;
    std::uint8_t nextRecordListId[4];  // raw bytes, never interpreted
    std::uint16_t numRecords;          // record count
};
#pragma pack(pop)

static_assert(sizeof(PdbHeader) == 78);
static_assert(offsetof(PdbHeader, name) == 0);
static_assert(offsetof(PdbHeader, attributes) == 32);
static_assert(offsetof(PdbHeader, version) == 34);
static_assert(offsetof(PdbHeader, creationDate) == 36);
static_assert(offsetof(PdbHeader, modificationDate) == 40);
static_assert(offsetof(PdbHeader, backupDate) == 44);
static_assert(offsetof(PdbHeader, modificationNumber) == 48);
static_assert(offsetof(PdbHeader, appInfoId) == 52);
static_assert(offsetof(PdbHeader, sortInfoId) == 56);
static_assert(offsetof(PdbHeader, type) == 60);
static_assert(offsetof(PdbHeader, creator) == 64);
static_assert(offsetof(PdbHeader, uniqueIdSeed) == 68);
static_assert(offsetof(PdbHeader, nextRecordListId) == 72);
static_assert(offsetof(PdbHeader, numRecords) == 76);

// One record: length bytes (below 65,536; 0 allowed) in memory the database owns. The bytes of
// added records lie back to back in large blocks of the database's own storage; the records of
// an opened file point into the one block that holds the file's bytes (records that overlap in
// the file share them); a record replaced by pdb_setRecord has an allocation of its own.
struct PdbRecord {
    std::uint32_t length;
    std::uint32_t ownAllocation;  // non-zero: bytes is freed on its own, not with the storage
    std::uint8_t* bytes;          // null when length is 0
};

// Blocks of record bytes, internal to the module.
struct PdbStorageBlock;

// One database. The record count lives only in header.numRecords; the first numRecords entries
// of records are in use, in record order.
struct Pdb {
    std::uint32_t writeOnClose;  // non-zero for pdb_create, zero for pdb_open; never changed
    char* path;                  // owned copy: the file pdb_close writes
    PdbHeader header;            // numbers in host order
    // The list's room as the module reports it: PDB_LIST_GROWTH at first, then PDB_LIST_GROWTH
    // more each time the records fill it, up to PDB_MAX_RECORDS. The list itself grows in larger
    // steps, so that many records cost few reallocations; it always has room for capacity.
    std::uint16_t capacity;
    PdbRecord* records;        // owned list of listRoom entries
    char nameText[33];         // header.name with a terminator always behind it
    std::uint32_t listRoom;    // entries allocated for records, never below capacity
    PdbStorageBlock* storage;  // owned blocks holding the record bytes, newest first
};

// Requires a path (not null). Returns a new database for that path with no records, the name
// "Default Name", type and creator "none", attributes, version, modification number, unique-ID
// seed and IDs zero, and creation, modification and backup dates all equal to the time of this
// call (seconds since 1904). Nothing touches the disk until pdb_close.
Pdb* pdb_create(const char* path);

// Requires a path (not null). Returns a database holding the header and records of that file,
// read in binary mode; it is never written back. A record extends from its offset to the next
// one's (the last one to the end of the file), its length taken modulo 65,536. Ends the run
// through fatalError with "Unable to open %s", "%s is not a valid PDB file" (fewer than 78
// bytes, or not a regular file: a directory, a device, a pipe), "Error reading record list in
// file %s" or "Error reading record %d in %s" (1-based).
// Reads nothing outside the file and writes nothing outside its buffers, whatever the file holds.
// The file is read once, whole: the record bytes held (pdb_getBytesHeld) exceed the file's size by
// a small constant at most, whatever counts and offsets it claims.
Pdb* pdb_open(const char* path);

// Requires a database from pdb_create or pdb_open, or null (which does nothing). A created
// database is written to its path, atomically: a new file beside the target is renamed over it
// once complete and flushed to stable storage (the directory is not flushed: a caller writing
// several files flushes it once, after the last). When that fails, prints "Error - unable to write
// file %s.\n" on standard output and leaves any earlier file of that name as it was, with no
// temporary file left behind. Then frees the database; the handle is invalid afterwards.
void pdb_close(Pdb* pdb);

// Requires a database from pdb_create. Opens file for the database's path and writes the whole
// database into it without flushing or naming it, so that the caller decides when those run:
// file.finish() (which may run on another thread), then file.publish(); the database itself is
// no longer needed by then and may be freed at once. Returns false, printing nothing, when the
// file cannot be made, the database does not fit a file or a write fails; file then holds
// nothing. A failure that only the flush finds (bytes still buffered) makes file.finish() return
// false. pdb_close is pdb_writeTo, file.commit() and pdb_discard, with the message on failure.
bool pdb_writeTo(const Pdb* pdb, nutrova::AtomicFile& file);

// Requires a database or null. Frees it without writing anything, whichever way it was made.
void pdb_discard(Pdb* pdb);

// Returns the bytes of memory the database holds for record bytes: its storage blocks with their
// headers and the records' own copies (not the record list, at most 16 bytes per record).
std::size_t pdb_getBytesHeld(const Pdb* pdb);

// Returns the record count.
std::uint16_t pdb_getNumRecords(const Pdb* pdb);

// Returns the length of record index (from 0), or -1 when index is not below the record count.
// When buffer is not null, copies the record's bytes into it: it must hold the whole length.
int pdb_getRecord(const Pdb* pdb, std::uint16_t index, void* buffer);

// Replaces record index with a copy of length bytes and returns 0; returns -1 and changes
// nothing when index is not below the record count. bytes may be null when length is 0.
int pdb_setRecord(Pdb* pdb, std::uint16_t index, std::uint16_t length, const void* bytes);

// Appends a copy of length bytes as the last record (bytes may be null when length is 0). Ends
// the run through fatalError with "Too many records in %s" when the database already holds
// PDB_MAX_RECORDS records.
void pdb_addRecord(Pdb* pdb, std::uint16_t length, const void* bytes);

// pdb_addRecord without the copy: the record is the caller's length bytes at bytes, which must
// stay where they are, unchanged, until the database is closed or discarded. They are never
// freed by the module and not counted by pdb_getBytesHeld. For a caller that already holds its
// records in memory that outlives the database.
void pdb_addBorrowedRecord(Pdb* pdb, std::uint16_t length, const void* bytes);

// Sets the name to the first 31 characters of name (not null); the rest of the field is zero.
void pdb_setName(Pdb* pdb, const char* name);

// Returns the name: at most 32 characters even when the field holds no zero byte. The text lives
// inside the database until pdb_close and follows pdb_setName.
const char* pdb_getName(const Pdb* pdb);

// Set the type or creator code from the first four characters of code (not null); a shorter
// text leaves zero bytes behind its characters.
void pdb_setType(Pdb* pdb, const char* code);
void pdb_setCreator(Pdb* pdb, const char* code);

// Return the type or creator code as text of at most four characters (a zero byte ends it early),
// in one static buffer shared by both and overwritten by the next call of either.
const char* pdb_getType(const Pdb* pdb);
const char* pdb_getCreator(const Pdb* pdb);

// Set and return the header's version.
void pdb_setVersion(Pdb* pdb, std::uint16_t version);
std::uint16_t pdb_getVersion(const Pdb* pdb);
