// Questions about files and directories that the standard library cannot answer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace nutrova {

// The directory part of path: "." for a name without a slash, "/" for a file in the root.
std::string directoryOf(const std::string& path);

// Whether the paths a and b name one and the same existing file: the same device and inode once
// symbolic links are followed, so "./x", "x" and a hard link of x all count. False when either
// does not exist or cannot be examined.
bool isSameFile(const std::string& a, const std::string& b);

// Flushes the directory that holds path (the current directory for a name without a slash) to
// stable storage, so that files renamed into it are still there after a power failure. Returns
// false when the directory cannot be opened or flushed; a platform or file system that cannot
// flush directories at all counts as success.
bool syncDirectoryOf(const std::string& path);

// syncDirectoryOf for the directory itself (as directoryOf gives it); allocates no memory.
bool syncDirectory(const std::string& directory);

// Opens path for reading in binary mode, as std::fopen(path, "rb"); null when it cannot be
// opened. Throws std::bad_alloc when what failed was memory, not the file, so that running out
// of memory is never reported as a file that cannot be opened.
std::FILE* openForReading(const std::string& path);

// Whether the open stream reads a regular file (not a directory, a device, a pipe or a socket).
bool isRegularFile(std::FILE* file);

// A hold on the storage of a file that is about to be replaced. Once another file is renamed over
// its name, a file without other names is freed at once, on the thread that renamed, which on
// some file systems waits for the device (a discard of its blocks); while it is held, it is
// freed only when the hold is released, on the releasing thread. So a job that replaces files on
// one thread can give their storage back on others. The hold changes nothing that can be seen
// through any name: it is no open file, the held file keeps no name of its own, and the rename
// is the same. Taken only where that holds: a regular file with one name, on a local file system
// of those that free a file without a name in place (not network or user-space file systems,
// which may keep a held file visible under a hidden name). Elsewhere, and on platforms without
// such holds, nothing is held and the file is freed as usual.
class StorageHold {
  public:
    StorageHold() = default;
    // Holds the file at path (not following a symbolic link) when it can be held as above;
    // otherwise holds nothing.
    explicit StorageHold(const std::string& path);
    ~StorageHold() { release(); }
    StorageHold(StorageHold&& other) noexcept : descriptor_(other.descriptor_) {
        other.descriptor_ = -1;
    }
    StorageHold& operator=(StorageHold&& other) noexcept;
    StorageHold(const StorageHold&) = delete;
    StorageHold& operator=(const StorageHold&) = delete;

    // Whether a file is held.
    bool held() const { return descriptor_ >= 0; }

    // Whether the held file has lost its last name, so that release() frees its storage.
    bool orphaned() const;

    // Lets the file go: a file without a name is freed now, on this thread. Then holds nothing.
    void release() noexcept;

    // The most holds a process should keep at once: each takes a file descriptor, so they are
    // kept to a small share of those it may open (at most 64), leaving the room that the files
    // it opens need. 0 where nothing can be held.
    static std::size_t mostAtOnce();

  private:
    int descriptor_ = -1;
};

}  // namespace nutrova
