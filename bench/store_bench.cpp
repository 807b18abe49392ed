// store_bench N [--runs R] [--forms pointer|copy|both] [--keys equal|unique|both] [--store-only]
//             [--no-images] [--no-files] [--dir DIR]
//
// The record store against two peers doing the same work: SQLite in memory, and the limit, the
// least any store with two ordered indexes must do (the same records in a slab of fixed slots and
// two B-trees from key to slot, text keys held inside the trees' nodes; built only where abseil
// is found). --store-only runs the store alone (to profile it or compare two builds of it).
//
// N records of 84 bytes: a 16-byte text key (15 characters and a zero byte) at offset 0, a 32-bit
// integer key at offset 16 and 64 bytes of payload. The keys are a fixed scramble of the record's
// ordinal, so every insertion lands at a scattered place of both indexes. Each engine indexes both
// keys, with indexes that allow equal keys (as SQLite's CREATE INDEX) or with unique ones
// (--keys). Four phases, each over every record in ordinal order, in one of two forms (--forms):
//
//   phase   pointer form                            copy form
//   insert  rstore_insert                           rstore_insert
//   find    rstore_findEqual, text key; reads the   rstore_findEqualCopy, text key
//           integer key through the address
//   update  rstore_findEqual, then rstore_update    rstore_moveTo by record number, then
//           with a changed copy of the found record rstore_update with a new record
//   delete  rstore_findEqual + rstore_delete        rstore_findEqualCopy + rstore_delete
//
// An update gives the record a new integer key and payload and keeps its text key. SQLite runs
// prepared statements, one transaction per phase: INSERT; SELECT ... WHERE tkey = ?; UPDATE ...
// WHERE tkey = ? (pointer form) or WHERE rowid = ? (copy form); DELETE ... WHERE tkey = ?. The
// limit finds a record's slot in its text tree (or takes the slot by number in the copy form's
// update), reads or copies the slot's bytes, and on an update moves the record's integer entry.
//
// Memory: each engine runs in a child process of its own, forked from a parent that holds next to
// nothing, so each one's peak resident size (wait4's ru_maxrss) is its own. Beside it, the child's
// peak of live heap bytes, counted the same way for all three (malloc_usable_size of every block
// live): the store's allocation hooks, SQLite's memory methods, and the C++ allocator the limit's
// trees and slab use.
//
// Store files (unless --no-files): the store of N records is saved with rstore_save and loaded
// with rstore_load, beside SQLite's VACUUM INTO a file of the same records and indexes (the file
// then flushed), a plain write of the store file's bytes (one write, fsync of the file and of the
// directory, as rstore_save flushes both) and a plain read of them. The files go to DIR (default:
// a new temporary directory, removed afterwards); a tmpfs there makes every flush free.
//
// --no-images switches the store's use of its key images off (searches, updates and removals
// then read records as if no index had images, with the same results), to measure what they buy.
//
// The engines alternate, R rounds (default 3); each figure is the median of the rounds.
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "rstore/rstore.h"
#include "rstore/rstore_internal.h"

#if STORE_BENCH_HAS_ABSL
#include <absl/container/btree_map.h>
#endif

namespace {

constexpr int kRecordSize = 84;
constexpr int kTextKeySize = 16;
constexpr int kIntKeyOffset = 16;
constexpr int kPayloadOffset = 20;
constexpr int kPayloadSize = kRecordSize - kPayloadOffset;
constexpr int kPhases = 4;
const char* const kPhaseNames[kPhases] = {"insert", "find", "update", "delete"};

enum class Form { Pointer, Copy };
enum class Keys { Equal, Unique };
enum class Engine { Store, Sqlite, Limit };
constexpr int kEngines = 3;

const char* formName(Form form) {
    return form == Form::Pointer ? "pointer" : "copy";
}
const char* keysName(Keys keys) {
    return keys == Keys::Equal ? "equal" : "unique";
}

struct Config {
    Form form;
    Keys keys;
};

// What one engine's run of the four phases reports to the parent.
struct Result {
    double seconds[kPhases];
    long peakRssKib;
    long long peakHeapBytes;
    long long checksum;  // a sum over what was read back, so the engines are seen to agree
};

// What one engine's run of the store-file work reports: save, its plain write, load, its plain
// read (SQLite fills save and load only), and the file's size.
struct FileResult {
    double save;
    double plainWrite;
    double load;
    double plainRead;
    long long fileBytes;
};

// A bijection of 32-bit values (odd multiplier, xor-shift), so distinct ordinals give distinct
// keys in an order unrelated to the ordinal.
std::uint32_t scramble(std::uint32_t x, std::uint32_t salt) {
    x ^= salt;
    x *= 0x9e3779b1u;
    x ^= x >> 15;
    x *= 0x85ebca77u;
    x ^= x >> 13;
    return x;
}

void textKey(std::uint32_t i, char* out) {
    std::snprintf(out, kTextKeySize, "k%014u", scramble(i, 0x1234567u));
}

// Distinct for every (ordinal, generation) pair, so a unique integer index takes every update.
std::int32_t intKey(std::uint32_t i, std::uint32_t generation) {
    return static_cast<std::int32_t>(scramble(2 * i + generation, 0xabcdefu));
}

std::int32_t readIntKey(const void* record) {
    std::int32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(record) + kIntKeyOffset, sizeof value);
    return value;
}

