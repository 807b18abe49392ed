// floor: the least work any converter must do for the same input and output, for comparison.
//
//   floor [--read FILE | --write FILE BYTES]...
//
// Carries out the steps in the order given. --read reads FILE whole in large unbuffered blocks
// and counts its line feeds (the only look at the bytes any line-based reader needs); --write
// creates FILE and writes BYTES bytes to it in the same blocks. Nothing is parsed or formatted.
// Prints the line, read and written totals so the work cannot be skipped.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
            std::FILE* out = std::fopen(path, "wb");
            if (out == nullptr) {
                return fail("create", path);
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
            if (std::fclose(out) != 0) {
                return fail("write", path);
            }
        } else {
            return usage();
        }
    }
    std::printf("lines %llu read %llu written %llu\n", lines, readBytes, writtenBytes);
    return 0;
}
