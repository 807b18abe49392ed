// A small program using the installed NutrovaDb record store: it builds a store of foods with two
// indexes, searches it, saves it to a store file, loads the file into a new store and searches
// that one too.
//
//     store_demo FILE        (FILE: where the store file is written and read back)
#include <nutrovadb/rstore/rstore.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// One record: a zero-terminated name and a calorie count, stored as these bytes.
struct Food {
    char name[32];
    std::int32_t calories;
};

Food makeFood(const char* name, std::int32_t calories) {
    Food food;
    std::memset(&food, 0, sizeof food);
    std::snprintf(food.name, sizeof food.name, "%s", name);
    food.calories = calories;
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
    return check(rstore_defineKey(&key, 1, 1, &image, static_cast<const void*>(image.name),
                                  RSTORE_FLAG_NO_CASE, RSTORE_TYPE_STRING),
                 "rstore_defineKey") &&
           check(rstore_addIndex(store, index, &key, nullptr), "rstore_addIndex");
}

// Looks name up through the name index and prints what it finds.
void findByName(RecStore* store, std::int32_t index, const char* name) {
    Food food = makeFood(name, 0);
    std::int32_t length = 0;
    if (rstore_findEqualCopy(store, index, &length, &food) == 0) {
        std::printf("found %s: %d calories\n", food.name, static_cast<int>(food.calories));
    } else {
        std::printf("no %s\n", name);
    }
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
    Food image{};
    KeyDef caloriesKey;
    bool ok =
        addNameIndex(store, &byName) &&
        check(rstore_defineKey(&caloriesKey, 0, 1, &image,
                               static_cast<const void*>(&image.calories), 0, RSTORE_TYPE_INT32),
              "rstore_defineKey") &&
        check(rstore_addIndex(store, &byCalories, &caloriesKey, nullptr), "rstore_addIndex");

    const Food foods[] = {makeFood("Banana", 105), makeFood("Apple", 95), makeFood("Walnuts", 185),
                          makeFood("Celery", 6), makeFood("Yogurt", 149)};
    for (const Food& food : foods) {
        ok = ok && check(rstore_insert(store, sizeof food, &food), "rstore_insert");
    }
    // The name index is unique: a second apple, in any spelling, is refused.
    const Food again = makeFood("APPLE", 52);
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
    std::printf("by calories:");
    std::int32_t length = 0;
    Food food;
    for (std::int32_t rc = rstore_firstCopy(store, byCalories, &length, &food); rc == 0;
         rc = rstore_nextCopy(store, byCalories, &length, &food)) {
        std::printf(" %s", food.name);
    }
    std::printf("\n");

    // A store file holds the records, not the indexes: the loaded store is indexed anew.
    ok = check(rstore_save(store, path), "rstore_save");
    rstore_destroy(store);
    store = nullptr;
    ok = ok && check(rstore_load(path, &store, nullptr, nullptr, nullptr), "rstore_load");
    std::int32_t count = 0;
    ok = ok && check(rstore_count(store, RSTORE_NO_INDEX, &count), "rstore_count") &&
         addNameIndex(store, &byName);
    if (ok) {
        std::printf("loaded %d records\n", static_cast<int>(count));
        findByName(store, byName, "WALNUTS");
    }
    if (store != nullptr) {
        rstore_destroy(store);
    }
    return ok ? 0 : 1;
}