// Gives record (holding record i's text key) the integer key and payload of generation.
void changeRecord(std::uint32_t i, std::uint32_t generation, std::uint8_t* record) {
    const std::int32_t key = intKey(i, generation);
    std::memcpy(record + kIntKeyOffset, &key, sizeof key);
    for (int b = 0; b < kPayloadSize; ++b) {
        record[kPayloadOffset + b] =
            static_cast<std::uint8_t>(i + generation + static_cast<unsigned>(b));
    }
}

void makeRecord(std::uint32_t i, std::uint32_t generation, std::uint8_t* record) {
    std::memset(record, 0, kRecordSize);
    textKey(i, reinterpret_cast<char*>(record));
    changeRecord(i, generation, record);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs body(i) for i from 0 to n - 1 between before() and after(), and records the time of the
// whole as the phase's. Never inlined, so that a profile's call chains tell the phases apart.
template <typename Body, typename Before = void (*)(), typename After = void (*)()>
[[gnu::noinline]] void timePhase(
    Result& result, int phase, std::uint32_t n, Body body, Before before = [] {},
    After after = [] {}) {
    const double start = now();
    before();
    for (std::uint32_t i = 0; i < n; ++i) {
        body(i);
    }
    after();
    result.seconds[phase] = now() - start;
}

[[noreturn]] void die(const char* what, long long detail) {
    std::fprintf(stderr, "store_bench: %s (%lld)\n", what, detail);
    std::_Exit(2);
}

// ---- Heap accounting, the same for every engine ------------------------------------------------

struct HeapCount {
    long long live = 0;
    long long peak = 0;
};
HeapCount heapCount;

void countBlock(void* block) {
    heapCount.live += static_cast<long long>(malloc_usable_size(block));
    heapCount.peak = std::max(heapCount.peak, heapCount.live);
}
void uncountBlock(void* block) {
    heapCount.live -= static_cast<long long>(malloc_usable_size(block));
}
// Starts a child's count from what it holds now.
void resetHeapPeak() {
    heapCount.peak = heapCount.live;
}

void* countedMalloc(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        countBlock(block);
    }
    return block;
}
void* countedResize(void* block, std::size_t size) {
    if (block == nullptr) {
        return countedMalloc(size);
    }
    const auto old = static_cast<long long>(malloc_usable_size(block));
    void* moved = std::realloc(block, size == 0 ? 1 : size);
    if (moved != nullptr) {
        heapCount.live -= old;
        countBlock(moved);
    }
    return moved;
}
void countedRelease(void* block) {
    if (block != nullptr) {
        uncountBlock(block);
        std::free(block);
    }
}

}  // namespace

