// Extracts arbitrary bytes as a ROFS partition into a scratch folder, removed
// after each input; anything that appears beside the target is a finding.
#include <loader/rofs.h>

#include <common/buffer.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

// Made once and removed when the fuzzer exits; each input's target is
// removed after it.
struct scratch_root {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tavrin_rofs_fuzz_" + std::to_string(::getpid()));
    ~scratch_root() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::filesystem::path &scratch() {
    static const scratch_root root;
    return root.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::error_code ec;
    std::filesystem::create_directories(scratch(), ec);
    tavrin::common::ro_buf_stream stream(data, size);
    tavrin::loader::dump_rofs_system(stream, tavrin::host_path((scratch() / "target").string()));
    for (const auto &e : std::filesystem::directory_iterator(scratch(), ec)) {
        if (e.path().filename() != "target") {
            __builtin_trap();
        }
    }
    std::filesystem::remove_all(scratch() / "target", ec);
    return 0;
}
