#include "platform/atomic_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>
#include <random>

#include "platform/files.h"

// An unnamed temporary needs O_TMPFILE and a way to give the open file a name (linkat through
// /proc/self/fd); only Linux has both. Elsewhere, and wherever either fails at run time, the
// temporary is a named file.
#if defined(__linux__) && defined(O_TMPFILE) && defined(AT_SYMLINK_FOLLOW)
#define NUTROVA_UNNAMED_TEMPORARIES 1
#else
#define NUTROVA_UNNAMED_TEMPORARIES 0
#endif

namespace nutrova {

namespace {

// The longest file name (one path component) that common file systems take.
constexpr std::size_t kNameMax = 255;
constexpr char kTempMark[] = ".tmp-";
constexpr std::size_t kRandomChars = 8;
constexpr int kNameAttempts = 16;

// The signals that end the process after the named temporary files are removed.
constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

AtomicFile* gFirstNamed = nullptr;  // see AtomicFile::previousNamed_; guarded by gNamedLock
// removeTemporaryFiles has run: the process is ending and no named temporary is made any more.
// Guarded by gNamedLock.
bool gEnding = false;
// A lock a signal handler may take: a thread holds it only with the terminating signals blocked
// in it, so a handler that waits for it waits for another thread, which lets it go at once.
std::atomic_flag gNamedLock = ATOMIC_FLAG_INIT;
std::atomic<bool> gNamedOnly{false};  // setNamedTemporariesOnly

void lockNamed() noexcept {
    while (gNamedLock.test_and_set(std::memory_order_acquire)) {
    }
}

void unlockNamed() noexcept {
    gNamedLock.clear(std::memory_order_release);
}

// Blocks the terminating signals in this thread while it lives, so that the list of named
// temporaries and the files it names change together, and a handler never finds this thread
// holding the list's lock.
class TerminatingSignalsBlocked {
  public:
    TerminatingSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kTerminatingSignals) {
            sigaddset(&set, signal);
        }
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~TerminatingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
    TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

void onTerminatingSignal(int signal) {
    removeTemporaryFiles();
    // End as the signal would have ended the process without this handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// A new name beside target: target's own name, cut where the mark and the random characters
// would make it too long (never inside a UTF-8 character), then ".tmp-" and random characters.
// Files are opened on several threads at once: the one generator is shared under a lock.
std::string temporaryNameFor(const std::string& target) {
    static std::mutex rngLock;
    static std::mt19937 rng{std::random_device{}()};
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::size_t slash = target.rfind('/');
    const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    constexpr std::size_t kRoom = kNameMax - (sizeof kTempMark - 1) - kRandomChars;
    std::size_t baseEnd = target.size();
    if (baseEnd - baseStart > kRoom) {
        baseEnd = baseStart + kRoom;
        while (baseEnd > baseStart &&
               (static_cast<unsigned char>(target[baseEnd]) & 0xC0) == 0x80) {
            --baseEnd;
        }
    }
    std::string name = target.substr(0, baseEnd) + kTempMark;
    const std::lock_guard<std::mutex> locked(rngLock);
    for (std::size_t i = 0; i < kRandomChars; ++i) {
        name.push_back(kDigits[rng() % (sizeof kDigits - 1)]);
    }
    return name;
}

// Flushes the file's data to stable storage. A file that cannot be flushed at all (EINVAL: a
// special file, or a platform without the call) counts as flushed: nothing more can be done.
bool syncDescriptor(int descriptor) {
    return ::fsync(descriptor) == 0 || errno == EINVAL;
}

#if NUTROVA_UNNAMED_TEMPORARIES
// The name under which the kernel lets an open file be linked into a directory.
std::string procPathOf(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}
#endif

}  // namespace

void installSignalHandling() {
    // Each signal is looked at anew, so that a call after someone restored a default handling
    // installs it again; a signal with a handler of its own, or ignored, is left alone.
#ifdef SIGXFSZ
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, nullptr);
    }
#endif
    struct sigaction handler {};
    handler.sa_handler = onTerminatingSignal;
    sigemptyset(&handler.sa_mask);
    for (int signal : kTerminatingSignals) {
        sigaddset(&handler.sa_mask, signal);
    }
    for (int signal : kTerminatingSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
            sigaction(signal, &handler, nullptr);
        }
    }
}

