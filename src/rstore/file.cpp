// Store files, page sizes and the operations the store does not offer.
//
// A store file holds, big-endian whatever the host: the 4-byte magic, the 2-byte page size, the
// 4-byte record count, then per record a 2-byte length and that many bytes, in ascending record
// number. Nothing else is kept: record numbers, indexes, the validator, hooks and cursors are not.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "rstore/rstore_internal.h"

using namespace rstore::internal;

namespace {

using nutrova::getBE16;
using nutrova::getBE32;
using nutrova::putBE16;
using nutrova::putBE32;

// Whole reads only: a short read is a failure. A read of no bytes always succeeds, so empty
// records are loaded like any other.
bool readAll(std::FILE* file, void* data, std::size_t size) {
    return size == 0 || std::fread(data, size, 1, file) == 1;
}

// Writes the header and every stored record in physical order, gathered into long runs so that the
// file takes few large writes rather than two small ones a record (a file that sends its bytes on
// as they are written then sends each run as it goes). Leaves the physical cursor on the last
// stored record, as a walk with rstore_next would.
std::int32_t writeStore(RecStore* store, nutrova::AtomicFile& file) {
    // The run is the writer's own, not the store's, so it comes from the heap; without room
    // there, a run on the stack that holds the header and one record of the longest length
    // (below 32768 bytes) does the same in more writes, so a save never fails for memory.
    constexpr std::size_t kWriteRun = std::size_t{1} << 20;
    constexpr std::size_t kLeastRun = 10 + 2 + 32767;
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> heapRun(
        static_cast<std::uint8_t*>(std::malloc(kWriteRun)), &std::free);
    std::array<std::uint8_t, kLeastRun> stackRun;
    const std::span<std::uint8_t> run = heapRun != nullptr
                                            ? std::span<std::uint8_t>(heapRun.get(), kWriteRun)
                                            : std::span<std::uint8_t>(stackRun);
    std::uint8_t* const start = run.data();
    putBE32(start, store->magic);
    putBE16(start + 4, static_cast<std::uint16_t>(store->pageSize));
    putBE32(start + 6, static_cast<std::uint32_t>(store->slotCount - store->freeSlotCount));
    std::size_t used = 10;
    std::int32_t last = -1;
    for (std::int32_t number = 0; number < store->slotCount; ++number) {
        const RecordBlock* block = store->slots[number];
        if (block == nullptr) {
            continue;
        }
        const auto length = static_cast<std::size_t>(block->length);
        if (used + 2 + length > run.size()) {
            if (!file.write(start, used)) {
                return RSTORE_E_IO;
            }
            used = 0;
        }
        putBE16(start + used, static_cast<std::uint32_t>(length));
        std::memcpy(start + used + 2, recordData(block), length);
        used += 2 + length;
        last = number;
    }
    if (!file.write(start, used)) {
        return RSTORE_E_IO;
    }
    if (last >= 0) {
        store->currentRecord = last;
    }
    return 0;
}

// Reads the records of an opened store file into store, which is new and has no index.
std::int32_t readStore(RecStore* store, std::FILE* file) {
    std::uint8_t header[10];
    if (!readAll(file, header, 4)) {
        return RSTORE_E_IO;
    }
    if (getBE32(header) != RSTORE_MAGIC) {
        return RSTORE_E_BAD_FILE;
    }
    if (!readAll(file, header + 4, 6)) {
        return RSTORE_E_IO;
    }
    // Both 16-bit numbers are signed, so that a value of 32768 or more reads as negative.
    const std::int32_t pageSize = static_cast<std::int16_t>(getBE16(header + 4));
    const auto count = static_cast<std::int32_t>(getBE32(header + 6));
    // The page size bounds every record of the file, so a valid one also bounds the record
    // buffer; anything else, a negative size included, is refused before a buffer is taken.
    std::int32_t rc = rstore_setPageSize(store, pageSize);
    if (rc != 0) {
        return rc;
    }
    // The record buffer is the loader's own, not the store's, so it comes from the heap.
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(pageSize)));
    if (buffer == nullptr) {
        return RSTORE_E_NO_MEMORY;
    }
    for (std::int32_t i = 0; rc == 0 && i < count; ++i) {
        std::uint8_t prefix[2];
        if (!readAll(file, prefix, sizeof prefix)) {
            rc = RSTORE_E_IO;
            break;
        }
        const std::int32_t length = static_cast<std::int16_t>(getBE16(prefix));
        // A length the buffer cannot hold is no record of this file.
        if (length < 0 || length > pageSize) {
            rc = RSTORE_E_BAD_FILE;
            break;
        }
        if (!readAll(file, buffer, static_cast<std::size_t>(length))) {
            rc = RSTORE_E_IO;
            break;
        }
        // A record longer than an insertion takes (an update in place can grow a record that
        // took a whole free stretch by up to 4 bytes) is placed as the saved store held it: alone
        // in a page whose whole free area is its block.
        const bool wholeFreeArea = length > longestRecordFor(store->pageSize);
        rc = wholeFreeArea ? insertRecord(store, length, buffer, true)
                           : rstore_insert(store, length, buffer);
    }
    std::free(buffer);
    return rc;
}

}  // namespace

