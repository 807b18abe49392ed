#include "platform/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>

namespace nutrova {

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a" gives "/", since cutting at slash 0 would leave an empty string; "a/b" gives "a".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isSameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    // Inode numbers are unique only within one device, so both must match.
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

// Holds use a descriptor that refers to the file without opening it (O_PATH): it keeps the file
// from being freed, yet reads nothing, needs no permission on the file and runs no file system's
// open, so neither the file nor its device sees anything of it.
#if defined(__linux__) && defined(O_PATH)
namespace {

// The file systems, by the magic number statfs reports, on which a file whose last name goes
// while it is held is freed in place when the hold goes: ext2/3/4, XFS, Btrfs, F2FS, tmpfs.
bool freesHeldFilesInPlace(int descriptor) {
    struct statfs fs {};
    if (::fstatfs(descriptor, &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x9123683E:  // Btrfs
        case 0xF2F52010:  // F2FS
        case 0x01021994:  // tmpfs
            return true;
        default:
            return false;
    }
}

}  // namespace

StorageHold::StorageHold(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        !freesHeldFilesInPlace(descriptor)) {
        ::close(descriptor);
        return;
    }
    descriptor_ = descriptor;
}

bool StorageHold::orphaned() const {
    struct stat status {};
    return descriptor_ >= 0 && ::fstat(descriptor_, &status) == 0 && status.st_nlink == 0;
}

void StorageHold::release() noexcept {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

std::size_t StorageHold::mostAtOnce() {
    constexpr rlim_t kMost = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    // An eighth of the descriptors: 64 under the usual limit of 1024, none under a limit below 8.
    const rlim_t share = limit.rlim_cur == RLIM_INFINITY ? kMost : limit.rlim_cur / 8;
    return static_cast<std::size_t>(std::min(share, kMost));
}
#else
StorageHold::StorageHold(const std::string&) {}

bool StorageHold::orphaned() const {
    return false;
}

void StorageHold::release() noexcept {}

std::size_t StorageHold::mostAtOnce() {
    return 0;
}
#endif

StorageHold& StorageHold::operator=(StorageHold&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

}  // namespace nutrova
