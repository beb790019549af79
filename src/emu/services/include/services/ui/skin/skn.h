#pragma once

// Compiled skin files (".skn"): a tree of little-endian chunks holding the
// skin's name, its bitmap file names and its item definitions. The reader
// takes the whole file into memory once and never fails loudly: damage ends
// the level being read, and what cannot be read stays zero.
//
// Threads: built on the OS thread by the skin server; no shared state.

#include <common/language.h>
#include <common/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::epoc {

using skn_item_id = std::pair<int, int>;

// The key of containers sorted by item id: the 8 bytes read as one u64, so
// `second` is the high half.
inline u64 skn_item_key(const skn_item_id &id) {
    return (static_cast<u64>(static_cast<u32>(id.second)) << 32) | static_cast<u32>(id.first);
}

struct skn_file_info {
    std::u16string first_text;
    std::u16string second_text;
    u32 value = 0;
    u16 last_value = 0;
};

struct skn_name {
    u16 value = 0;
    std::u16string name;
};

struct skn_attrib_info {
    u32 attrib = 0;
    u8 align = 0;
    s16 x = 0;
    s16 y = 0;
    u16 width = 0;
    u16 height = 0;
};

struct skn_bitmap_info {
    skn_item_id id;
    u32 filename_id = 0;
    u32 bmp_idx = 0;
    s32 mask_bmp_idx = -1;
    skn_attrib_info attrib;
};

struct skn_color {
    s16 index = 0;
    u32 rgb = 0;
};

struct skn_color_table {
    skn_item_id id;
    std::vector<skn_color> colors;
    skn_attrib_info attrib;
};

struct skn_image_table {
    skn_item_id id;
    std::vector<skn_item_id> images;
    skn_attrib_info attrib;
};

struct skn_anim_frame {
    skn_item_id id;
    u16 values[3] = {};
};

struct skn_bitmap_animation {
    skn_item_id id;
    u16 values[2] = {};
    std::vector<skn_anim_frame> frames;
    skn_attrib_info attrib;
};

struct skn_effect_parameter {
    u8 type = 0;
    std::string data;
};

struct skn_effect {
    u32 uid = 0;
    u8 layers[6] = {};
    std::vector<skn_effect_parameter> parameters;
};

struct skn_effect_queue {
    skn_item_id id;
    u8 layers[4] = {};
    skn_item_id ref_id;
    std::vector<skn_effect> effects;
};

inline constexpr std::pair<signed char, signed char> skn_server_platform{2, 8};
inline constexpr language skn_any_language = 100;

class skn_file {
public:
    // False when the master chunk could not be read or is not one.
    bool valid = false;
    u32 master_size = 0;
    u32 master_count = 0;
    skn_file_info info;
    skn_name name;
    std::unordered_map<u32, std::u16string> filenames;
    std::map<u64, skn_bitmap_info> bitmaps;
    std::map<u64, skn_image_table> image_tables;
    std::map<u64, skn_color_table> color_tables;
    std::map<u64, skn_bitmap_animation> bitmap_anims;
    std::vector<skn_effect_queue> effect_queues;

    // Reads the whole stream; the stream is only used inside the constructor.
    skn_file(common::ro_stream *stream, std::pair<signed char, signed char> platform_version, language lang);
    // The same over bytes already in memory.
    skn_file(const std::vector<u8> &bytes, std::pair<signed char, signed char> platform_version, language lang);

private:
    std::vector<u8> bytes_;
    // End of the chunk being read: no field is taken from beyond it.
    u64 end_ = 0;
    std::pair<signed char, signed char> platform_;
    language lang_;

    bool read_master_chunk();
    bool process_chunks(u64 offset, u64 count, int depth);
    void process_class_def_chunks(u64 offset, u64 count);
    void process_attrib(u64 offset, skn_attrib_info &attrib) const;
    std::string process_string(u64 offset, u64 length) const;
    std::u16string process_text(u64 offset, u64 &after) const;
    void process_effects(u64 &offset, std::vector<skn_effect> &effects) const;
    bool process_effect_parameters(u64 &offset, std::vector<skn_effect_parameter> &parameters) const;
    void process_effect_queue_chunk(u64 offset);
    u64 chunk_end(u64 offset, u64 size) const;

    template <typename T>
    T at(u64 offset) const;
    bool has(u64 offset, u64 width) const;
};

} // namespace tavrin::epoc