std::int32_t rstore_save(RecStore* store, const char* path) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (path == nullptr) {
        return RSTORE_E_IO;
    }
    // Written beside the target and renamed over it once flushed to stable storage, so that a
    // failed save, a crash or a power failure leaves the earlier file at the target whole.
    // The file is flushed as soon as it is written: its runs go on to the device as they are
    // written, so that the flush waits for the last of them only.
    nutrova::AtomicFile temp;
    temp.setWritebackAsWritten(true);
    if (!temp.open(path)) {
        return RSTORE_E_IO;
    }
    rc = writeStore(store, temp);
    if (rc != 0) {
        return rc;  // the temporary file is removed; the target is as it was
    }
    if (!temp.commit()) {
        return RSTORE_E_IO;
    }
    nutrova::syncDirectoryOf(path);
    return 0;
}

std::int32_t rstore_load(const char* path, RecStore** store, RStoreAllocFn allocFn,
                         RStoreReallocFn reallocFn, RStoreFreeFn freeFn) {
    if (store == nullptr) {
        return RSTORE_E_BAD_HANDLE;
    }
    RecStore* loaded = nullptr;
    std::int32_t rc = rstore_create(&loaded, allocFn, reallocFn, freeFn);
    if (rc != 0) {
        return rc;
    }
    std::FILE* file = path == nullptr ? nullptr : std::fopen(path, "rb");
    if (file == nullptr) {
        rc = RSTORE_E_IO;
    } else {
        rc = readStore(loaded, file);
        std::fclose(file);
    }
    if (rc != 0) {
        rstore_destroy(loaded);
        return rc;
    }
    *store = loaded;
    return 0;
}

std::int32_t rstore_getPageSize(RecStore* store, std::int32_t* size) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    if (size != nullptr) {
        *size = store->pageSize;
    }
    return 0;
}

std::int32_t rstore_setPageSize(RecStore* store, std::int32_t size) {
    std::int32_t rc = checkHandle(store);
    if (rc != 0) {
        return rc;
    }
    // Sizes of 0 or below are refused before the rounding, which would overflow for the most
    // negative one; 64-bit arithmetic keeps the rounding of the largest sizes exact.
    if (size < 1) {
        return RSTORE_E_BAD_PAGE_SIZE;
    }
    const std::int64_t rounded = ((std::int64_t{size} - 1) | 7) + 1;
    if (!validPageSize(rounded)) {
        return RSTORE_E_BAD_PAGE_SIZE;
    }
    store->pageSize = static_cast<std::int16_t>(rounded);
    return 0;
}

std::int32_t rstore_suggestPageSize(std::int32_t recordSize, std::int32_t expectedCount) {
    // 64-bit arithmetic: the multiples of a large block size do not fit 32 bits.
    const std::int64_t n = expectedCount < 1 ? 10 : expectedCount;
    const std::int64_t b = wideBlockSizeFor(recordSize);
    std::int64_t s = 0;
    if (n > 5000) {
        s = 600 * b;
    } else if (n > 1000) {
        s = 350 * b;
    } else if (n > 100) {
        s = 100 * b;
    } else {
        s = n * b;
    }
    if (n > 100 && s < RSTORE_MAX_PAGE_SIZE) {
        s *= 2;
    }
    s += 18;
    std::int64_t result = 0;
    if (s < RSTORE_MIN_PAGE_SIZE) {
        result = RSTORE_MIN_PAGE_SIZE;
    } else if (b + 18 > 16000) {
        result = b + 18;
    } else {
        result = s < RSTORE_MAX_PAGE_SIZE ? s : RSTORE_MAX_PAGE_SIZE;
    }
    return result > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(result);
}

// ---- Operations the store does not offer ----------------------------------------------------
// Each reports RSTORE_E_UNSUPPORTED at once: no argument is read and no handle is checked.

std::int32_t rstore_beginTransaction(RecStore*) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_commitTransaction(RecStore*) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_rollbackTransaction(RecStore*) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_lockRecord(RecStore*, std::int32_t) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_unlockRecord(RecStore*, std::int32_t) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_compact(RecStore*) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_getRecordAttributes(RecStore*, std::int32_t, std::int32_t*) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_setRecordCategory(RecStore*, std::int32_t, std::int32_t) {
    return RSTORE_E_UNSUPPORTED;
}
std::int32_t rstore_syncToFile(RecStore*, const char*) {
    return RSTORE_E_UNSUPPORTED;
}
