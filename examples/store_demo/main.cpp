// A small program using the installed NutrovaDb record store: it builds a store of foods with two
// indexes, searches it in both forms, updates records in place, saves it to a store file, loads
// the file into a new store and searches that one too.
//
//     store_demo FILE        (FILE: where the store file is written and read back)
#include <nutrovadb/rstore/rstore.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// One record: a zero-terminated name and a calorie count, both keys of an index, and a portion
// size that no key holds, stored as these bytes.
struct Food {
    char name[32];
    std::int32_t calories;
    std::int32_t grams;
};

Food makeFood(const char* name, std::int32_t calories, std::int32_t grams) {
    Food food;
    std::memset(&food, 0, sizeof food);
    std::snprintf(food.name, sizeof food.name, "%s", name);
    food.calories = calories;
    food.grams = grams;
    return food;
}

bool check(std::int32_t status, const char* what) {
    if (status != 0) {
        std::printf("%s failed: %d\n", what, static_cast<int>(status));
    }
    return status == 0;
}

// A unique, case-insensitive index on the name; its number goes to *index.
bool addNameIndex(RecStore* store, std::int32_t* index) {
    Food image{};
    KeyDef key;
    return check(rstore_defineKey(&key, RSTORE_KEY_UNIQUE, 1, &image,
                                  static_cast<const void*>(image.name), RSTORE_FLAG_NO_CASE,
                                  RSTORE_TYPE_STRING),
                 "rstore_defineKey") &&
           check(rstore_addIndex(store, index, &key, nullptr), "rstore_addIndex");
}

// An index on the calorie count that allows equal counts.
bool addCaloriesIndex(RecStore* store, std::int32_t* index) {
    Food image{};
    KeyDef key;
    return check(rstore_defineKey(&key, RSTORE_KEY_DUPLICATES, 1, &image,
                                  static_cast<const void*>(&image.calories), 0, RSTORE_TYPE_INT32),
                 "rstore_defineKey") &&
           check(rstore_addIndex(store, index, &key, nullptr), "rstore_addIndex");
}

// Copy form: looks name up through the name index, copying the record found into a buffer of
// the caller's, and prints it.
void findByName(RecStore* store, std::int32_t index, const char* name) {
    Food food = makeFood(name, 0, 0);
    std::int32_t length = 0;
    if (rstore_findEqualCopy(store, index, &length, &food) == 0) {
        std::printf("found %s: %d calories in %d g\n", food.name, static_cast<int>(food.calories),
                    static_cast<int>(food.grams));
    } else {
        std::printf("no %s\n", name);
    }
}

// Pointer form: the address of the stored record with that name, or null. The record is then the
// current record of the name index.
Food* storedByName(RecStore* store, std::int32_t index, const char* name) {
    Food key = makeFood(name, 0, 0);
    void* address = &key;
    std::int32_t length = 0;
    if (rstore_findEqual(store, index, &length, &address) != 0) {
        return nullptr;
    }
    return static_cast<Food*>(address);
}

void printByCalories(RecStore* store, std::int32_t index) {
    std::printf("by calories:");
    std::int32_t length = 0;
    void* address = nullptr;
    for (std::int32_t rc = rstore_first(store, index, &length, &address); rc == 0;
         rc = rstore_next(store, index, &length, &address)) {
        const auto* food = static_cast<const Food*>(address);
        std::printf(" %s %d", food->name, static_cast<int>(food->calories));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: store_demo FILE\n");
        return 2;
    }
    const char* path = argv[1];

    RecStore* store = nullptr;
    if (!check(rstore_create(&store, nullptr, nullptr, nullptr), "rstore_create")) {
        return 1;
    }
    std::int32_t byName = 0;
    std::int32_t byCalories = 0;
    bool ok = addNameIndex(store, &byName) && addCaloriesIndex(store, &byCalories);

    const Food foods[] = {makeFood("Banana", 105, 118), makeFood("Apple", 95, 182),
                          makeFood("Walnuts", 185, 28), makeFood("Celery", 6, 40),
                          makeFood("Yogurt", 149, 245)};
    for (const Food& food : foods) {
        ok = ok && check(rstore_insert(store, sizeof food, &food), "rstore_insert");
    }
    // The name index is unique: a second apple, in any spelling, is refused.
    const Food again = makeFood("APPLE", 52, 100);
    std::printf("second apple: %s\n",
                rstore_insert(store, sizeof again, &again) == RSTORE_E_DUPLICATE
                    ? "refused as a duplicate"
                    : "stored");
    if (!ok) {
        rstore_destroy(store);
        return 1;
    }

    findByName(store, byName, "apple");
    findByName(store, byName, "Cherry");

    // Bytes outside every key may be rewritten through a pointer form's address at any time.
    Food* banana = storedByName(store, byName, "BANANA");
    if (banana != nullptr) {
        banana->grams = 100;
    }
    findByName(store, byName, "banana");

    // Key bytes rewritten through the address: rstore_update with that same address then puts
    // the record where its new key belongs in every index.
    banana = storedByName(store, byName, "banana");
    if (banana != nullptr) {
        banana->calories = 89;
        ok = check(rstore_update(store, byName, sizeof *banana, banana), "rstore_update");
    }
    // Copy form: the record copied out, changed, and written back over the current record.
    Food celery = makeFood("celery", 0, 0);
    std::int32_t length = 0;
    ok = ok && check(rstore_findEqualCopy(store, byName, &length, &celery), "rstore_findEqualCopy");
    celery.calories = 10;
    celery.grams = 64;
    ok = ok && check(rstore_update(store, byName, sizeof celery, &celery), "rstore_update");
    printByCalories(store, byCalories);

    // A store file holds the records, not the indexes: the loaded store is indexed anew.
    ok = ok && check(rstore_save(store, path), "rstore_save");
    rstore_destroy(store);
    store = nullptr;
    ok = ok && check(rstore_load(path, &store, nullptr, nullptr, nullptr), "rstore_load");
    std::int32_t count = 0;
    ok = ok && check(rstore_count(store, RSTORE_NO_INDEX, &count), "rstore_count") &&
         addNameIndex(store, &byName);
    if (ok) {
        std::printf("loaded %d records\n", static_cast<int>(count));
        findByName(store, byName, "WALNUTS");
        findByName(store, byName, "Celery");
    }
    if (store != nullptr) {
        rstore_destroy(store);
    }
    return ok ? 0 : 1;
}
