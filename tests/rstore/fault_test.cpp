// Allocation faults: a realistic scenario (records over many small pages, indexes made on the
// filled store, growth of the slot table, entry arrays, page table and free-slot stack, moving
// updates, deletions, index-slot changes, definitions, rebuilds, save and load, clears) is run
// once for every allocation-or-reallocation it makes, failing that one call. The operation that
// meets the failure must report RSTORE_E_NO_MEMORY and leave the store consistent and as its
// failure rule says; the scenario then goes on, and at its end every block the hooks handed out
// has been released exactly once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"
#include "support/temp_dir.h"

using namespace rstore::internal;

namespace {

using rstore_support::HookSession;

// What a failed operation may be compared against afterwards.
struct Snapshot {
    std::int32_t slotCount = 0;
    std::int32_t currentRecord = 0;
    std::int32_t indexSlots = 0;
    std::vector<std::int32_t> freeSlots;
    std::vector<std::optional<std::vector<std::int32_t>>> entries;
    std::size_t liveBlocks = 0;
    bool hadIndexTable = false;
};

std::string recordBytes(const RecStore* store, std::int32_t record) {
    const RecordBlock* b = store->slots[record];
    return {reinterpret_cast<const char*>(b) + RSTORE_RECORD_HEADER,
            static_cast<std::size_t>(b->length)};
}

class Scenario {
  public:
    Scenario(HookSession& hooks, const std::string& path) : hooks_(hooks), path_(path) {}
    ~Scenario() {
        if (store_ != nullptr) {
            rstore_destroy(store_);
        }
    }

    // Operations that met the armed failure, by name.
    const std::set<std::string>& failedOps() const { return failedOps_; }

    void run() {
        if (!create()) {
            return;
        }
        ASSERT_EQ(rstore_setPageSize(store_, 512), 0);
        for (int i = 0; i < 130; ++i) {
            insert();
        }
        checkpoint();
        KeyDef number{};
        ASSERT_EQ(rstore_defineKey(&number, 0, 1, kImage, kImage, 0, RSTORE_TYPE_INT32), 0);
        KeyDef name{};
        ASSERT_EQ(rstore_defineKey(&name, 2, 1, kImage, kImage + 4, 2, RSTORE_TYPE_STRING), 0);
        std::string prefix(4, '\0');
        prefix += "b";
        prefix.push_back('\0');
        addIndex(0, number, nullptr);
        addIndex(1, name, prefix.data());
        for (int i = 0; i < 140; ++i) {  // past 250 records: the slot table and index 0 grow
            insert();
        }
        checkpoint();
        for (int i = 0; i < 24; ++i) {
            update(i % 3 == 0 ? 300 : static_cast<std::int32_t>(rng_() % 40) + 8);
        }
        checkpoint();
        for (int i = 0; i < 140; ++i) {  // past 128 numbers: the free-slot stack grows
            remove(i % 2 == 0 ? RSTORE_NO_INDEX : 0);
        }
        checkpoint();
        setIndexSlots(4);
        KeyDef descending = number;
        descending.fields[0].flags = RSTORE_FLAG_DESCENDING;
        if (store_->indexSlots == 4) {
            addIndex(3, descending, nullptr);
        }
        if (hasIndex(1)) {
            getIndexDef(1);
        }
        if (hasIndex(0)) {  // emptied, its entry array is gone: the rebuild allocates one
            step(
                "clear index", [&] { return rstore_clearIndex(store_, 0); }, nullptr);
            loose_ = {0};  // it lacks every record until rebuilt
            rebuild(0);
        }
        rebuild(RSTORE_NO_INDEX);
        if (hasIndex(3)) {
            step(
                "drop index", [&] { return rstore_dropIndex(store_, 3); }, nullptr);
        }
        setIndexSlots(3);
        checkpoint();
        saveAndLoad();
        checkpoint();
        step(
            "clear", [&] { return rstore_clear(store_, 0); }, nullptr);
        for (int i = 0; i < 5; ++i) {
            insert();
        }
        step(
            "clear", [&] { return rstore_clear(store_, 1); }, nullptr);
        for (int i = 0; i < 5; ++i) {
            insert();
        }
        checkpoint();
    }

