// Micro-benchmarks of the converter's hot paths and of the record store.
//
// Each benchmark runs at 1,000, 10,000 and 100,000 items so that its growth shows: the time per
// item (items_per_second) of a step that costs the same at every size stays flat, and the fitted
// complexity printed after each family names the growth. The food lines come from the same
// generator as bench/gen_foods.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "food/csv_parser.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "food_gen.h"
#include "rstore/rstore.h"

namespace {

// ---- Food lines ----------------------------------------------------------------------------

struct FoodData {
    std::vector<std::string> lines;
    std::vector<FoodRecord> records;  // the lines parsed, 16-bit fields in host order
    std::vector<unsigned long> amounts;
    std::size_t bytes = 0;
};

// The first n lines of the benchmark food list, parsed once per size.
const FoodData& foodData(std::size_t n) {
    static std::map<std::size_t, FoodData> cache;
    auto [it, made] = cache.try_emplace(n);
    FoodData& data = it->second;
    if (made) {
        bench::FoodListGenerator generator(n, 32, 1);
        std::string line;
        while (line.clear(), generator.nextLine(line)) {
            data.bytes += line.size();
            data.lines.push_back(line);
            FoodRecord record;
            if (parseFoodLine(line.c_str(), &record) == nullptr) {
                data.records.push_back(record);
            }
        }
        for (const FoodRecord& record : data.records) {
            for (const auto& amount : record.amounts) {
                data.amounts.push_back(getU24(amount));
            }
        }
        data.amounts.resize(std::min(data.amounts.size(), n));
    }
    return data;
}

void BM_parseFoodLine(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    FoodRecord record;
    for (auto _ : state) {
        for (const std::string& line : data.lines) {
            const char* error = parseFoodLine(line.c_str(), &record);
            benchmark::DoNotOptimize(error);
            benchmark::DoNotOptimize(record);
        }
    }
    if (data.records.size() != data.lines.size()) {
        state.SkipWithError("a generated line does not parse");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.bytes));
    state.SetComplexityN(state.range(0));
}

// The handheld parser asked for its line notes, as the import asks when it reports cut texts.
void BM_parseFoodLine_notes(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    FoodRecord record;
    nutrova::LineNotes notes;
    for (auto _ : state) {
        for (const std::string& line : data.lines) {
            const char* error = parseFoodLine(line.c_str(), &record, &notes);
            benchmark::DoNotOptimize(error);
            benchmark::DoNotOptimize(record);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.bytes));
    state.SetComplexityN(state.range(0));
}

// The same foods as the sheet writer writes them, without their line feeds, as the sheet reader
// gets them, read as UTF-8 with notes, as the import reads them.
void BM_parseSheetLine(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (const FoodRecord& record : data.records) {
        std::string line;
        nutrova::appendSheetLine(line, &record);
        line.pop_back();
        line.shrink_to_fit();  // as tightly packed as the handheld lines, for the caches' sake
        bytes += line.size() + 1;
        lines.push_back(std::move(line));
    }
    FoodRecord record;
    nutrova::LineNotes notes;
    bool failed = false;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            const char* error =
                nutrova::parseSheetLine(line, nutrova::SheetCharset::Utf8, &record, &notes);
            failed |= error != nullptr;
            benchmark::DoNotOptimize(record);
        }
    }
    if (failed) {
        state.SkipWithError("a written sheet line does not parse");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.SetComplexityN(state.range(0));
}

