// Key definitions, key order of every type, filters, uniqueness, index creation and removal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

using namespace rstore::internal;

namespace {

using rstore_support::HookSession;

// Builds record images field by field, in host byte order.
class Bytes {
  public:
    // Copies the object's own bytes with memcpy, so alignment and padding between fields play no
    // part: i16(1).i32(2) gives six bytes in a row. Returning *this is what lets the calls be
    // chained.
    template <typename T>
    Bytes& value(T v) {
        char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        bytes_.append(raw, sizeof(T));
        return *this;
    }
    Bytes& i16(std::int16_t v) { return value(v); }
    Bytes& u16(std::uint16_t v) { return value(v); }
    Bytes& i32(std::int32_t v) { return value(v); }
    Bytes& f32(float v) { return value(v); }
    Bytes& f64(double v) { return value(v); }
    // Only the address goes into the record, not the text. The text must therefore stay alive for
    // as long as the record may be compared.
    Bytes& ptr(const char* v) { return value(v); }
    Bytes& text(const std::string& v) {  // with its terminating zero byte
        bytes_.append(v);
        bytes_.push_back('\0');
        return *this;
    }
    // Adds no terminator, so a record can end in the middle of a string field. Zero bytes inside v
    // are kept, but only if v itself was built with an explicit length.
    Bytes& raw(const std::string& v) {
        bytes_.append(v);
        return *this;
    }
    // The conversion is implicit so that a finished chain can stand wherever a std::string is
    // expected, as in insert(Bytes().i32(10)) or the record lists of the case tables.
    operator std::string() const { return bytes_; }

  private:
    std::string bytes_;
};

// Field addresses for rstore_defineKey: offsets from a record image at kBase.
alignas(8) const char kBase[64] = {};
// rstore_defineKey takes addresses and stores their distance from the base, so at(10) together
// with kBase gives offset 10. The bytes of kBase are never used as a record.
const void* at(int offset) {
    return kBase + offset;
}

// A positive type is the length of a byte run, while zero and the negative codes name the other
// types. In flags, 1 means descending and 2 means case folded. Mode 0 lets equal keys into the
// index, 1 refuses the record and 2 stores it outside the index. EXPECT is used because the ASSERT
// macros need a function that returns void.
KeyDef oneField(int offset, int flags, int type, int mode = 0) {
    KeyDef key{};
    EXPECT_EQ(rstore_defineKey(&key, mode, 1, kBase, at(offset), flags, type), 0);
    return key;
}

class IndexTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store = rstore_support::makeStore();
        ASSERT_NE(store, nullptr);
    }
    // The order matters: integrity can only be tested while the store exists, and the hooks can
    // only report everything released after the destroy. A test that damages the store on purpose
    // must repair it before it ends.
    void TearDown() override {
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        EXPECT_EQ(rstore_destroy(store), 0);
        EXPECT_TRUE(hooks.allReleased()) << hooks.report();
    }

    // Integrity is tested after a refusal as well as after a success, so each failing insert in
    // these tests also shows that the store was left consistent.
    std::int32_t insert(const std::string& bytes) {
        std::int32_t rc =
            rstore_insert(store, static_cast<std::int32_t>(bytes.size()), bytes.data());
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        return rc;
    }
    // Folds two results into one: the number the store chose on success, otherwise the error code.
    // A result of 0 therefore means that index 0 was made, not just that the call succeeded.
    std::int32_t addIndex(const KeyDef& key, const void* filter = nullptr) {
        std::int32_t number = -1;
        std::int32_t rc = rstore_addIndex(store, &number, &key, filter);
        EXPECT_EQ(rstore_checkIntegrity(store), "");
        return rc == 0 ? number : rc;
    }
    // The answer can differ from what insert returns for the same record. A record that the filter
    // leaves out gives RSTORE_E_NOT_IN_INDEX here but is inserted with 0, and so is a duplicate
    // under mode 2.
    std::int32_t check(std::int32_t index, const std::string& bytes) {
        return rstore_checkRecord(store, index, static_cast<std::int32_t>(bytes.size()),
                                  bytes.data());
    }
    // Neither the table nor the number is tested. The table stays null until an index has been
    // made, so callers that may run earlier must look at store->indexes first. The slot of a
    // dropped index holds null.
    RecIndex* index(std::int32_t number) const { return store->indexes[number]; }
    // Gives record numbers in key order, not in order of insertion. An entry marked as removed
    // shows up as -1.
    std::vector<std::int32_t> entries(std::int32_t number) const {
        const RecIndex* idx = index(number);
        return treeEntries(idx);
    }

    // Being a member, the session exists before SetUp makes the store and outlives the destroy in
    // TearDown, where it is asked whether everything was released.
    HookSession hooks;
    RecStore* store = nullptr;
};

// ---- rstore_defineKey ---------------------------------------------------------------------

TEST(DefineKey, FieldCountOutsideOneToSixteenLeavesTheKeyUntouched) {
    // The values on both sides of the accepted range 1 to 16, and a negative one. The call below
    // passes the arguments of one field only, so a count of 17 has to be refused before the field
    // arguments are read.
    for (int count : {0, -1, 17}) {
        SCOPED_TRACE(count);
        KeyDef key;
        // A pattern that no valid definition would leave behind, so that a write to any part of
        // the key shows up in the memcmp.
        std::memset(&key, 0xab, sizeof key);
        KeyDef before = key;
        EXPECT_EQ(rstore_defineKey(&key, 1, count, kBase, at(0), 0, -2), RSTORE_E_BAD_FIELD_COUNT);
        EXPECT_EQ(std::memcmp(&key, &before, sizeof key), 0);
    }
}