  private:
    static constexpr char kImage[16] = {};
    HookSession& hooks_;
    std::string path_;
    RecStore* store_ = nullptr;
    std::mt19937 rng_{20240611};  // the same records in every run
    std::set<std::string> failedOps_;
    int sinceCheck_ = 0;
    std::vector<std::int32_t> loose_;  // indexes emptied and not yet rebuilt

    bool hasIndex(std::int32_t number) const {
        return store_->indexes != nullptr && number < store_->indexSlots &&
               store_->indexes[number] != nullptr;
    }

    void checkpoint() {
        if (store_ != nullptr) {
            ASSERT_EQ(rstore_checkIntegrity(store_, loose_), "");
        }
        sinceCheck_ = 0;
    }

    Snapshot snapshot() const {
        Snapshot s;
        s.liveBlocks = hooks_.liveBlocks();
        if (store_ == nullptr) {
            return s;
        }
        s.slotCount = store_->slotCount;
        s.currentRecord = store_->currentRecord;
        s.indexSlots = store_->indexSlots;
        s.freeSlots.assign(store_->freeSlots, store_->freeSlots + store_->freeSlotCount);
        s.hadIndexTable = store_->indexes != nullptr;
        for (std::int32_t i = 0; i < store_->indexSlots; ++i) {
            const RecIndex* idx = store_->indexes != nullptr ? store_->indexes[i] : nullptr;
            if (idx == nullptr) {
                s.entries.emplace_back();
            } else {
                s.entries.emplace_back(treeEntries(idx));
            }
        }
        return s;
    }

    // Runs one operation. Without a failure it must succeed; when it met the armed failure it
    // must report RSTORE_E_NO_MEMORY, and rule (if any) checks what it left behind.
    // True when the operation met the failure.
    bool step(const std::string& name, const std::function<std::int32_t()>& op,
              const std::function<void(const Snapshot&)>& rule) {
        SCOPED_TRACE(name);
        bool failed = false;
        runStep(name, op, rule, &failed);
        return failed;
    }
    void runStep(const std::string& name, const std::function<std::int32_t()>& op,
                 const std::function<void(const Snapshot&)>& rule, bool* met) {
        const Snapshot before = snapshot();
        const std::int64_t failures = hooks_.failedCalls();
        const std::int32_t rc = op();
        const bool failed = hooks_.failedCalls() > failures;
        *met = failed;
        if (!failed) {
            ASSERT_EQ(rc, 0);
        } else {
            failedOps_.insert(name);
            ASSERT_EQ(rc, RSTORE_E_NO_MEMORY);
            if (rule) {
                rule(before);
            }
        }
        if (failed || ++sinceCheck_ == 16) {
            checkpoint();
        }
    }

    void expectIndexesAsBefore(const Snapshot& before) const {
        Snapshot now = snapshot();
        EXPECT_EQ(now.entries, before.entries);
        EXPECT_EQ(now.indexSlots, before.indexSlots);
    }
    void expectRecordsAsBefore(const Snapshot& before) const {
        Snapshot now = snapshot();
        EXPECT_EQ(now.slotCount, before.slotCount);
        EXPECT_EQ(now.freeSlots, before.freeSlots);
        EXPECT_EQ(now.currentRecord, before.currentRecord);
    }

    bool create() {
        RecStore* made = nullptr;
        step(
            "create",
            [&] {
                return rstore_create(&made, rstore_support::hookAlloc, rstore_support::hookRealloc,
                                     rstore_support::hookFree);
            },
            [&](const Snapshot& before) {
                EXPECT_EQ(made, nullptr);
                EXPECT_EQ(hooks_.liveBlocks(), before.liveBlocks);
            });
        store_ = made;
        return store_ != nullptr;
    }

    std::string nextRecord() {
        static const char* names[] = {"bean", "Basil", "apple", "BRAN", "cress", "beet", "dill"};
        std::int32_t key = static_cast<std::int32_t>(rng_() % 50);
        std::string bytes(4, '\0');
        std::memcpy(bytes.data(), &key, 4);
        bytes += names[rng_() % 7];
        bytes.push_back('\0');
        bytes.append(rng_() % 90, '.');
        return bytes;
    }