// The C++ allocator (the limit's trees and slab, and anything else of the bench's own) counted.
void* operator new(std::size_t size) {
    void* block = countedMalloc(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}
void operator delete(void* block) noexcept {
    countedRelease(block);
}
void operator delete(void* block, std::size_t) noexcept {
    countedRelease(block);
}

namespace {

// ---- The record store ---------------------------------------------------------------------------

void* storeAlloc(std::int32_t size) {
    return size < 0 ? nullptr : countedMalloc(static_cast<std::size_t>(size));
}
void* storeRealloc(void* block, std::int32_t size) {
    return size < 0 ? nullptr : countedResize(block, static_cast<std::size_t>(size));
}
void storeFree(void* block) {
    countedRelease(block);
}

struct BenchStore {
    RecStore* store = nullptr;
    std::int32_t textIndex = -1;
    std::int32_t intIndex = -1;

    explicit BenchStore(Keys keys) {
        if (rstore_create(&store, storeAlloc, storeRealloc, storeFree) != 0) {
            die("rstore_create failed", 0);
        }
        std::array<std::uint8_t, kRecordSize> image{};
        const std::int32_t mode = keys == Keys::Unique ? RSTORE_KEY_UNIQUE : RSTORE_KEY_DUPLICATES;
        KeyDef byText{};
        KeyDef byInt{};
        if (rstore_defineKey(&byText, mode, 1, image.data(), image.data(), 0, RSTORE_TYPE_STRING) !=
                0 ||
            rstore_defineKey(&byInt, mode, 1, image.data(), image.data() + kIntKeyOffset, 0,
                             RSTORE_TYPE_INT32) != 0) {
            die("rstore_defineKey failed", 0);
        }
        if (rstore_addIndex(store, &textIndex, &byText, nullptr) != 0 ||
            rstore_addIndex(store, &intIndex, &byInt, nullptr) != 0) {
            die("rstore_addIndex failed", 0);
        }
    }
    BenchStore(const BenchStore&) = delete;
    BenchStore& operator=(const BenchStore&) = delete;
    ~BenchStore() { rstore_destroy(store); }

    void insert(const std::uint8_t* record) {
        const std::int32_t rc = rstore_insert(store, kRecordSize, record);
        if (rc != 0) {
            die("rstore_insert failed", rc);
        }
    }
};

Result runStore(Config config, std::uint32_t n) {
    Result result{};
    resetHeapPeak();
    BenchStore bench(config.keys);
    RecStore* store = bench.store;
    const std::int32_t textIndex = bench.textIndex;
    std::array<std::uint8_t, kRecordSize> record{};
    std::array<std::uint8_t, kRecordSize> key{};

    // Finds record i by its text key; the text index's cursor is then on it. The pointer form
    // returns the stored bytes; the copy form copies them into record and returns its address.
    auto find = [&](std::uint32_t i) -> const std::uint8_t* {
        key.fill(0);
        textKey(i, reinterpret_cast<char*>(key.data()));
        std::int32_t length = 0;
        std::int32_t rc = 0;
        const std::uint8_t* found = nullptr;
        if (config.form == Form::Pointer) {
            void* address = key.data();
            rc = rstore_findEqual(store, textIndex, &length, &address);
            found = static_cast<const std::uint8_t*>(address);
        } else {
            std::memcpy(record.data(), key.data(), kRecordSize);
            rc = rstore_findEqualCopy(store, textIndex, &length, record.data());
            found = record.data();
        }
        if (rc != 0 || length != kRecordSize) {
            die("rstore_findEqual failed", rc);
        }
        return found;
    };
    timePhase(result, 0, n, [&](std::uint32_t i) {
        makeRecord(i, 0, record.data());
        bench.insert(record.data());
    });
    timePhase(result, 1, n, [&](std::uint32_t i) { result.checksum += readIntKey(find(i)); });
    timePhase(result, 2, n, [&](std::uint32_t i) {
        std::int32_t rc = 0;
        std::int32_t order = textIndex;
        if (config.form == Form::Pointer) {
            std::memcpy(record.data(), find(i), kRecordSize);
            changeRecord(i, 1, record.data());
        } else {
            std::int32_t length = 0;
            order = RSTORE_NO_INDEX;
            rc = rstore_moveTo(store, order, static_cast<std::int32_t>(i), &length, nullptr);
            makeRecord(i, 1, record.data());
        }
        if (rc == 0) {
            rc = rstore_update(store, order, kRecordSize, record.data());
        }
        if (rc != 0) {
            die("rstore_update failed", rc);
        }
    });
    timePhase(result, 3, n, [&](std::uint32_t i) {
        result.checksum += readIntKey(find(i));
        const std::int32_t rc = rstore_delete(store, textIndex);
        if (rc != 0) {
            die("rstore_delete failed", rc);
        }
    });
    std::int32_t left = -1;
    rstore_count(store, RSTORE_NO_INDEX, &left);
    if (left != 0) {
        die("records left after deleting every one", left);
    }
    result.peakHeapBytes = heapCount.peak;
    return result;
}

// ---- SQLite in memory -----------------------------------------------------------------------

int sqliteInit(void*) {
    return SQLITE_OK;
}
void sqliteShutdown(void*) {}
void* sqliteMalloc(int size) {
    return countedMalloc(static_cast<std::size_t>(size));
}
void sqliteFree(void* block) {
    countedRelease(block);
}
void* sqliteRealloc(void* block, int size) {
    return countedResize(block, static_cast<std::size_t>(size));
}
int sqliteSize(void* block) {
    return static_cast<int>(malloc_usable_size(block));
}
int sqliteRoundup(int size) {
    return (size + 7) & ~7;
}

// Routes SQLite's memory through the counting routines; once per process, before it is used.
void countSqliteMemory() {
    static const sqlite3_mem_methods methods = {sqliteMalloc,   sqliteFree,    sqliteRealloc,
                                                sqliteSize,     sqliteRoundup, sqliteInit,
                                                sqliteShutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        die("sqlite3_config failed", 0);
    }
}

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "store_bench: %s: %s\n", sql, error != nullptr ? error : "?");
        std::_Exit(2);
    }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        die("sqlite3_prepare_v2 failed", 0);
    }
    return statement;
}

void stepDone(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) {
        die("sqlite3_step failed", 0);
    }
    sqlite3_reset(statement);
}

// An in-memory database with table t and its two indexes, of the kind keys asks for.
sqlite3* openSqlite(Keys keys) {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        die("sqlite3_open failed", 0);
    }
    exec(db, "CREATE TABLE t (tkey TEXT NOT NULL, ikey INTEGER NOT NULL, payload BLOB)");
    if (keys == Keys::Unique) {
        exec(db, "CREATE UNIQUE INDEX t_tkey ON t (tkey)");
        exec(db, "CREATE UNIQUE INDEX t_ikey ON t (ikey)");
    } else {
        exec(db, "CREATE INDEX t_tkey ON t (tkey)");
        exec(db, "CREATE INDEX t_ikey ON t (ikey)");
    }
    return db;
}

void bindRecord(sqlite3_stmt* statement, const std::uint8_t* record, int intColumn,
                int payloadColumn) {
    sqlite3_bind_int(statement, intColumn, readIntKey(record));
    sqlite3_bind_blob(statement, payloadColumn, record + kPayloadOffset, kPayloadSize,
                      SQLITE_STATIC);
}

// Inserts record i (generation 0) through insert, a prepared INSERT of all four columns.
void sqliteInsert(sqlite3_stmt* insert, std::uint32_t i, std::uint8_t* record) {
    makeRecord(i, 0, record);
    sqlite3_bind_int64(insert, 1, std::int64_t{i} + 1);
    sqlite3_bind_text(insert, 2, reinterpret_cast<const char*>(record), -1, SQLITE_STATIC);
    bindRecord(insert, record, 3, 4);
    stepDone(insert);
}