void removeTemporaryFiles() noexcept {
    lockNamed();
    gEnding = true;
    for (AtomicFile* file = gFirstNamed; file != nullptr; file = file->nextNamed_) {
        ::unlink(file->temp_.c_str());
    }
    unlockNamed();
}

void setNamedTemporariesOnly(bool on) {
    gNamedOnly.store(on, std::memory_order_relaxed);
}

AtomicFile::~AtomicFile() {
    discard();
}

bool AtomicFile::open(const std::string& target, Temporary kind) {
    discard();
    installSignalHandling();
    // A regular file being replaced hands on its permission bits; anything else (nothing, a
    // symbolic link, a directory) leaves the default mode.
    struct stat existing {};
    mode_ = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                ? static_cast<int>(existing.st_mode & 0777)
                : -1;
    target_ = target;
    const bool unnamedAllowed =
        kind == Temporary::UnnamedWherePossible && !gNamedOnly.load(std::memory_order_relaxed);
    const bool opened = (unnamedAllowed && openUnnamed(target)) || openNamed(target);
    if (!opened) {
        return false;
    }
    if (mode_ >= 0) {
        ::fchmod(descriptor_, static_cast<mode_t>(mode_));
    }
    errno = 0;
    file_ = ::fdopen(descriptor_, "wb");
    if (file_ == nullptr) {
        const bool outOfMemory = errno == ENOMEM;
        ::close(descriptor_);
        descriptor_ = -1;
        discard();
        if (outOfMemory) {
            throw std::bad_alloc();  // memory, not the file, is missing
        }
        return false;
    }
    failed_ = false;
    finished_ = false;
    writebackFrom_ = 0;
    unsentBytes_ = 0;
    return true;
}

bool AtomicFile::openUnnamed([[maybe_unused]] const std::string& target) {
#if NUTROVA_UNNAMED_TEMPORARIES
    const int descriptor =
        ::open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return false;  // not supported here (EOPNOTSUPP, EISDIR, EINVAL...): use a named file
    }
    // Without /proc the finished file could not be given its name. The name is kept, so that
    // publishing needs no memory.
    std::string proc = procPathOf(descriptor);
    if (::access(proc.c_str(), F_OK) != 0) {
        ::close(descriptor);
        return false;
    }
    descriptor_ = descriptor;
    procPath_ = std::move(proc);
    return true;
#else
    return false;
#endif
}

bool AtomicFile::openNamed(const std::string& target) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = temporaryNameFor(target);
        const TerminatingSignalsBlocked blocked;
        // The file is made and put on the list under the list's lock, and not at all once the
        // temporaries were removed for the end of the process: a file made on another thread
        // while a signal ends the process on this one is never left behind.
        lockNamed();
        const bool ending = gEnding;
        // O_EXCL: fail rather than reuse a file that already exists under that name.
        const int descriptor =
            ending ? -1 : ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int error = errno;
        if (descriptor >= 0) {
            descriptor_ = descriptor;
            enterName(std::move(name));
        }
        unlockNamed();
        if (descriptor >= 0) {
            return true;
        }
        if (ending || error != EEXIST) {
            return false;
        }
    }
    return false;
}

// Requires the terminating signals blocked and a file named name in place. Takes the name over
// without allocating, so the file is on the list as soon as it exists.
void AtomicFile::makeName(std::string&& name) noexcept {
    lockNamed();
    enterName(std::move(name));
    unlockNamed();
}

// makeName with the list's lock held.
void AtomicFile::enterName(std::string&& name) noexcept {
    temp_ = std::move(name);
    previousNamed_ = nullptr;
    nextNamed_ = gFirstNamed;
    if (gFirstNamed != nullptr) {
        gFirstNamed->previousNamed_ = this;
    }
    gFirstNamed = this;
}

