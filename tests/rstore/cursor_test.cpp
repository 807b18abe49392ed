// Cursors in physical and index order, counts, positions, translation and index definitions.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rstore/cursor_support.h"

using namespace rstore::internal;

namespace cursor_test {
namespace {

using PointerNav = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void**);
using CopyNav = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void*);

// Every navigation in both forms, moveTo at a fixed position so that all share one signature.
struct Navigation {
    // Printed when a check fails, and also compared with "moveTo" to choose the expected error, so
    // renaming that entry changes what the empty-store and empty-index tests expect.
    const char* name;
    // std::function rather than a raw function pointer, because the moveTo entry is a lambda with
    // a captured position and cannot convert to one.
    std::function<std::int32_t(RecStore*, std::int32_t, std::int32_t*, void**)> pointer;
    std::function<std::int32_t(RecStore*, std::int32_t, std::int32_t*, void*)> copy;
};

// Builds the table that the tests loop over. Five entries wrap library functions directly; moveTo
// is adapted by binding the given position, so a caller chooses here whether it is in range for
// its store.
std::vector<Navigation> navigations(std::int32_t moveToPosition) {
    // The typed parameters check at compile time that each pointer form and its copy form have the
    // expected signatures before they become std::function objects.
    auto wrap = [](PointerNav p, CopyNav c, const char* name) { return Navigation{name, p, c}; };
    std::vector<Navigation> all = {
        wrap(rstore_current, rstore_currentCopy, "current"),
        wrap(rstore_first, rstore_firstCopy, "first"),
        wrap(rstore_last, rstore_lastCopy, "last"),
        wrap(rstore_next, rstore_nextCopy, "next"),
        wrap(rstore_previous, rstore_previousCopy, "previous"),
    };
    // The position is captured by value because the returned lambdas outlive this function's
    // parameter.
    all.push_back(
        Navigation{"moveTo",
                   [moveToPosition](RecStore* s, std::int32_t o, std::int32_t* l, void** r) {
                       return rstore_moveTo(s, o, moveToPosition, l, r);
                   },
                   [moveToPosition](RecStore* s, std::int32_t o, std::int32_t* l, void* b) {
                       return rstore_moveToCopy(s, o, moveToPosition, l, b);
                   }});
    return all;
}

// The tag (record number at insertion) of the record a pointer-form call lands on, or the error.
struct Landing {
    // Return code of the call; 0 means it landed on a record.
    std::int32_t rc;
    // Tag read from the record, or -1 on failure. Records from insertKeys carry their record
    // number here, so a tag of 2 means record 2 was reached.
    std::int32_t tag;
};

// Reads the tag only when rc is 0. The callers start with a null record pointer, so reading it
// after a failed call would dereference null.
Landing land(std::int32_t rc, const void* record) {
    return Landing{rc, rc == 0 ? readInt(record, 4) : -1};
}

// Turns the pointer-form calls into Landing values, so a test can state in one line which record a
// move reached or which error it gave. The calls act on the fixture's store, whose cursors carry
// over from one step to the next.
class CursorTest : public StoreFixture {
  protected:
    // Runs one navigation that takes no position. It moves the real cursor, so the order of steps
    // within a test matters.
    Landing step(PointerNav nav, std::int32_t order) {
        std::int32_t length = 0;
        void* record = nullptr;
        std::int32_t rc = nav(store(), order, &length, &record);
        return land(rc, record);
    }
    // Same as step, for the one navigation that needs a position. In physical order the position
    // is a record number; in index order it is the place of an entry, counted from 0.
    Landing moveTo(std::int32_t order, std::int32_t at) {
        std::int32_t length = 0;
        void* record = nullptr;
        std::int32_t rc = rstore_moveTo(store(), order, at, &length, &record);
        return land(rc, record);
    }
};

// The argument is evaluated once into l_, since it usually moves a cursor and a second evaluation
// would move it again. Being a macro, it reports failures at the line of the test that uses it,
// and the do/while makes it a single statement.
#define EXPECT_LANDS(landing, tag_) \
    do {                            \
        Landing l_ = (landing);     \
        EXPECT_EQ(l_.rc, 0);        \
        EXPECT_EQ(l_.tag, tag_);    \
    } while (0)

// ---- Physical order -----------------------------------------------------------------------

