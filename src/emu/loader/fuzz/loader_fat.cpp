// Walks arbitrary bytes as a FAT image, then extracts it into a scratch
// folder; anything that appears beside the target is a finding.
#include "confined_extraction.h"

#include <loader/fat.h>
#include <loader/fat_extract.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin;

// Bounded like a hostile image needs: a few levels, a few hundred entries.
void walk(Fat::Image &image, Fat::Entry dir, int depth, int &budget) {
    std::vector<u8> piece(4096);
    while (budget-- > 0 && image.get_next_entry(dir)) {
        const auto name = dir.get_filename();
        (void)name;
        if (dir.entry.get_entry_type_from_filename() != Fat::entry_normal) {
            continue;
        }
        if (dir.entry.attributes & Fat::attribute_directory) {
            Fat::Entry child;
            if (depth < 4 && image.get_first_entry_dir(dir, child)) {
                walk(image, child, depth + 1, budget);
            }
            continue;
        }
        const u32 want = std::min<u32>(dir.entry.file_size, static_cast<u32>(piece.size()));
        if (image.read_from_cluster(piece.data(), 0, image.first_cluster_of(dir.entry), want) > want) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    {
        common::ro_buf_stream stream(data, size);
        Fat::Image image(&stream, Fat::stream_read, Fat::stream_seek);
        int budget = 512;
        walk(image, Fat::Entry{}, 0, budget);
    }
    fuzz::extract_confined("fat", [&](const host_path &target) {
        common::ro_buf_stream stream(data, size);
        Fat::Image image(&stream, Fat::stream_read, Fat::stream_seek);
        Fat::extract_directory(image, Fat::Entry{}, target);
    });
    return 0;
}