// Negative codes and zero are stored as they are, with a width fixed by the type. A positive code
// is itself the length: 12 becomes type -6 with length 12.
TEST(DefineKey, TypeCodesGiveTheirWidths) {
    struct Case {
        int code;
        int type;
        int length;
    };
    const int pointer = static_cast<int>(sizeof(void*));
    const Case cases[] = {
        {0, 0, 2},   {-11, -11, 2},     {-1, -1, 2},   {-12, -12, 2}, {-2, -2, 4},    {-3, -3, 4},
        {-4, -4, 4}, {-5, -5, 4},       {-13, -13, 4}, {-14, -14, 4}, {-9, -9, 4},    {-10, -10, 8},
        {-7, -7, 1}, {-8, -8, pointer}, {1, -6, 1},    {12, -6, 12},  {300, -6, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        KeyDef key{};
        // Offset 5 is odd and flags 3 sets two bits at once. Both must come back unchanged
        // whatever the type, so alignment is no condition.
        ASSERT_EQ(rstore_defineKey(&key, 7, 1, kBase, at(5), 3, c.code), 0);
        EXPECT_EQ(key.fieldCount, 1);
        EXPECT_EQ(key.uniqueMode, 7);  // stored without a range test
        EXPECT_EQ(key.fields[0].offset, 5);
        EXPECT_EQ(key.fields[0].flags, 3);
        EXPECT_EQ(key.fields[0].type, c.type);
        EXPECT_EQ(key.fields[0].length, c.length);
    }
}

// The fields keep the order of the arguments, here offsets 0, 10 and 4, and are not sorted by
// offset. That order decides which field is compared first.
TEST(DefineKey, SeveralFieldsInArgumentOrder) {
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 3, kBase, at(0), 1, -2, at(10), 2, -7, at(4), 0, 6), 0);
    EXPECT_EQ(key.fieldCount, 3);
    EXPECT_EQ(key.fields[0].offset, 0);
    EXPECT_EQ(key.fields[1].offset, 10);
    EXPECT_EQ(key.fields[1].type, RSTORE_TYPE_STRING);
    EXPECT_EQ(key.fields[2].offset, 4);
    EXPECT_EQ(key.fields[2].type, RSTORE_TYPE_BYTES);
    EXPECT_EQ(key.fields[2].length, 6);
}

TEST(DefineKey, RefusedFieldsStopTheDefinition) {
    // -6 is the type stored for byte runs, but it is refused as an argument because it carries no
    // length; a byte run is asked for by its positive length.
    for (int code : {-6, -15, -100}) {
        SCOPED_TRACE(code);
        KeyDef key{};
        EXPECT_EQ(rstore_defineKey(&key, 2, 3, kBase, at(0), 0, -2, at(4), 0, code, at(8), 0, -2),
                  RSTORE_E_BAD_FIELD_TYPE);
        EXPECT_EQ(key.fieldCount, 3);  // written before the bad field was met
        EXPECT_EQ(key.uniqueMode, 2);
        EXPECT_EQ(key.fields[0].type, -2);
        EXPECT_EQ(key.fields[0].length, 4);
    }
    KeyDef key{};
    // The base lies 8 bytes into kBase and the field only 4, which makes the offset -4. A field in
    // front of its record is reported with the same code as a bad type.
    EXPECT_EQ(rstore_defineKey(&key, 0, 1, kBase + 8, at(4), 0, -2), RSTORE_E_BAD_FIELD_TYPE);
}

// ---- Key order ----------------------------------------------------------------------------

struct OrderCase {
    const char* name;
    KeyDef key;
    std::vector<std::string> records;  // inserted as records 0, 1, 2, ...
    std::vector<std::int32_t> order;   // record numbers in index order
};

