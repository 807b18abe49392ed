// "-e": one food database back to CSV.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "pdb/pdb.h"
#include "platform/atomic_file.h"
#include "platform/files.h"

namespace {

struct PdbCloser {
    void operator()(Pdb* pdb) const { pdb_close(pdb); }
};

// The database path up to its last full stop (searched in the whole path, directory part
// included), followed by ".csv"; the whole path followed by ".csv" when it has no full stop.
std::string csvNameFor(const std::string& path) {
    std::size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ".csv";
}

}  // namespace

void exportPdb(const std::string& path) {
    std::printf("Exporting from PDB %s\n", path.c_str());
    // An opened database is never written back: closing it only releases it.
    std::unique_ptr<Pdb, PdbCloser> pdb(pdb_open(path.c_str()));

    const std::string csvName = csvNameFor(path);
    // The CSV name can lead back to the database itself ("foods.csv" exported gives
    // "foods.csv"; or through a link): writing it would replace the database with its export.
    if (nutrova::isSameFile(csvName, path)) {
        std::printf("Error - %s is the database being exported.\n", csvName.c_str());
        return;
    }
    nutrova::AtomicFile csv;
    if (!csv.open(csvName)) {
        std::printf("Error - unable to create file %s.\n", csvName.c_str());
        return;
    }

    const unsigned count = pdb_getNumRecords(pdb.get());
    // The working record buffer; a valid record longer than a food record ever is (made by some
    // other program) is exported whole, so the buffer grows to fit it.
    std::vector<std::uint8_t> record(FOOD_RECORD_MAX);
    // The lines reach the file in large blocks; the bytes are those of writeFoodLine.
    FoodLineWriter lines(csv.stream());
    for (unsigned i = 0; i < count; ++i) {
        int length = pdb_getRecord(pdb.get(), static_cast<std::uint16_t>(i), nullptr);
        if (length <= 0) {
            continue;  // empty records carry no food
        }
        if (static_cast<std::size_t>(length) > record.size()) {
            record.resize(static_cast<std::size_t>(length));
        }
        pdb_getRecord(pdb.get(), static_cast<std::uint16_t>(i), record.data());
        if (!isValidFoodRecord(record.data(), static_cast<std::size_t>(length))) {
            std::printf("Skipping record %u: not a valid food record\n", i + 1);
            continue;
        }
        auto* food = reinterpret_cast<FoodRecord*>(record.data());
        swapFoodRecordFields(food);
        lines.write(food);
    }

    if (!lines.flush() || !csv.commit()) {
        std::printf("Error - unable to write file %s.\n", csvName.c_str());
        return;
    }
    nutrova::syncDirectoryOf(csvName);
    pdb.reset();
    std::printf("Processed %u record(s) from PDB %s\n", count, path.c_str());
}