    void insert() {
        std::string bytes = nextRecord();
        step(
            "insert",
            [&] {
                return rstore_insert(store_, static_cast<std::int32_t>(bytes.size()), bytes.data());
            },
            [&](const Snapshot& before) {
                expectRecordsAsBefore(before);
                expectIndexesAsBefore(before);
            });
    }

    // A caller retries an index creation that ran out of memory.
    void addIndex(std::int32_t number, const KeyDef& key, const void* filter) {
        for (int attempt = 0; attempt < 2 && tryAddIndex(number, key, filter); ++attempt) {
        }
    }
    bool tryAddIndex(std::int32_t number, const KeyDef& key, const void* filter) {
        return step(
            "add index", [&] { return rstore_addIndexAt(store_, number, &key, filter); },
            [&](const Snapshot& before) {
                EXPECT_EQ(store_->indexes == nullptr ? nullptr : store_->indexes[number], nullptr);
                expectIndexesAsBefore(before);
                // Nothing of the new index remains; a first creation may keep the index table.
                EXPECT_EQ(hooks_.liveBlocks(), before.liveBlocks + (before.hadIndexTable ? 0 : 1) -
                                                   (store_->indexes == nullptr ? 1 : 0));
            });
    }

    // A live record, chosen from the scenario's sequence.
    std::int32_t pickRecord() {
        if (store_->slotCount == 0) {
            return -1;
        }
        std::int32_t start =
            static_cast<std::int32_t>(rng_() % static_cast<std::uint32_t>(store_->slotCount));
        for (std::int32_t k = 0; k < store_->slotCount; ++k) {
            std::int32_t r = (start + k) % store_->slotCount;
            if (store_->slots[r] != nullptr) {
                return r;
            }
        }
        return -1;
    }

    // Replaces a record by one of `length` bytes: in place when it fits its block, moved to a
    // new place (same record number) when it grows past it.
    void update(std::int32_t length) {
        std::int32_t record = pickRecord();
        if (record < 0) {
            return;  // earlier failures left no record
        }
        ASSERT_EQ(rstore_moveTo(store_, RSTORE_NO_INDEX, record, nullptr, nullptr), 0);
        std::string old = recordBytes(store_, record);
        std::string bytes = nextRecord();
        bytes.resize(static_cast<std::size_t>(length), '+');
        step(
            "update", [&] { return rstore_update(store_, RSTORE_NO_INDEX, length, bytes.data()); },
            [&](const Snapshot&) {
                // The old record or the new one, consistently indexed (the checker tells).
                ASSERT_NE(store_->slots[record], nullptr);
                std::string now = recordBytes(store_, record);
                EXPECT_TRUE(now == old || now == bytes);
            });
    }

    void remove(std::int32_t order) {
        std::int32_t record = pickRecord();
        if (record < 0) {
            return;  // earlier failures left no record
        }
        ASSERT_EQ(rstore_moveTo(store_, RSTORE_NO_INDEX, record, nullptr, nullptr), 0);
        if (order != RSTORE_NO_INDEX) {
            std::int32_t position = 0;
            if (rstore_translatePosition(store_, RSTORE_NO_INDEX, record, order, &position) != 0) {
                order = RSTORE_NO_INDEX;
            } else {
                ASSERT_EQ(rstore_moveTo(store_, order, position, nullptr, nullptr), 0);
            }
        }
        std::string old = recordBytes(store_, record);
        step(
            "delete", [&] { return rstore_delete(store_, order); },
            [&](const Snapshot& before) {
                ASSERT_NE(store_->slots[record], nullptr);
                EXPECT_EQ(recordBytes(store_, record), old);
                expectRecordsAsBefore(before);
                expectIndexesAsBefore(before);
            });
    }

    void setIndexSlots(std::int32_t count) {
        for (int attempt = 0; attempt < 2 && trySetIndexSlots(count); ++attempt) {
        }
    }
    bool trySetIndexSlots(std::int32_t count) {
        return step(
            "set index slots", [&] { return rstore_setIndexSlots(store_, count); },
            [&](const Snapshot& before) { expectIndexesAsBefore(before); });
    }

