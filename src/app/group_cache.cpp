/*
 * Keeps group-to-database pairs as fixed-length records in a record store reached through one
 * file-wide handle. Adding and finding both build their record with makeEntry, so a long name is
 * cut alike on both sides and still matches. The walk keeps no position here: gcache_next relies
 * on the one the store holds since gcache_first.
 */
#include "app/group_cache.h"

#include <cstring>

#include "platform/fatal.h"
#include "rstore/rstore.h"

namespace {

struct GroupCache {
    RecStore* store = nullptr;
    std::int32_t index = 0;
};

GroupCache gCache;

// An entry with name cut to fit and every other byte zero.
GroupEntry makeEntry(const char* name, Pdb* pdb) {
    GroupEntry entry;
    // This also supplies the name's terminator, since the copy below leaves it out.
    std::memset(&entry, 0, sizeof entry);
    std::size_t length = std::strlen(name);
    if (length > FOOD_TEXT_MAX) {
        length = FOOD_TEXT_MAX;
    }
    std::memcpy(entry.groupName, name, length);
    entry.pdb = pdb;
    return entry;
}

// The database reference of a stored entry. Stored records are only 4-byte aligned, so the
// pointer is copied out rather than read in place.
Pdb* pdbOf(const void* record) {
    Pdb* pdb = nullptr;
    std::memcpy(&pdb, static_cast<const char*>(record) + offsetof(GroupEntry, pdb), sizeof pdb);
    return pdb;
}

}  // namespace

void gcache_create() {
    // A second create thus releases the earlier store instead of leaking it.
    gcache_destroy();
    std::int32_t status = rstore_create(&gCache.store, nullptr, nullptr, nullptr);
    KeyDef key;
    // Each step runs only if the one before succeeded, so the fatal message carries the first
    // failure's code.
    if (status == 0) {
        GroupEntry image;
        status = rstore_defineKey(&key, 1, 1, &image, static_cast<const void*>(image.groupName),
                                  RSTORE_FLAG_NO_CASE, RSTORE_TYPE_STRING);
    }
    if (status == 0) {
        status = rstore_addIndex(gCache.store, &gCache.index, &key, nullptr);
    }
    if (status != 0 && status != RSTORE_E_DUPLICATE) {
        fatalError("Error %d building PDB cache", static_cast<int>(status));
    }
}

Pdb* gcache_find(const char* name) {
    GroupEntry entry = makeEntry(name, nullptr);
    std::int32_t length = 0;
    // The entry is both search key and result buffer: a match overwrites it, replacing the null
    // pdb with the stored one.
    if (rstore_findEqualCopy(gCache.store, gCache.index, &length, &entry) != 0) {
        return nullptr;
    }
    return entry.pdb;
}

void gcache_add(const char* name, Pdb* pdb) {
    GroupEntry entry = makeEntry(name, pdb);
    std::int32_t status = rstore_insert(gCache.store, sizeof entry, &entry);
    if (status != 0 && status != RSTORE_E_DUPLICATE) {
        fatalError("Error %d adding group %s to PDB cache", static_cast<int>(status), name);
    }
}

Pdb* gcache_first() {
    std::int32_t length = 0;
    void* record = nullptr;
    if (rstore_first(gCache.store, gCache.index, &length, &record) != 0) {
        return nullptr;
    }
    return pdbOf(record);
}

Pdb* gcache_next() {
    std::int32_t length = 0;
    void* record = nullptr;
    if (rstore_next(gCache.store, gCache.index, &length, &record) != 0) {
        return nullptr;
    }
    return pdbOf(record);
}

void gcache_destroy() {
    if (gCache.store != nullptr) {
        rstore_destroy(gCache.store);
        // Clearing the handle makes a repeated call harmless: finishImport destroys the cache,
        // then ImportState's destructor does so again.
        gCache.store = nullptr;
        gCache.index = 0;
    }
}
