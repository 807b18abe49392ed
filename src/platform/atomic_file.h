// Output files that appear whole or not at all.
//
// An AtomicFile writes to a new temporary file beside its target and renames it over the target
// only when every write and the close succeeded. Until then any earlier file of the target's name
// is untouched, and a file that is abandoned or fails leaves no temporary file behind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace nutrova {

class AtomicFile {
  public:
    AtomicFile() = default;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file for target (binary mode). Returns false when it cannot be made.
    bool open(const std::string& target);

    // The open temporary file, for formatted output; null when not open.
    std::FILE* stream() const { return file_; }

    // Writes size bytes. Returns false (and remembers the failure) on a short write.
    bool write(const void* data, std::size_t size);

    // Flushes and closes the temporary file and renames it over the target. Returns true only
    // when every write, the close and the rename succeeded; otherwise the temporary file is
    // removed and the target is as it was.
    bool commit();

    // Closes and removes the temporary file; the target is as it was.
    void discard();

  private:
    std::FILE* file_ = nullptr;
    std::string target_;
    std::string temp_;
    bool failed_ = false;
};

}  // namespace nutrova
