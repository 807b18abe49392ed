#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace nutrova {

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isSameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool syncDirectoryOf(const std::string& path) {
    return syncDirectory(directoryOf(path));
}

std::FILE* openForReading(const std::string& path) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr && errno == ENOMEM) {
        throw std::bad_alloc();
    }
    return file;
}

bool isRegularFile(std::FILE* file) {
    struct stat status {};
    return ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
}

bool syncDirectory(const std::string& directory) {
#ifdef O_DIRECTORY
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#else
    const int descriptor = ::open(directory.c_str(), O_RDONLY);
#endif
    if (descriptor < 0) {
        return false;
    }
    // EINVAL: this file system (or platform) does not flush directories.
    const bool ok = ::fsync(descriptor) == 0 || errno == EINVAL || errno == EROFS;
    ::close(descriptor);
    return ok;
}

}  // namespace nutrova
