#include "pdb/pdb.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/fatal.h"

namespace {

constexpr std::size_t kHeaderSize = sizeof(PdbHeader);
constexpr std::size_t kEntrySize = 8;
constexpr std::size_t kReadBufferSize = 65536;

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
    return pdb;
}

// Moves the stream to offset from the start. A position the C library cannot express is beyond
// any file it can read, so it counts as a failed seek.
bool seekTo(std::FILE* file, std::uint32_t offset) {
    if constexpr (sizeof(long) <= sizeof(std::uint32_t)) {
        if (offset > static_cast<std::uint32_t>(LONG_MAX)) {
            return false;
        }
    }
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
}

// Writes the database to its path through a temporary file renamed over the target.
// Returns false when any step fails; the target is then as it was.
bool pdb_write(const Pdb* pdb) {
    const std::uint16_t count = pdb->header.numRecords;
    PdbHeader header = pdb->header;
    pdb_swapHeader(&header);

    // Every record's start must be expressible as a 32-bit offset.
    std::uint64_t offset = kHeaderSize + kEntrySize * count + 2;
    std::uint64_t lastStart = offset;
    for (std::uint16_t i = 0; i < count; ++i) {
        lastStart = offset;
        offset += pdb->records[i].length;
    }
    if (lastStart > UINT32_MAX) {
        return false;
    }

    nutrova::AtomicFile file;
    if (!file.open(pdb->path)) {
        return false;
    }
    file.write(&header, kHeaderSize);

    std::uint8_t entry[kEntrySize] = {};
    std::uint32_t running = static_cast<std::uint32_t>(kHeaderSize + kEntrySize * count + 2);
    for (std::uint16_t i = 0; i < count; ++i) {
        // The position in bytes 6 and 7 is kept low byte first.
        const unsigned position = (entry[6] | (entry[7] << 8)) + 1;
        entry[6] = static_cast<std::uint8_t>(position & 0xFF);
        entry[7] = static_cast<std::uint8_t>(position >> 8);
        const std::uint32_t stored = endian_swap32(running);
        std::memcpy(entry, &stored, 4);
        file.write(entry, kEntrySize);
        running += pdb->records[i].length;
    }
    const std::uint8_t gap[2] = {0, 0};
    file.write(gap, sizeof gap);
    for (std::uint16_t i = 0; i < count; ++i) {
        file.write(pdb->records[i].bytes, pdb->records[i].length);
    }
    return file.commit();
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
    OwnedFile file(std::fopen(path, "rb"));
    if (!file) {
        fatalError("Unable to open %s", path);
    }
    OwnedPdb pdb = newPdb(path, "pdb_open");

    // Read apart first: a short header must not leave a record count in the database.
    PdbHeader header;
    if (std::fread(&header, 1, kHeaderSize, file.get()) != kHeaderSize) {
        fatalError("%s is not a valid PDB file", path);
    }
    pdb_swapHeader(&header);
    const std::uint16_t count = header.numRecords;
    header.numRecords = 0;  // the appends below count the records again
    pdb->header = header;
    refreshName(pdb.get());

    if (count > 0) {
        // The list's offsets, with the file's length behind them as the end of the last record.
        const std::size_t listSize = kEntrySize * count;
        Owned<std::uint8_t> list(
            static_cast<std::uint8_t*>(allocate(listSize + kEntrySize, "pdb_open")));
        if (std::fread(list.get(), 1, listSize, file.get()) != listSize) {
            fatalError("Error reading record list in file %s", path);
        }
        Owned<std::uint32_t> offsets(static_cast<std::uint32_t*>(
            allocate((count + std::size_t{1}) * sizeof(std::uint32_t), "pdb_open")));
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t stored;
            std::memcpy(&stored, list.get() + kEntrySize * i, 4);
            offsets.get()[i] = endian_swap32(stored);
        }
        // Only the low 16 bits of a length count, so a length taken modulo 2^32 is enough.
        std::uint32_t fileLength = 0;
        if (std::fseek(file.get(), 0, SEEK_END) == 0) {
            const long end = std::ftell(file.get());
            fileLength = end > 0 ? static_cast<std::uint32_t>(end) : 0;
        }
        offsets.get()[count] = fileLength;

        // Each length is below 65,536, so one read never leaves the buffer.
        Owned<std::uint8_t> buffer(
            static_cast<std::uint8_t*>(allocate(kReadBufferSize, "pdb_open")));
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint32_t start = offsets.get()[i];
            const auto length = static_cast<std::uint16_t>(offsets.get()[i + 1] - start);
            if (length > 0 && (!seekTo(file.get(), start) ||
                               std::fread(buffer.get(), 1, length, file.get()) != length)) {
                fatalError("Error reading record %d in %s", i + 1, path);
            }
            pdb_addRecord(pdb.get(), length, buffer.get());
        }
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
            std::free(pdb->records[i].bytes);
        }
    }
    std::free(pdb->records);
    std::free(pdb->path);
    std::free(pdb);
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
    // A fresh copy before the old one goes, so bytes may even point into the record itself.
    auto* copy = static_cast<std::uint8_t*>(allocate(length, "pdb_setRecord"));
    if (length > 0) {
        std::memcpy(copy, bytes, length);
    }
    PdbRecord& record = pdb->records[index];
    std::free(record.bytes);
    record.bytes = copy;
    record.length = length;
    return 0;
}

void pdb_addRecord(Pdb* pdb, std::uint16_t length, const void* bytes) {
    const std::uint16_t count = pdb->header.numRecords;
    if (count >= PDB_MAX_RECORDS) {
        fatalError("Too many records in %s", pdb->path);
    }
    Owned<std::uint8_t> copy(static_cast<std::uint8_t*>(allocate(length, "pdb_addRecord")));
    if (length > 0) {
        std::memcpy(copy.get(), bytes, length);
    }
    if (count >= pdb->capacity) {
        // Capped so that the 16-bit capacity never wraps; the count stops at the same limit.
        const unsigned grown = unsigned{pdb->capacity} + PDB_LIST_GROWTH;
        const auto capacity =
            static_cast<std::uint16_t>(grown < PDB_MAX_RECORDS ? grown : PDB_MAX_RECORDS);
        void* list = std::realloc(pdb->records, capacity * sizeof(PdbRecord));
        if (list == nullptr) {
            fatalError("Out of memory in pdb_addRecord");
        }
        pdb->records = static_cast<PdbRecord*>(list);
        pdb->capacity = capacity;
    }
    pdb->records[count] = PdbRecord{length, copy.release()};
    pdb->header.numRecords = static_cast<std::uint16_t>(count + 1);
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