const char* const kSqliteInsert = "INSERT INTO t (rowid, tkey, ikey, payload) VALUES (?, ?, ?, ?)";

Result runSqlite(Config config, std::uint32_t n) {
    Result result{};
    resetHeapPeak();
    sqlite3* db = openSqlite(config.keys);
    sqlite3_stmt* insert = prepare(db, kSqliteInsert);
    sqlite3_stmt* find = prepare(db, "SELECT ikey, payload FROM t WHERE tkey = ?");
    sqlite3_stmt* update = prepare(db, config.form == Form::Pointer
                                           ? "UPDATE t SET ikey = ?, payload = ? WHERE tkey = ?"
                                           : "UPDATE t SET ikey = ?, payload = ? WHERE rowid = ?");
    sqlite3_stmt* remove = prepare(db, "DELETE FROM t WHERE tkey = ?");
    std::array<std::uint8_t, kRecordSize> record{};

    auto phase = [&](int number, auto body) {
        timePhase(
            result, number, n, body, [&] { exec(db, "BEGIN"); }, [&] { exec(db, "COMMIT"); });
    };
    // Finds record i by its text key and adds its integer key to the checksum.
    auto findRow = [&](std::uint32_t i) {
        std::array<char, kTextKeySize> key{};
        textKey(i, key.data());
        sqlite3_bind_text(find, 1, key.data(), -1, SQLITE_STATIC);
        if (sqlite3_step(find) != SQLITE_ROW || sqlite3_column_bytes(find, 1) != kPayloadSize) {
            die("SELECT found no row", i);
        }
        result.checksum += sqlite3_column_int(find, 0);
        sqlite3_reset(find);
    };
    phase(0, [&](std::uint32_t i) { sqliteInsert(insert, i, record.data()); });
    phase(1, findRow);
    phase(2, [&](std::uint32_t i) {
        makeRecord(i, 1, record.data());
        bindRecord(update, record.data(), 1, 2);
        if (config.form == Form::Pointer) {
            sqlite3_bind_text(update, 3, reinterpret_cast<const char*>(record.data()), -1,
                              SQLITE_STATIC);
        } else {
            sqlite3_bind_int64(update, 3, std::int64_t{i} + 1);
        }
        stepDone(update);
        if (sqlite3_changes(db) != 1) {
            die("UPDATE changed no row", i);
        }
    });
    // As the store's delete phase, each row is read before it goes.
    phase(3, [&](std::uint32_t i) {
        findRow(i);
        std::array<char, kTextKeySize> key{};
        textKey(i, key.data());
        sqlite3_bind_text(remove, 1, key.data(), -1, SQLITE_STATIC);
        stepDone(remove);
        if (sqlite3_changes(db) != 1) {
            die("DELETE removed no row", i);
        }
    });

    sqlite3_finalize(insert);
    sqlite3_finalize(find);
    sqlite3_finalize(update);
    sqlite3_finalize(remove);
    result.peakHeapBytes = heapCount.peak;
    sqlite3_close(db);
    return result;
}

// ---- The limit ----------------------------------------------------------------------------------

#if STORE_BENCH_HAS_ABSL

// A text key held inside a tree node: the field's 16 bytes, ordered as the store orders them (the
// keys all have 15 characters, so comparing the whole field is comparing the texts).
struct TextKey {
    std::array<char, kTextKeySize> bytes;
    friend bool operator<(const TextKey& a, const TextKey& b) {
        return std::memcmp(a.bytes.data(), b.bytes.data(), kTextKeySize) < 0;
    }
};

TextKey textKeyOf(const std::uint8_t* record) {
    TextKey key;
    std::memcpy(key.bytes.data(), record, kTextKeySize);
    return key;
}

// Fixed 84-byte slots in chunks that never move, with a stack of freed slots.
class Slab {
  public:
    std::uint8_t* at(std::uint32_t slot) {
        return chunks_[slot / kChunkSlots].get() + std::size_t{slot % kChunkSlots} * kRecordSize;
    }
    std::uint32_t add(const std::uint8_t* record) {
        std::uint32_t slot = 0;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            if (used_ % kChunkSlots == 0) {
                chunks_.emplace_back(new std::uint8_t[std::size_t{kChunkSlots} * kRecordSize]);
            }
            slot = used_++;
        }
        std::memcpy(at(slot), record, kRecordSize);
        return slot;
    }
    void remove(std::uint32_t slot) { free_.push_back(slot); }

  private:
    static constexpr std::uint32_t kChunkSlots = 4096;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::vector<std::uint32_t> free_;
    std::uint32_t used_ = 0;
};

// The slab and its two trees, as maps (unique keys) or multimaps (equal keys allowed).
template <bool Unique>
class Limit {
    template <typename K>
    using Tree = std::conditional_t<Unique, absl::btree_map<K, std::uint32_t>,
                                    absl::btree_multimap<K, std::uint32_t>>;