std::vector<OrderCase> orderCases() {
    // The string pointer cases store these addresses in their records. String literals live as
    // long as the program, so the pointers are still good after this function has returned.
    static const char* pear = "pear";
    static const char* fig = "Fig";
    static const char* apple = "apple";
    KeyDef twoFields{};
    // Descending first field, ascending second. For (1,5), (2,1), (1,3), (2,9) the pairs starting
    // with 2 come first, 1 before 9, then those starting with 1, 3 before 5. That gives records 1,
    // 3, 2, 0.
    EXPECT_EQ(rstore_defineKey(&twoFields, 0, 2, kBase, at(0), 1, 0, at(2), 0, 0), 0);
    auto pair = [](std::int16_t a, std::int16_t b) { return std::string(Bytes().i16(a).i16(b)); };
    // Neighbouring values, the smallest step the type can show here. A comparison that turned the
    // difference into an integer would call them equal and lose the expected order.
    float fNext = std::nextafter(1.5f, 2.0f);
    double dNext = std::nextafter(2.0, 3.0);
    // In the unsigned case -1 is stored as the bits of 65535 and so sorts after 300. Folding goes
    // to small letters: '[' (91) comes before 'a' (97), whereas folding to capitals would put it
    // after 'Z' (90). Bytes above 127 compare as unsigned, which places "zz" before "\xC4x".
    return {
        {"signed 16",
         oneField(0, 0, 0),
         {Bytes().i16(1), Bytes().i16(-1), Bytes().i16(300), Bytes().i16(-300)},
         {3, 1, 0, 2}},
        {"signed 16, code -11", oneField(0, 0, -11), {Bytes().i16(1), Bytes().i16(-1)}, {1, 0}},
        {"unsigned 16",
         oneField(0, 0, -1),
         {Bytes().i16(1), Bytes().i16(-1), Bytes().i16(300)},
         {0, 2, 1}},
        {"unsigned 16, code -12",
         oneField(0, 0, -12),
         {Bytes().u16(65535), Bytes().u16(1)},
         {1, 0}},
        {"signed 32",
         oneField(0, 0, -2),
         {Bytes().i32(5), Bytes().i32(-70000), Bytes().i32(70000), Bytes().i32(0)},
         {1, 3, 0, 2}},
        {"signed 32, code -14, at an odd offset",
         oneField(3, 0, -14),
         {Bytes().raw("abc").i32(2), Bytes().raw("xyz").i32(-2)},
         {1, 0}},
        {"descending signed 32",
         oneField(0, 1, -3),
         {Bytes().i32(5), Bytes().i32(-70000), Bytes().i32(70000)},
         {2, 0, 1}},
        {"float",
         oneField(0, 0, -9),
         {Bytes().f32(1.5f), Bytes().f32(-0.25f), Bytes().f32(1e30f), Bytes().f32(-1e30f),
          Bytes().f32(fNext)},
         {3, 1, 0, 4, 2}},
        {"descending double",
         oneField(0, 1, -10),
         {Bytes().f64(2.0), Bytes().f64(-3.5), Bytes().f64(dNext), Bytes().f64(1e-300)},
         {2, 0, 3, 1}},
        {"two fields, first descending",
         twoFields,
         {pair(1, 5), pair(2, 1), pair(1, 3), pair(2, 9)},
         {1, 3, 2, 0}},
        {"string, exact",
         oneField(0, 0, -7),
         {Bytes().text("apple"), Bytes().text("Banana"), Bytes().text("banana"),
          Bytes().text("Apple")},
         {3, 1, 0, 2}},
        {"string, other flags are exact and ascending",
         oneField(0, 4, -7),
         {Bytes().text("b"), Bytes().text("B"), Bytes().text("a")},
         {1, 2, 0}},
        {"string, case folded, shorter first",
         oneField(0, 2, -7),
         {Bytes().text("apple"), Bytes().text("Banana"), Bytes().text("cherry"),
          Bytes().text("APPLE2"), Bytes().text("[")},
         {4, 0, 3, 1, 2}},  // '[' (91) lies between the capitals and the small letters
        {"string, bytes above 127 are not folded",
         oneField(0, 2, -7),
         {Bytes().text("\xC4x"), Bytes().text("\xE4x"), Bytes().text("zz")},
         {2, 0, 1}},
        {"string, descending and folded",
         oneField(0, 3, -7),
         {Bytes().text("b"), Bytes().text("A"), Bytes().text("c")},
         {2, 0, 1}},
        {"byte run, folded, zero bytes compared",
         oneField(0, 2, 3),
         {Bytes().raw(std::string("b\0A", 3)), Bytes().raw(std::string("a\0C", 3)),
          Bytes().raw(std::string("A\0b", 3))},
         {2, 1, 0}},
        {"byte run, exact, zero bytes do not end it",
         oneField(0, 0, 4),
         {Bytes().raw(std::string("ab\0y", 4)), Bytes().raw(std::string("ab\0x", 4)),
          Bytes().raw(std::string("aB\0z", 4))},
         {2, 1, 0}},
        {"string pointers",
         oneField(0, 0, -8),
         {Bytes().ptr(pear), Bytes().ptr(fig), Bytes().ptr(apple)},
         {1, 2, 0}},
        {"string pointers, folded",
         oneField(0, 2, -8),
         {Bytes().ptr(pear), Bytes().ptr(fig), Bytes().ptr(apple)},
         {2, 1, 0}},
    };
}

// Each order is tested twice: once built up insert by insert, once made in one go on the filled
// store. No case holds two equal keys, so a single order is right for both.
TEST(KeyOrder, EveryTypeAndFlag) {
    for (const OrderCase& c : orderCases()) {
        SCOPED_TRACE(c.name);
        HookSession localHooks;  // a store per case, released before the next
        RecStore* s = rstore_support::makeStore();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(rstore_addIndexAt(s, 0, &c.key, nullptr), 0);
        for (const std::string& r : c.records) {
            ASSERT_EQ(rstore_insert(s, static_cast<std::int32_t>(r.size()), r.data()), 0);
            ASSERT_EQ(rstore_checkIntegrity(s), "");
        }
        // The pointer is good only until the index is dropped, which is why it is fetched again
        // for the second index.
        RecIndex* idx = s->indexes[0];
        EXPECT_EQ(treeEntries(idx), c.order);
        // The same order when the index is made on the filled store.
        ASSERT_EQ(rstore_dropIndex(s, 0), 0);
        // Number 1 instead of 0, so the second round also uses another slot of the index table.
        ASSERT_EQ(rstore_addIndexAt(s, 1, &c.key, nullptr), 0);
        idx = s->indexes[1];
        EXPECT_EQ(treeEntries(idx), c.order);
        EXPECT_EQ(rstore_checkIntegrity(s), "");
        EXPECT_EQ(rstore_destroy(s), 0);
        EXPECT_TRUE(localHooks.allReleased()) << localHooks.report();
    }
}