// Requires the terminating signals blocked and a named temporary.
void AtomicFile::dropName() noexcept {
    lockNamed();
    if (previousNamed_ != nullptr) {
        previousNamed_->nextNamed_ = nextNamed_;
    } else {
        gFirstNamed = nextNamed_;
    }
    if (nextNamed_ != nullptr) {
        nextNamed_->previousNamed_ = previousNamed_;
    }
    previousNamed_ = nextNamed_ = nullptr;
    temp_.clear();
    unlockNamed();
}

bool AtomicFile::write(const void* data, std::size_t size) {
    if (file_ == nullptr || finished_) {
        return false;
    }
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
        failed_ = true;
    }
    if (writebackAsWritten_) {
        unsentBytes_ += size;
        if (unsentBytes_ >= kWritebackRun) {
            startWriteback();
        }
    }
    return !failed_;
}

// Starts the writeback of the bytes written since the last call, without waiting for it.
void AtomicFile::startWriteback() {
    unsentBytes_ = 0;
    if (file_ == nullptr || finished_ || failed_ || std::fflush(file_) != 0) {
        return;
    }
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    const off_t end = ::lseek(descriptor_, 0, SEEK_CUR);
    if (end <= writebackFrom_) {
        return;
    }
    if (::sync_file_range(descriptor_, writebackFrom_, end - writebackFrom_,
                          SYNC_FILE_RANGE_WRITE) == 0) {
        writebackFrom_ = end;
    } else if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE) {
        // The device refused the bytes (EIO, ENOSPC): the file cannot be finished.
        failed_ = true;
    }
#endif
}

bool AtomicFile::finish() {
    if (file_ == nullptr || finished_) {
        return false;
    }
    const bool ok = !failed_ && std::fflush(file_) == 0 && std::ferror(file_) == 0 &&
                    syncDescriptor(descriptor_);
    if (!ok) {
        // Left for the owner to remove: the list of named temporaries is not this thread's.
        failed_ = true;
        return false;
    }
    finished_ = true;
    return true;
}

bool AtomicFile::closeFile() {
    procPath_.clear();
    if (file_ == nullptr) {
        return true;
    }
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    descriptor_ = -1;
    return ok;
}

bool AtomicFile::publish() {
    if (file_ == nullptr || !finished_) {
        discard();
        return false;
    }
    if (temp_.empty()) {
        return publishUnnamed();
    }
    if (!closeFile()) {
        discard();
        return false;
    }
    finished_ = false;
    return renameIntoPlace();
}

// Requires a named temporary. Renames it over the target, or removes it when that fails; the
// name and the list change together, so a signal never finds a name that is gone or meant to
// stay.
bool AtomicFile::renameIntoPlace() {
    const TerminatingSignalsBlocked blocked;
    const bool ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        ::unlink(temp_.c_str());
    }
    dropName();
    return ok;
}

// A file without a name is linked in at the target when nothing is there, which leaves no moment
// with a temporary name; otherwise it is linked in under a temporary name that is renamed over
// the target at once.
bool AtomicFile::publishUnnamed() {
#if NUTROVA_UNNAMED_TEMPORARIES
    const std::string& proc = procPath_;
    bool ok = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!ok && errno == EEXIST) {
        for (int attempt = 0; attempt < kNameAttempts && temp_.empty(); ++attempt) {
            std::string name = temporaryNameFor(target_);
            const TerminatingSignalsBlocked blocked;
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                makeName(std::move(name));
            } else if (errno != EEXIST) {
                break;
            }
        }
        ok = !temp_.empty() && renameIntoPlace();
    }
    closeFile();
    finished_ = false;
    return ok;
#else
    discard();
    return false;
#endif
}

void AtomicFile::discard() {
    closeFile();
    if (!temp_.empty()) {
        const TerminatingSignalsBlocked blocked;
        ::unlink(temp_.c_str());
        dropName();
    }
    failed_ = false;
    finished_ = false;
}

}  // namespace nutrova