  public:
    void insert(const std::uint8_t* record) {
        const std::uint32_t slot = slab_.add(record);
        enter(byText_, textKeyOf(record), slot);
        enter(byInt_, readIntKey(record), slot);
    }
    // The slot of the record with record's text key.
    std::uint32_t find(const std::uint8_t* key) {
        const auto it = byText_.find(textKeyOf(key));
        if (it == byText_.end()) {
            die("the limit found no record", 0);
        }
        return it->second;
    }
    const std::uint8_t* at(std::uint32_t slot) { return slab_.at(slot); }
    // Rewrites slot with record, moving each entry whose key changes.
    void update(std::uint32_t slot, const std::uint8_t* record) {
        std::uint8_t* stored = slab_.at(slot);
        const TextKey oldText = textKeyOf(stored);
        const TextKey newText = textKeyOf(record);
        if (oldText < newText || newText < oldText) {
            leave(byText_, oldText, slot);
            enter(byText_, newText, slot);
        }
        const std::int32_t oldInt = readIntKey(stored);
        const std::int32_t newInt = readIntKey(record);
        if (oldInt != newInt) {
            leave(byInt_, oldInt, slot);
            enter(byInt_, newInt, slot);
        }
        std::memcpy(stored, record, kRecordSize);
    }
    void remove(std::uint32_t slot) {
        const std::uint8_t* stored = slab_.at(slot);
        leave(byText_, textKeyOf(stored), slot);
        leave(byInt_, readIntKey(stored), slot);
        slab_.remove(slot);
    }
    bool empty() const { return byText_.empty() && byInt_.empty(); }

  private:
    template <typename T, typename K>
    static void enter(T& tree, const K& key, std::uint32_t slot) {
        if constexpr (Unique) {
            if (!tree.insert({key, slot}).second) {
                die("the limit holds an equal key", slot);
            }
        } else {
            tree.insert({key, slot});
        }
    }
    template <typename T, typename K>
    static void leave(T& tree, const K& key, std::uint32_t slot) {
        auto [it, end] = tree.equal_range(key);
        while (it != end && it->second != slot) {
            ++it;
        }
        if (it == end) {
            die("the limit lacks an entry", slot);
        }
        tree.erase(it);
    }

    Slab slab_;
    Tree<TextKey> byText_;
    Tree<std::int32_t> byInt_;
};

template <bool Unique>
Result runLimitOf(Config config, std::uint32_t n) {
    Result result{};
    resetHeapPeak();
    auto limit = std::make_unique<Limit<Unique>>();
    std::array<std::uint8_t, kRecordSize> record{};
    std::array<std::uint8_t, kRecordSize> key{};
    // As the store's search: the slot of record i, and its bytes, in place or copied out.
    auto find = [&](std::uint32_t i, std::uint32_t& slot) -> const std::uint8_t* {
        key.fill(0);
        textKey(i, reinterpret_cast<char*>(key.data()));
        slot = limit->find(key.data());
        if (config.form == Form::Pointer) {
            return limit->at(slot);
        }
        std::memcpy(record.data(), limit->at(slot), kRecordSize);
        return record.data();
    };
    timePhase(result, 0, n, [&](std::uint32_t i) {
        makeRecord(i, 0, record.data());
        limit->insert(record.data());
    });
    timePhase(result, 1, n, [&](std::uint32_t i) {
        std::uint32_t slot = 0;
        result.checksum += readIntKey(find(i, slot));
    });
    timePhase(result, 2, n, [&](std::uint32_t i) {
        std::uint32_t slot = i;
        if (config.form == Form::Pointer) {
            std::memcpy(record.data(), find(i, slot), kRecordSize);
            changeRecord(i, 1, record.data());
        } else {
            makeRecord(i, 1, record.data());
        }
        limit->update(slot, record.data());
    });
    timePhase(result, 3, n, [&](std::uint32_t i) {
        std::uint32_t slot = 0;
        result.checksum += readIntKey(find(i, slot));
        limit->remove(slot);
    });
    if (!limit->empty()) {
        die("the limit holds entries after every record is deleted", 0);
    }
    result.peakHeapBytes = heapCount.peak;
    return result;
}

constexpr bool kHasLimit = true;
Result runLimit(Config config, std::uint32_t n) {
    return config.keys == Keys::Unique ? runLimitOf<true>(config, n) : runLimitOf<false>(config, n);
}

#else

constexpr bool kHasLimit = false;
Result runLimit(Config, std::uint32_t) {
    return Result{};
}

#endif

// ---- Store files --------------------------------------------------------------------------------

int openOrDie(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        die("cannot open a bench file", errno);
    }
    return fd;
}

void fsyncDirectory(const std::string& directory) {
    const int fd = openOrDie(directory, O_RDONLY | O_DIRECTORY);
    if (fsync(fd) != 0) {
        die("fsync of the directory failed", errno);
    }
    close(fd);
}

void fsyncFile(const std::string& path) {
    const int fd = openOrDie(path, O_RDONLY);
    if (fsync(fd) != 0) {
        die("fsync failed", errno);
    }
    close(fd);
}

std::vector<char> readFile(const std::string& path) {
    const int fd = openOrDie(path, O_RDONLY);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        die("fstat failed", errno);
    }
    std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got <= 0) {
            die("read failed", errno);
        }
        done += static_cast<std::size_t>(got);
    }
    close(fd);
    return bytes;
}