// compareKeys on buffers of known length never reads past them: a string that runs to the end
// of its buffer ends there, and a field missing from a short buffer sorts first.
TEST(CompareKeys, BoundedByTheBufferLengths) {
    // An index outside any store, with nothing but its key filled in. The comparison needs no more
    // than the key, the two buffers and their lengths.
    RecIndex text{};
    text.key = oneField(0, 0, RSTORE_TYPE_STRING);
    // The number takes bytes 2 to 5, so a buffer needs six bytes to hold it. Both "xy" and "xyz"
    // count as lacking the field, and two buffers that lack it are equal.
    RecIndex number{};
    number.key = oneField(2, 0, RSTORE_TYPE_INT32);
    struct Case {
        const char* name;
        const RecIndex* index;
        std::string a;
        std::int32_t aLength;  // -1: unknown
        std::string b;
        std::int32_t bLength;
        int sign;
    };
    // The length is given explicitly because a string built from the literal alone would stop at
    // the zero byte and lose it.
    const std::string abcz("abc\0", 4);
    // In "both unterminated" the second buffer is "abcd" with a stated length of 3. The 'd' must
    // be ignored, so the stated length decides and not the bytes that follow.
    const Case cases[] = {
        {"unterminated equals terminated", &text, "abc", 3, abcz, -1, 0},
        {"both unterminated", &text, "abc", 3, "abcd", 3, 0},
        {"unterminated prefix", &text, "ab", 2, abcz, -1, -1},
        {"unterminated longer", &text, "abcd", 4, std::string("abc\0", 4), 4, 1},
        {"unterminated differs", &text, "abd", 3, abcz, 4, 1},
        {"field missing from the record", &number, "xy", 2, "xy\1\0\0\0", 6, -1},
        {"field missing from the key", &number, "xy\1\0\0\0", 6, "xy", 2, 1},
        {"field missing from both", &number, "xy", 2, "xyz", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact-size heap copies, so that the sanitizer sees any read past them.
        std::vector<char> a(c.a.begin(), c.a.end());
        std::vector<char> b(c.b.begin(), c.b.end());
        std::int32_t result = compareKeys(c.index, a.data(), c.aLength, b.data(), c.bLength);
        // Reduces the result to -1, 0 or 1, since only its sign is of interest and not its size.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
    }
}

// The runs differ only behind a zero byte. A comparison that stopped there, as for strings, would
// find a\0B and a\0C equal. With the length unknown (-1) the run still ends after the 3 bytes
// given by the key.
TEST(CompareKeys, FoldedByteRunsCompareEveryByte) {
    RecIndex run{};
    run.key = oneField(0, 2, 3);
    const std::string aBigB("a\0B", 3);
    const std::string bigAb("A\0b", 3);
    const std::string aBigC("a\0C", 3);
    EXPECT_EQ(compareKeys(&run, aBigB.data(), 3, bigAb.data(), 3), 0);
    EXPECT_LT(compareKeys(&run, aBigB.data(), 3, aBigC.data(), 3), 0);
    EXPECT_GT(compareKeys(&run, aBigC.data(), 3, bigAb.data(), -1), 0);
}

// The pairs are ones that a shortcut would get wrong: -2.5 and -2.25 differ by less than one, so
// an integer difference is 0, and -0.0 equals 0.0 although their bytes differ.
TEST(CompareKeys, FloatsCompareByValue) {
    RecIndex f{};
    f.key = oneField(0, 0, RSTORE_TYPE_FLOAT);
    RecIndex d{};
    d.key = oneField(0, 0, RSTORE_TYPE_DOUBLE);
    auto cmp = [](const RecIndex& idx, const std::string& a, const std::string& b) {
        std::int32_t r = compareKeys(&idx, a.data(), static_cast<std::int32_t>(a.size()), b.data(),
                                     static_cast<std::int32_t>(b.size()));
        return (r > 0) - (r < 0);
    };
    // The smallest positive double. It would become zero if the comparison went through float, and
    // then equal the 0.0 it is compared with.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(cmp(d, Bytes().f64(0.0), Bytes().f64(tiny)), -1);
    EXPECT_EQ(cmp(d, Bytes().f64(-0.0), Bytes().f64(0.0)), 0);
    EXPECT_EQ(cmp(f, Bytes().f32(-2.5f), Bytes().f32(-2.25f)), -1);
    // NaN sorts after every number, equal to itself, so the order stays total.
    EXPECT_EQ(cmp(f, Bytes().f32(nan), Bytes().f32(1e38f)), 1);
    EXPECT_EQ(cmp(f, Bytes().f32(nan), Bytes().f32(nan)), 0);
}

// ---- Filters ------------------------------------------------------------------------------

struct FilterCase {
    const char* name;
    KeyDef key;
    // Laid out like a record: the template's bytes are read at the offsets of the key's fields,
    // and whatever lies outside the fields is ignored.
    std::string filter;
    std::vector<std::string> records;
    // Runs parallel to records: taken[r] tells whether records[r] gets into the index.
    std::vector<bool> taken;
};

TEST_F(IndexTest, FiltersTakeOnlyMatchingRecords) {
    // A filter string matches as a prefix, so "Fr" takes "Fruit" but not "F". In a byte run each
    // zero byte matches anything: "a\0C" at offset 1, folded, takes "xabc" and refuses "xabd". A
    // zero number takes any number, yet a record too short to hold the field is still left out. 7
    // + 256 shares its low byte with 7, so it is refused only if the whole number is compared.
    const std::vector<FilterCase> cases = {
        {"string prefix",
         oneField(0, 0, -7),
         Bytes().text("Fr"),
         {Bytes().text("Fruit"), Bytes().text("Fries"), Bytes().text("Apple"),
          Bytes().text("FRUIT"), Bytes().text("F"), Bytes().text("Fr"), Bytes().raw("F")},
         {true, true, false, false, false, true, false}},
        {"string prefix, folded",
         oneField(0, 2, -7),
         Bytes().text("Fr"),
         {Bytes().text("Fruit"), Bytes().text("FRUIT"), Bytes().text("fries"),
          Bytes().text("Apple")},
         {true, true, true, false}},
        {"empty template string",
         oneField(2, 0, -7),
         Bytes().raw("zz").text(""),
         {Bytes().raw("ab").text("x"), Bytes().raw("ab").text(""), Bytes().raw("ab"),
          Bytes().raw("abc")},
         {true, true, false, true}},
        {"zero number matches any",
         oneField(0, 0, -2),
         Bytes().i32(0),
         {Bytes().i32(7), Bytes().i32(-1), Bytes().i32(0), Bytes().i16(7)},
         {true, true, true, false}},
        {"non-zero number matches exactly",
         oneField(0, 0, -2),
         Bytes().i32(7),
         {Bytes().i32(7), Bytes().i32(-7), Bytes().i32(0), Bytes().i32(7 + 256)},
         {true, false, false, false}},
        {"byte run with wildcard bytes",
         oneField(1, 2, 3),
         Bytes().raw(std::string("-a\0C", 4)),
         {Bytes().raw("xabc"), Bytes().raw("xAzC"), Bytes().raw("xabd"), Bytes().raw("xab")},
         {true, true, false, false}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the record numbers at 0 again. The expected list below relies on it, as it uses
        // the position r in the case as the record number.
        ASSERT_EQ(rstore_clear(store, 1), 0);
        // On the first pass no index has been made and the table is still null, so it must be
        // tested before index(0) reads from it.
        if (store->indexes != nullptr && index(0) != nullptr) {
            ASSERT_EQ(rstore_dropIndex(store, 0), 0);
        }
        ASSERT_EQ(addIndex(c.key, c.filter.data()), 0);
        std::vector<std::int32_t> expected;
        for (std::size_t r = 0; r < c.records.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(check(0, c.records[r]), c.taken[r] ? 0 : RSTORE_E_NOT_IN_INDEX);
            ASSERT_EQ(insert(c.records[r]), 0);  // filtered out is no failure
            if (c.taken[r]) {
                // Records that are filtered out are stored too and use up a number, so r stays
                // equal to the record number even after a miss.
                expected.push_back(static_cast<std::int32_t>(r));
            }
        }
        std::vector<std::int32_t> got = entries(0);
        // The entries come in key order while expected is in order of insertion. Sorting leaves
        // only the question of which records were taken.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

// The filter keeps the fields alone, without gaps and in key order: 4 bytes for the number, 4 for
// "Fru" with its zero byte, 2 for the byte run, 10 in all. In the template they lie at offsets 4,
// 10 and 0.
TEST_F(IndexTest, FilterIsPackedAndStringFieldsTakeTheTemplateLength) {
    KeyDef key{};
    ASSERT_EQ(rstore_defineKey(&key, 0, 3, kBase, at(4), 0, -2, at(10), 2, -7, at(0), 0, 2), 0);
    std::string tmpl = Bytes().raw("ab").raw("..").i32(9).raw("..").text("Fru");
    ASSERT_EQ(addIndex(key, tmpl.data()), 0);
    const RecIndex* idx = index(0);
    EXPECT_EQ(idx->key.fields[1].length, 4);  // "Fru" and its zero byte
    EXPECT_EQ(idx->key.fields[0].length, 4);
    ASSERT_EQ(idx->filterLength, 10);
    std::string packed(reinterpret_cast<const char*>(idx->filter), 10);
    EXPECT_EQ(packed, std::string(Bytes().i32(9).raw("Fru").raw(std::string(1, '\0')).raw("ab")));
    tmpl.assign(tmpl.size(), '#');  // the template was copied
    // Only the string field is folded, so "FRUIT" passes. The byte run has no flags, which is why
    // "aB" fails below although "ab" matches.
    EXPECT_EQ(check(0, Bytes().raw("ab..").i32(9).raw("..").text("FRUIT")), 0);
    EXPECT_EQ(check(0, Bytes().raw("ab..").i32(9).raw("..").text("Fr")), RSTORE_E_NOT_IN_INDEX);
    EXPECT_EQ(check(0, Bytes().raw("aB..").i32(9).raw("..").text("Fruit")), RSTORE_E_NOT_IN_INDEX);
}

// ---- The length test ----------------------------------------------------------------------

TEST_F(IndexTest, ShortRecordsFailUnfilteredIndexesAndSkipFilteredOnes) {
    ASSERT_EQ(addIndex(oneField(4, 0, -2)), 0);
    const std::string shortRecord = "abcdefg";  // 7 bytes: the field at 4 needs 8
    EXPECT_EQ(check(0, shortRecord), RSTORE_E_SHORT_RECORD);
    EXPECT_EQ(insert(shortRecord), RSTORE_E_SHORT_RECORD);
    EXPECT_EQ(store->slotCount, 0);
    EXPECT_EQ(insert("abcdefgh"), 0);

    // A template of zeros takes any number, so only the length can keep a record out of this
    // index. Being filtered, the index then skips a short record instead of refusing it.
    std::string zeros(8, '\0');
    ASSERT_EQ(addIndex(oneField(4, 0, -2), zeros.data()), 1);
    EXPECT_EQ(check(1, shortRecord), RSTORE_E_NOT_IN_INDEX);
    // As long as the unfiltered index 0 exists, it would go on refusing the short record for the
    // whole store.
    ASSERT_EQ(rstore_dropIndex(store, 0), 0);
    EXPECT_EQ(insert(shortRecord), 0);
    // Record 0 was entered when the index was made. The short record 1 is stored but has no entry,
    // hence one entry for two slots.
    EXPECT_EQ(entries(1), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(store->slotCount, 2);
}

// A string field at offset 4 asks for 5 bytes, however long the text may be. The number in the
// test above needed its full width.
TEST_F(IndexTest, StringFieldNeedsOnlyItsFirstByte) {
    ASSERT_EQ(addIndex(oneField(4, 0, -7)), 0);
    EXPECT_EQ(check(0, "abcd"), RSTORE_E_SHORT_RECORD);
    EXPECT_EQ(check(0, "abcdX"), 0);
    ASSERT_EQ(insert("abcdX"), 0);   // unterminated: the text ends with the record
    ASSERT_EQ(insert("abcdXY"), 0);  // sorts after it
    ASSERT_EQ(insert(std::string("abcdX\0", 6)), 0);
    std::vector<std::int32_t> order = entries(0);
    ASSERT_EQ(order.size(), 3u);
    // Records 0 and 2 have equal keys, "X" with and without its zero byte, so their order among
    // themselves is left open. Only the longer "XY" has a fixed place, at the end.
    EXPECT_EQ(order[2], 1);
}

// ---- Uniqueness ---------------------------------------------------------------------------

TEST_F(IndexTest, ModeOneRefusesAnEqualKeyAndChangesNothing) {
    // The key is the folded string alone. "FRUIT" with 3 behind it therefore collides with "Fruit"
    // with 1, although the records differ.
    ASSERT_EQ(addIndex(oneField(0, 2, -7, 1)), 0);
    ASSERT_EQ(insert(Bytes().text("Fruit").i32(1)), 0);
    ASSERT_EQ(insert(Bytes().text("Apple").i32(2)), 0);
    // A copy, not a pointer: the page's free-space figures before the refusal have to survive for
    // the comparison below.
    const StorePage page = *store->pages;
    EXPECT_EQ(check(0, Bytes().text("FRUIT")), RSTORE_E_DUPLICATE);
    EXPECT_EQ(insert(Bytes().text("FRUIT").i32(3)), RSTORE_E_DUPLICATE);
    EXPECT_EQ(store->slotCount, 2);
    EXPECT_EQ(store->currentRecord, 1);
    EXPECT_EQ(index(0)->count, 2);
    EXPECT_EQ(store->pages->firstFree, page.firstFree);
    EXPECT_EQ(store->pages->largestFree, page.largestFree);
    EXPECT_EQ(insert(Bytes().text("Fig").i32(4)), 0);
    EXPECT_EQ(store->currentRecord, 2);  // the refused record's number went to the next one
}

// The second 10 becomes record 1 and the current record, but gets no entry. The check reports it
// as a duplicate while the insert succeeds, and the index cursor stays on the entry of record 0.
TEST_F(IndexTest, ModeTwoStoresDuplicatesOutsideTheIndex) {
    ASSERT_EQ(addIndex(oneField(0, 0, -2, 2)), 0);
    ASSERT_EQ(insert(Bytes().i32(10)), 0);
    EXPECT_EQ(check(0, Bytes().i32(10)), RSTORE_E_DUPLICATE);
    ASSERT_EQ(insert(Bytes().i32(10)), 0);
    EXPECT_EQ(store->slotCount, 2);
    EXPECT_EQ(store->currentRecord, 1);
    EXPECT_EQ(entries(0), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(cursorOf(index(0)), 0);
}

// Keys 10, 20, 20, 20, 30 inserted in that order: each new 20 goes in front of the equal entry
// the binary search meets.
class DuplicateRunTest : public IndexTest {
  protected:
    void fill(std::int32_t mode) {
        ASSERT_EQ(addIndex(oneField(0, 0, -2, mode)), 0);
        for (std::int32_t v : {10, 20, 20, 20, 30}) {
            ASSERT_EQ(insert(Bytes().i32(v)), 0);
        }
    }
    // Gives 1 when an equal entry is found and 0 when there is none. In the second case position
    // is the place where the value would be inserted.
    std::int32_t search(std::int32_t value, std::int32_t kind, std::int32_t* position) {
        std::string key = Bytes().i32(value);
        return indexSearch(index(0), key.data(), position, kind);
    }
};

TEST_F(DuplicateRunTest, NewDuplicatesGoInFrontOfTheEntryMet) {
    fill(0);
    // Record 1 is the first 20. Record 2 goes in front of it, and record 3 meets record 2 in the
    // middle of three entries and goes in front of that. The run therefore reads 3, 2, 1 between
    // the 10 and the 30.
    EXPECT_EQ(entries(0), (std::vector<std::int32_t>{0, 3, 2, 1, 4}));
    EXPECT_EQ(cursorOf(index(0)), 4);
}

// The 20s stand at positions 1 to 3 of five. FIRST gives 1 and LAST gives 3, while ANY stops at
// the middle entry, 2. A missing value gives the place it would take: 25 gives 4 and 35 gives 5. A
// bad kind is noticed only once an equal entry is met, so 25 with kind 9 still gives 0.
TEST_F(DuplicateRunTest, MatchKinds) {
    fill(0);
    struct Case {
        std::int32_t value;
        std::int32_t kind;
        std::int32_t rc;
        std::int32_t position;
    };
    // A single equal entry (10, 30) is the one met whatever the kind; a bad kind is still bad.
    const Case cases[] = {
        {20, RSTORE_MATCH_FIRST, 1, 1}, {20, RSTORE_MATCH_LAST, 1, 3},
        {20, RSTORE_MATCH_ANY, 1, 2},   {10, RSTORE_MATCH_LAST, 1, 0},
        {30, RSTORE_MATCH_FIRST, 1, 4}, {25, RSTORE_MATCH_FIRST, 0, 4},
        {5, RSTORE_MATCH_LAST, 0, 0},   {35, RSTORE_MATCH_ANY, 0, 5},
        {20, 9, RSTORE_E_BAD_MODE, 0},  {25, 9, 0, 4},
        {30, RSTORE_MATCH_ANY, 1, 4},   {10, 9, RSTORE_E_BAD_MODE, 0},
        {30, 9, RSTORE_E_BAD_MODE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " kind " + std::to_string(c.kind));
        // A value that no search returns, so a position that was not written cannot pass for a
        // correct one.
        std::int32_t position = -7;
        EXPECT_EQ(search(c.value, c.kind, &position), c.rc);
        if (c.rc >= 0) {
            EXPECT_EQ(position, c.position);
        }
    }
}

// Mode 5 lets the duplicates in as mode 0 does, but the search does not look at the kind: FIRST
// stays at position 2 instead of moving to 1, and kind 9 raises no error.
TEST_F(DuplicateRunTest, OtherModesAcceptDuplicatesButStopAtTheEntryMet) {
    fill(5);
    EXPECT_EQ(index(0)->count, 5);
    std::int32_t position = -1;
    EXPECT_EQ(search(20, RSTORE_MATCH_FIRST, &position), 1);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(search(20, 9, &position), 1);
    EXPECT_EQ(position, 2);
}

TEST_F(DuplicateRunTest, SearchReportsAMarkedEntry) {
    fill(0);
    // Must come before the removal: it is in this state that indexRemove marks the entry and
    // leaves the others where they are.
    setIndexState(index(0), IndexState::Suspended);
    ASSERT_EQ(indexRemove(index(0), 2), 0);  // entry 2 becomes -1, count stays
    EXPECT_EQ(entries(0), (std::vector<std::int32_t>{0, 3, -1, 1, 4}));
    // Record 77 was never in the index; removing it succeeds and changes nothing.
    EXPECT_EQ(indexRemove(index(0), 77), 0);
    EXPECT_EQ(index(0)->count, 5);
    std::int32_t position = 0;
    // The search over five entries starts at the middle one, position 2, which is now the marked
    // entry without a record to compare.
    EXPECT_EQ(search(20, RSTORE_MATCH_ANY, &position), RSTORE_E_EMPTY_SLOT);
    EXPECT_EQ(check(0, "x"), 0);  // a suspended index takes anything, testing nothing
    // The record is still stored, so put the entry back before the store is checked.
    *treeEntrySlot(index(0), 2) = 2;
    // The locator leads from a record number to the leaf holding its entry. The cast relies on the
    // root being a leaf, which holds while the few entries fit into a single node.
    index(0)->locator[2] = static_cast<TreeLeaf*>(index(0)->root);
    index(0)->state = IndexState::Ordered;
    index(0)->imagesTrusted = true;
}

// ---- Creation and removal -----------------------------------------------------------------

TEST_F(IndexTest, IndexNumbers) {
    // The store offers two index slots by default, so the third request finds none free and number
    // 2 is out of range. A number in range with no index behind it has an error code of its own.
    const KeyDef key = oneField(0, 0, -2);
    EXPECT_EQ(addIndex(key), 0);
    EXPECT_EQ(addIndex(key), 1);
    EXPECT_EQ(addIndex(key), RSTORE_E_NO_FREE_INDEX);
    EXPECT_EQ(rstore_addIndexAt(store, 1, &key, nullptr), RSTORE_E_INDEX_EXISTS);
    EXPECT_EQ(rstore_addIndexAt(store, 2, &key, nullptr), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(rstore_addIndexAt(store, -1, &key, nullptr), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(rstore_dropIndex(store, 0), 0);
    EXPECT_EQ(index(0), nullptr);
    EXPECT_EQ(rstore_dropIndex(store, 0), RSTORE_E_NO_SUCH_INDEX);
    EXPECT_EQ(rstore_dropIndex(store, 2), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(rstore_dropIndex(store, -1), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(rstore_checkRecord(store, 0, 4, "abcd"), RSTORE_E_NO_SUCH_INDEX);
    EXPECT_EQ(rstore_checkRecord(store, 3, 4, "abcd"), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(addIndex(key), 0);  // the lowest free number again
    EXPECT_EQ(store->indexes[0]->number, 0);
}

TEST_F(IndexTest, NumberChecksComeBeforeTheIndexTable) {
    const KeyDef key = oneField(0, 0, -2);
    // Number 0 is in range, so the answer is that there is no such index even though no table
    // exists yet. Failing calls do not create the table either.
    EXPECT_EQ(rstore_dropIndex(store, 0), RSTORE_E_NO_SUCH_INDEX);
    EXPECT_EQ(rstore_addIndexAt(store, 2, &key, nullptr), RSTORE_E_BAD_INDEX);
    EXPECT_EQ(store->indexes, nullptr);
    // The slot count is changed while the table is still null, so there is no table made for
    // another count. With three slots number 2 becomes valid, and addIndex still picks 0 as the
    // lowest free one.
    store->indexSlots = 0;
    EXPECT_EQ(addIndex(key), RSTORE_E_NO_FREE_INDEX);
    store->indexSlots = 3;
    EXPECT_EQ(rstore_addIndexAt(store, 2, &key, nullptr), 0);
    EXPECT_EQ(addIndex(key), 0);
}

// These keys are changed by hand after rstore_defineKey, so its tests no longer vouch for them and
// adding the index has to test each field again.
TEST_F(IndexTest, MalformedKeyDefinitionsAreRefused) {
    struct Case {
        const char* name;
        KeyDef key;
        std::int32_t rc;
    };
    KeyDef good = oneField(0, 0, -2);
    // Works on a copy of good, so each case differs from a valid key in one respect and no change
    // carries over into the next case.
    auto with = [&](auto change) {
        KeyDef k = good;
        change(k);
        return k;
    };
    const Case cases[] = {
        {"no fields", with([](KeyDef& k) { k.fieldCount = 0; }), RSTORE_E_BAD_FIELD_COUNT},
        {"17 fields", with([](KeyDef& k) { k.fieldCount = 17; }), RSTORE_E_BAD_FIELD_COUNT},
        {"unknown type", with([](KeyDef& k) { k.fields[0].type = -15; }), RSTORE_E_BAD_FIELD_TYPE},
        {"positive type", with([](KeyDef& k) { k.fields[0].type = 4; }), RSTORE_E_BAD_FIELD_TYPE},
        {"width of another type", with([](KeyDef& k) { k.fields[0].length = 2; }),
         RSTORE_E_BAD_FIELD_TYPE},
        {"negative offset", with([](KeyDef& k) { k.fields[0].offset = -4; }),
         RSTORE_E_BAD_FIELD_TYPE},
        {"empty byte run", with([](KeyDef& k) {
             // All zero but the type, so the run has length 0. rstore_defineKey could not produce
             // this, because there a 0 means a signed 16-bit number.
             k.fields[0] = {0, 0, 0, RSTORE_TYPE_BYTES};
         }),
         RSTORE_E_BAD_FIELD_TYPE},
    };
    std::size_t live = hooks.liveBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rstore_addIndexAt(store, 0, &c.key, nullptr), c.rc);
        EXPECT_EQ(hooks.liveBlocks(), live);
    }
    EXPECT_EQ(rstore_addIndexAt(store, 0, nullptr, nullptr), RSTORE_E_NO_KEY);
    // The unchanged key is accepted in the same slot, which shows that the refusals came from the
    // changes and left the slot free.
    EXPECT_EQ(rstore_addIndexAt(store, 0, &good, nullptr), 0);
}

// An index made on a filled store enters every stored record, by its uniqueness rule.
TEST_F(IndexTest, CreationOnAFilledStore) {
    // Records 1 and 3 both hold 10. The three modes below differ only in what they do with record
    // 3.
    for (std::int32_t v : {30, 10, 40, 10, 20}) {
        ASSERT_EQ(insert(Bytes().i32(v)), 0);
    }
    ASSERT_EQ(addIndex(oneField(0, 1, -2)), 0);  // descending, a different order to keep
    const std::vector<std::int32_t> other = entries(0);
    const std::size_t live = hooks.liveBlocks();
    // The index itself, its tree's nodes, its spare nodes, its node table and its locator table.
    const auto blocksOfIndex0 =
        static_cast<std::size_t>(1 + index(0)->nodes + index(0)->spareCount + 2);

    // Record 3 repeats the key of record 1, and under mode 1 a single duplicate makes the whole
    // creation fail.
    EXPECT_EQ(addIndex(oneField(0, 0, -2, 1)), RSTORE_E_DUPLICATE);
    EXPECT_EQ(index(1), nullptr);
    EXPECT_EQ(hooks.liveBlocks(), live);  // nothing of it remains
    EXPECT_EQ(entries(0), other);

    ASSERT_EQ(addIndex(oneField(0, 0, -2, 2)), 1);
    EXPECT_EQ(entries(1), (std::vector<std::int32_t>{1, 4, 0, 2}));  // record 3 left out
    EXPECT_EQ(cursorOf(index(1)), 1);  // where the last record entered (4) went
    ASSERT_EQ(rstore_dropIndex(store, 1), 0);

    ASSERT_EQ(addIndex(oneField(0, 0, -2, 0)), 1);
    EXPECT_EQ(index(1)->count, 5);
    // The keys now read 10, 10, 20, 30, 40. The last record entered, number 4 with 20, stands at
    // position 2 instead of 1 because both 10s are in.
    EXPECT_EQ(cursorOf(index(1)), 2);
    ASSERT_EQ(rstore_dropIndex(store, 1), 0);

    // No record holds 99, so the index is made without entries: the call succeeds and the tree has
    // no root.
    std::string none = Bytes().i32(99);
    ASSERT_EQ(addIndex(oneField(0, 0, -2, 0), none.data()), 1);
    EXPECT_EQ(index(1)->count, 0);
    EXPECT_EQ(cursorOf(index(1)), 0);
    EXPECT_EQ(index(1)->root, nullptr);
    ASSERT_EQ(rstore_dropIndex(store, 1), 0);

    ASSERT_EQ(insert("ab"), RSTORE_E_SHORT_RECORD);  // index 0 still refuses it
    ASSERT_EQ(rstore_dropIndex(store, 0), 0);
    ASSERT_EQ(insert("ab"), 0);
    // With index 0 gone the two-byte record could be stored. It is too short for the four-byte
    // field, so no unfiltered index on that field can be made any more.
    EXPECT_EQ(addIndex(oneField(0, 0, -2)), RSTORE_E_SHORT_RECORD);
    EXPECT_EQ(store->indexes[0], nullptr);
    EXPECT_EQ(hooks.liveBlocks(), live - blocksOfIndex0);  // index 0 and its entries are gone
}

// A record refused by a later index leaves the earlier ones as they were; their cursors stay
// where the record stood.
TEST_F(IndexTest, RefusalUndoesTheIndexesThatTookTheRecord) {
    // Index 0 accepts duplicates and takes the record first; index 1 is unique on the second
    // number and refuses it afterwards. Only this order makes the store take an entry out again.
    ASSERT_EQ(addIndex(oneField(0, 0, -2)), 0);
    ASSERT_EQ(addIndex(oneField(4, 0, -2, 1)), 1);
    ASSERT_EQ(insert(Bytes().i32(5).i32(1)), 0);
    ASSERT_EQ(insert(Bytes().i32(9).i32(2)), 0);
    ASSERT_EQ(insert(Bytes().i32(1).i32(3)), 0);
    setCursor(index(0), 2);
    // The 7 fits into index 0, but 2 is already the second number of record 1.
    EXPECT_EQ(insert(Bytes().i32(7).i32(2)), RSTORE_E_DUPLICATE);
    EXPECT_EQ(entries(0), (std::vector<std::int32_t>{2, 0, 1}));
    EXPECT_EQ(cursorOf(index(0)), 2);  // the refused 7 stood between 5 and 9
    EXPECT_EQ(store->currentRecord, 2);
    EXPECT_EQ(store->slotCount, 3);

    // A number taken from the free-slot stack goes back onto it.
    ASSERT_EQ(rstore_moveTo(store, -1, 0, nullptr, nullptr), 0);
    // Deletes the current record, number 0, and so leaves its number on the free-slot stack for
    // the next insert.
    ASSERT_EQ(rstore_delete(store, -1), 0);
    ASSERT_EQ(store->freeSlotCount, 1);
    EXPECT_EQ(insert(Bytes().i32(7).i32(3)), RSTORE_E_DUPLICATE);
    EXPECT_EQ(store->freeSlotCount, 1);
    EXPECT_EQ(store->freeSlots[0], 0);
    // The second number 4 is new, so the record is accepted and takes over the freed number 0
    // instead of getting number 3.
    EXPECT_EQ(insert(Bytes().i32(7).i32(4)), 0);
    EXPECT_EQ(store->currentRecord, 0);
}

}  // namespace
