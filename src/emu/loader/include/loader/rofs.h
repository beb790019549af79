#pragma once

// ROFS partitions: a header, a directory tree and file contents addressed by
// image addresses. Only extraction onto the host reads them; it runs on the
// installer's thread and calls its callbacks there.

#include <loader/output_budget.h>

#include <common/foldertree.h>
#include <common/path.h>
#include <common/types.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

inline constexpr u32 rofs_header_size = 48;
// From this format on, entries carry 16 more bytes and no padding.
inline constexpr u16 rofs_format_long_entries = 0x200;

struct rofs_header {
    std::array<u8, 4> identifier{};
    u8 header_size = 0;
    u8 reserved = 0;
    u16 format_version = 0;
    u32 dir_tree_offset = 0;
    std::array<u8, 36> rest{};
};

struct rofs_entry {
    u16 struct_size = 0;
    std::array<u8, 16> stored{};
    u8 name_offset = 0;
    u8 att = 0;
    u32 file_size = 0;
    u32 file_address = 0;
    u8 att_extra = 0;
    std::u16string name;

    // Reads the entry at the stream's position and leaves the stream at the
    // next one.
    bool read(common::ro_stream &stream, u16 format_version);
};

struct rofs_dir {
    u16 struct_size = 0;
    std::array<u8, 2> stored{};
    u32 file_block_address = 0;
    u32 file_block_size = 0;
    std::vector<rofs_entry> subdirs;

    bool read(common::ro_stream &stream, u16 format_version);
};

bool supported_format(const rofs_header &header);

// Extracts every file below folder; progress gets (position reached, stream
// size) and a last (1, 1). False for an unknown identifier, a damaged tree, a
// refused name, a directory reached twice, a file that cannot be created or
// read whole, files that together pass the budget (without one: four times
// the image's size plus 64 MiB), or a cancellation.
bool dump_rofs_system(common::ro_stream &stream, const host_path &folder, const common::tree_progress &progress = {},
    const common::tree_cancel &cancel = {}, output_budget *budget = nullptr);

// The directory at an image address; `visited` holds the directories on the
// walk so far.
bool extract_directory(common::ro_stream &stream, const host_path &folder, u16 format_version, u32 base,
    u32 address, const common::tree_progress &progress, const common::tree_cancel &cancel, u64 &reached,
    std::set<u32> &visited, output_budget *budget = nullptr);

} // namespace tavrin::loader
