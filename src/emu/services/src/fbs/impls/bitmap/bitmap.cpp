// Guest bitmap records and the server object over them. A record is filled
// here when it is new; afterwards guest code may write it, so every later
// read of its sizes and offsets goes through the server's accessor.
//
// Threads: the OS thread under the kernel lock, or the compression thread;
// records are written under the server's heap lock.
#include <services/fbs/bitmap.h>
#include <services/fbs/compress_queue.h>
#include <services/fbs/fbs.h>

#include <common/log.h>

#include <cstring>

namespace tavrin::epoc {

u32 get_bitmap_color_from_display_mode(display_mode mode) {
    if (mode < display_mode_color16) {
        return 0;
    }
    if (mode == display_mode_color16ma) {
        return 2;
    }
    if (mode == display_mode_color16map) {
        return 3;
    }
    return 1;
}

display_mode bitwise_bitmap::current_display_mode() const {
    const display_mode current = settings_.current_display_mode();
    return current == display_mode_none ? settings_.initial_display_mode() : current;
}

u32 bitwise_bitmap::compression_type() const {
    return header.compression >= compressed_in_ram_base ? header.compression - compressed_in_ram_base
                                                        : header.compression;
}

void bitwise_bitmap::construct(const loader::sbm_header &hdr, display_mode mode, void *data, const void *base,
    bool set_current_mode, bool white_fill, u32 reserve_bytes) {
    uid = bitmap_uid;
    marker_first = bitmap_marker_first;
    marker_second = bitmap_marker_second;
    spare = 0;
    in_shared_heap = 0;
    std::memset(padding, 0, sizeof(padding));
    header = hdr;
    compressed_in_ram = hdr.compression != 0 ? 1 : 0;
    settings_.word = 0;
    settings_.set_initial_display_mode(mode);
    if (set_current_mode) {
        settings_.set_current_display_mode(mode);
    }
    byte_width = static_cast<u32>(get_byte_width(static_cast<int>(hdr.width), static_cast<int>(hdr.bit_per_pixels)));
    if (!data) {
        data_offset = 0;
        return;
    }
    auto *bytes = static_cast<u8 *>(data);
    data_offset = static_cast<s32>(static_cast<u32>(bytes - static_cast<const u8 *>(base)) - reserve_bytes);
    std::memset(bytes - reserve_bytes, 0, reserve_bytes);
    if (!white_fill || data_offset == 0 || hdr.bitmap_size <= loader::sbm_header::size) {
        return;
    }
    const u32 size = hdr.bitmap_size - loader::sbm_header::size;
    if (mode == display_mode_color4k) {
        for (u32 i = 0; i + 1 < size; i += 2) {
            bytes[i] = 0xFF;
            bytes[i + 1] = 0x0F;
        }
        if (size & 1) {
            bytes[size - 1] = 0xFF;
        }
    } else {
        std::memset(bytes, 0xFF, size);
    }
}

void bitwise_bitmap::post_construct(int legacy_level) {
    switch (legacy_level) {
    case 4:
    case 5:
        if (header.compression == 1 || header.compression == 2) {
            header.compression += compressed_in_ram_base;
        }
        break;
    case 1:
        settings_.set_large(in_shared_heap == 0);
        break;
    case 2:
        if (header.compression != 0) {
            settings_.set_large(data_size() - 4093u < 0xFFFFF000u);
        } else {
            settings_.set_large(true);
        }
        compressed_in_ram = header.compression != 0 ? 1 : 0;
        break;
    case 3:
        settings_.set_width(static_cast<u16>(header.width));
        break;
    default:
        break;
    }
}

} // namespace tavrin::epoc

namespace tavrin {

fbsbitmap::fbsbitmap(fbs_server *serv, bitmap_location location, bool shared, bool support_dirty, u32 reserve_rows)
    : location(location)
    , serv(serv)
    , shared(shared)
    , support_dirty_bitmap(support_dirty)
    , reserve_rows(reserve_rows) {}

fbsbitmap::~fbsbitmap() {
    if (serv && serv->compressor()) {
        serv->compressor()->forget(this);
    }
    release();
    on_discard();
}

void fbsbitmap::ref() {
    epoc::ref_count_object::ref();
}

void fbsbitmap::deref() {
    epoc::ref_count_object::deref();
}

void fbsbitmap::release() {
    if (serv) {
        serv->free_bitmap(this);
    }
    if (clean_bitmap) {
        fbsbitmap *successor = clean_bitmap;
        clean_bitmap = nullptr;
        // At the server's end the successor may be destroyed already.
        if (!serv || !serv->closing()) {
            successor->deref();
        }
    }
}

void fbsbitmap::on_retire() {
    release();
}

void fbsbitmap::on_discard() {
    serv = nullptr;
    clean_bitmap = nullptr;
}

fbsbitmap *fbsbitmap::final_clean() {
    fbsbitmap *b = this;
    // A successor chain is short; the bound only stops a loop a broken
    // saved state could make.
    for (int hops = 0; b->clean_bitmap && hops < 1024; ++hops) {
        b = b->clean_bitmap;
    }
    return b;
}

void fbsbitmap::set_clean_bitmap(fbsbitmap *successor) {
    if (successor) {
        successor->ref();
    }
    fbsbitmap *old = clean_bitmap;
    clean_bitmap = successor;
    if (old) {
        old->deref();
    }
}

void fbsbitmap::snapshot_state(kernel::state_archive &archive) {
    // Host pointers: a saved state is restored into the same process.
    archive(location, serv, shared, clean_bitmap, support_dirty_bitmap, compress_done_nof, reserve_rows);
}

} // namespace tavrin
