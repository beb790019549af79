// The fuzz targets that write: each input is extracted into a target folder
// inside a scratch folder of the process's own, and anything that appears
// beside the target is a finding.
#pragma once

#include <common/path.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tavrin::fuzz {

// Made at the first input and removed when the fuzzer exits.
struct scratch_root {
    std::filesystem::path path;
    explicit scratch_root(const std::string &name)
        : path(std::filesystem::temp_directory_path() / ("tavrin_" + name + "_fuzz_" + std::to_string(::getpid()))) {}
    ~scratch_root() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// extract(target) writes one input's files; the target goes afterwards.
template <typename F>
void extract_confined(const std::string &name, F &&extract) {
    static const scratch_root root(name);
    std::error_code ec;
    std::filesystem::create_directories(root.path, ec);
    extract(host_path((root.path / "target").string()));
    for (const auto &e : std::filesystem::directory_iterator(root.path, ec)) {
        if (e.path().filename() != "target") {
            __builtin_trap();
        }
    }
    std::filesystem::remove_all(root.path / "target", ec);
}

} // namespace tavrin::fuzz
