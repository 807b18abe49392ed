#include "pdb/pdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/invariant.h"

namespace {

constexpr std::size_t kHeaderSize = sizeof(PdbHeader);
constexpr std::size_t kEntrySize = 8;

// Memory is taken with malloc and friends so that a failed allocation is seen (and reported
// through fatalError) instead of thrown. These owners free it again when a fatal error is thrown
// through the module (a test's handler does that).
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

struct PdbFreer {
    void operator()(Pdb* pdb) const { pdb_discard(pdb); }
};
using OwnedPdb = std::unique_ptr<Pdb, PdbFreer>;

// Returns size bytes from malloc, or ends the run naming operation when there are none. A size of
// 0 gives null, which is no failure.
void* allocate(std::size_t size, const char* operation) {
    if (size == 0) {
        return nullptr;
    }
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        fatalError("Out of memory in %s", operation);
    }
    return memory;
}

// Seconds since 1904-01-01 00:00:00 UTC, the unit of the header's dates.
std::uint32_t pdb_now() {
    return static_cast<std::uint32_t>(std::time(nullptr)) + PALM_EPOCH_OFFSET;
}

// Turns the header's big-endian numbers to host order, or back: its own inverse. The name, the
// codes and the raw IDs are left as they are.
void pdb_swapHeader(PdbHeader* header) {
    header->attributes = endian_swap16(header->attributes);
    header->version = endian_swap16(header->version);
    header->creationDate = endian_swap32(header->creationDate);
    header->modificationDate = endian_swap32(header->modificationDate);
    header->backupDate = endian_swap32(header->backupDate);
    header->modificationNumber = endian_swap32(header->modificationNumber);
    header->uniqueIdSeed = endian_swap32(header->uniqueIdSeed);
    header->numRecords = endian_swap16(header->numRecords);
}

// Byte k of the code is character k of text, or zero once the text has ended.
void pdb_packCode(char code[4], const char* text) {
    bool ended = false;
    for (int k = 0; k < 4; ++k) {
        ended = ended || text[k] == '\0';
        code[k] = ended ? '\0' : text[k];
    }
}

// The four code bytes as text, in a buffer whose fifth byte stays zero.
const char* pdb_unpackCode(const char code[4]) {
    static char text[5];
    std::memcpy(text, code, 4);
    text[4] = '\0';
    return text;
}

// Keeps the terminated copy of the name field in step with the field.
void refreshName(Pdb* pdb) {
    std::memcpy(pdb->nameText, pdb->header.name, sizeof pdb->header.name);
    pdb->nameText[sizeof pdb->header.name] = '\0';
}

}  // namespace

// How record bytes are kept: records are copied into large blocks, back to back in the order
// they arrive, so that adding a record costs no allocation of its own and writing a database
// finds its records as a few long runs of memory. A block's bytes follow its header.
struct PdbStorageBlock {
    PdbStorageBlock* next;  // the block filled before this one
    std::size_t size;       // bytes of room after the header
    std::size_t used;       // bytes handed out, from the start
};