TEST_F(CursorTest, NewStoreHasNoRecordInPhysicalOrder) {
    // With no records, even position 0 is out of range, so moveTo reports a bad position while the
    // other navigations simply find nothing.
    for (const Navigation& nav : navigations(0)) {
        // An arbitrary value that no call here should write; finding it unchanged shows that a
        // failed call leaves its output alone.
        std::int32_t length = -5;
        void* record = nullptr;
        std::int32_t expected =
            std::string(nav.name) == "moveTo" ? RSTORE_E_BAD_POSITION : RSTORE_E_NOT_FOUND;
        EXPECT_EQ(nav.pointer(store(), RSTORE_NO_INDEX, &length, &record), expected) << nav.name;
        EXPECT_EQ(nav.copy(store(), RSTORE_NO_INDEX, &length, nullptr), expected) << nav.name;
        EXPECT_EQ(length, -5) << nav.name;
    }
    std::int32_t at = -5;
    EXPECT_EQ(rstore_getPosition(store(), RSTORE_NO_INDEX, &at), RSTORE_E_NOT_FOUND);
    EXPECT_EQ(at, -5);
    std::int32_t count = -5;
    // Counting an empty store succeeds and writes 0, unlike asking for a position, which has no
    // answer without a current record.
    EXPECT_EQ(rstore_count(store(), RSTORE_NO_INDEX, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(CursorTest, PhysicalWalkStepsOverDeletedRecords) {
    // Tags and record numbers run 0 to 4 here, so the numbers expected below are both.
    insertKeys({10, 11, 12, 13, 14});
    deleteRecord(1);
    deleteRecord(3);

    EXPECT_LANDS(step(rstore_first, RSTORE_NO_INDEX), 0);
    EXPECT_LANDS(step(rstore_next, RSTORE_NO_INDEX), 2);
    EXPECT_LANDS(step(rstore_next, RSTORE_NO_INDEX), 4);
    // Running off the end is an error but does not move the cursor: it stays on record 4, as the
    // position check shows.
    EXPECT_EQ(step(rstore_next, RSTORE_NO_INDEX).rc, RSTORE_E_NOT_FOUND);
    EXPECT_EQ(position(RSTORE_NO_INDEX), 4);

    // Deleted records keep their numbers but are not counted: 5 inserted less 2 deleted gives 3.
    std::int32_t count = 0;
    EXPECT_EQ(rstore_count(store(), RSTORE_NO_INDEX, &count), 0);
    EXPECT_EQ(count, 3);

    // moveTo onto a deleted record leaves the cursor there; the walk goes on from it.
    EXPECT_EQ(moveTo(RSTORE_NO_INDEX, 1).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(RSTORE_NO_INDEX), 1);
    EXPECT_EQ(step(rstore_current, RSTORE_NO_INDEX).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_LANDS(step(rstore_next, RSTORE_NO_INDEX), 2);
    // Stepping back works from an empty slot too: from 3 the nearest live record before it is 2.
    EXPECT_EQ(moveTo(RSTORE_NO_INDEX, 3).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_LANDS(step(rstore_previous, RSTORE_NO_INDEX), 2);

    EXPECT_LANDS(step(rstore_last, RSTORE_NO_INDEX), 4);
    EXPECT_LANDS(step(rstore_previous, RSTORE_NO_INDEX), 2);
    EXPECT_LANDS(step(rstore_previous, RSTORE_NO_INDEX), 0);
    EXPECT_EQ(step(rstore_previous, RSTORE_NO_INDEX).rc, RSTORE_E_NOT_FOUND);
    EXPECT_EQ(position(RSTORE_NO_INDEX), 0);

    // Deleted slots still count for the range, so 0 to 4 are valid and 5 is the first position
    // past the end. A refused move keeps the old cursor, here 0, whereas a move onto an empty
    // slot, as above, does take effect.
    for (std::int32_t outside : {-1, 5, INT_MAX, INT_MIN}) {
        EXPECT_EQ(moveTo(RSTORE_NO_INDEX, outside).rc, RSTORE_E_BAD_POSITION) << outside;
        EXPECT_EQ(position(RSTORE_NO_INDEX), 0);
    }
}

TEST_F(CursorTest, DeletingTheCurrentRecordLeavesTheCursorOnItsEmptySlot) {
    // Four records, so that a live one follows the deleted slot 2 and next has somewhere to go.
    insertKeys({10, 11, 12, 13});
    EXPECT_LANDS(moveTo(RSTORE_NO_INDEX, 2), 2);
    // Called directly instead of through deleteRecord, because the case is a cursor already
    // standing on the record that goes away.
    ASSERT_EQ(rstore_delete(store(), RSTORE_NO_INDEX), 0);
    ASSERT_EQ(rstore_checkIntegrity(store()), "");
    EXPECT_EQ(step(rstore_current, RSTORE_NO_INDEX).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(RSTORE_NO_INDEX), 2);
    EXPECT_LANDS(step(rstore_next, RSTORE_NO_INDEX), 3);
}

TEST_F(CursorTest, InsertionMakesTheNewRecordCurrent) {
    insertKeys({10, 11, 12});
    // No navigation comes first, so record 2 can be current only because the last insertion put
    // the cursor there.
    EXPECT_LANDS(step(rstore_current, RSTORE_NO_INDEX), 2);
    EXPECT_EQ(position(RSTORE_NO_INDEX), 2);
}

// ---- Index order --------------------------------------------------------------------------

TEST_F(CursorTest, IndexWalkFollowsKeyOrderAndLeavesPhysicalCursorAlone) {
    // The index is added while the store is empty, so each insertion below has to place its own
    // entry in key order.
    std::int32_t ix = addIndex(intKey(0, 0));
    insertKeys({30, 10, 20});  // records 0, 1, 2; key order 1, 2, 0
    ASSERT_EQ(position(RSTORE_NO_INDEX), 2);

    // Keys 10, 20 and 30 belong to records 1, 2 and 0, hence tags 1, 2, 0 in a forward walk.
    EXPECT_LANDS(step(rstore_first, ix), 1);
    EXPECT_LANDS(step(rstore_next, ix), 2);
    EXPECT_LANDS(step(rstore_next, ix), 0);
    EXPECT_EQ(step(rstore_next, ix).rc, RSTORE_E_NOT_FOUND);
    // A position in index order counts entries, not records: the cursor is at entry 2, which is
    // record 0. The failed next above did not move it.
    EXPECT_EQ(position(ix), 2);
    EXPECT_LANDS(step(rstore_current, ix), 0);
    EXPECT_LANDS(step(rstore_previous, ix), 2);
    EXPECT_LANDS(step(rstore_previous, ix), 1);
    EXPECT_EQ(step(rstore_previous, ix).rc, RSTORE_E_NOT_FOUND);
    EXPECT_EQ(position(ix), 0);
    EXPECT_LANDS(step(rstore_last, ix), 0);
    EXPECT_LANDS(moveTo(ix, 1), 2);
    for (std::int32_t outside : {-1, 3, INT_MIN}) {
        EXPECT_EQ(moveTo(ix, outside).rc, RSTORE_E_BAD_POSITION) << outside;
        EXPECT_EQ(position(ix), 1);
    }

    // The physical cursor is still where the last insertion left it, after all the index moves
    // above; the two orders keep separate cursors.
    EXPECT_EQ(position(RSTORE_NO_INDEX), 2);
    std::int32_t count = 0;
    EXPECT_EQ(rstore_count(store(), ix, &count), 0);
    EXPECT_EQ(count, 3);
}

TEST_F(CursorTest, EmptyIndexHasNoRecord) {
    std::int32_t ix = addIndex(intKey(0, 0));
    // The same split of errors as for an empty store: moveTo is refused for its position, the
    // others find no record.
    for (const Navigation& nav : navigations(0)) {
        std::int32_t length = 0;
        void* record = nullptr;
        std::int32_t expected =
            std::string(nav.name) == "moveTo" ? RSTORE_E_BAD_POSITION : RSTORE_E_NOT_FOUND;
        EXPECT_EQ(nav.pointer(store(), ix, &length, &record), expected) << nav.name;
    }
    std::int32_t at = 0;
    EXPECT_EQ(rstore_getPosition(store(), ix, &at), RSTORE_E_NOT_FOUND);
    std::int32_t count = -1;
    EXPECT_EQ(rstore_count(store(), ix, &count), 0);
    EXPECT_EQ(count, 0);
}

// Deletions shrink an index under its cursor: `current` reports the bad position, `next` finds
// nothing, `previous` steps back onto the last entry without reading past the entries.
TEST_F(CursorTest, IndexCursorLeftPastTheEndByDeletions) {
    struct Case {
        int deletions;  // records deleted after the cursor was put on the last of 5 entries
    };
    // Starting from position 4, the remaining counts are 4, 3 and 1, so the cursor is first
    // exactly one past the last entry and then further beyond it.
    for (Case c : {Case{1}, Case{2}, Case{4}}) {
        SCOPED_TRACE(c.deletions);
        // A fresh store for each case, so record numbers start again at 0 and the deletions of one
        // case do not affect the next. The index goes with the old store and has to be added
        // again.
        store_.reset(rstore_support::makeStore());
        std::int32_t ix = addIndex(intKey(0, 0));
        insertKeys({10, 20, 30, 40, 50});
        EXPECT_LANDS(moveTo(ix, 4), 4);
        for (int d = 0; d < c.deletions; ++d) {
            // Records 0, 1, ... hold the lowest keys, so each deletion shifts the entry for key 50
            // one place towards the front. deleteRecord moves through physical order and leaves
            // the index cursor at 4.
            deleteRecord(d);
        }
        const std::int32_t remaining = 5 - c.deletions;
        // The position is reported as stored, without a check against the shrunken index; the
        // error comes only when a record is asked for.
        EXPECT_EQ(position(ix), 4);
        EXPECT_EQ(step(rstore_current, ix).rc, RSTORE_E_BAD_POSITION);
        EXPECT_EQ(step(rstore_next, ix).rc, RSTORE_E_NOT_FOUND);
        EXPECT_EQ(position(ix), 4);
        // Previous goes to the last remaining entry instead of just subtracting one. With 4
        // deletions one entry is left, so the cursor jumps from 4 to 0.
        EXPECT_LANDS(step(rstore_previous, ix), 4);  // the record keyed 50 is last
        EXPECT_EQ(position(ix), remaining - 1);
    }
}

TEST_F(CursorTest, MarkedEntriesOfASuspendedIndexCanBeSteppedOver) {
    std::int32_t ix = addIndex(intKey(0, 0));
    insertKeys({10, 20, 30, 40});
    // The index is suspended before the deletions; that is why their entries stay in place,
    // marked, instead of being removed.
    ASSERT_EQ(rstore_suspendIndex(store(), ix), 0);
    deleteRecord(1);  // key 20, position 1, now marked
    deleteRecord(2);  // key 30, position 2, now marked

    // The index still counts its marked entries, 4 in all, while physical order counts only the 2
    // live records.
    std::int32_t count = 0;
    EXPECT_EQ(rstore_count(store(), ix, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(rstore_count(store(), RSTORE_NO_INDEX, &count), 0);
    EXPECT_EQ(count, 2);

    EXPECT_LANDS(step(rstore_first, ix), 0);
    // Unlike the physical walk, which passes over deleted records, an index step lands on a marked
    // entry and reports it. The cursor does move, so repeating the call makes progress and a loop
    // can treat this error as "skip".
    EXPECT_EQ(step(rstore_next, ix).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(ix), 1);
    EXPECT_EQ(step(rstore_next, ix).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(ix), 2);
    EXPECT_LANDS(step(rstore_next, ix), 3);
    EXPECT_EQ(step(rstore_previous, ix).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(ix), 2);
    EXPECT_EQ(moveTo(ix, 1).rc, RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(position(ix), 1);
    EXPECT_EQ(step(rstore_current, ix).rc, RSTORE_E_EMPTY_SLOT);

    // A marked entry holds no record to translate.
    std::int32_t result = -100;
    EXPECT_EQ(rstore_translatePosition(store(), ix, 1, RSTORE_NO_INDEX, &result),
              RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(result, -100);
}

// ---- Both forms ---------------------------------------------------------------------------

// Each copy form lands where its pointer form does, copies exactly the record, writes nothing
// past it and nothing at all on failure; with a null buffer it gives the length only.
TEST_F(CursorTest, CopyFormsMatchPointerForms) {
    // With the keys inserted below, key order is records 1, 2, 0, 3, so the two orders visit
    // different records and a call that ignored its order would be noticed.
    std::int32_t ix = addIndex(intKey(0, 0));
    insertKeys({30, 10, 20, 40}, 5);  // 13-byte records
    for (std::int32_t order : {RSTORE_NO_INDEX, ix}) {
        // Position 2 is valid in both orders, so moveTo succeeds here and its copying is tested
        // rather than its refusal.
        for (const Navigation& nav : navigations(2)) {
            SCOPED_TRACE(std::string(nav.name) + " order " + std::to_string(order));
            // Start 0 makes previous fail and start 3 makes next fail, while 1 lets both succeed,
            // so the failing branches below are really taken.
            for (std::int32_t start : {0, 1, 3}) {
                // Every call under test moves the cursor, so it is put back to the same start
                // before each of the four variants; otherwise their results could not be compared.
                EXPECT_EQ(moveTo(order, start).rc, 0);
                std::int32_t length = -1;
                void* record = nullptr;
                std::int32_t rc = nav.pointer(store(), order, &length, &record);
                Bytes expected;
                if (rc == 0) {
                    ASSERT_NE(record, nullptr);
                    auto* bytes = static_cast<std::uint8_t*>(record);
                    expected.assign(bytes, bytes + length);
                }
                // Taken before the cursor is reset, to check later that the copy form ends at the
                // same position.
                const std::int32_t landed = rc == 0 ? position(order) : -1;

                EXPECT_EQ(moveTo(order, start).rc, 0);
                // Longer than the 13-byte record and filled with a known byte, so the 19 bytes
                // after the copy can be checked for stray writes.
                Bytes buffer(32, 0xAA);
                std::int32_t copied = -1;
                EXPECT_EQ(nav.copy(store(), order, &copied, buffer.data()), rc);
                if (rc == 0) {
                    EXPECT_EQ(copied, length);
                    EXPECT_EQ(position(order), landed);
                    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied), expected);
                    EXPECT_EQ(Bytes(buffer.begin() + copied, buffer.end()),
                              Bytes(buffer.size() - static_cast<std::size_t>(copied), 0xAA));
                } else {
                    EXPECT_EQ(copied, -1);
                    EXPECT_EQ(buffer, Bytes(32, 0xAA));
                }

                // A null buffer is allowed and still moves and reports the length, so a caller can
                // learn the size first. The pointer form accepts a null record argument in the
                // same way.
                EXPECT_EQ(moveTo(order, start).rc, 0);
                std::int32_t lengthOnly = -1;
                EXPECT_EQ(nav.copy(store(), order, &lengthOnly, nullptr), rc);
                EXPECT_EQ(lengthOnly, rc == 0 ? length : -1);
                EXPECT_EQ(moveTo(order, start).rc, 0);
                lengthOnly = -1;
                EXPECT_EQ(nav.pointer(store(), order, &lengthOnly, nullptr), rc);
                EXPECT_EQ(lengthOnly, rc == 0 ? length : -1);
            }
        }
    }
}

TEST_F(CursorTest, PointerFormHandsOutTheStoredBytes) {
    insertKeys({10, 20});
    std::int32_t length = 0;
    void* first = nullptr;
    ASSERT_EQ(rstore_first(store(), RSTORE_NO_INDEX, &length, &first), 0);
    EXPECT_EQ(length, 8);
    // Byte 7 lies in the tag, at offsets 4 to 7, so this write does not touch the key.
    static_cast<std::uint8_t*>(first)[7] = 0x5A;  // the bytes are writable in place
    void* again = nullptr;
    ASSERT_EQ(rstore_current(store(), RSTORE_NO_INDEX, &length, &again), 0);
    // The same address both times shows that the pointer form returns the stored record itself,
    // not a temporary copy.
    EXPECT_EQ(again, first);
    Bytes copy(8);
    ASSERT_EQ(rstore_currentCopy(store(), RSTORE_NO_INDEX, &length, copy.data()), 0);
    EXPECT_EQ(copy[7], 0x5A);
}

// ---- Orders and handles -------------------------------------------------------------------

// One call of every operation that takes an order, with a key buffer for the searches.
struct OrderOp {
    const char* name;
    // True if RSTORE_NO_INDEX is a valid order for this operation; false for searches and
    // definition queries, which need an index and must answer RSTORE_E_BAD_INDEX.
    bool acceptsPhysical;
    std::function<std::int32_t(RecStore*, std::int32_t)> call;
};

// Builds a uniform list of calls so that argument checks can be tested across the whole interface.
// An operation added to the library that takes an order should get an entry here, with
// acceptsPhysical set to match.
std::vector<OrderOp> orderOps() {
    // Static, so the lambdas can use it without capturing it and it is still alive when they run
    // after this function returns.
    static Bytes key = makeRecord(20, 0);
    std::vector<OrderOp> ops;
    for (const Navigation& nav : navigations(0)) {
        // nav is captured by value because the vector being looped over is gone by the time the
        // call is made.
        ops.push_back({nav.name, true, [nav](RecStore* s, std::int32_t o) {
                           std::int32_t length = 0;
                           void* record = nullptr;
                           return nav.pointer(s, o, &length, &record);
                       }});
        ops.push_back({nav.name, true, [nav](RecStore* s, std::int32_t o) {
                           std::int32_t length = 0;
                           Bytes buffer(64);
                           return nav.copy(s, o, &length, buffer.data());
                       }});
    }
    using Find = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void**);
    using FindCopy = std::int32_t (*)(RecStore*, std::int32_t, std::int32_t*, void*);
    const std::pair<Find, FindCopy> finds[] = {
        {rstore_findEqual, rstore_findEqualCopy},
        {rstore_findLess, rstore_findLessCopy},
        {rstore_findGreater, rstore_findGreaterCopy},
        {rstore_findAtOrBefore, rstore_findAtOrBeforeCopy},
        {rstore_findAtOrAfter, rstore_findAtOrAfterCopy},
    };
    for (auto [find, findCopy] : finds) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by its plain name.
        ops.push_back({"find", false, [find = find](RecStore* s, std::int32_t o) {
                           std::int32_t length = 0;
                           // Each call works on its own copy of the key, and p carries the key in
                           // and may carry a record out, so the shared key stays unchanged between
                           // calls.
                           Bytes k = key;
                           void* p = k.data();
                           return find(s, o, &length, &p);
                       }});
        ops.push_back({"findCopy", false, [findCopy = findCopy](RecStore* s, std::int32_t o) {
                           std::int32_t length = 0;
                           // The buffer holds the search key on entry and the found record on
                           // return, so it is enlarged to leave room for more than the 8-byte key.
                           Bytes buffer = key;
                           buffer.resize(64);
                           return findCopy(s, o, &length, buffer.data());
                       }});
    }
    ops.push_back({"count", true, [](RecStore* s, std::int32_t o) {
                       std::int32_t n = 0;
                       return rstore_count(s, o, &n);
                   }});
    ops.push_back({"getPosition", true, [](RecStore* s, std::int32_t o) {
                       std::int32_t n = 0;
                       return rstore_getPosition(s, o, &n);
                   }});
    // Translation takes two orders, so it appears twice: once with the tested order as source,
    // once as target.
    ops.push_back({"translate from", true, [](RecStore* s, std::int32_t o) {
                       std::int32_t n = 0;
                       return rstore_translatePosition(s, o, 0, RSTORE_NO_INDEX, &n);
                   }});
    ops.push_back({"translate to", true, [](RecStore* s, std::int32_t o) {
                       std::int32_t n = 0;
                       return rstore_translatePosition(s, RSTORE_NO_INDEX, 0, o, &n);
                   }});
    ops.push_back({"getKeyDef", false, [](RecStore* s, std::int32_t o) {
                       KeyDef key{};
                       return rstore_getKeyDef(s, o, &key);
                   }});
    ops.push_back({"getIndexDef", false, [](RecStore* s, std::int32_t o) {
                       KeyDef key{};
                       std::int32_t length = 0;
                       const void* filter = nullptr;
                       return rstore_getIndexDef(s, o, &key, &length, &filter);
                   }});
    return ops;
}

TEST_F(CursorTest, BadOrdersAreRefusedWithoutMovingACursor) {
    std::int32_t ix = addIndex(intKey(0, 0));
    // The list of bad orders below relies on this index having number 0, which leaves slot 1 free.
    ASSERT_EQ(ix, 0);
    insertKeys({10, 20, 30});
    // The middle of three entries, so a stray move in either direction would show in the position
    // check.
    ASSERT_EQ(moveTo(ix, 1).rc, 0);
    ASSERT_EQ(moveTo(RSTORE_NO_INDEX, 0).rc, 0);

    struct BadOrder {
        std::int32_t order;
        std::int32_t expected;
    };
    const BadOrder bad[] = {
        {1, RSTORE_E_NO_SUCH_INDEX},  // inside the slots, no index
        {2, RSTORE_E_BAD_INDEX},      // equal to indexSlots
        {-2, RSTORE_E_BAD_INDEX},    {INT_MIN, RSTORE_E_BAD_INDEX}, {INT_MAX, RSTORE_E_BAD_INDEX},
    };
    for (const OrderOp& op : orderOps()) {
        for (BadOrder b : bad) {
            EXPECT_EQ(op.call(store(), b.order), b.expected) << op.name << " " << b.order;
        }
        // Only the treatment of the order is of interest. An operation that accepts physical order
        // may still fail for another reason: previous, for example, finds nothing before record 0.
        std::int32_t physical = op.call(store(), RSTORE_NO_INDEX);
        if (op.acceptsPhysical) {
            EXPECT_NE(physical, RSTORE_E_BAD_INDEX) << op.name;
        } else {
            EXPECT_EQ(physical, RSTORE_E_BAD_INDEX) << op.name;
        }
        EXPECT_EQ(position(ix), 1) << op.name;
        // Put the physical cursor back where a successful physical navigation may have left it.
        ASSERT_EQ(moveTo(RSTORE_NO_INDEX, 0).rc, 0);
    }
}

TEST_F(CursorTest, BadHandleIsRefusedByEveryOperation) {
    RecStore dead{};  // magic 0
    // Both an index number and RSTORE_NO_INDEX give the handle error, so the handle is judged
    // before the order.
    for (const OrderOp& op : orderOps()) {
        EXPECT_EQ(op.call(&dead, 0), RSTORE_E_BAD_HANDLE) << op.name;
        EXPECT_EQ(op.call(&dead, RSTORE_NO_INDEX), RSTORE_E_BAD_HANDLE) << op.name;
    }
    std::int32_t slots = 0;
    // Takes no order and so is not in orderOps; it is checked here, with a null handle as well.
    EXPECT_EQ(rstore_getIndexSlots(&dead, &slots), RSTORE_E_BAD_HANDLE);
    EXPECT_EQ(rstore_getIndexSlots(nullptr, &slots), RSTORE_E_BAD_HANDLE);
}

TEST_F(CursorTest, IndexSlotsOfANewStore) {
    std::int32_t slots = 0;
    EXPECT_EQ(rstore_getIndexSlots(store(), &slots), 0);
    // The slots exist before any index is added. BadOrdersAreRefusedWithoutMovingACursor depends
    // on this number, where 1 is an unused slot and 2 is out of range.
    EXPECT_EQ(slots, 2);
}

// ---- Translating positions ----------------------------------------------------------------

// Records: key at 0, tag at 4, a name at 8. Index 0 orders by key; index 1 takes only names
// beginning with "F" and orders them by name.
class TranslateTest : public CursorTest {
  protected:
    void SetUp() override {
        // Must come first: it creates the store that the indexes and records below go into.
        CursorTest::SetUp();
        KeyDef byName{};
        std::uint8_t image[16] = {};
        ASSERT_EQ(rstore_defineKey(&byName, 0, 1, image, image + 8, 0, RSTORE_TYPE_STRING), 0);
        // Bytes 8 and 9 form the string "F" with its terminator, at the offset where records hold
        // their name.
        Bytes filter(10, 0);
        filter[8] = 'F';
        // The order of these two calls fixes the index numbers, 0 by key and 1 by name, which the
        // translation table uses as literals.
        byKey_ = addIndex(intKey(0, 0));
        byName_ = addIndex(byName, filter.data());
        const char* names[] = {"Fries", "Apple", "Fruit", "Fig", "Bean"};
        const std::int32_t keys[] = {50, 40, 30, 20, 10};
        // Keys fall as record numbers rise, so the position by key is 4 minus the record number;
        // record 3 (key 20) is at position 1.
        for (std::int32_t r = 0; r < 5; ++r) {
            Bytes record = makeRecord(keys[r], r);
            // The extra byte copies the terminating zero, so record lengths vary with the name:
            // "Fig" gives 8 + 4 = 12 bytes.
            record.insert(record.end(), names[r], names[r] + std::strlen(names[r]) + 1);
            insert(record);
        }
        // byKey: records 4, 3, 2, 1, 0.  byName: Fig (3), Fries (0), Fruit (2).
    }
    std::int32_t translate(std::int32_t from, std::int32_t at, std::int32_t to,
                           std::int32_t* result) {
        return rstore_translatePosition(store(), from, at, to, result);
    }
    std::int32_t byKey_ = -1;
    std::int32_t byName_ = -1;
};

TEST_F(TranslateTest, PositionsMapBetweenOrders) {
    // The last column counts only when rc is 0; on an error the result must stay unwritten,
    // whatever the row says.
    struct Case {
        std::int32_t from, at, to, rc, result;
    };
    const std::int32_t K = 0, N = 1, P = RSTORE_NO_INDEX;
    // Read a row as source order, position there, target order. {N, 2, K} starts from Fruit, the
    // third name, which is record 2 with key 30, and that is position 2 by key. {P, 4, N} is Bean,
    // which the filter keeps out of the name index, so it has no position there.
    const Case cases[] = {
        {K, 0, P, 0, 4},
        {K, 4, P, 0, 0},
        {P, 3, K, 0, 1},
        {P, 3, N, 0, 0},
        {N, 2, K, 0, 2},
        {N, 1, P, 0, 0},
        {K, 3, N, RSTORE_E_NOT_FOUND, 0},  // Apple
        {P, 4, N, RSTORE_E_NOT_FOUND, 0},
        {P, 2, P, 0, 2},
        {K, 5, P, RSTORE_E_BAD_POSITION, 0},
        {K, -1, P, RSTORE_E_BAD_POSITION, 0},
        {N, 3, K, RSTORE_E_BAD_POSITION, 0},
        {P, 5, K, RSTORE_E_BAD_POSITION, 0},
        {P, -1, K, RSTORE_E_BAD_POSITION, 0},
    };
    // Guards the literals K and N, so a change in index numbering fails here and not as a set of
    // puzzling table rows.
    ASSERT_EQ(byKey_, K);
    ASSERT_EQ(byName_, N);
    // Translation is a pure query, so the three cursors are recorded once and compared after every
    // row, including those that fail.
    std::int32_t physical = position(P), key = position(K), name = position(N);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.at) + " -> " +
                     std::to_string(c.to));
        std::int32_t result = -100;
        EXPECT_EQ(translate(c.from, c.at, c.to, &result), c.rc);
        EXPECT_EQ(result, c.rc == 0 ? c.result : -100);
        EXPECT_EQ(position(P), physical);
        EXPECT_EQ(position(K), key);
        EXPECT_EQ(position(N), name);
    }
}

TEST_F(TranslateTest, DeletedRecordKeepsItsPhysicalPositionOnly) {
    deleteRecord(2);
    std::int32_t result = -100;
    // Physical to physical succeeds even for a deleted record, since the slot keeps its number;
    // only the index entry is gone, so the translation by key finds nothing.
    EXPECT_EQ(translate(RSTORE_NO_INDEX, 2, RSTORE_NO_INDEX, &result), 0);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(translate(RSTORE_NO_INDEX, 2, byKey_, &result), RSTORE_E_NOT_FOUND);
}

// ---- Index definitions --------------------------------------------------------------------

TEST_F(CursorTest, KeyDefinitionsAreReadBack) {
    // Descending and a non-zero unique mode, so that a read-back which dropped either setting
    // would not match.
    KeyDef defined = intKey(RSTORE_FLAG_DESCENDING, 1);
    std::int32_t ix = addIndex(defined);
    KeyDef read{};
    EXPECT_EQ(rstore_getKeyDef(store(), ix, &read), 0);
    EXPECT_EQ(std::memcmp(&read, &defined, sizeof read), 0);

    KeyDef viaDef{};
    std::int32_t length = -1;
    // Starts as a non-null pointer, so the null check below proves that the call writes null for
    // an index without a filter.
    const void* filter = &length;
    EXPECT_EQ(rstore_getIndexDef(store(), ix, &viaDef, &length, &filter), 0);
    EXPECT_EQ(std::memcmp(&viaDef, &defined, sizeof viaDef), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(filter, nullptr);
}

// A filter on fields at 0 (4 bytes) and 10 (2 bytes) reads back as a 12-byte record holding the
// filter bytes at their offsets and zeros between; the buffer lives until the next call.
TEST_F(CursorTest, FilterRecordHoldsTheFilterBytesAtTheirOffsets) {
    KeyDef key{};
    std::uint8_t image[16] = {};
    ASSERT_EQ(rstore_defineKey(&key, 0, 2, image, image + 0, 0, RSTORE_TYPE_INT32, image + 10, 0,
                               RSTORE_TYPE_INT16),
              0);
    // The filler byte stands outside both fields, so any 0xEE in the filter record read back would
    // mean that bytes other than the fields' own were kept.
    Bytes tmpl(16, 0xEE);
    const std::uint8_t first[4] = {1, 2, 3, 4}, second[2] = {5, 6};
    std::memcpy(tmpl.data(), first, 4);
    std::memcpy(tmpl.data() + 10, second, 2);
    std::int32_t ix = addIndex(key, tmpl.data());

    const std::size_t liveBefore = hooks_.liveBlocks();
    KeyDef read{};
    std::int32_t length = 0;
    const void* filter = nullptr;
    ASSERT_EQ(rstore_getIndexDef(store(), ix, &read, &length, &filter), 0);
    // The record ends with the last field, 10 + 2 = 12, not at the 16 bytes of the template.
    ASSERT_EQ(length, 12);
    ASSERT_NE(filter, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(filter);
    EXPECT_EQ(Bytes(bytes, bytes + 12), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 5, 6}));
    EXPECT_EQ(std::memcmp(&read, &key, sizeof read), 0);
    // Exactly one more live block: the filter record, which the store owns and the caller must not
    // free.
    EXPECT_EQ(hooks_.liveBlocks(), liveBefore + 1);

    std::int32_t slots = 0;
    EXPECT_EQ(rstore_getIndexSlots(store(), &slots), 0);
    EXPECT_EQ(hooks_.liveBlocks(), liveBefore);  // the next call released the filter record
}

TEST_F(CursorTest, StringFilterCarriesItsLengthIntoTheDefinition) {
    KeyDef key{};
    std::uint8_t image[8] = {};
    ASSERT_EQ(
        rstore_defineKey(&key, 0, 1, image, image + 2, RSTORE_FLAG_NO_CASE, RSTORE_TYPE_STRING), 0);
    // The filter string is "Fr" from offset 2 with its terminator at offset 4. The filler on both
    // sides must not appear in the result.
    Bytes tmpl = {0xEE, 0xEE, 'F', 'r', 0, 0xEE};
    std::int32_t ix = addIndex(key, tmpl.data());

    KeyDef read{};
    ASSERT_EQ(rstore_getKeyDef(store(), ix, &read), 0);
    // The length counts the terminator, so "Fr" gives 3, and the filter record below is offset 2
    // plus 3, or 5 bytes.
    EXPECT_EQ(read.fields[0].length, 3);
    EXPECT_EQ(read.fields[0].offset, 2);
    std::int32_t length = 0;
    const void* filter = nullptr;
    ASSERT_EQ(rstore_getIndexDef(store(), ix, &read, &length, &filter), 0);
    ASSERT_EQ(length, 5);
    const auto* bytes = static_cast<const std::uint8_t*>(filter);
    EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{0, 0, 'F', 'r', 0}));
}

TEST_F(CursorTest, FilterRecordAllocationFailureWritesNoDefinition) {
    KeyDef key = intKey(0, 0);
    Bytes tmpl = makeRecord(7, 0);
    std::int32_t ix = addIndex(key, tmpl.data());
    const std::size_t liveBefore = hooks_.liveBlocks();
    // Set after the index is in place, so that the failure falls in rstore_getIndexDef and not in
    // the setup.
    hooks_.failAt(1);
    KeyDef read{};
    // A marker to show that the key definition is left untouched when the call fails, whereas the
    // length and filter outputs are reset to 0 and null.
    read.fieldCount = -77;
    std::int32_t length = -1;
    const void* filter = &length;
    EXPECT_EQ(rstore_getIndexDef(store(), ix, &read, &length, &filter), RSTORE_E_NO_MEMORY);
    EXPECT_EQ(hooks_.failedCalls(), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(read.fieldCount, -77);
    // No block was gained or lost, so the failed call leaves nothing behind for the fixture's
    // release check to find.
    EXPECT_EQ(hooks_.liveBlocks(), liveBefore);
    EXPECT_EQ(rstore_checkIntegrity(store()), "");
}

}  // namespace
}  // namespace cursor_test
