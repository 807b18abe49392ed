// The map from food group to output database for the import under way.
//
// A thin layer over one record store with one unique, case-insensitive index on the group name:
// names that differ only in the case of the ASCII letters A to Z are one group, and the first
// spelling added is the one kept. The cache holds references only: it never opens, writes or
// releases a Pdb. There is one cache at a time, from gcache_create to gcache_destroy.
//
// Calling order: gcache_create; any mix of gcache_find and gcache_add; gcache_first and repeated
// gcache_next until null; gcache_destroy. Store failures end the run through fatalError.
#pragma once

#include <cstddef>

#include "food/food_record.h"
#include "pdb/pdb.h"

// One record of the cache. Every entry is stored with this length.
struct GroupEntry {
    char groupName[FOOD_TEXT_MAX + 1];  // zero-terminated, at most FOOD_TEXT_MAX characters
    Pdb* pdb;                           // the group's database (not owned)
};

// Makes the empty cache. Fatal "Error %d building PDB cache" when the store cannot be built.
void gcache_create();

// The database of the group name (any letter case), or null when the cache has none. Names
// longer than FOOD_TEXT_MAX are looked up by their first FOOD_TEXT_MAX characters.
Pdb* gcache_find(const char* name);

// Enters name with its database. A name already present (in any letter case) is ignored. Fatal
// "Error %d adding group %s to PDB cache" for any other failure.
void gcache_add(const char* name, Pdb* pdb);

// The database of the first group in name order, or null when the cache is empty. The walk reads
// only the references, so each Pdb may be closed before the next call.
Pdb* gcache_first();

// The database of the next group in name order, or null after the last.
Pdb* gcache_next();

// Releases the cache (not the databases). Does nothing when no cache exists.
void gcache_destroy();