namespace {

// The first block of a created database is small, so that small databases stay small; each
// further one is twice the size of the one before, up to kLargestBlock, and never smaller than
// the record that needs it.
constexpr std::size_t kFirstBlock = 4096 - sizeof(PdbStorageBlock);
constexpr std::size_t kLargestBlock = 256 * 1024 - sizeof(PdbStorageBlock);

std::uint8_t* blockBytes(PdbStorageBlock* block) {
    return reinterpret_cast<std::uint8_t*>(block + 1);
}

// Adds an empty block with room for size bytes to the database's storage and returns it. The
// database owns it from here on, so it is freed even when a later step ends the run.
PdbStorageBlock* addBlock(Pdb* pdb, std::size_t size, const char* operation) {
    auto* block =
        static_cast<PdbStorageBlock*>(allocate(sizeof(PdbStorageBlock) + size, operation));
    *block = PdbStorageBlock{pdb->storage, size, 0};
    pdb->storage = block;
    return block;
}

// Room for length bytes (not 0) in the database's storage. The bytes stay where they are until
// the database is freed.
std::uint8_t* storeBytes(Pdb* pdb, std::size_t length) {
    PdbStorageBlock* block = pdb->storage;
    if (block == nullptr || block->size - block->used < length) {
        std::size_t size = block == nullptr ? kFirstBlock : 2 * block->size;
        size = std::max(std::min(size, kLargestBlock), length);
        block = addBlock(pdb, size, "pdb_addRecord");
    }
    std::uint8_t* bytes = blockBytes(block) + block->used;
    block->used += length;
    return bytes;
}

void freeStorage(Pdb* pdb) {
    for (PdbStorageBlock* block = pdb->storage; block != nullptr;) {
        PdbStorageBlock* next = block->next;
        std::free(block);
        block = next;
    }
    pdb->storage = nullptr;
}

// The capacity the list reports while it holds count records: the first of PDB_LIST_GROWTH,
// 2 x PDB_LIST_GROWTH, ... that reaches count, and at most PDB_MAX_RECORDS. These are the values
// a list grown by PDB_LIST_GROWTH entries whenever it is full would have.
std::uint16_t reportedCapacity(std::uint32_t count) {
    const std::uint32_t steps = count <= PDB_LIST_GROWTH ? 1 : (count - 1) / PDB_LIST_GROWTH + 1;
    return static_cast<std::uint16_t>(
        std::min<std::uint32_t>(steps * PDB_LIST_GROWTH, PDB_MAX_RECORDS));
}

// Makes the list's allocation hold at least room entries (at most PDB_MAX_RECORDS). Ends the run
// with "Out of memory in pdb_addRecord" when it cannot.
void reserveList(Pdb* pdb, std::uint32_t room) {
    if (room <= pdb->listRoom) {
        return;
    }
    void* list = std::realloc(pdb->records, room * sizeof(PdbRecord));
    if (list == nullptr) {
        fatalError("Out of memory in pdb_addRecord");
    }
    pdb->records = static_cast<PdbRecord*>(list);
    pdb->listRoom = room;
}

// Appends an entry for length bytes at bytes (in the database's storage, or null for length 0)
// as the last record. The caller has checked that the count is below PDB_MAX_RECORDS. The
// reported capacity grows by PDB_LIST_GROWTH steps; the allocation at least doubles whenever it
// has to grow, so n records cost about log2(n) reallocations rather than n / PDB_LIST_GROWTH.
void appendRecord(Pdb* pdb, std::uint16_t length, std::uint8_t* bytes) {
    const std::uint16_t count = pdb->header.numRecords;
    if (count >= pdb->capacity) {
        pdb->capacity = reportedCapacity(count + 1u);
        if (pdb->capacity > pdb->listRoom) {
            reserveList(pdb, std::min<std::uint32_t>(
                                 std::max<std::uint32_t>(2 * pdb->listRoom, pdb->capacity),
                                 PDB_MAX_RECORDS));
        }
    }
    pdb->records[count] = PdbRecord{length, 0, bytes};
    pdb->header.numRecords = static_cast<std::uint16_t>(count + 1);
}

// A database with a copy of path, an empty header and an empty list with room for
// PDB_LIST_GROWTH records.
OwnedPdb newPdb(const char* path, const char* operation) {
    OwnedPdb pdb(static_cast<Pdb*>(std::calloc(1, sizeof(Pdb))));
    if (!pdb) {
        fatalError("Out of memory in %s", operation);
    }
    const std::size_t pathSize = std::strlen(path) + 1;
    pdb->path = static_cast<char*>(allocate(pathSize, operation));
    std::memcpy(pdb->path, path, pathSize);
    pdb->records =
        static_cast<PdbRecord*>(allocate(PDB_LIST_GROWTH * sizeof(PdbRecord), operation));
    pdb->capacity = PDB_LIST_GROWTH;
    pdb->listRoom = PDB_LIST_GROWTH;
    return pdb;
}

// Reads the whole file into one new block of the database's storage, sized from the file's
// length and grown only when the file turns out longer. Returns the block's bytes and sets size
// to the number read. Ends the run with "Out of memory in pdb_open" when there is no room.
std::uint8_t* readWholeFile(Pdb* pdb, std::FILE* file, std::size_t& size) {
    std::size_t room = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        room = end > 0 ? static_cast<std::size_t>(end) : 0;
    }
    std::rewind(file);
    // One byte more than the length told, so that reaching it shows the file has grown.
    PdbStorageBlock* block = addBlock(pdb, room + 1, "pdb_open");
    size = 0;
    for (;;) {
        size += std::fread(blockBytes(block) + size, 1, block->size - size, file);
        if (size < block->size) {
            break;  // the end of the file, or a read error, which is found as missing bytes
        }
        // Longer than its length said (a growing file, a stream): twice the room, one copy.
        PdbStorageBlock* bigger = addBlock(pdb, 2 * block->size, "pdb_open");
        std::memcpy(blockBytes(bigger), blockBytes(block), size);
        pdb->storage = bigger;
        bigger->next = block->next;
        std::free(block);
        block = bigger;
    }
    block->used = size;
    return blockBytes(block);
}

