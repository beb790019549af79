// Lists arbitrary bytes as an archive and reads each file entry back.
#include <common/archive.h>
#include <common/path.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;

namespace {
// The process id keeps fuzzers running side by side off each other's file. Within a process the
// name stays the same, and each input overwrites the last.
const std::string &scratch_file() {
    static const std::string name = "/tmp/tavrin_archive_fuzz_" + std::to_string(::getpid()) + ".bin";
    return name;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &name = scratch_file();
    FILE *f = std::fopen(name.c_str(), "wb");
    if (!f) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const host_path path(name);
    std::vector<archive_entry_info> entries;
    list_archive(path, entries);
    int reads = 0;
    for (const auto &entry : entries) {
        // Directories are skipped before the counter moves, so up to four file entries are read
        // however many directories come first.
        if (entry.is_directory || reads++ >= 4) {
            continue;
        }
        std::vector<char> contents;
        // A failed read is an accepted outcome; a successful one must respect the 1 MiB limit it
        // was given.
        if (read_archive_entry(path, entry.path, contents, 1 << 20) && contents.size() > (1u << 20)) {
            __builtin_trap();
        }
    }
    return 0;
}
