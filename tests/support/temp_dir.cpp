/*
 * Gives a test its own randomly named directory and the whole-file helpers to fill and compare it.
 * The directory lives as long as its TempDir object. Comparing goes through list, which names the
 * entries, then readFile, and for databases withoutDates, ending in a map from name to bytes.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nutrova::testing {

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("nutrova-test-" + std::to_string(rng()));
        // False means the name already exists, so the loop draws another number; other failures
        // throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so sorting makes lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string withoutDates(std::string database) {
    // Overwrites 12 bytes with 12 zeros, so the size stays the same. On 40 bytes it would replace
    // 4 and grow the string to 48, hence the minimum.
    database.replace(36, 12, 12, '\0');
    return database;
}

std::map<std::string, std::string> filesWithoutDates(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.list()) {
        std::string bytes = readFile(dir.file(name));
        // The name needs something before the ending: "a.pdb" counts as a database, ".pdb" alone
        // does not.
        const bool database = name.size() > 4 && name.compare(name.size() - 4, 4, ".pdb") == 0;
        files[name] = database && bytes.size() >= 48 ? withoutDates(std::move(bytes)) : bytes;
    }
    return files;
}

}  // namespace nutrova::testing