// The least a durable save of these bytes costs: write them, flush the file and its directory.
void writeDurably(const std::string& directory, const std::string& path,
                  const std::vector<char>& bytes) {
    const int fd = openOrDie(path, O_WRONLY | O_CREAT | O_TRUNC);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            die("write failed", errno);
        }
        done += static_cast<std::size_t>(put);
    }
    if (fsync(fd) != 0) {
        die("fsync failed", errno);
    }
    close(fd);
    fsyncDirectory(directory);
}

// Saves the store of n records, writes the file's bytes plainly (in one order or the other, so
// neither always meets a disk still busy with the other's writes), loads the file and reads the
// plain copy.
FileResult runStoreFiles(std::uint32_t n, const std::string& directory, bool plainFirst) {
    FileResult result{};
    const std::string path = directory + "/bench.store";
    const std::string plain = directory + "/bench.plain";
    BenchStore bench(Keys::Equal);
    std::array<std::uint8_t, kRecordSize> record{};
    for (std::uint32_t i = 0; i < n; ++i) {
        makeRecord(i, 0, record.data());
        bench.insert(record.data());
    }
    auto save = [&] {
        const double start = now();
        const std::int32_t rc = rstore_save(bench.store, path.c_str());
        if (rc != 0) {
            die("rstore_save failed", rc);
        }
        return now() - start;
    };
    // The plain write needs the file's bytes, so a first save (untimed) makes them.
    save();
    std::vector<char> bytes = readFile(path);
    result.fileBytes = static_cast<long long>(bytes.size());
    auto writePlain = [&] {
        const double start = now();
        writeDurably(directory, plain, bytes);
        return now() - start;
    };
    if (plainFirst) {
        result.plainWrite = writePlain();
        result.save = save();
    } else {
        result.save = save();
        result.plainWrite = writePlain();
    }
    bytes = std::vector<char>();

    double start = now();
    RecStore* loaded = nullptr;
    const std::int32_t rc = rstore_load(path.c_str(), &loaded, storeAlloc, storeRealloc, storeFree);
    result.load = now() - start;
    std::int32_t count = -1;
    if (rc != 0 || rstore_count(loaded, RSTORE_NO_INDEX, &count) != 0 ||
        count != static_cast<std::int32_t>(n)) {
        die("rstore_load failed", rc);
    }
    rstore_destroy(loaded);
    start = now();
    bytes = readFile(plain);
    result.plainRead = now() - start;
    unlink(path.c_str());
    unlink(plain.c_str());
    return result;
}

FileResult runSqliteFiles(std::uint32_t n, const std::string& directory) {
    FileResult result{};
    const std::string path = directory + "/bench.sqlite";
    sqlite3* db = openSqlite(Keys::Equal);
    sqlite3_stmt* insert = prepare(db, kSqliteInsert);
    std::array<std::uint8_t, kRecordSize> record{};
    exec(db, "BEGIN");
    for (std::uint32_t i = 0; i < n; ++i) {
        sqliteInsert(insert, i, record.data());
    }
    exec(db, "COMMIT");
    sqlite3_finalize(insert);
    const std::string vacuum = "VACUUM INTO '" + path + "'";
    double start = now();
    exec(db, vacuum.c_str());
    fsyncFile(path);
    fsyncDirectory(directory);
    result.save = now() - start;
    sqlite3_close(db);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        die("stat failed", errno);
    }
    result.fileBytes = static_cast<long long>(info.st_size);

    // Loading: the file's database copied into a new in-memory one.
    start = now();
    sqlite3* file = nullptr;
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_open(":memory:", &memory) != SQLITE_OK) {
        die("sqlite3_open failed", 0);
    }
    sqlite3_backup* backup = sqlite3_backup_init(memory, "main", file, "main");
    if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE ||
        sqlite3_backup_finish(backup) != SQLITE_OK) {
        die("loading the SQLite file failed", 0);
    }
    result.load = now() - start;
    sqlite3_stmt* count = prepare(memory, "SELECT count(*) FROM t");
    if (sqlite3_step(count) != SQLITE_ROW || sqlite3_column_int64(count, 0) != n) {
        die("the loaded SQLite database lacks rows", 0);
    }
    sqlite3_finalize(count);
    sqlite3_close(memory);
    sqlite3_close(file);
    unlink(path.c_str());
    return result;
}

// ---- Running and reporting ----------------------------------------------------------------------

// Runs work in a child process, which writes its result of type T through a pipe; returns that
// result and stores the child's peak resident size in *peakRssKib.
template <typename T, typename Work>
T runChild(Work work, long* peakRssKib) {
    int fds[2];
    if (pipe(fds) != 0) {
        die("pipe failed", 0);
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        die("fork failed", 0);
    }
    if (child == 0) {
        close(fds[0]);
        T result = work();
        if (write(fds[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
            std::_Exit(3);
        }
        std::_Exit(0);
    }
    close(fds[1]);
    T result{};
    const ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof result)) {
        die("a benchmark child failed", status);
    }
    *peakRssKib = usage.ru_maxrss;
    return result;
}

Result runEngine(Engine engine, Config config, std::uint32_t n) {
    long rss = 0;
    Result result = runChild<Result>(
        [&] {
            switch (engine) {
                case Engine::Store:
                    return runStore(config, n);
                case Engine::Sqlite:
                    countSqliteMemory();
                    return runSqlite(config, n);
                case Engine::Limit:
                    return runLimit(config, n);
            }
            return Result{};
        },
        &rss);
    result.peakRssKib = rss;
    return result;
}

