#include "platform/atomic_file.h"

#include <random>

namespace nutrova {

namespace {

std::string temporaryNameFor(const std::string& target, std::mt19937& rng) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = target + ".tmp-";
    for (int i = 0; i < 8; ++i) {
        name.push_back(kDigits[rng() % (sizeof kDigits - 1)]);
    }
    return name;
}

}  // namespace

AtomicFile::~AtomicFile() {
    discard();
}

bool AtomicFile::open(const std::string& target) {
    discard();
    static std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = temporaryNameFor(target, rng);
        // "x": fail rather than reuse a file that already exists under that name.
        std::FILE* file = std::fopen(temp.c_str(), "wbx");
        if (file != nullptr) {
            file_ = file;
            target_ = target;
            temp_ = std::move(temp);
            failed_ = false;
            return true;
        }
    }
    return false;
}

bool AtomicFile::write(const void* data, std::size_t size) {
    if (file_ == nullptr) {
        return false;
    }
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
        failed_ = true;
    }
    return !failed_;
}

bool AtomicFile::commit() {
    if (file_ == nullptr) {
        return false;
    }
    bool ok = !failed_ && std::fflush(file_) == 0 && std::ferror(file_) == 0;
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    if (ok && std::rename(temp_.c_str(), target_.c_str()) == 0) {
        temp_.clear();
        return true;
    }
    std::remove(temp_.c_str());
    temp_.clear();
    return false;
}

void AtomicFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        std::remove(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace nutrova
