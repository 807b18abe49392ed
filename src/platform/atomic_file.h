// Output files that appear whole or not at all, and survive a power failure once in place.
//
// An AtomicFile writes to a new temporary file beside its target and gives it the target's name
// only when every write and the flush to stable storage succeeded. Until then any earlier file
// of the target's name is untouched, and a file that is abandoned or fails leaves no temporary
// file behind. Where the file system allows it, the temporary file has no name at all until it
// is complete, so that not even a process killed outright leaves one behind; elsewhere it is a
// named file beside the target, removed when the process ends on SIGINT, SIGTERM, SIGHUP or
// SIGPIPE (see installSignalHandling) or through fatalError.
//
// A file that replaces an existing regular file takes that file's permission bits; a new file
// gets the default mode (0666 less the umask). A symbolic link at the target is replaced by the
// file, never written through.
//
// Writing, flushing and naming are separate steps, so that a caller can decide when each runs:
// open, write..., finish (flush to stable storage), publish (give the file its name), then, once
// after all the files of one job are in place, syncDirectoryOf (platform/files.h). commit does
// finish and publish in one call.
//
// Threads: an AtomicFile is used by one thread at a time; different ones may be opened, written,
// flushed and published on different threads at once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace nutrova {

class AtomicFile {
  public:
    // How the temporary file is made.
    enum class Temporary {
        UnnamedWherePossible,  // unnamed where the file system supports it, else named
        Named,                 // always a named file beside the target
    };

    AtomicFile() = default;
    // Removes the temporary file unless publish() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file for target (binary mode), first dropping any file this object
    // still holds. Returns false, holding nothing, when it cannot be made; throws std::bad_alloc,
    // holding nothing, when memory runs out. Also installs the signal handling the temporary
    // files need (installSignalHandling).
    bool open(const std::string& target, Temporary kind = Temporary::UnnamedWherePossible);

    // The open temporary file, for formatted output; null when not open.
    std::FILE* stream() const { return file_; }

    // The target given to the last open().
    const std::string& target() const { return target_; }

    // Whether the open temporary file has no name (false when none is open).
    bool unnamed() const { return file_ != nullptr && temp_.empty(); }

    // Writes size bytes. Returns false (and remembers the failure) on a short write, or when no
    // file is open or it was already finished.
    bool write(const void* data, std::size_t size);

    // When on, write() sends the bytes written on towards stable storage a megabyte at a time,
    // without waiting for them, so that finish() waits only for the last of them: for a long file
    // that is flushed as soon as it is complete, with nothing beside it to overlap that wait.
    // Changes nothing that can be seen; a write error shows in write() or finish() as always. Off
    // for a new AtomicFile and kept across open(); does nothing where the platform cannot start
    // writeback alone.
    void setWritebackAsWritten(bool on) { writebackAsWritten_ = on; }

    // Flushes every byte written to stable storage. Returns true only when every write and the
    // flush succeeded. On false the target is as it was and the file stays open, failed, until
    // publish() (which then returns false), discard() or the destructor removes it: finish() may
    // run on another thread than the one that owns the file, and it changes nothing but this
    // object, so the temporary is always removed by its owner.
    bool finish();

    // Requires a successful finish(). Gives the file the target's name, replacing what was there.
    // Returns true when the target now holds the file; on false the temporary file is removed
    // and the target is as it was. Allocates no memory unless the target exists and the file
    // system needs a second temporary name to replace it.
    bool publish();

    // finish() then publish().
    bool commit() { return finish() && publish(); }

    // Closes and removes the temporary file; the target is as it was.
    void discard();

  private:
    friend void removeTemporaryFiles() noexcept;

    bool openUnnamed(const std::string& target);
    bool openNamed(const std::string& target);
    bool publishUnnamed();
    bool renameIntoPlace();
    void makeName(std::string&& name) noexcept;
    void enterName(std::string&& name) noexcept;
    void dropName() noexcept;
    bool closeFile();
    void startWriteback();

    std::FILE* file_ = nullptr;
    std::string target_;
    std::string temp_;  // the temporary's name; empty while it has none
    int mode_ = -1;     // permission bits to give the file, or -1 for the default
    bool failed_ = false;
    bool finished_ = false;
    int descriptor_ = -1;              // of file_
    long long writebackFrom_ = 0;      // where the next startWriteback() begins
    bool writebackAsWritten_ = false;  // see setWritebackAsWritten
    std::size_t unsentBytes_ = 0;      // written through write() since the last startWriteback()
    static constexpr std::size_t kWritebackRun = std::size_t{1} << 20;
    std::string procPath_;  // the open unnamed file's link name, made when it opens

    // Open files with a named temporary, in a list that a signal handler walks at any moment: it
    // changes only through makeName, enterName and dropName, under a lock that a thread holds only
    // while the terminating signals are blocked in it, so a handler never waits for its own thread.
    AtomicFile* previousNamed_ = nullptr;
    AtomicFile* nextNamed_ = nullptr;
};

// Installs, once per process, what output files need from signals: SIGXFSZ is ignored (a write
// past the file size limit then fails and is reported like any failed write), and SIGINT,
// SIGTERM, SIGHUP and SIGPIPE remove the named temporary files of open AtomicFiles before the
// process ends with the signal's usual status. Only signals at their default handling are
// changed: one that is ignored (as a process started in the background may find SIGHUP) or has
// a handler of its own stays as it is. Calling it again changes only what was set back to the
// default since.
void installSignalHandling();

// Removes the named temporary files of every AtomicFile still open, for a process that is about
// to end at once; from then on no named temporary is made: open() returns false where it would
// make one. Safe to call from a signal handler, on any thread, while other threads open,
// publish and discard files.
void removeTemporaryFiles() noexcept;

// For tests: when on, every temporary file is a named file beside its target, as on a file
// system without unnamed files, whatever open() is asked for. Process-wide; off at start.
void setNamedTemporariesOnly(bool on);

}  // namespace nutrova