// Makes the count records of the file's bytes [0, size) that the record list at list describes
// the database's records, each pointing at its bytes inside the file's block, so that
// overlapping records share them and the database never holds more than the file. A record
// extends from its offset to the next one's (the last one to the end of the file), its length
// taken modulo 65,536. Requires an empty database whose list has room for count records. Ends
// the run with "Error reading record %d in %s" (1-based) at the first record that is not empty
// and does not lie wholly inside the file; the database then holds no record.
void addFileRecords(Pdb* pdb, std::uint8_t* file, std::size_t size, const std::uint8_t* list,
                    std::uint16_t count) {
    NUTROVA_ASSERT(pdb->header.numRecords == 0 && pdb->listRoom >= count);
    const auto offsetOf = [&](std::size_t i) { return nutrova::getBE32(list + kEntrySize * i); };
    // Only the low 16 bits of a length count, so the file's length modulo 2^32 is enough.
    const auto endMark = static_cast<std::uint32_t>(size);
    // One pass fills the list and checks each record; the count is set only once all are
    // checked, so the first record outside the file is the one reported and a database that
    // ends the run holds none.
    PdbRecord* const records = pdb->records;
    std::uint32_t offset = count > 0 ? offsetOf(0) : 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint32_t next = i + 1 < count ? offsetOf(i + 1u) : endMark;
        const auto length = static_cast<std::uint16_t>(next - offset);
        if (length > 0 && std::uint64_t{offset} + length > size) {
            fatalError("Error reading record %d in %s", i + 1, pdb->path);
        }
        records[i] = PdbRecord{length, 0, length > 0 ? file + offset : nullptr};
        offset = next;
    }
    // The capacity a list that grew record by record would report (see appendRecord).
    pdb->capacity = std::max(pdb->capacity, reportedCapacity(count));
    pdb->header.numRecords = count;
}

// Writes out the bytes of records [0, count) in few writes, whatever their places in memory:
// records that lie back to back (as added and read records do) form one run, long runs go out
// in one write each, and short runs (records scattered in memory, as borrowed ones may be) are
// gathered in a staging block first, so that a database never costs a write per record.
// Returns false when a write failed.
bool writeRecordBytes(nutrova::AtomicFile& file, const PdbRecord* records, std::uint16_t count) {
    constexpr std::size_t kStagingSize = 64 * 1024;
    Owned<std::uint8_t> staging;  // made when a short run first needs it
    std::size_t staged = 0;
    bool ok = true;
    auto emit = [&](const std::uint8_t* run, std::size_t size) {
        if (size == 0 || !ok) {
            return;
        }
        const bool direct = size >= kStagingSize / 4;
        if (staged > 0 && (direct || staged + size > kStagingSize)) {
            ok = file.write(staging.get(), staged);
            staged = 0;
        }
        if (direct) {
            ok = ok && file.write(run, size);
            return;
        }
        if (!staging) {
            staging.reset(static_cast<std::uint8_t*>(allocate(kStagingSize, "pdb_close")));
        }
        std::memcpy(staging.get() + staged, run, size);
        staged += size;
    };
    const std::uint8_t* runStart = nullptr;  // a run of records in the storage, not yet written
    std::size_t runSize = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const PdbRecord& record = records[i];
        if (record.length == 0) {
            continue;
        }
        // A record with an allocation of its own never joins a run: nothing lies behind it.
        if (record.ownAllocation == 0 && runSize > 0 && record.bytes == runStart + runSize) {
            runSize += record.length;
            continue;
        }
        emit(runStart, runSize);
        runStart = record.bytes;
        runSize = record.length;
    }
    emit(runStart, runSize);
    if (ok && staged > 0) {
        ok = file.write(staging.get(), staged);
    }
    return ok;
}

}  // namespace

