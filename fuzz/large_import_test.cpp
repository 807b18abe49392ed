// A large import and export: a generated list of 1,000,000 food lines in 20 groups is imported,
// every group's database is exported again, and each exported CSV file must hold exactly the
// generated lines of its group, in their order. The lines are generated in the form the writer
// gives (texts between the quote the writer picks, shortest decimal amounts), so the round trip
// must reproduce them byte for byte.
//
// Meant for the sanitizer build, outside the default test set (CTest label "large"):
//
//     ctest --test-dir build-sanitize -L large
//
// Optional arguments: the line count and the group count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/drivers.h"
#include "fuzz_support.h"

namespace {

// A fixed pseudo-random sequence, the same on every platform.
class Sequence {
  public:
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return state_ >> 33;
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

  private:
    std::uint64_t state_ = 0x6e75747276u;
};

std::string amountText(std::uint32_t thousandths) {
    std::string text = std::to_string(thousandths / 1000);
    std::uint32_t rest = thousandths % 1000;
    if (rest != 0) {
        text += '.';
        for (std::uint32_t scale = 100; rest != 0; scale /= 10) {
            text += static_cast<char>('0' + rest / scale);
            rest %= scale;
        }
    }
    return text;
}

// The text between the quote the writer chooses for it.
std::string inQuotes(const std::string& text) {
    char quote = '"';
    if (text.find('"') != std::string::npos) {
        quote = text.find('\'') == std::string::npos ? '\'' : '~';
    }
    return quote + text + quote;
}

std::string groupName(std::uint32_t group) {
    static const char* const kNames[] = {"Fruit", "Dairy", "Meat-Fish", "Vegetables", "Grains"};
    return std::string(kNames[group % 5]) + " " + std::to_string(group);
}

// The lines, in order, with the group each belongs to.
class Lines {
  public:
    explicit Lines(std::uint32_t groups) : groups_(groups) {}

    std::uint32_t next(std::string& line) {
        static const char* const kCategories[] = {"Fresh", "Dried", "Frozen, cut", "Canned"};
        static const char* const kServings[] = {"1 cup", "100 g", "1 medium", "1/2 \" slice"};
        const auto group = static_cast<std::uint32_t>(random_.below(groups_));
        std::string description = "Food " + std::to_string(serial_++);
        if (serial_ % 7 == 0) {
            description += ", \"special\"";
        }
        if (serial_ % 11 == 0) {
            description += ", chef's";
        }
        line = inQuotes(groupName(group)) + "," + inQuotes(kCategories[random_.below(4)]) + "," +
               inQuotes(kServings[random_.below(4)]) + "," + inQuotes(description) + "," +
               std::to_string(random_.below(65536));
        for (int i = 0; i < 21; ++i) {
            const std::uint64_t kind = random_.below(4);
            const std::uint64_t value = kind == 0   ? 0
                                        : kind == 1 ? random_.below(1000) * 1000
                                                    : random_.below(16777216);
            line += "," + amountText(static_cast<std::uint32_t>(value));
        }
        line += "\n";
        return group;
    }

  private:
    std::uint32_t groups_;
    Sequence random_;
    std::uint64_t serial_ = 0;
};

int failure(const std::string& what) {
    std::fprintf(stderr, "large import: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t lineCount = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const auto groups =
        static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20);
    fuzz::enterWorkDir();

    std::vector<std::uint64_t> perGroup(groups, 0);
    {
        std::ofstream csv("foods.csv", std::ios::binary);
        Lines lines(groups);
        std::string line;
        for (std::uint64_t i = 0; i < lineCount; ++i) {
            ++perGroup[lines.next(line)];
            csv << line;
        }
        if (!csv.flush()) {
            return failure("cannot write the food list");
        }
    }
    for (std::uint32_t g = 0; g < groups; ++g) {
        if (perGroup[g] > 65535) {
            return failure("a group has more lines than a database holds");
        }
    }

    fuzz::startCapture();
    importCsv("foods.csv");
    std::string output = fuzz::stopCapture();
    // Groups are written in name order; every name is distinct without case folding.
    std::vector<std::uint32_t> order(groups);
    for (std::uint32_t g = 0; g < groups; ++g) {
        order[g] = g;
    }
    std::sort(order.begin(), order.end(),
              [](std::uint32_t a, std::uint32_t b) { return groupName(a) < groupName(b); });
    std::string expected = "Importing from file foods.csv\n";
    for (std::uint32_t g : order) {
        expected += "Creating PDB Nutrova_" + groupName(g) + ".pdb with " +
                    std::to_string(perGroup[g]) + " record(s)\n";
    }
    expected += "Processed " + std::to_string(lineCount) + " record(s) from foods.csv\n";
    if (output != expected) {
        return failure("import output:\n" + output.substr(0, 2000));
    }

    std::vector<std::ifstream> exported(groups);
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::string name = "Nutrova_" + groupName(g);
        fuzz::startCapture();
        exportPdb(name + ".pdb");
        output = fuzz::stopCapture();
        const std::string last =
            "Processed " + std::to_string(perGroup[g]) + " record(s) from PDB " + name + ".pdb\n";
        if (output.size() < last.size() ||
            output.compare(output.size() - last.size(), last.size(), last) != 0) {
            return failure("export output: " + output);
        }
        exported[g].open(name + ".csv", std::ios::binary);
        if (!exported[g]) {
            return failure("no CSV file for " + name);
        }
    }

    // The same lines again, each compared with the next line of its group's file.
    Lines lines(groups);
    std::string want;
    std::string got;
    for (std::uint64_t i = 0; i < lineCount; ++i) {
        const std::uint32_t g = lines.next(want);
        if (!std::getline(exported[g], got) || got + "\n" != want) {
            return failure("line " + std::to_string(i + 1) + " of group " + groupName(g) +
                           " came back as:\n" + got + "\nexpected:\n" + want);
        }
    }
    for (std::uint32_t g = 0; g < groups; ++g) {
        if (std::getline(exported[g], got)) {
            return failure("extra line in group " + groupName(g) + ": " + got);
        }
    }
    std::fprintf(stderr, "large import: %llu lines in %u groups imported and exported unchanged\n",
                 static_cast<unsigned long long>(lineCount), groups);
    return 0;
}
