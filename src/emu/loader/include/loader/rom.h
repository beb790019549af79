#pragma once

#include <common/path.h>
#include <common/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

struct rom_entry;

// One directory of the ROM's tree. `entries` and `subdirs` are sorted by the
// lookup key of their names (letter case folded, either slash).
struct rom_dir {
    u32 size = 0;
    // The entry name the directory was reached by; empty for a root.
    std::u16string name;
    std::vector<rom_entry> entries;
    // A copy of each sub-directory that a directory entry holds.
    std::vector<rom_dir> subdirs;
};

struct rom_entry {
    u32 size = 0;
    // Guest address of the file's bytes, or of the sub-directory.
    u32 address_lin = 0;
    u8 attrib = 0;
    u8 name_len = 0;
    std::u16string name;
    // Engaged for directory entries (attribute 0x10).
    std::optional<rom_dir> dir;
};

inline constexpr u8 rom_entry_attrib_directory = 0x10;

struct root_dir {
    u32 hardware_variant = 0;
    u32 addr_lin = 0;
    rom_dir dir;
};

struct root_dir_list {
    s32 num_root_dirs = 0;
    std::vector<root_dir> root_dirs;
};

// Base of the first-generation ROMs; their header is shorter.
inline constexpr u32 rom_base_first_generation = 0x50000000;

struct rom_header {
    std::array<u8, 124> jump{};
    u32 restart_vector = 0;
    std::array<u8, 12> time{};
    u32 rom_base = 0;
    u32 rom_size = 0;
    u32 rom_root_dir_list = 0;
    std::array<u32, 5> words_152{};
    std::array<u8, 24> block_172{};
    std::array<u32, 9> words_196{};
    // Major (low byte), minor, build (upper 16 bits); later ROMs only.
    u32 version = 0;
    u32 compression_type = 0;
    u32 word_240 = 0;
    u32 uncompressed_size = 0;
    std::array<u8, 8> block_248{};
    std::array<u8, 32> block_256{};
    std::array<u8, 32> block_288{};
    std::array<u32, 2> words_320{};
    u32 pageable_rom_start = 0;
    u32 word_332 = 0;
    u32 rom_page_index = 0;
    std::array<u32, 3> words_340{};
    std::array<u8, 144> block_352{};
};

struct rom {
    rom_header header;
    root_dir_list root;

    // The directory a path names (drive or leading separator first), inside
    // this record; null for the root itself and for what is not there. Only
    // the first root directory is searched.
    const rom_dir *burn_tree_find_dir(const guest_path &path) const;

    // The file a path names; files directly under the root are not found.
    std::optional<rom_entry> burn_tree_find_entry(const guest_path &path) const;
};

// Reads the header and the whole directory tree from the stream's position.
std::optional<rom> load_rom(common::ro_stream &stream);
// Null gives an empty result.
std::optional<rom> load_rom(common::ro_stream *stream);

inline u32 rom_to_offset(u32 base, u32 address) {
    return address - base;
}

} // namespace tavrin::loader
