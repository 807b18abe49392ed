// floor: the least work any converter must do for the same input and output, for comparison.
//
//   floor [--read FILE | --write FILE BYTES]...
//
// Carries out the steps in the order given. --read reads FILE whole in large unbuffered blocks
// and counts its line feeds (the only look at the bytes any line-based reader needs); --write
// writes BYTES bytes in the same blocks to a new file beside FILE, flushes it to stable storage
// and renames it to FILE, as every durable output file must be. After the last step the
// directory of the last file written is flushed once, so that the renames last too. Nothing is
// parsed or formatted. Prints the line, read and written totals so the work cannot be skipped.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

int usage() {
    std::fprintf(stderr, "usage: floor [--read FILE | --write FILE BYTES]...\n");
    return 2;
}

int fail(const char* what, const char* path) {
    std::fprintf(stderr, "floor: cannot %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char> block(kBlock, 'x');
    unsigned long long lines = 0;
    unsigned long long readBytes = 0;
    unsigned long long writtenBytes = 0;
    std::string directory;  // of the last file written; empty while none is
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
            const char* path = argv[++i];
            std::FILE* in = std::fopen(path, "rb");
            if (in == nullptr) {
                return fail("open", path);
            }
            std::setvbuf(in, nullptr, _IONBF, 0);  // each fread is one read of the file
            std::size_t got = 0;
            while ((got = std::fread(block.data(), 1, block.size(), in)) > 0) {
                readBytes += got;
                const char* p = block.data();
                const char* end = p + got;
                while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
                    ++lines;
                    ++p;
                }
            }
            const bool bad = std::ferror(in) != 0;
            std::fclose(in);
            if (bad) {
                return fail("read", path);
            }
        } else if (std::strcmp(argv[i], "--write") == 0 && i + 2 < argc) {
            const char* path = argv[++i];
            char* end = nullptr;
            unsigned long long bytes = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                return usage();
            }
            const std::string temporary = std::string(path) + ".floor-tmp";
            std::FILE* out = std::fopen(temporary.c_str(), "wb");
            if (out == nullptr) {
                return fail("create", temporary.c_str());
            }
            std::setvbuf(out, nullptr, _IONBF, 0);
            while (bytes > 0) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<unsigned long long>(bytes, block.size()));
                if (std::fwrite(block.data(), 1, n, out) != n) {
                    std::fclose(out);
                    return fail("write", path);
                }
                bytes -= n;
                writtenBytes += n;
            }
            if (std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0) {
                std::fclose(out);
                return fail("flush", temporary.c_str());
            }
            if (std::fclose(out) != 0) {
                return fail("write", temporary.c_str());
            }
            if (std::rename(temporary.c_str(), path) != 0) {
                return fail("rename to", path);
            }
            const char* slash = std::strrchr(path, '/');
            directory =
                slash == nullptr ? "." : std::string(path, slash == path ? 1 : slash - path);
        } else {
            return usage();
        }
    }
    if (!directory.empty()) {
        const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (descriptor < 0 || ::fsync(descriptor) != 0) {
            return fail("flush directory", directory.c_str());
        }
        ::close(descriptor);
    }
    std::printf("lines %llu read %llu written %llu\n", lines, readBytes, writtenBytes);
    return 0;
}