    void getIndexDef(std::int32_t index) {
        KeyDef key{};
        std::int32_t length = -1;
        const void* filter = &key;
        step(
            "get index def",
            [&] { return rstore_getIndexDef(store_, index, &key, &length, &filter); },
            [&](const Snapshot&) {
                EXPECT_EQ(length, 0);
                EXPECT_EQ(filter, nullptr);
            });
        if (length > 0) {
            EXPECT_EQ(std::string(static_cast<const char*>(filter) + 4, 2), std::string("b\0", 2));
        }
    }

    void rebuild(std::int32_t order) {
        bool failed = step(
            "rebuild", [&] { return rstore_rebuildIndex(store_, order); },
            [&](const Snapshot& before) { expectIndexesAsBefore(before); });
        if (!failed) {
            loose_.clear();
        }
    }

    // The loaded store replaces the scenario's store; its records must be the saved ones.
    void saveAndLoad() {
        std::vector<std::string> saved;
        for (std::int32_t r = 0; r < store_->slotCount; ++r) {
            if (store_->slots[r] != nullptr) {
                saved.push_back(recordBytes(store_, r));
            }
        }
        step(
            "save", [&] { return rstore_save(store_, path_.c_str()); }, nullptr);
        RecStore* loaded = nullptr;
        step(
            "load",
            [&] {
                return rstore_load(path_.c_str(), &loaded, rstore_support::hookAlloc,
                                   rstore_support::hookRealloc, rstore_support::hookFree);
            },
            [&](const Snapshot& before) {
                EXPECT_EQ(loaded, nullptr);
                EXPECT_EQ(hooks_.liveBlocks(), before.liveBlocks);
            });
        if (loaded == nullptr) {
            return;
        }
        EXPECT_EQ(rstore_checkIntegrity(loaded), "");
        ASSERT_EQ(loaded->slotCount, static_cast<std::int32_t>(saved.size()));
        for (std::int32_t r = 0; r < loaded->slotCount; ++r) {
            ASSERT_EQ(recordBytes(loaded, r), saved[static_cast<std::size_t>(r)]);
        }
        rstore_destroy(store_);
        store_ = loaded;
    }
};

class FaultTest : public ::testing::TestWithParam<bool> {};

// persistent false: only the n-th call fails; true: every call from the n-th on fails.
TEST_P(FaultTest, EveryAllocationFailureIsReportedAndLeavesAConsistentStore) {
    const bool persistent = GetParam();
    nutrova::testing::TempDir dir;
    const std::string path = dir.file("fault.store");
    std::set<std::string> failedOps;
    std::int64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        HookSession hooks;
        hooks.failAt(n, persistent);
        {
            Scenario scenario(hooks, path);
            scenario.run();
            failedOps.insert(scenario.failedOps().begin(), scenario.failedOps().end());
        }
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
        if (hooks.failedCalls() == 0 || ::testing::Test::HasFatalFailure()) {
            break;  // the scenario made fewer than n calls
        }
    }
    EXPECT_GT(n, 60);
    // Every kind of allocation the scenario makes was failed at least once.
    for (const char* op : {"create", "insert", "add index", "update", "delete", "set index slots",
                           "get index def", "rebuild", "load"}) {
        EXPECT_EQ(failedOps.count(op), 1u) << op;
    }
}

INSTANTIATE_TEST_SUITE_P(OneOrAll, FaultTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FromTheNthOn" : "OnlyTheNth";
                         });

// Without any failure the scenario's allocations all come back.
TEST(FaultScenario, RunsCleanWithoutFailures) {
    nutrova::testing::TempDir dir;
    HookSession hooks;
    {
        Scenario scenario(hooks, dir.file("clean.store"));
        scenario.run();
        EXPECT_TRUE(scenario.failedOps().empty());
    }
    EXPECT_GT(hooks.allocations() + hooks.reallocations(), 60);
    EXPECT_TRUE(hooks.allReleased()) << hooks.report();
}

}  // namespace