// A whole food list in memory read the way an import reads it, in the handheld form: each line
// found by its line feed, copied to be zero-terminated, parsed.
void BM_readHandheldList(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    std::string file;
    for (const std::string& line : data.lines) {
        file += line;
    }
    FoodRecord record;
    std::string line;
    for (auto _ : state) {
        std::string_view rest = file;
        for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
            line.assign(rest.data(), end + 1);
            const char* error = parseFoodLine(line.c_str(), &record);
            benchmark::DoNotOptimize(error);
            benchmark::DoNotOptimize(record);
            rest.remove_prefix(end + 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.lines.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
    state.SetComplexityN(state.range(0));
}

// The same foods as a sheet list (the sheet writer's lines) read the way an import reads it in
// the sheet form: the character set found over the whole list, each record found by the record
// scanner and parsed in place, with notes.
void BM_readSheetList(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    std::string file;
    for (const FoodRecord& record : data.records) {
        nutrova::appendSheetLine(file, &record);
    }
    FoodRecord record;
    nutrova::LineNotes notes;
    bool failed = false;
    for (auto _ : state) {
        nutrova::SheetCharsetDetector detector;
        detector.feed(file);
        const nutrova::SheetCharset charset = detector.result();
        nutrova::SheetRecordScanner scanner;
        std::string_view rest = file;
        for (std::size_t end; (end = scanner.findEnd(rest)) != nutrova::SheetRecordScanner::npos;) {
            const std::size_t length = end > 0 && rest[end - 1] == '\r' ? end - 1 : end;
            failed |= nutrova::parseSheetLine(rest.substr(0, length), charset, &record, &notes) !=
                      nullptr;
            benchmark::DoNotOptimize(record);
            rest.remove_prefix(end + 1);
        }
    }
    if (failed) {
        state.SkipWithError("a written sheet line does not parse");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.records.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
    state.SetComplexityN(state.range(0));
}

// The same sheet list cut into pieces of 256 KiB at their last record ends, as the import's reader
// cuts a file: by the scan of whole pieces (findLastEnd), or record by record (findEnd until it
// finds none), each piece's bytes in file order.
template <bool kWholePieces>
void cutSheetList(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    std::string file;
    for (const FoodRecord& record : data.records) {
        nutrova::appendSheetLine(file, &record);
    }
    constexpr std::size_t kPiece = 256 * 1024;
    for (auto _ : state) {
        nutrova::SheetRecordScanner scanner;
        std::size_t cut = 0;
        for (std::size_t at = 0; at < file.size(); at += kPiece) {
            const std::string_view piece = std::string_view(file).substr(at, kPiece);
            if constexpr (kWholePieces) {
                cut += scanner.findLastEnd(piece);
            } else {
                std::size_t last = 0;
                for (std::size_t end; (end = scanner.findEnd(piece.substr(last))) !=
                                      nutrova::SheetRecordScanner::npos;) {
                    last += end + 1;
                }
                cut += last;
            }
        }
        benchmark::DoNotOptimize(cut);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
    state.SetComplexityN(state.range(0));
}

void BM_cutSheetList_wholePieces(benchmark::State& state) {
    cutSheetList<true>(state);
}

void BM_cutSheetList_byRecord(benchmark::State& state) {
    cutSheetList<false>(state);
}

// The sheet writer on the same records.
void BM_appendSheetLine(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        for (const FoodRecord& record : data.records) {
            text.clear();
            nutrova::appendSheetLine(text, &record);
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.records.size()));
    state.SetComplexityN(state.range(0));
}

void BM_writeFoodLine(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    // The null device keeps the benchmark to formatting and stream buffering: no disk.
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) {
        state.SkipWithError("cannot open the null device");
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        for (const FoodRecord& record : data.records) {
            ok = writeFoodLine(sink, &record) && ok;
        }
    }
    std::fclose(sink);
    if (!ok) {
        state.SkipWithError("writeFoodLine failed");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.records.size()));
    state.SetComplexityN(state.range(0));
}

void BM_formatAmount(benchmark::State& state) {
    const FoodData& data = foodData(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (unsigned long amount : data.amounts) {
            const char* text = nutrova::formatAmount(amount);
            benchmark::DoNotOptimize(text[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.amounts.size()));
    state.SetComplexityN(state.range(0));
}

// ---- Record store --------------------------------------------------------------------------

// A small record with a unique, case-insensitive name (as the group cache's entries) and a group
// number shared by many records.
struct BenchRecord {
    char name[28];
    std::int32_t id;
    std::int32_t group;
    char payload[24];
};

// n records whose names are in a scrambled (but fixed) order, so that insertions land all over
// each index rather than at its end.
std::vector<BenchRecord> makeRecords(std::size_t n) {
    std::vector<BenchRecord> records(n);
    std::uint64_t state = 12345;
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t i = n; i > 1; --i) {  // Fisher-Yates with a fixed linear congruential source
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::swap(order[i - 1], order[(state >> 33) % i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        BenchRecord& r = records[i];
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.name, sizeof r.name, "Food %07u", static_cast<unsigned>(order[i]));
        r.id = static_cast<std::int32_t>(order[i]);
        r.group = static_cast<std::int32_t>(order[i] % 97);
        std::memset(r.payload, 'p', sizeof r.payload - 1);
    }
    return records;
}

const std::vector<BenchRecord>& records(std::size_t n) {
    static std::map<std::size_t, std::vector<BenchRecord>> cache;
    auto it = cache.find(n);
    if (it == cache.end()) {
        it = cache.emplace(n, makeRecords(n)).first;
    }
    return it->second;
}

// A store with the name index (number 0) and, when indexes is 2, the group index (number 1);
// null when a step fails.
RecStore* makeStore(int indexes) {
    RecStore* store = nullptr;
    if (rstore_create(&store, nullptr, nullptr, nullptr) != 0) {
        return nullptr;
    }
    BenchRecord image;
    KeyDef nameKey;
    KeyDef groupKey;
    std::int32_t number = 0;
    bool ok = rstore_defineKey(&nameKey, 1, 1, &image, static_cast<const void*>(image.name),
                               RSTORE_FLAG_NO_CASE, RSTORE_TYPE_STRING) == 0 &&
              rstore_addIndex(store, &number, &nameKey, nullptr) == 0 && number == 0;
    if (ok && indexes == 2) {
        ok = rstore_defineKey(&groupKey, 0, 1, &image, static_cast<const void*>(&image.group), 0,
                              RSTORE_TYPE_INT32) == 0 &&
             rstore_addIndex(store, &number, &groupKey, nullptr) == 0 && number == 1;
    }
    if (!ok) {
        rstore_destroy(store);
        return nullptr;
    }
    return store;
}

bool fill(RecStore* store, const std::vector<BenchRecord>& recs) {
    for (const BenchRecord& r : recs) {
        if (rstore_insert(store, sizeof r, &r) != 0) {
            return false;
        }
    }
    return true;
}

// Fills a new store with n records per iteration; the time per record shows how insertion grows
// with the number of records already stored.
void insertBench(benchmark::State& state, int indexes) {
    const auto& recs = records(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        RecStore* store = makeStore(indexes);
        const bool ok = store != nullptr && fill(store, recs);
        state.PauseTiming();
        if (store != nullptr) {
            rstore_destroy(store);
        }
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("insertion failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_rstore_insert_oneIndex(benchmark::State& state) {
    insertBench(state, 1);
}

void BM_rstore_insert_twoIndexes(benchmark::State& state) {
    insertBench(state, 2);
}

// One key search per iteration in a store of n records, cycling through every stored name.
void BM_rstore_findEqual(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& recs = records(n);
    RecStore* store = makeStore(2);
    if (store == nullptr || !fill(store, recs)) {
        state.SkipWithError("store setup failed");
        return;
    }
    std::size_t next = 0;
    bool ok = true;
    for (auto _ : state) {
        BenchRecord probe = recs[next];
        void* key = &probe;
        std::int32_t length = 0;
        ok = rstore_findEqual(store, 0, &length, &key) == 0 && ok;
        benchmark::DoNotOptimize(key);
        next = next + 1 == n ? 0 : next + 1;
    }
    rstore_destroy(store);
    if (!ok) {
        state.SkipWithError("a stored name was not found");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetComplexityN(state.range(0));
}

// Deletes every record of a store of n records with two indexes, in an order unrelated to the
// insertion order: each record is found by name and deleted as the name index's current record.
void BM_rstore_delete(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& recs = records(n);
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        RecStore* store = makeStore(2);
        if (store == nullptr || !fill(store, recs)) {
            state.SkipWithError("store setup failed");
            break;
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) {
            BenchRecord probe = recs[(i * 7919) % n];  // 7919 is prime to n: each record once
            void* key = &probe;
            std::int32_t length = 0;
            ok = rstore_findEqual(store, 0, &length, &key) == 0 && rstore_delete(store, 0) == 0 &&
                 ok;
        }
        state.PauseTiming();
        std::int32_t left = -1;
        ok = rstore_count(store, RSTORE_NO_INDEX, &left) == 0 && left == 0 && ok;
        rstore_destroy(store);
        state.ResumeTiming();
    }
    if (!ok) {
        state.SkipWithError("a deletion failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_parseFoodLine)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_parseFoodLine_notes)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_parseSheetLine)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_readHandheldList)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_readSheetList)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_cutSheetList_wholePieces)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_cutSheetList_byRecord)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_writeFoodLine)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_appendSheetLine)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_formatAmount)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_rstore_insert_oneIndex)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_rstore_insert_twoIndexes)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_rstore_findEqual)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();
BENCHMARK(BM_rstore_delete)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

BENCHMARK_MAIN();
