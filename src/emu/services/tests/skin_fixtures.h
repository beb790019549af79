#pragma once

// Builder-made skin files and the guarded chunk memory the skin tests share.

#include "scratch_folder.h"

#include <common/types.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace skin_test {

inline bool have_python() { return std::system("python3 -c 'import json' >/dev/null 2>&1") == 0; }

inline std::string builders() { return std::string(TAVRIN_SOURCE_ROOT) + "tests/fixtures/builders/"; }

inline std::vector<tavrin::u8> read_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<tavrin::u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch folder removed with the test.
using scratch = tavrin::test::scratch_folder;

// Runs skn.py over a JSON skin description; the file's bytes, or empty when the builder failed.
inline std::vector<tavrin::u8> build_skn(const std::string &skin, const std::string &options = {}) {
    scratch s;
    const auto in = s.write("skin.json", skin);
    const auto out = s.dir / "out.skn";
    const std::string cmd = "python3 " + builders() + "skn.py " + in.string() + " " + out.string() + " " + options;
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << cmd;
        return {};
    }
    return read_bytes(out);
}

// Chunk memory with an inaccessible page on either side: a write outside
// the chunk faults at once instead of passing unseen.
class guarded_memory {
    void *map_ = MAP_FAILED;
    std::size_t page_;
    std::size_t size_;

public:
    explicit guarded_memory(std::size_t size)
        : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
        , size_(size) {
        const std::size_t span = (size + page_ - 1) / page_ * page_;
        map_ = ::mmap(nullptr, span + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ != MAP_FAILED) {
            ::mprotect(static_cast<char *>(map_) + page_, span, PROT_READ | PROT_WRITE);
        }
    }
    ~guarded_memory() {
        if (map_ != MAP_FAILED) {
            ::munmap(map_, (size_ + page_ - 1) / page_ * page_ + 2 * page_);
        }
    }
    guarded_memory(const guarded_memory &) = delete;
    guarded_memory &operator=(const guarded_memory &) = delete;

    bool ok() const { return map_ != MAP_FAILED; }
    tavrin::u8 *data() const { return static_cast<tavrin::u8 *>(map_) + page_; }
    std::size_t size() const { return size_; }
    std::vector<tavrin::u8> bytes() const { return std::vector<tavrin::u8>(data(), data() + size_); }
};

} // namespace skin_test