bool pdb_writeTo(const Pdb* pdb, nutrova::AtomicFile& file) {
    const std::uint16_t count = pdb->header.numRecords;

    // Every record's start must be expressible as a 32-bit offset.
    const std::size_t dataStart = kHeaderSize + kEntrySize * count + 2;
    std::uint64_t offset = dataStart;
    std::uint64_t lastStart = offset;
    for (std::uint16_t i = 0; i < count; ++i) {
        lastStart = offset;
        offset += pdb->records[i].length;
    }
    if (lastStart > UINT32_MAX) {
        file.discard();
        return false;
    }

    // The header, the record list and the two zero bytes, built in memory and written at once.
    Owned<std::uint8_t> front(static_cast<std::uint8_t*>(allocate(dataStart, "pdb_close")));
    PdbHeader header = pdb->header;
    pdb_swapHeader(&header);
    std::memcpy(front.get(), &header, kHeaderSize);
    std::uint8_t* entry = front.get() + kHeaderSize;
    auto running = static_cast<std::uint32_t>(dataStart);
    for (unsigned position = 1; position <= count; ++position, entry += kEntrySize) {
        nutrova::putBE32(entry, running);
        entry[4] = 0;  // attributes
        entry[5] = 0;  // unique ID: 0, then the 1-based position low byte first
        entry[6] = static_cast<std::uint8_t>(position & 0xFF);
        entry[7] = static_cast<std::uint8_t>(position >> 8);
        running += pdb->records[position - 1].length;
    }
    entry[0] = 0;
    entry[1] = 0;

    if (!file.open(pdb->path)) {
        return false;
    }
    if (!file.write(front.get(), dataStart) || !writeRecordBytes(file, pdb->records, count)) {
        file.discard();
        return false;
    }
    return true;
}

namespace {

// Writes the database to its path through a temporary file renamed over the target.
// Returns false when any step fails; the target is then as it was.
bool pdb_write(const Pdb* pdb) {
    nutrova::AtomicFile file;
    return pdb_writeTo(pdb, file) && file.commit();
}

}  // namespace

Pdb* pdb_create(const char* path) {
    OwnedPdb pdb = newPdb(path, "pdb_create");
    pdb->writeOnClose = 1;
    pdb_setName(pdb.get(), "Default Name");
    const std::uint32_t now = pdb_now();
    pdb->header.creationDate = now;
    pdb->header.modificationDate = now;
    pdb->header.backupDate = now;
    pdb_setCreator(pdb.get(), "none");
    pdb_setType(pdb.get(), "none");
    return pdb.release();
}

Pdb* pdb_open(const char* path) {
    errno = 0;
    OwnedFile file(std::fopen(path, "rb"));
    if (!file) {
        if (errno == ENOMEM) {
            fatalError("Out of memory in %s", "pdb_open");
        }
        fatalError("Unable to open %s", path);
    }
    // A directory, a device or a pipe holds no database (and tells no length to read it by).
    if (!nutrova::isRegularFile(file.get())) {
        fatalError("%s is not a valid PDB file", path);
    }
    OwnedPdb pdb = newPdb(path, "pdb_open");

    // The file is read once, whole; the records point into its bytes.
    std::size_t size = 0;
    std::uint8_t* bytes = readWholeFile(pdb.get(), file.get(), size);

    // Taken apart first: a short header must not leave a record count in the database.
    if (size < kHeaderSize) {
        fatalError("%s is not a valid PDB file", path);
    }
    PdbHeader header;
    std::memcpy(&header, bytes, kHeaderSize);
    pdb_swapHeader(&header);
    const std::uint16_t count = header.numRecords;
    header.numRecords = 0;  // the appends below count the records again
    pdb->header = header;
    refreshName(pdb.get());

    if (count > 0) {
        if (size - kHeaderSize < kEntrySize * count) {
            fatalError("Error reading record list in file %s", path);
        }
        reserveList(pdb.get(), reportedCapacity(count));  // the whole list at once
        addFileRecords(pdb.get(), bytes, size, bytes + kHeaderSize, count);
    }
    return pdb.release();
}

void pdb_close(Pdb* pdb) {
    if (pdb == nullptr) {
        return;
    }
    if (pdb->writeOnClose != 0 && !pdb_write(pdb)) {
        std::printf("Error - unable to write file %s.\n", pdb->path);
    }
    pdb_discard(pdb);
}

