// store_bench N [--runs R] [--store-only]: the record store against SQLite in memory, doing the
// same work; --store-only runs the store alone (to profile it or compare two builds of it).
//
// N records of 84 bytes: a 16-byte text key (15 characters and a zero byte) at offset 0, a 32-bit
// integer key at offset 16 and 64 bytes of payload. The keys are a fixed scramble of the record's
// ordinal, so every insertion lands at a scattered place of both indexes. Four phases, each over
// every record in ordinal order:
//   insert  store: rstore_insert                SQLite: INSERT (text key, integer key, payload)
//   find    store: rstore_findEqualCopy, text key   SQLite: SELECT ... WHERE tkey = ?
//   update  store: rstore_moveTo + rstore_update, new integer key and payload, same length
//           SQLite: UPDATE ... SET ikey = ?, payload = ? WHERE rowid = ?
//   delete  store: rstore_findEqualCopy + rstore_delete through the text key's index
//           SQLite: DELETE ... WHERE tkey = ?
// The store has a unique index on the text key and a duplicates-allowed one on the integer key;
// the SQLite table has a unique index and a plain index on the same columns, prepared statements,
// and one transaction per phase.
//
// The store's searches copy each found record out, as SQLite copies out the columns it returns: a
// pointer form hands out the stored bytes for the caller to rewrite in place, and while any are
// out (until that record is deleted or moves) the store cannot trust its cached key images and
// searches and finds entries record by record.
//
// Each engine runs in a child process of its own, so that each peak resident size is its own; the
// engines alternate, R rounds (default 3), and each figure is the median of the rounds. The store
// also reports the peak of the bytes live through its allocation hooks.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rstore/rstore.h"

namespace {

constexpr int kRecordSize = 84;
constexpr int kTextKeySize = 16;
constexpr int kIntKeyOffset = 16;
constexpr int kPayloadOffset = 20;
constexpr int kPayloadSize = kRecordSize - kPayloadOffset;
constexpr int kPhases = 4;
const char* const kPhaseNames[kPhases] = {"insert", "find", "update", "delete"};

// What one engine's run reports to the parent.
struct Result {
    double seconds[kPhases];
    long peakRssKib;
    long long peakHookBytes;  // store only; -1 for SQLite
    long long checksum;       // a sum over what was read back, so both engines are seen to agree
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

std::int32_t intKey(std::uint32_t i, std::uint32_t generation) {
    return static_cast<std::int32_t>(scramble(i, 0xabcdefu + generation));
}

void makeRecord(std::uint32_t i, std::uint32_t generation, std::uint8_t* record) {
    std::memset(record, 0, kRecordSize);
    textKey(i, reinterpret_cast<char*>(record));
    const std::int32_t key = intKey(i, generation);
    std::memcpy(record + kIntKeyOffset, &key, sizeof key);
    for (int b = 0; b < kPayloadSize; ++b) {
        record[kPayloadOffset + b] =
            static_cast<std::uint8_t>(i + generation + static_cast<unsigned>(b));
    }
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs body(i) for i from 0 to n - 1 between before() and after(), and records the time of the
// whole as the phase's.
template <typename Body, typename Before = void (*)(), typename After = void (*)()>
void timePhase(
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

// ---- The record store, through counting hooks -------------------------------------------------

struct HookCount {
    long long live = 0;
    long long peak = 0;
};
HookCount hookCount;
constexpr std::size_t kHookHeader = 16;

void* countedAlloc(std::int32_t size) {
    if (size < 0) {
        return nullptr;
    }
    auto* base =
        static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size) + kHookHeader));
    if (base == nullptr) {
        return nullptr;
    }
    std::memcpy(base, &size, sizeof size);
    hookCount.live += size;
    hookCount.peak = std::max(hookCount.peak, hookCount.live);
    return base + kHookHeader;
}
void* countedRealloc(void* block, std::int32_t size) {
    if (size < 0) {
        return nullptr;
    }
    auto* base = static_cast<std::uint8_t*>(block) - kHookHeader;
    std::int32_t old = 0;
    std::memcpy(&old, base, sizeof old);
    auto* moved = static_cast<std::uint8_t*>(
        std::realloc(base, static_cast<std::size_t>(size) + kHookHeader));
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, &size, sizeof size);
    hookCount.live += size - old;
    hookCount.peak = std::max(hookCount.peak, hookCount.live);
    return moved + kHookHeader;
}
void countedFree(void* block) {
    auto* base = static_cast<std::uint8_t*>(block) - kHookHeader;
    std::int32_t old = 0;
    std::memcpy(&old, base, sizeof old);
    hookCount.live -= old;
    std::free(base);
}

