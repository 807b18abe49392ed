// gen_foods: writes a deterministic food list for the benchmarks.
//
//   gen_foods LINES [GROUPS] [--seed N] [--form handheld|sheet] [--accents] [-o FILE]
//
// LINES foods in GROUPS food groups (default 32), to FILE or standard output, in the handheld
// form (the default) or the sheet form, with --accents some of them named with accented letters
// (see food_gen.h). The same arguments give the same bytes on every platform, and the two forms
// the same foods. Refuses a group count that would give one group more records than a database
// can hold.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "food_gen.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: gen_foods LINES [GROUPS] [--seed N] [--form handheld|sheet] [--accents] "
                 "[-o FILE]\n");
    return 2;
}

// Accepts plain decimal digits only. The first-character test turns away empty text, blanks and
// signs, which strtoull would otherwise skip or accept, wrapping a negative number to a huge one.
// errno is cleared first because strtoull sets it on overflow but never resets it. A failed call
// may still have changed value: 12x stores 12 and returns false.
bool parseCount(const char* text, std::uint64_t& value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t lines = 0;
    std::uint64_t groups = 32;
    std::uint64_t seed = 1;
    const char* outPath = nullptr;
    bench::ListForm form = bench::ListForm::Handheld;
    bool accents = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            outPath = argv[++i];
        } else if (std::strcmp(argv[i], "--form") == 0 && i + 1 < argc) {
            ++i;
            if (std::strcmp(argv[i], "handheld") == 0) {
                form = bench::ListForm::Handheld;
            } else if (std::strcmp(argv[i], "sheet") == 0) {
                form = bench::ListForm::Sheet;
            } else {
                return usage();
            }
        } else if (std::strcmp(argv[i], "--accents") == 0) {
            accents = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            if (!parseCount(argv[++i], seed)) {
                return usage();
            }
        } else if (positional == 0 && parseCount(argv[i], lines)) {
            ++positional;
        } else if (positional == 1 && parseCount(argv[i], groups) && groups >= 1 &&
                   groups <= 100000) {
            ++positional;
        } else {
            return usage();
        }
    }
    if (positional == 0) {
        return usage();
    }

    bench::FoodListGenerator generator(lines, static_cast<std::uint32_t>(groups), seed, form,
                                       accents);
    if (generator.largestGroup() > bench::kMaxRecordsPerGroup) {
        std::fprintf(stderr,
                     "gen_foods: %llu lines in %llu groups put %llu lines in one group; a "
                     "database holds at most %llu: use more groups\n",
                     static_cast<unsigned long long>(lines),
                     static_cast<unsigned long long>(groups),
                     static_cast<unsigned long long>(generator.largestGroup()),
                     static_cast<unsigned long long>(bench::kMaxRecordsPerGroup));
        return 1;
    }

    std::FILE* out = stdout;
    if (outPath != nullptr) {
        out = std::fopen(outPath, "wb");
        if (out == nullptr) {
            std::fprintf(stderr, "gen_foods: cannot create %s: %s\n", outPath,
                         std::strerror(errno));
            return 1;
        }
    }
    std::string chunk;
    chunk.reserve(1 << 20);
    bool more = true;
    while (more) {
        chunk.clear();
        while (chunk.size() < (1u << 20) - 1024 && (more = generator.nextLine(chunk))) {
        }
        if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
            break;
        }
    }
    const bool failed = std::ferror(out) != 0;
    if ((outPath != nullptr ? std::fclose(out) : std::fflush(out)) != 0 || failed) {
        std::fprintf(stderr, "gen_foods: write failed\n");
        return 1;
    }
    return 0;
}
