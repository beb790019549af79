#pragma once

// Server fonts: the host object behind a guest font handle, the guest's
// bitmap-font and open-font records it owns in the shared chunk, and the
// per-session glyph caches guest text code reads rasterised glyphs from.
//
// Threads: the OS thread under the kernel lock. The font container's
// recursive lock guards its list; shared-heap allocations take the server's
// heap lock one at a time. The atlas is used by the window server's replay
// (the timing thread, under the kernel lock).

#include <services/fbs/adapter/adapter.h>
#include <services/fbs/font_atlas.h>
#include <services/fbs/font_store.h>
#include <services/framework/object.h>

#include <common/types.h>

#include <cstddef>
#include <map>
#include <vector>

namespace tavrin {

class fbs_server;
class fbscli;

namespace kernel {
class process;
}

namespace epoc {

// The open-font record's first eight bytes.
constexpr u64 open_font_marker = 0xDEADA11C0DEAD1ABull;

// The guest's bitmap font, up to epoc81a.
struct bitmapfont_v1 {
    u32 vtable = 0;
    typeface_name name;
    u32 typeface_flags = 0;
    s32 height_in_twips = 0;
    u32 style = 0;
    s32 baseline_offset = 0;
    u8 algorithmic_flags = 0;
    u8 width_factor = 0;
    u8 height_factor = 0;
    u8 padding = 0;
    u32 reserved[2]{};
    u32 open_font = 0;
    u32 tail[2]{};
};
static_assert(sizeof(bitmapfont_v1) == 96);
static_assert(offsetof(bitmapfont_v1, baseline_offset) == 68);
static_assert(offsetof(bitmapfont_v1, open_font) == 84);

// After epoc81a: the font style carries two more words.
struct bitmapfont_v2 {
    u32 vtable = 0;
    typeface_name name;
    u32 typeface_flags = 0;
    s32 height_in_twips = 0;
    u32 style = 0;
    u32 style_reserved[2]{};
    s32 baseline_offset = 0;
    u8 algorithmic_flags = 0;
    u8 width_factor = 0;
    u8 height_factor = 0;
    u8 padding = 0;
    u32 reserved[2]{};
    u32 open_font = 0;
    u32 tail[2]{};
};
static_assert(sizeof(bitmapfont_v2) == 104);
static_assert(offsetof(bitmapfont_v2, baseline_offset) == 76);
static_assert(offsetof(bitmapfont_v2, open_font) == 92);

// Marker words are two u32: the guest record is only 4-byte aligned.
struct open_font_v1 {
    u32 marker[2]{};
    open_font_metrics metrics;
    u32 reserved[2]{};
    u32 face_index = 0;
    u32 glyph_cache = 0;
    u32 session_cache = 0;
    u32 tail = 0;
};
static_assert(sizeof(open_font_v1) == 48);
static_assert(offsetof(open_font_v1, session_cache) == 40);

struct open_font_v2 {
    u32 marker[2]{};
    open_font_metrics metrics;
    u32 reserved = 0;
    u32 zero = 0;
    s32 ascent = 0;
    s32 descent = 0;
    s32 descent_again = 0;
    s32 line_spacing = 0;
    u32 reserved2 = 0;
    u32 face_index = 0;
    u32 zero2 = 0;
    u32 session_cache = 0;
    u32 tail = 0;
};
static_assert(sizeof(open_font_v2) == 68);
static_assert(offsetof(open_font_v2, line_spacing) == 44);
static_assert(offsetof(open_font_v2, session_cache) == 60);

struct open_font_glyph_offset_array {
    s32 entries = 0; // address (pointer sessions) or offset from this record
    s32 count = 0;
};
static_assert(sizeof(open_font_glyph_offset_array) == 8);

struct open_font_session_cache_old {
    u32 session_id = 0;
    open_font_glyph_offset_array offsets;
    u32 next_sequence = 0;
};
static_assert(sizeof(open_font_session_cache_old) == 16);

struct open_font_session_cache_link {
    u32 next = 0;
    u32 cache = 0;
};
static_assert(sizeof(open_font_session_cache_link) == 8);

struct open_font_session_cache_v3 {
    u32 session_id = 0;
    u32 zero = 0;
    u32 zero2[2]{};
    open_font_glyph_offset_array offsets;
};
static_assert(sizeof(open_font_session_cache_v3) == 24);

// 256 session ids (0 is a free key), then the caches' offsets from the table.
struct open_font_session_cache_list {
    static constexpr int key_count = 256;
    s32 keys[key_count]{};
    s32 values[key_count]{};
};
static_assert(sizeof(open_font_session_cache_list) == 2048);

// Slots of every glyph cache.
constexpr s32 glyph_cache_slot_count = 512;
// Where the bitmap data starts in each entry layout.
constexpr u32 glyph_entry_v1_header = 41;
constexpr u32 glyph_entry_v2_header = 45;
constexpr u32 glyph_entry_v3_header = 37;

// Algorithmic style, the argument of a font request by UID.
struct font_algorithmic_style {
    s32 baseline_offset = 0;
    u8 flags = 0;
    u8 width_factor = 0;
    u8 height_factor = 0;
    u8 padding = 0;
};
static_assert(sizeof(font_algorithmic_style) == 8);

struct font_reply {
    s32 handle = 0;
    u32 address_offset = 0;
    u32 server_id = 0;
};
static_assert(sizeof(font_reply) == 12);

struct font_table_reply {
    s32 offset = 0;
    u32 size = 0;
};
static_assert(sizeof(font_table_reply) == 8);

// Baseline shift from the request's height: superscript up, subscript down.
s32 font_baseline_offset(s32 height, u32 style);

// Frees the glyph caches a session made; run when it ends.
void destroy_session_glyph_caches(fbscli *session);

} // namespace epoc

class fbsfont : public epoc::ref_count_object {
public:
    struct table_copy {
        s32 offset = 0;
        u32 size = 0;
        s32 count = 0;
    };

    // Of the bitmap-font record from the shared chunk's start.
    u32 guest_offset = 0;
    epoc::open_font_info face;
    fbs_server *serv = nullptr;
    epoc::font_atlas atlas;
    std::vector<u8 *> shaping_blocks;
    // Offsets in the shared chunk of the blocks made for the bitmap-font and
    // open-font records (and an old layout's glyph cache).
    std::vector<u32> record_blocks;
    std::map<u32, table_copy> tables;
    // The request's style bits and typeface flags: reuse needs them equal.
    u32 request_style = 0;
    u32 request_flags = 0;

    explicit fbsfont(fbs_server *serv);
    ~fbsfont() override;

    void snapshot_state(kernel::state_archive &archive) override;
    void on_retire() override;
    void on_discard() override;

    // Host pointers into the shared chunk; null once retired.
    u8 *bitmap_font_record() const;
    // The open-font record the bitmap-font record's reference names; null
    // when it points outside the committed shared chunk.
    u8 *open_font_record() const;
};

} // namespace tavrin
