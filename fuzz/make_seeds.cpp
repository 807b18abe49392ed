// Writes the binary seed inputs of the fuzz targets into DIR/corpus/<target>/ with the project's
// own code: food databases made by the import and by the database module, store files made by
// rstore_save, and operation sequences for the store fuzzer; and into DIR/regressions/<target>/
// the inputs too slow to fuzz (seconds each), which the replay tests run instead. The text seeds
// (CSV lines and files) are kept as they are in corpus/. Run it again when a format or the
// operation encoding of fuzz_rstore_ops changes, and copy its output over fuzz/:
//
//     fuzz_make_seeds DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "fuzz_support.h"
#include "pdb/pdb.h"
#include "rstore/rstore.h"

namespace {

namespace fs = std::filesystem;

void copyTo(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string foodLine(const std::string& group, const std::string& description, int calories) {
    std::string line = group + ",Fresh,1 cup,\"" + description + "\"," + std::to_string(calories);
    for (int i = 0; i < 21; ++i) {
        line += i % 5 == 0 ? ",10%" : ",1.25";
    }
    return line + "\n";
}

void databases(const fs::path& out, const fs::path& slow) {
    fuzz::writeFile("foods.csv", foodLine("Fruit", "Apple, raw", 52) +
                                     foodLine("Dairy", "Milk, 2% fat", 122) +
                                     foodLine("Fruit", "Pear", 57));
    importCsv("foods.csv");
    copyTo("Nutrova_Fruit.pdb", out / "fruit.pdb");
    copyTo("Nutrova_Dairy.pdb", out / "dairy.pdb");

    // More record bytes than one part of a threaded export takes (2048), in a file of odd size,
    // which the target exports on two threads: the export in parts. When the import's file is of
    // even size it gets one zero byte more, which only lengthens the last record past its texts.
    std::string vegetables;
    for (int i = 1; i <= 40; ++i) {
        vegetables += foodLine("Vegetables", "Carrot, variety " + std::to_string(i), 30 + i);
    }
    fuzz::writeFile("vegetables.csv", vegetables);
    importCsv("vegetables.csv");
    std::string parts;
    if (!fuzz::readFile("Nutrova_Vegetables.pdb", parts)) {
        fuzz::fail("cannot read Nutrova_Vegetables.pdb");
    }
    if (parts.size() % 2 == 0) {
        parts.push_back('\0');
    }
    fuzz::writeFile((out / "exported_in_parts.pdb").string(), parts);

    // Records another program might hold: empty, too short for a food record, a food record
    // with a text running to the end of the record, and a valid one after them.
    Pdb* odd = pdb_create("odd.pdb");
    pdb_setType(odd, "xprt");
    pdb_setCreator(odd, "NuVo");
    const std::vector<std::uint8_t> shortRecord(40, 0x41);
    std::vector<std::uint8_t> unterminated(80, 0);
    unterminated[7] = 3;  // descriptionOffset 3: the text at 76 runs to the end
    unterminated[76] = unterminated[77] = unterminated[78] = unterminated[79] = 'x';
    std::vector<std::uint8_t> food(77, 0);
    food[3] = 1;
    food[5] = 2;
    food[7] = 3;
    pdb_addRecord(odd, 0, nullptr);
    pdb_addRecord(odd, static_cast<std::uint16_t>(shortRecord.size()), shortRecord.data());
    pdb_addRecord(odd, static_cast<std::uint16_t>(unterminated.size()), unterminated.data());
    pdb_addRecord(odd, static_cast<std::uint16_t>(food.size()), food.data());
    pdb_close(odd);
    copyTo("odd.pdb", out / "odd_records.pdb");

    Pdb* empty = pdb_create("empty.pdb");
    pdb_close(empty);
    copyTo("empty.pdb", out / "no_records.pdb");

    // 65535 records in 655,431 bytes whose lengths add up to gigabytes: each offset one below the
    // one before, so that every record is 65535 bytes long and overlaps the others. Its bytes
    // (0xFF) make no food record, so the export is long only in messages.
    std::string crafted(78, '\0');
    crafted.replace(0, 7, "Crafted");
    crafted[76] = crafted[77] = static_cast<char>(0xFF);
    const std::uint32_t dataStart = 78 + 8 * 65535 + 2;
    for (std::uint32_t i = 0; i < 65535; ++i) {
        const std::uint32_t offset = dataStart + 65534 - i;
        const char entry[8] = {static_cast<char>(offset >> 24),
                               static_cast<char>(offset >> 16),
                               static_cast<char>(offset >> 8),
                               static_cast<char>(offset),
                               0,
                               0,
                               static_cast<char>((i + 1) & 0xFF),
                               static_cast<char>((i + 1) >> 8)};
        crafted.append(entry, sizeof entry);
    }
    crafted.append(2, '\0');
    crafted.append(2 * 65536 - 1, static_cast<char>(0xFF));
    fuzz::writeFile((slow / "overlapping_records.pdb").string(), crafted);
}

void storeFiles(const fs::path& out) {
    auto save = [&](RecStore* store, const std::string& name) {
        if (rstore_save(store, "seed.store") != 0) {
            fuzz::fail("rstore_save");
        }
        copyTo("seed.store", out / name);
        rstore_destroy(store);
    };
    RecStore* store = nullptr;
    rstore_create(&store, nullptr, nullptr, nullptr);
    save(store, "empty.store");

    rstore_create(&store, nullptr, nullptr, nullptr);
    for (const std::string& text : {std::string("Fruit"), std::string(), std::string("Dairy")}) {
        rstore_insert(store, static_cast<std::int32_t>(text.size()), text.data());
    }
    rstore_insert(store, 5, "Meat");
    rstore_moveTo(store, RSTORE_NO_INDEX, 0, nullptr, nullptr);
    rstore_delete(store, RSTORE_NO_INDEX);  // the file numbers the rest from 0
    save(store, "records.store");

    rstore_create(&store, nullptr, nullptr, nullptr);
    const std::vector<std::uint8_t> large(600, 0x5A);
    rstore_insert(store, static_cast<std::int32_t>(large.size()), large.data());
    rstore_setPageSize(store, 512);  // the record no longer fits a page of the file's size
    save(store, "record_too_big_for_page.store");

    // A record that took a page's whole free area, grown in place to the longest length a page
    // holds: longer than an insertion takes, yet the file loads.
    rstore_create(&store, nullptr, nullptr, nullptr);
    rstore_setPageSize(store, 512);
    const std::vector<std::uint8_t> longest(484, 0x33);
    const std::vector<std::uint8_t> grown(488, 0x44);
    rstore_insert(store, 5, "Fish");
    rstore_insert(store, static_cast<std::int32_t>(longest.size()), longest.data());
    rstore_update(store, RSTORE_NO_INDEX, static_cast<std::int32_t>(grown.size()), grown.data());
    save(store, "record_grown_in_place.store");
}

// Operation sequences in the encoding of fuzz_rstore_ops: an operation byte, then its
// arguments.
class Ops {
  public:
    Ops& bytes(std::initializer_list<int> values) {
        for (int v : values) {
            out_.push_back(static_cast<char>(v));
        }
        return *this;
    }
    // A record of length bytes whose first bytes are head (raw alphabet).
    Ops& record(std::initializer_list<int> head, int length) {
        bytes({length, 0, static_cast<int>(head.size())});
        return bytes(head);
    }
    Ops& insert(std::initializer_list<int> head, int length = 12) {
        bytes({0, 1});
        return record(head, length);
    }
    // Index at the lowest free number: mode, shape, type alias, flags per field, no filter.
    Ops& addIndex(int mode, int shape, std::initializer_list<int> flags) {
        static const int kFlagCode[] = {0, 1, 2, 3};
        bytes({10, mode, shape, 0});
        for (int f : flags) {
            bytes({kFlagCode[f]});
        }
        return bytes({1, 0});
    }
    Ops& find(int index, int kind, std::initializer_list<int> head) {
        bytes({8, 80 + index, kind, 4, 0, static_cast<int>(head.size())});
        return bytes(head);
    }
    Ops& navigate(int order, int move, int position = 0) {
        return bytes({6, order < 0 ? 0 : 80 + order, move, position + 1, 1});
    }
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

void operations(const fs::path& out) {
    auto write = [&](const Ops& ops, const std::string& name) {
        fs::create_directories(out);
        fuzz::writeFile((out / name).string(), ops.text());
    };
    // A unique case-insensitive string index like the group cache's: insertions, a duplicate,
    // searches, a walk, an update through the index, a deletion, then save and load.
    Ops cache;
    cache.addIndex(1, 1, {2})
        .insert({0, 0, 0, 1, 'F', 'r', 'u', 'i', 't', 0})
        .insert({0, 0, 0, 2, 'D', 'a', 'i', 'r', 'y', 0})
        .insert({0, 0, 0, 3, 'F', 'R', 'U', 'I', 'T', 0})
        .find(0, 0, {0, 0, 0, 0, 'f', 'r', 'u', 'i', 't', 0})
        .navigate(0, 1)
        .navigate(0, 3)
        .bytes({3, 80, 1})
        .record({0, 0, 0, 4, 'M', 'e', 'a', 't', 0}, 10)
        .bytes({5, 80})
        .bytes({15});
    write(cache, "unique_string_index");

    // Duplicates in an integer index, suspended while records change, then rebuilt.
    Ops suspended;
    suspended.addIndex(0, 0, {0})
        .insert({1, 0, 0, 0})
        .insert({1, 0, 0, 0})
        .insert({2, 0, 0, 0})
        .bytes({12, 0, 80})
        .navigate(-1, 1)
        .bytes({5, 0})
        .insert({0, 0, 0, 0})
        .bytes({12, 1, 80})
        .bytes({12, 2, 0})
        .navigate(0, 1)
        .find(0, 1, {2, 0, 0, 0});
    write(suspended, "suspend_and_rebuild");

    // Allocation failures armed before an insertion, an index creation and a deletion.
    Ops failures;
    failures.insert({5, 0, 0, 0})
        .bytes({20, 0})
        .insert({6, 0, 0, 0})
        .bytes({20, 1})
        .addIndex(0, 0, {1})
        .bytes({20, 0})
        .bytes({5, 0})
        .bytes({13, 0, 1});
    write(failures, "allocation_failures");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    fuzz::enterWorkDir();
    fs::create_directories(out / "regressions" / "fuzz_pdb_export");
    databases(out / "corpus" / "fuzz_pdb_export", out / "regressions" / "fuzz_pdb_export");
    storeFiles(out / "corpus" / "fuzz_rstore_load");
    operations(out / "corpus" / "fuzz_rstore_ops");
    return 0;
}
