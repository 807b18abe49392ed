// A fresh temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nutrova::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The full path of name inside the directory.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Names of the directory's entries, sorted.
    std::vector<std::string> list() const;

  private:
    std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// A database's bytes with its three dates (bytes 36 to 47) zeroed: they are the moment it was
// made, so two databases written alike compare equal. Requires at least 48 bytes.
std::string withoutDates(std::string database);

// The files of dir by name with their bytes, each database's (a file named *.pdb of at least 48
// bytes) without its dates.
std::map<std::string, std::string> filesWithoutDates(const TempDir& dir);

}  // namespace nutrova::testing