// The median; 0 for no values (an engine that did not run).
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 == 1 ? values[m] : (values[m - 1] + values[m]) / 2;
}

template <typename T, typename Get>
double medianOf(const std::vector<T>& results, Get get) {
    std::vector<double> values;
    for (const T& r : results) {
        values.push_back(get(r));
    }
    return median(values);
}

// "a/b" to 3 places, or "-" when either engine did not run.
std::string ratio(double a, double b) {
    if (a <= 0 || b <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", a / b);
    return text;
}

std::string seconds(double s) {
    if (s <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", s);
    return text;
}

std::string mib(double value) {
    if (value <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Which target a row misses: store/SQLite at most 0.5, store/limit at most 1.5.
std::string misses(double store, double sqlite, double limit, double sqliteCap, double limitCap) {
    if (sqlite <= 0 && limit <= 0) {
        return "";
    }
    std::string miss;
    if (sqlite > 0 && store / sqlite > sqliteCap) {
        miss += " SQLite";
    }
    if (limit > 0 && store / limit > limitCap) {
        miss += " limit";
    }
    return miss.empty() ? "ok" : "miss:" + miss;
}

struct Options {
    std::uint32_t n = 0;
    int runs = 3;
    std::vector<Form> forms = {Form::Pointer, Form::Copy};
    std::vector<Keys> keys = {Keys::Equal, Keys::Unique};
    bool storeOnly = false;
    bool images = true;
    bool files = true;
    std::string directory;
};

bool parseOptions(int argc, char** argv, Options& options) {
    if (argc < 2) {
        return false;
    }
    char* end = nullptr;
    const long parsed = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || parsed < 1 || parsed > 50'000'000) {
        std::fprintf(stderr, "store_bench: N must be from 1 to 50000000\n");
        return false;
    }
    options.n = static_cast<std::uint32_t>(parsed);
    for (int a = 2; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool hasValue = a + 1 < argc;
        if (arg == "--runs" && hasValue) {
            options.runs = std::max(1, std::atoi(argv[++a]));
        } else if (arg == "--forms" && hasValue) {
            const std::string value = argv[++a];
            if (value == "pointer") {
                options.forms = {Form::Pointer};
            } else if (value == "copy") {
                options.forms = {Form::Copy};
            } else if (value != "both") {
                std::fprintf(stderr, "store_bench: --forms takes pointer, copy or both\n");
                return false;
            }
        } else if (arg == "--keys" && hasValue) {
            const std::string value = argv[++a];
            if (value == "equal") {
                options.keys = {Keys::Equal};
            } else if (value == "unique") {
                options.keys = {Keys::Unique};
            } else if (value != "both") {
                std::fprintf(stderr, "store_bench: --keys takes equal, unique or both\n");
                return false;
            }
        } else if (arg == "--store-only") {
            options.storeOnly = true;
        } else if (arg == "--no-images") {
            options.images = false;
        } else if (arg == "--no-files") {
            options.files = false;
        } else if (arg == "--dir" && hasValue) {
            options.directory = argv[++a];
        } else {
            std::fprintf(stderr, "store_bench: unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// Runs every configuration, R rounds, and prints the phase and memory tables.
void benchPhases(const Options& options) {
    std::vector<Engine> engines = {Engine::Store};
    if (!options.storeOnly) {
        engines.push_back(Engine::Sqlite);
        if (kHasLimit) {
            engines.push_back(Engine::Limit);
        }
    }
    std::vector<Config> configs;
    for (Form form : options.forms) {
        for (Keys keys : options.keys) {
            configs.push_back({form, keys});
        }
    }
    // results[config][engine]: one Result per round.
    std::vector<std::array<std::vector<Result>, kEngines>> results(configs.size());
    for (int r = 0; r < options.runs; ++r) {
        for (std::size_t c = 0; c < configs.size(); ++c) {
            // Rotate which engine goes first, so none always runs on a cooler machine.
            for (std::size_t e = 0; e < engines.size(); ++e) {
                const Engine engine = engines[(e + static_cast<std::size_t>(r)) % engines.size()];
                results[c][static_cast<int>(engine)].push_back(
                    runEngine(engine, configs[c], options.n));
            }
            const auto& round = results[c];
            for (int e = 1; e < kEngines; ++e) {
                if (!round[e].empty() && round[e].back().checksum != round[0].back().checksum) {
                    die("the engines read back different keys", r);
                }
            }
        }
    }
    std::printf("%-8s %-7s %-7s %9s %9s %9s %12s %11s  %s\n", "form", "keys", "phase", "store s",
                "SQLite s", "limit s", "store/SQLite", "store/limit",
                "targets (0.5x SQLite, 1.5x limit)");
    for (std::size_t c = 0; c < configs.size(); ++c) {
        double totals[kEngines] = {};
        for (int p = 0; p < kPhases + 1; ++p) {
            double s[kEngines];
            for (int e = 0; e < kEngines; ++e) {
                s[e] = p < kPhases
                           ? medianOf(results[c][e], [p](const Result& r) { return r.seconds[p]; })
                           : totals[e];
                totals[e] += s[e];
            }
            std::printf("%-8s %-7s %-7s %9s %9s %9s %12s %11s  %s\n", formName(configs[c].form),
                        keysName(configs[c].keys), p < kPhases ? kPhaseNames[p] : "total",
                        seconds(s[0]).c_str(), seconds(s[1]).c_str(), seconds(s[2]).c_str(),
                        ratio(s[0], s[1]).c_str(), ratio(s[0], s[2]).c_str(),
                        p < kPhases ? misses(s[0], s[1], s[2], 0.5, 1.5).c_str() : "");
        }
    }
    std::printf("\n%-8s %-7s %-6s %9s %9s %9s %11s  %s\n", "form", "keys", "memory", "store MiB",
                "SQLite MiB", "limit MiB", "store/limit", "target (1.3x limit)");
    for (std::size_t c = 0; c < configs.size(); ++c) {
        for (int kind = 0; kind < 2; ++kind) {
            double m[kEngines];
            for (int e = 0; e < kEngines; ++e) {
                m[e] = medianOf(results[c][e], [kind](const Result& r) {
                    return kind == 0 ? static_cast<double>(r.peakRssKib) / 1024.0
                                     : static_cast<double>(r.peakHeapBytes) / 1048576.0;
                });
            }
            std::printf("%-8s %-7s %-6s %9s %10s %9s %11s  %s\n", formName(configs[c].form),
                        keysName(configs[c].keys), kind == 0 ? "rss" : "heap", mib(m[0]).c_str(),
                        mib(m[1]).c_str(), mib(m[2]).c_str(), ratio(m[0], m[2]).c_str(),
                        m[2] <= 0 ? "" : (m[0] / m[2] <= 1.3 ? "ok" : "miss"));
        }
    }
}

// Times saving and loading, R rounds, and prints their table.
void benchFiles(const Options& options) {
    std::string directory = options.directory;
    bool made = false;
    if (directory.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_bench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            die("mkdtemp failed", errno);
        }
        directory = pattern;
        made = true;
    }
    struct statfs fs {};
    const bool tmpfs = statfs(directory.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
    std::vector<FileResult> stores;
    std::vector<FileResult> sqlites;
    for (int r = 0; r < options.runs; ++r) {
        long rss = 0;
        stores.push_back(runChild<FileResult>(
            [&] { return runStoreFiles(options.n, directory, r % 2 == 1); }, &rss));
        if (!options.storeOnly) {
            sqlites.push_back(runChild<FileResult>(
                [&] {
                    countSqliteMemory();
                    return runSqliteFiles(options.n, directory);
                },
                &rss));
        }
    }
    if (made) {
        rmdir(directory.c_str());
    }
    auto get = [](double FileResult::*field) {
        return [field](const FileResult& r) { return r.*field; };
    };
    const double save = medianOf(stores, get(&FileResult::save));
    const double plainWrite = medianOf(stores, get(&FileResult::plainWrite));
    const double load = medianOf(stores, get(&FileResult::load));
    const double plainRead = medianOf(stores, get(&FileResult::plainRead));
    const double vacuum = medianOf(sqlites, get(&FileResult::save));
    const double sqliteLoad = medianOf(sqlites, get(&FileResult::load));
    const double storeMib = static_cast<double>(stores.back().fileBytes) / 1048576.0;
    const double sqliteMib =
        sqlites.empty() ? 0 : static_cast<double>(sqlites.back().fileBytes) / 1048576.0;
    std::printf("\nstore files (%s%s): store file %.1f MiB, SQLite file %.1f MiB\n",
                made ? "a temporary directory" : directory.c_str(),
                tmpfs ? ", a tmpfs: flushes cost nothing there" : "", storeMib, sqliteMib);
    std::printf("%-7s %9s %11s %10s %12s %10s  %s\n", "", "store s", "plain s", "SQLite s",
                "store/plain", "store/SQL", "target (save 1.5x plain)");
    std::printf("%-7s %9s %11s %10s %12s %10s  %s\n", "save", seconds(save).c_str(),
                seconds(plainWrite).c_str(), seconds(vacuum).c_str(),
                ratio(save, plainWrite).c_str(), ratio(save, vacuum).c_str(),
                save / plainWrite <= 1.5 ? "ok" : "miss");
    std::printf("%-7s %9s %11s %10s %12s %10s\n", "load", seconds(load).c_str(),
                seconds(plainRead).c_str(), seconds(sqliteLoad).c_str(),
                ratio(load, plainRead).c_str(), ratio(load, sqliteLoad).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: store_bench N [--runs R] [--forms pointer|copy|both] "
                     "[--keys equal|unique|both] [--store-only] [--no-images] [--no-files] "
                     "[--dir DIR]\n");
        return 1;
    }
    // Process-wide, so every child forked from here inherits it.
    rstore::internal::setKeyImagesEnabled(options.images);
    const double recordMib = static_cast<double>(options.n) * kRecordSize / 1048576.0;
    std::printf(
        "store_bench: %u records of %d bytes (%.1f MiB), median of %d runs, %ld cores%s%s\n",
        options.n, kRecordSize, recordMib, options.runs, sysconf(_SC_NPROCESSORS_ONLN),
        options.images ? "" : ", the store's key images off",
        kHasLimit ? "" : "; the limit needs abseil, not found at build time");
    benchPhases(options);
    if (options.files) {
        benchFiles(options);
    }
    return 0;
}
