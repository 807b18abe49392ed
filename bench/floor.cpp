// floor: the least work any converter must do for the same input and output, for comparison.
//
//   floor [--read FILE | --write FILE BYTES]...
//
// Carries out the steps in the order given. --read reads FILE whole in large unbuffered blocks
// and counts its line feeds (the only look at the bytes any line-based reader needs); --write
// writes BYTES bytes in the same blocks to a new file beside FILE, and as soon as the last byte
// is written a thread of its own flushes the file to stable storage while the next steps run,
// as the converter flushes a finished file on a worker while it goes on (at most 64 at once).
// Once flushed, each file is renamed to FILE, in the order written, so that every durable output
// file is whole before it takes its name. After the last step the directory of the last file
// written is flushed once, so that the renames last too. Nothing is parsed or formatted. Prints the
// line, read and written totals so the work cannot be skipped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kFlushing = 64;

int usage() {
    std::fprintf(stderr, "usage: floor [--read FILE | --write FILE BYTES]...\n");
    return 2;
}

int fail(const char* what, const char* path, int error) {
    std::fprintf(stderr, "floor: cannot %s %s: %s\n", what, path, std::strerror(error));
    return 1;
}

// A written file whose flush runs on a thread of its own; error is its errno, 0 when flushed.
struct Flush {
    std::string temporary;
    const char* target = nullptr;
    int descriptor = -1;
    int error = 0;
    std::thread thread;
};

// Waits for the first file's flush, closes it and renames it to its target. Returns 0 or the
// exit status of the failure, having reported it.
int settle(std::deque<Flush>& flushes) {
    Flush& flush = flushes.front();
    if (flush.thread.joinable()) {
        flush.thread.join();
    }
    int status = 0;
    if (flush.error != 0) {
        status = fail("flush", flush.temporary.c_str(), flush.error);
    } else if (::close(flush.descriptor) != 0) {
        status = fail("write", flush.temporary.c_str(), errno);
    } else if (std::rename(flush.temporary.c_str(), flush.target) != 0) {
        status = fail("rename to", flush.target, errno);
    }
    flushes.pop_front();
    return status;
}

int run(int argc, char** argv, std::deque<Flush>& flushes) {
    std::vector<char> block(kBlock, 'x');
    unsigned long long lines = 0;
    unsigned long long readBytes = 0;
    unsigned long long writtenBytes = 0;
    std::string directory;  // of the last file written; empty while none is
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
            const char* path = argv[++i];
            const int in = ::open(path, O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                return fail("open", path, errno);
            }
            ssize_t got = 0;
            while ((got = ::read(in, block.data(), block.size())) > 0) {
                readBytes += static_cast<unsigned long long>(got);
                const char* p = block.data();
                const char* end = p + got;
                while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
                    ++lines;
                    ++p;
                }
            }
            const int error = got < 0 ? errno : 0;
            ::close(in);
            if (error != 0) {
                return fail("read", path, error);
            }
        } else if (std::strcmp(argv[i], "--write") == 0 && i + 2 < argc) {
            const char* path = argv[++i];
            char* end = nullptr;
            unsigned long long bytes = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                return usage();
            }
            Flush& flush = flushes.emplace_back();
            flush.temporary = std::string(path) + ".floor-tmp";
            flush.target = path;
            flush.descriptor =
                ::open(flush.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (flush.descriptor < 0) {
                const int error = errno;
                flushes.pop_back();
                return fail("create", path, error);
            }
            while (bytes > 0) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<unsigned long long>(bytes, block.size()));
                const ssize_t put = ::write(flush.descriptor, block.data(), n);
                if (put <= 0) {
                    const int error = put < 0 ? errno : ENOSPC;
                    ::close(flush.descriptor);
                    flushes.pop_back();
                    return fail("write", path, error);
                }
                bytes -= static_cast<unsigned long long>(put);
                writtenBytes += static_cast<unsigned long long>(put);
            }
            // At most kFlushing flushes run at once: a list of many files waits for the oldest.
            if (flushes.size() > kFlushing) {
                if (const int status = settle(flushes)) {
                    return status;
                }
            }
            auto flushFile = [&flush] {
                if (::fsync(flush.descriptor) != 0) {
                    flush.error = errno;
                }
            };
            try {
                flush.thread = std::thread(flushFile);
            } catch (const std::system_error&) {
                flushFile();  // no thread to be had: flushed at once
            }
            const char* slash = std::strrchr(path, '/');
            directory =
                slash == nullptr ? "." : std::string(path, slash == path ? 1 : slash - path);
        } else {
            return usage();
        }
    }
    while (!flushes.empty()) {
        if (const int status = settle(flushes)) {
            return status;
        }
    }
    if (!directory.empty()) {
        const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0 || ::fsync(descriptor) != 0) {
            return fail("flush directory", directory.c_str(), errno);
        }
        ::close(descriptor);
    }
    std::printf("lines %llu read %llu written %llu\n", lines, readBytes, writtenBytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::deque<Flush> flushes;  // in the order written
    const int status = run(argc, argv, flushes);
    // After a failure the flushes still running are waited for: no thread outlives main.
    for (Flush& flush : flushes) {
        if (flush.thread.joinable()) {
            flush.thread.join();
        }
    }
    return status;
}
