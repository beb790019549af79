#pragma once

// Guest bitmap objects: the 76-byte record guest code reads in place in the
// font and bitmap server's shared chunk, and the server object that guest
// handles refer to. Guest code can write the record, so nothing reads its
// data offset, sizes or byte width except through the server's checked
// accessor (`fbs_server::bitmap_memory`).
//
// Threads: the OS thread under the kernel lock, and the compression thread;
// every change to guest bitmap memory happens under the server's heap lock.

#include <services/framework/object.h>
#include <services/window/common.h>

#include <common/types.h>
#include <common/vecx.h>
#include <kernel/thread.h>
#include <loader/mbm.h>

#include <cstddef>

namespace tavrin {
class fbs_server;
namespace kernel {
class chunk;
}
} // namespace tavrin

namespace tavrin::epoc {

inline constexpr u32 bitmap_uid = 0x10000040;
inline constexpr u32 vector_icon_bitmap_uid = 0x39B9273E;
inline constexpr u32 bitmap_marker_first = 0xDEADFB88;
inline constexpr u32 bitmap_marker_second = 0xDEADFB55;
// Stored compression values of data compressed in RAM may carry this.
inline constexpr u32 compressed_in_ram_base = 50;
// Vector icons rasterise into at most this many bytes of rows.
inline constexpr u32 vector_icon_max_bytes = 0x400000;

// Heap blocks of bitmap data are whole words.
constexpr u64 round_to_word(u64 size) {
    return (size + 3) & ~3ull;
}

// The header's colour field for a display mode.
u32 get_bitmap_color_from_display_mode(display_mode mode);

struct bitwise_bitmap {
    struct settings {
        u32 word = 0;

        display_mode initial_display_mode() const { return static_cast<display_mode>(word & 0xFF); }
        display_mode current_display_mode() const { return static_cast<display_mode>((word >> 8) & 0xFF); }
        void set_initial_display_mode(display_mode m) { word = (word & ~0xFFu) | (static_cast<u32>(m) & 0xFF); }
        void set_current_display_mode(display_mode m) {
            word = (word & ~0xFF00u) | ((static_cast<u32>(m) & 0xFF) << 8);
        }
        // Bit 16 is the dirty flag and, by legacy level, the large flag.
        bool dirty_bitmap() const { return word & (1u << 16); }
        void set_dirty_bitmap(bool on) { set_bit(16, on); }
        bool is_large() const { return dirty_bitmap(); }
        void set_large(bool on) { set_bit(16, on); }
        bool violate_bitmap() const { return word & (1u << 17); }
        void set_violate_bitmap(bool on) { set_bit(17, on); }
        // The layout of legacy level 3: the width in bits 16-31.
        u16 get_width() const { return static_cast<u16>(word >> 16); }
        void set_width(u16 w) { word = (word & 0xFFFFu) | (static_cast<u32>(w) << 16); }

    private:
        void set_bit(int bit, bool on) { word = on ? (word | (1u << bit)) : (word & ~(1u << bit)); }
    };

    u32 uid = 0;
    settings settings_;
    u32 marker_first = 0;
    u32 marker_second = 0;
    u32 byte_width = 0;
    loader::sbm_header header;
    u32 spare = 0;
    s32 data_offset = 0;
    u32 compressed_in_ram = 0;
    u8 in_shared_heap = 0;
    u8 padding[3] = {};

    display_mode current_display_mode() const;
    // Values of 50 and above lose the in-RAM base.
    u32 compression_type() const;
    // Header bitmap size minus header size, as the guest record holds them
    // (unchecked: the accessor checks before any use).
    u32 data_size() const { return header.bitmap_size - header.header_len; }

    // Fills a new record; `data` and `base` are host pointers (data may be
    // null), the reserve bytes just before data are zeroed. With white_fill
    // the data block is made white.
    void construct(const loader::sbm_header &hdr, display_mode mode, void *data, const void *base,
        bool set_current_mode, bool white_fill, u32 reserve_bytes = 0);
    // The per-version finishing of a new record, by the server's legacy level.
    void post_construct(int legacy_level);
};

static_assert(sizeof(loader::sbm_header) == 40, "the guest record holds the header's ten words");
static_assert(sizeof(bitwise_bitmap) == 76, "guest code reads the bitmap record in place");
static_assert(offsetof(bitwise_bitmap, header) == 20 && offsetof(bitwise_bitmap, data_offset) == 64 &&
        offsetof(bitwise_bitmap, in_shared_heap) == 72,
    "guest field offsets");

// A creation request.
struct fbs_bitmap_data_info {
    vec2 size;
    display_mode dpm = display_mode_none;
    u32 comp_type = 0;
    const void *data = nullptr;
    u64 data_size = 0; // 0: computed from the size and mode

    explicit fbs_bitmap_data_info(vec2 s = {})
        : size(s) {}
};

// What session replies name a bitmap by.
struct bitmap_handle_triple {
    u32 handle = 0;
    u32 server_id = 0;
    u32 address_offset = 0; // of the record from the shared chunk's base
};

// The sizes a checked creation request gives.
struct bitmap_plan {
    u32 byte_width = 0;
    u32 data_size = 0;
    u32 reserve_rows = 0;
    u32 block_size = 0; // data plus reserve rows above and below, rounded to 4
};

// What the accessor found: the record's fields as they were checked, and
// host pointers that lie inside committed guest memory.
struct bitmap_memory {
    bitwise_bitmap *object = nullptr;
    // A copy of the record taken by the check; uses read this, not the guest's.
    bitwise_bitmap fields;
    // Null when the bitmap has no data.
    u8 *data = nullptr;
    u64 data_size = 0;
    // Where the allocation starts: reserve rows before the data, and before
    // the large-data offset.
    u8 *block = nullptr;
    bool in_large_chunk = false;
    bool in_rom = false;
};

} // namespace tavrin::epoc

namespace tavrin {

// Where a bitmap record lives: an offset into one of the server's chunks,
// or a guest address in the ROM image.
struct bitmap_location {
    kernel::chunk *chunk = nullptr;
    u32 offset = 0;
    u32 rom_address = 0;
};

class fbsbitmap : public epoc::ref_count_object {
public:
    bitmap_location location;
    // Null for ROM bitmaps, whose memory the server never frees.
    fbs_server *serv = nullptr;
    bool shared = false;
    fbsbitmap *clean_bitmap = nullptr;
    bool support_dirty_bitmap = false;
    kernel::notify_info compress_done_nof;
    u32 reserve_rows = 0;

    fbsbitmap(fbs_server *serv, bitmap_location location, bool shared, bool support_dirty, u32 reserve_rows = 0);
    ~fbsbitmap() override;

    void ref() override;
    void deref() override;
    void snapshot_state(kernel::state_archive &archive) override;
    void on_retire() override;
    void on_discard() override;

    // A record in the ROM every process shares: nothing may change it.
    bool in_rom() const { return location.rom_address != 0; }
    // The newest of the successors that replaced this bitmap.
    fbsbitmap *final_clean();
    // Holds one reference on the successor; drops it on the previous one.
    void set_clean_bitmap(fbsbitmap *successor);

private:
    void release();
};

} // namespace tavrin