Result runStore(std::uint32_t n) {
    Result result{};
    RecStore* store = nullptr;
    if (rstore_create(&store, countedAlloc, countedRealloc, countedFree) != 0) {
        die("rstore_create failed", 0);
    }
    std::array<std::uint8_t, kRecordSize> record{};
    KeyDef byText{};
    KeyDef byInt{};
    if (rstore_defineKey(&byText, 1, 1, record.data(), record.data(), 0, RSTORE_TYPE_STRING) != 0 ||
        rstore_defineKey(&byInt, 0, 1, record.data(), record.data() + kIntKeyOffset, 0,
                         RSTORE_TYPE_INT32) != 0) {
        die("rstore_defineKey failed", 0);
    }
    std::int32_t textIndex = -1;
    std::int32_t intIndex = -1;
    if (rstore_addIndex(store, &textIndex, &byText, nullptr) != 0 ||
        rstore_addIndex(store, &intIndex, &byInt, nullptr) != 0) {
        die("rstore_addIndex failed", 0);
    }

    std::array<std::uint8_t, kRecordSize> copy{};
    // Finds record i by its text key and copies it out; the index's cursor is then on it.
    auto findByText = [&](std::uint32_t i) {
        copy.fill(0);
        textKey(i, reinterpret_cast<char*>(copy.data()));
        std::int32_t length = 0;
        const std::int32_t rc = rstore_findEqualCopy(store, textIndex, &length, copy.data());
        if (rc != 0 || length != kRecordSize) {
            die("rstore_findEqualCopy failed", rc);
        }
    };
    timePhase(result, 0, n, [&](std::uint32_t i) {
        makeRecord(i, 0, record.data());
        std::int32_t rc = rstore_insert(store, kRecordSize, record.data());
        if (rc != 0) {
            die("rstore_insert failed", rc);
        }
    });
    timePhase(result, 1, n, [&](std::uint32_t i) {
        findByText(i);
        std::int32_t value = 0;
        std::memcpy(&value, copy.data() + kIntKeyOffset, sizeof value);
        result.checksum += value;
    });
    timePhase(result, 2, n, [&](std::uint32_t i) {
        std::int32_t length = 0;
        std::int32_t rc =
            rstore_moveTo(store, RSTORE_NO_INDEX, static_cast<std::int32_t>(i), &length, nullptr);
        makeRecord(i, 1, record.data());
        if (rc == 0) {
            rc = rstore_update(store, RSTORE_NO_INDEX, kRecordSize, record.data());
        }
        if (rc != 0) {
            die("rstore_update failed", rc);
        }
    });
    timePhase(result, 3, n, [&](std::uint32_t i) {
        findByText(i);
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
    rstore_destroy(store);
    result.peakHookBytes = hookCount.peak;
    return result;
}

// ---- SQLite in memory -----------------------------------------------------------------------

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

Result runSqlite(std::uint32_t n) {
    Result result{};
    result.peakHookBytes = -1;
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        die("sqlite3_open failed", 0);
    }
    exec(db, "CREATE TABLE t (tkey TEXT NOT NULL, ikey INTEGER NOT NULL, payload BLOB)");
    exec(db, "CREATE UNIQUE INDEX t_tkey ON t (tkey)");
    exec(db, "CREATE INDEX t_ikey ON t (ikey)");
    sqlite3_stmt* insert =
        prepare(db, "INSERT INTO t (rowid, tkey, ikey, payload) VALUES (?, ?, ?, ?)");
    sqlite3_stmt* find = prepare(db, "SELECT ikey, payload FROM t WHERE tkey = ?");
    sqlite3_stmt* update = prepare(db, "UPDATE t SET ikey = ?, payload = ? WHERE rowid = ?");
    sqlite3_stmt* remove = prepare(db, "DELETE FROM t WHERE tkey = ?");
    std::array<std::uint8_t, kRecordSize> record{};
    std::array<char, kTextKeySize> key{};

    auto phase = [&](int number, auto body) {
        timePhase(
            result, number, n, body, [&] { exec(db, "BEGIN"); }, [&] { exec(db, "COMMIT"); });
    };
    auto bindRecord = [&](sqlite3_stmt* statement, int intColumn, int payloadColumn) {
        std::int32_t value = 0;
        std::memcpy(&value, record.data() + kIntKeyOffset, sizeof value);
        sqlite3_bind_int(statement, intColumn, value);
        sqlite3_bind_blob(statement, payloadColumn, record.data() + kPayloadOffset, kPayloadSize,
                          SQLITE_STATIC);
    };
    phase(0, [&](std::uint32_t i) {
        makeRecord(i, 0, record.data());
        sqlite3_bind_int64(insert, 1, std::int64_t{i} + 1);
        sqlite3_bind_text(insert, 2, reinterpret_cast<const char*>(record.data()), -1,
                          SQLITE_STATIC);
        bindRecord(insert, 3, 4);
        stepDone(insert);
    });
    phase(1, [&](std::uint32_t i) {
        textKey(i, key.data());
        sqlite3_bind_text(find, 1, key.data(), -1, SQLITE_STATIC);
        if (sqlite3_step(find) != SQLITE_ROW || sqlite3_column_bytes(find, 1) != kPayloadSize) {
            die("SELECT found no row", i);
        }
        result.checksum += sqlite3_column_int(find, 0);
        sqlite3_reset(find);
    });
    phase(2, [&](std::uint32_t i) {
        makeRecord(i, 1, record.data());
        bindRecord(update, 1, 2);
        sqlite3_bind_int64(update, 3, std::int64_t{i} + 1);
        stepDone(update);
    });
    phase(3, [&](std::uint32_t i) {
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
    sqlite3_close(db);
    return result;
}

// Runs one engine in a child process and returns its result with the child's peak resident size.
Result runChild(bool store, std::uint32_t n) {
    int fds[2];
    if (pipe(fds) != 0) {
        die("pipe failed", 0);
    }
    pid_t child = fork();
    if (child < 0) {
        die("fork failed", 0);
    }
    if (child == 0) {
        close(fds[0]);
        Result result = store ? runStore(n) : runSqlite(n);
        if (write(fds[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
            std::_Exit(3);
        }
        std::_Exit(0);
    }
    close(fds[1]);
    Result result{};
    const ssize_t got = read(fds[0], &result, sizeof result);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof result)) {
        die("a benchmark child failed", status);
    }
    result.peakRssKib = usage.ru_maxrss;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: store_bench N [--runs R] [--store-only]\n");
        return 1;
    }
    const long parsed = std::strtol(argv[1], nullptr, 10);
    int runs = 3;
    bool storeOnly = false;
    for (int a = 2; a < argc; ++a) {
        if (std::strcmp(argv[a], "--runs") == 0 && a + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++a]));
        } else if (std::strcmp(argv[a], "--store-only") == 0) {
            storeOnly = true;
        } else {
            std::fprintf(stderr, "store_bench: unknown argument %s\n", argv[a]);
            return 1;
        }
    }
    if (parsed < 1 || parsed > 50'000'000) {
        std::fprintf(stderr, "store_bench: N must be from 1 to 50000000\n");
        return 1;
    }
    const auto n = static_cast<std::uint32_t>(parsed);
    std::vector<Result> stores;
    std::vector<Result> sqlites;
    for (int r = 0; r < runs; ++r) {
        if (storeOnly) {
            stores.push_back(runChild(true, n));
            continue;
        }
        // Alternate which engine goes first, so neither always runs on a cooler machine.
        if (r % 2 == 0) {
            stores.push_back(runChild(true, n));
            sqlites.push_back(runChild(false, n));
        } else {
            sqlites.push_back(runChild(false, n));
            stores.push_back(runChild(true, n));
        }
        if (stores.back().checksum != sqlites.back().checksum) {
            die("the engines read back different keys", r);
        }
    }
    auto phaseMedian = [](const std::vector<Result>& results, int phase) {
        std::vector<double> v;
        for (const Result& r : results) {
            v.push_back(r.seconds[phase]);
        }
        return median(v);
    };
    auto rssMedian = [](const std::vector<Result>& results) {
        std::vector<double> v;
        for (const Result& r : results) {
            v.push_back(static_cast<double>(r.peakRssKib) / 1024.0);
        }
        return median(v);
    };
    const double recordMib = static_cast<double>(n) * kRecordSize / 1048576.0;
    std::printf("store_bench: %u records of %d bytes (%.1f MiB), median of %d runs, %ld cores\n", n,
                kRecordSize, recordMib, runs, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-8s %12s %12s %10s\n", "phase", "store s", "SQLite s", "store/SQL");
    auto printRow = [storeOnly](const char* name, double store, double sqlite) {
        if (storeOnly) {
            std::printf("%-8s %12.4f %12s %10s\n", name, store, "-", "-");
        } else {
            std::printf("%-8s %12.4f %12.4f %10.3f\n", name, store, sqlite, store / sqlite);
        }
    };
    double storeTotal = 0;
    double sqliteTotal = 0;
    for (int p = 0; p < kPhases; ++p) {
        const double a = phaseMedian(stores, p);
        const double b = phaseMedian(sqlites, p);
        storeTotal += a;
        sqliteTotal += b;
        printRow(kPhaseNames[p], a, b);
    }
    printRow("total", storeTotal, sqliteTotal);
    std::vector<double> hookPeaks;
    for (const Result& r : stores) {
        hookPeaks.push_back(static_cast<double>(r.peakHookBytes) / 1048576.0);
    }
    std::printf("peak RSS MiB: store %.1f, SQLite %.1f; store hooks peak %.1f MiB (limit %.1f)\n",
                rssMedian(stores), rssMedian(sqlites), median(hookPeaks), 2 * recordMib + 32);
    return 0;
}
