// Questions about files and directories that the standard library cannot answer.
#pragma once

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

}  // namespace nutrova
