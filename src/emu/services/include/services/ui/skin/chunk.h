#pragma once

// The skin server's shared chunk "AknsSrvSharedMemoryChunk": an area table
// at its start, then item definitions, their data, scalable graphics entries
// and bitmap file names, laid out for the guest UI libraries that read it.
//
// The chunk is writable by guest code, so every bound used here is kept in
// host memory and only copied into the chunk; chunk words read back (hash
// heads and links, old record offsets) are checked before use.
//
// Threads: OS thread, under the kernel lock; guest code reads the chunk
// concurrently without a lock.

#include <services/ui/skin/skn.h>

#include <common/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::kernel {
class state_archive;
}

namespace tavrin::epoc {

enum akn_skin_chunk_area_base_offset : s32 {
    item_def_area_base = 0,
    data_area_base = 3,
    filename_area_base = 6,
    gfx_area_base = 9,
    item_def_hash_base = 12,
};

inline constexpr u32 akn_skin_def_type_bitmap = 1;
inline constexpr u32 akn_skin_def_type_masked_bitmap = 2;
inline constexpr u32 akn_skin_def_type_color_table = 3;
inline constexpr u32 akn_skin_def_type_image_table = 4;
inline constexpr u32 akn_skin_def_type_effect_queue = 8;

inline constexpr u32 akn_skin_chunk_flag_hashed = 1;
inline constexpr std::size_t akn_skin_chunk_granularity = 4096;
inline constexpr std::size_t akn_skin_chunk_size = 0x60000;
inline constexpr std::size_t akn_skin_filename_slot_size = 1024;
inline constexpr std::size_t akn_skin_filename_max_chars = 510;
inline constexpr std::size_t akn_skin_gfx_entry_size = 40;
inline constexpr std::size_t akn_skin_hash_buckets = 128;
inline constexpr u32 akn_skin_wallpaper_filename_id = 0xC0DEF00D;

struct akns_item_def_v2 {
    s32 id_first = 0;
    s32 id_second = 0;
    u32 type = 0;
    u32 data_area = data_area_base;
    u32 data_offset = 0;
    s32 next_hash = -1;
};
static_assert(sizeof(akns_item_def_v2) == 24);

struct akn_skin_chunk_area {
    s32 id = 0;
    u64 first_granule = 0;
    s64 granules = 0;
    // Host copies of the header triple; the chunk's words are never trusted.
    u64 offset = 0;
    u64 size = 0;
    u64 current = 0;
};

struct skn_layout_info {
    s32 words[3] = {};
};

// Reference counting of the font and bitmap server's bitmaps, by server id.
class skin_bitmap_references {
public:
    virtual ~skin_bitmap_references() = default;
    virtual void add_ref(u32 handle) = 0;
    virtual void release(u32 handle) = 0;
};

// Bitmaps named by scalable graphics entries, kept by id with a reference
// of the store's own, so a guest freeing a bitmap leaves no dangling entry.
class akn_skin_bitmap_store {
    std::vector<u32> handles_;
    skin_bitmap_references *references_;

public:
    explicit akn_skin_bitmap_store(skin_bitmap_references *references)
        : references_(references) {}
    ~akn_skin_bitmap_store() { destroy_bitmaps(); }
    akn_skin_bitmap_store(const akn_skin_bitmap_store &) = delete;
    akn_skin_bitmap_store &operator=(const akn_skin_bitmap_store &) = delete;

    void store_bitmap(u32 handle);
    void remove_stored_bitmap(u32 handle);
    void destroy_bitmaps();
    const std::vector<u32> &handles() const { return handles_; }
    // The ids only: the bitmaps' own counts are saved with the bitmaps.
    void snapshot_state(kernel::state_archive &archive);
};

class akn_skin_chunk_maintainer {
public:
    // `memory` is the chunk's host view of `max_size` bytes, committed whole.
    akn_skin_chunk_maintainer(u8 *memory, u64 max_size, std::size_t granularity, u32 flags,
        skin_bitmap_references *references = nullptr);

    bool add_area(akn_skin_chunk_area_base_offset area, long long granules);
    u8 *get_area_base(akn_skin_chunk_area_base_offset area, u64 *offset = nullptr);
    s64 get_area_size(akn_skin_chunk_area_base_offset area, bool full = false) const;
    s64 get_area_current_size(akn_skin_chunk_area_base_offset area) const;
    bool set_area_current_size(akn_skin_chunk_area_base_offset area, u64 value);
    const akn_skin_chunk_area *get_area_info(akn_skin_chunk_area_base_offset area) const;

    s64 maximum_filename() const;
    s64 current_filename_count() const;
    s64 get_filename_offset_from_id(u32 id) const;
    bool update_filename(u32 id, const std::u16string &name, const std::u16string &folder);

    s64 get_item_definition_index(const skn_item_id &id) const;
    u8 *get_item_definition(const skn_item_id &id);
    u8 *item_definition_at(s64 index);
    std::size_t definition_size() const { return hashed_ ? 24 : 20; }
    bool update_definition(const akns_item_def_v2 &def, const void *data, std::size_t size, std::size_t capacity);

    bool import(skn_file &file, const std::u16string &resource_folder);
    bool import_bitmap(const skn_bitmap_info &bitmap);
    bool import_color_table(const skn_color_table &table);
    bool import_image_table(const skn_image_table &table);
    bool import_effect_queue(const skn_effect_queue &queue);

    bool store_scalable_gfx(const skn_item_id &id, const skn_layout_info &layout, u32 bitmap, u32 mask);
    s64 scalable_gfx_count() const { return static_cast<s64>(gfx_.size()); }
    bool set_wallpaper(const std::u16string &name, const std::u16string &folder);
    bool inject_skin_background(const std::u16string &, const std::u16string &) { return true; }

    // The host-side bounds and entries; the chunk's bytes are saved with the chunk.
    void snapshot_state(kernel::state_archive &archive);

    u32 filename_id_base() const { return filename_id_base_; }
    const akn_skin_bitmap_store &bitmap_store() const { return store_; }
    // Microseconds since 0 AD for scalable graphics entries; tests set a clock.
    std::function<u64()> clock;

private:
    struct gfx_entry {
        skn_item_id id;
        skn_layout_info layout;
        u32 bitmap = 0;
        u32 mask = 0;
        u64 time = 0;
    };

    u8 *memory_;
    u64 max_size_;
    u64 granules_used_ = 0;
    u64 capacity_;
    u64 granularity_;
    std::vector<akn_skin_chunk_area> areas_;
    u32 filename_id_base_ = 0;
    u32 flags_;
    bool hashed_;
    akn_skin_bitmap_store store_;
    std::vector<gfx_entry> gfx_;

    akn_skin_chunk_area *area(s32 id);
    const akn_skin_chunk_area *area(s32 id) const;
    void write_header(const akn_skin_chunk_area &a);
    u32 word_at(u64 offset) const;
    void put_word(u64 offset, u32 value);
    s64 definition_count() const;
    void update_definition_hash(u64 index);
    s64 append_data(const void *data, std::size_t size);
    s64 old_data_place(const skn_item_id &id, u32 type, std::size_t size, std::size_t capacity) const;
    s64 filename_offset_for(u32 shifted_id) const;
    bool write_effect_queue(const skn_effect_queue &queue, u32 filename_shift);
    bool import_table(const skn_item_id &id, u32 type, const std::vector<std::pair<u32, u32>> &entries,
        const skn_attrib_info &attrib);
};

} // namespace tavrin::epoc