void pdb_discard(Pdb* pdb) {
    if (pdb == nullptr) {
        return;
    }
    if (pdb->records != nullptr) {
        for (std::uint16_t i = 0; i < pdb->header.numRecords; ++i) {
            if (pdb->records[i].ownAllocation != 0) {
                std::free(pdb->records[i].bytes);
            }
        }
    }
    freeStorage(pdb);
    std::free(pdb->records);
    std::free(pdb->path);
    std::free(pdb);
}

std::size_t pdb_getBytesHeld(const Pdb* pdb) {
    std::size_t held = 0;
    for (const PdbStorageBlock* block = pdb->storage; block != nullptr; block = block->next) {
        held += sizeof(PdbStorageBlock) + block->size;
    }
    for (std::uint16_t i = 0; i < pdb->header.numRecords; ++i) {
        if (pdb->records[i].ownAllocation != 0) {
            held += pdb->records[i].length;
        }
    }
    return held;
}

std::uint16_t pdb_getNumRecords(const Pdb* pdb) {
    return pdb->header.numRecords;
}

int pdb_getRecord(const Pdb* pdb, std::uint16_t index, void* buffer) {
    if (index >= pdb->header.numRecords) {
        return -1;
    }
    const PdbRecord& record = pdb->records[index];
    if (buffer != nullptr && record.length > 0) {
        std::memcpy(buffer, record.bytes, record.length);
    }
    return static_cast<int>(record.length);
}

int pdb_setRecord(Pdb* pdb, std::uint16_t index, std::uint16_t length, const void* bytes) {
    if (index >= pdb->header.numRecords) {
        return -1;
    }
    // A fresh copy of its own before the old bytes go, so bytes may even point into the record
    // itself. Old bytes in the storage stay there, unused, until the database is freed; a record
    // replaced again frees its previous copy, so repeated replacing does not pile up memory.
    auto* copy = static_cast<std::uint8_t*>(allocate(length, "pdb_setRecord"));
    if (length > 0) {
        std::memcpy(copy, bytes, length);
    }
    PdbRecord& record = pdb->records[index];
    if (record.ownAllocation != 0) {
        std::free(record.bytes);
    }
    record = PdbRecord{length, 1, copy};
    return 0;
}

void pdb_addRecord(Pdb* pdb, std::uint16_t length, const void* bytes) {
    if (pdb->header.numRecords >= PDB_MAX_RECORDS) {
        fatalError("Too many records in %s", pdb->path);
    }
    std::uint8_t* copy = nullptr;
    if (length > 0) {
        copy = storeBytes(pdb, length);
        std::memcpy(copy, bytes, length);
    }
    appendRecord(pdb, length, copy);
}

void pdb_addBorrowedRecord(Pdb* pdb, std::uint16_t length, const void* bytes) {
    if (pdb->header.numRecords >= PDB_MAX_RECORDS) {
        fatalError("Too many records in %s", pdb->path);
    }
    // Read only: the record list holds writable pointers, but nothing writes through an entry
    // that is not its own allocation (pdb_setRecord replaces the entry instead).
    appendRecord(pdb, length,
                 length > 0 ? static_cast<std::uint8_t*>(const_cast<void*>(bytes)) : nullptr);
}

void pdb_setName(Pdb* pdb, const char* name) {
    // Built apart, so that name may even be the field itself.
    char field[sizeof pdb->header.name] = {};
    for (std::size_t k = 0; k + 1 < sizeof field && name[k] != '\0'; ++k) {
        field[k] = name[k];
    }
    std::memcpy(pdb->header.name, field, sizeof field);
    refreshName(pdb);
}

const char* pdb_getName(const Pdb* pdb) {
    return pdb->nameText;
}

void pdb_setType(Pdb* pdb, const char* code) {
    pdb_packCode(pdb->header.type, code);
}

void pdb_setCreator(Pdb* pdb, const char* code) {
    pdb_packCode(pdb->header.creator, code);
}

const char* pdb_getType(const Pdb* pdb) {
    return pdb_unpackCode(pdb->header.type);
}

const char* pdb_getCreator(const Pdb* pdb) {
    return pdb_unpackCode(pdb->header.creator);
}

void pdb_setVersion(Pdb* pdb, std::uint16_t version) {
    pdb->header.version = version;
}

std::uint16_t pdb_getVersion(const Pdb* pdb) {
    return pdb->header.version;
}
