// rstore_load on an arbitrary file. The target reads the file itself (magic, signed 16-bit page
// size, signed 32-bit record count, then length-prefixed records) and holds the load to it:
//
// - a file that does not hold a valid store: the load fails with the code for the first fault,
//   and the out handle is left alone;
// - otherwise the store holds the file's records in file order, numbered from 0, with the file's
//   page size, and passes the integrity checker.
//
// The store is made through counting hooks, so a block left behind by a failed load or by the
// destruction of a loaded store is reported as well as any sanitizer finding.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rstore/rstore.h"
#include "rstore/rstore_internal.h"
#include "rstore_support/hooks.h"

using namespace rstore::internal;

namespace {

constexpr char kInput[] = "input.store";

std::int32_t be(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return width == 2 ? static_cast<std::int16_t>(value) : static_cast<std::int32_t>(value);
}

struct Expected {
    std::int32_t status = 0;
    std::set<std::int32_t> alternatives;  // codes the store may give instead, for the same fault
    std::int32_t pageSize = 0;
    std::vector<std::string> records;
};

Expected expect(const std::string& file) {
    Expected result;
    auto fails = [&](std::int32_t status, std::set<std::int32_t> alternatives = {}) {
        result.status = status;
        result.alternatives = std::move(alternatives);
        return result;
    };
    if (file.size() < 4) {
        return fails(RSTORE_E_IO);
    }
    if (static_cast<std::uint32_t>(be(file, 0, 4)) != RSTORE_MAGIC) {
        return fails(RSTORE_E_BAD_FILE);
    }
    if (file.size() < 10) {
        return fails(RSTORE_E_IO);
    }
    const std::int32_t pageSize = be(file, 4, 2);
    const std::int32_t count = be(file, 6, 4);
    // A negative page size cannot size the record buffer; refusing it as a page size is as good.
    if (pageSize < 0) {
        return fails(RSTORE_E_NO_MEMORY, {RSTORE_E_BAD_PAGE_SIZE});
    }
    const std::int32_t rounded = pageSize == 0 ? 0 : ((pageSize - 1) | 7) + 1;
    if (rounded < 512 || rounded > 32000) {
        return fails(RSTORE_E_BAD_PAGE_SIZE);
    }
    result.pageSize = rounded;
    std::size_t at = 10;
    for (std::int32_t i = 0; i < count; ++i) {
        if (file.size() - at < 2) {
            return fails(RSTORE_E_IO);
        }
        const std::int32_t length = be(file, at, 2);
        at += 2;
        // Longer than the record buffer (or negative): no record of this file, whatever the code.
        if (length < 0 || length > pageSize) {
            return fails(RSTORE_E_BAD_FILE, {RSTORE_E_IO, RSTORE_E_TOO_BIG});
        }
        if (file.size() - at < static_cast<std::size_t>(length)) {
            return fails(RSTORE_E_IO);
        }
        // The longest record a page holds takes the page's whole free area as its block.
        if (!fitsBlock(length, rounded - 12)) {
            return fails(RSTORE_E_TOO_BIG);
        }
        result.records.push_back(file.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::enterWorkDir();
    fuzz::clearWorkDir();
    const std::string file(reinterpret_cast<const char*>(data), size);
    fuzz::writeFile(kInput, file);
    const Expected expected = expect(file);

    rstore_support::HookSession hooks(fuzz::fail);
    RecStore* const untouched = reinterpret_cast<RecStore*>(&hooks);
    RecStore* store = untouched;
    const std::int32_t status = rstore_load(kInput, &store, rstore_support::hookAlloc,
                                            rstore_support::hookRealloc, rstore_support::hookFree);
    if (expected.status != 0) {
        FUZZ_CHECK(status == expected.status || expected.alternatives.count(status) > 0,
                   "load gave " + std::to_string(status) + ", expected " +
                       std::to_string(expected.status));
        FUZZ_CHECK(store == untouched, "a failed load wrote the out handle");
        FUZZ_CHECK(hooks.liveBlocks() == 0,
                   "a failed load left " + std::to_string(hooks.liveBlocks()) + " block(s) behind");
        return 0;
    }
    FUZZ_CHECK(status == 0, "load gave " + std::to_string(status) + " for a valid file");
    const std::string report = rstore_checkIntegrity(store);
    FUZZ_CHECK(report.empty(), "integrity: " + report);

    std::int32_t pageSize = 0;
    FUZZ_CHECK(rstore_getPageSize(store, &pageSize) == 0 && pageSize == expected.pageSize,
               "page size " + std::to_string(pageSize));
    std::int32_t count = -1;
    FUZZ_CHECK(rstore_count(store, RSTORE_NO_INDEX, &count) == 0 &&
                   count == static_cast<std::int32_t>(expected.records.size()),
               "record count " + std::to_string(count));
    for (std::size_t i = 0; i < expected.records.size(); ++i) {
        std::int32_t length = -1;
        void* bytes = nullptr;
        FUZZ_CHECK(rstore_moveTo(store, RSTORE_NO_INDEX, static_cast<std::int32_t>(i), &length,
                                 &bytes) == 0,
                   "record " + std::to_string(i) + " missing");
        FUZZ_CHECK(std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length)) ==
                       expected.records[i],
                   "record " + std::to_string(i) + " differs");
    }
    FUZZ_CHECK(rstore_destroy(store) == 0, "destroy");
    FUZZ_CHECK(hooks.liveBlocks() == 0,
               "destroy left " + std::to_string(hooks.liveBlocks()) + " block(s) behind");
    return 0;
}
