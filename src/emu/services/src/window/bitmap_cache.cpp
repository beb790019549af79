// Driver bitmaps for guest bitmaps, uploaded when their content hash changes
// (see the header for threads and locks).

#include <services/window/bitmap_cache.h>

#include <services/fbs/fbs.h>
#include <services/fbs/palette.h>
#include <services/fbs/svg_render.h>
#include <services/window/classes/winuser.h>

#include <common/log.h>
#include <common/rle.h>
#include <common/time.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrin::epoc {

namespace {

using drivers::channel_swizzle;

// Finds or makes the driver bitmap that stands for a guest bitmap and sends it pixels when the
// guest's content has changed. A request passes check, which bounds the guest memory, and then
// add_or_get, which runs a registered writer, picks a slot and hashes the bitmap. When an upload
// is due, the helpers expand palette, gray and one-bit rows to 24 bits, render vector icons at 32
// bits or pass the rows through, and the pixels go into a command builder or a store command.
// Replaced handles wait in retired_, a list shared with the deleters of retained textures, until
// flush_retired destroys them.
constexpr std::size_t header_bytes = loader::sbm_header::size;

u64 now_utc() { return common::get_current_utc_time_in_microseconds_since_0ad(); }

bool is_vector_icon(const bitwise_bitmap &f) { return f.uid == vector_icon_bitmap_uid; }

// What the driver bitmap is made with.
u32 upload_bits_per_pixel(const bitwise_bitmap &f) {
    // The depth has to match the pixels uploaded later: vector_icon_pixels writes four bytes a
    // pixel and convert_to_rgb writes three.
    if (f.uid != bitmap_uid) {
        return 32;
    }
    if (is_palette_bitmap(&f) || f.header.bit_per_pixels == 1 || f.header.bit_per_pixels == 4) {
        return 24;
    }
    return f.header.bit_per_pixels;
}

// Pixels on their way to the driver, owned here until a command takes them over. pixels_per_line
// stays 0 when the producer states no row length, as convert_to_rgb does.
struct upload {
    std::unique_ptr<u8[]> data;
    u64 size = 0;
    u64 pixels_per_line = 0;
};

// Rows of 24-bit pixels, each padded to four bytes.
u64 rgb_stride(u32 width) { return (static_cast<u64>(width) * 3 + 3) & ~u64{3}; }

void put_rgb(u8 *at, u8 b, u8 g, u8 r) {
    at[0] = b;
    at[1] = g;
    at[2] = r;
}

// A palette entry 0x00BBGGRR goes out as BB, GG, RR.
void put_palette(u8 *at, u32 entry) {
    put_rgb(at, static_cast<u8>(entry >> 16), static_cast<u8>(entry >> 8), static_cast<u8>(entry));
}

// Every source row read lies inside `raw`; rows that do not fit stay black.
upload convert_to_rgb(const bitwise_bitmap &f, display_mode mode, const std::vector<u8> &raw,
    const palette_256 &palette) {
    const u32 width = f.header.width;
    const u32 height = f.header.height;
    // A width of 5 needs 15 bytes; 15 + 3 = 18, and clearing the two low bits gives a stride of
    // 16.
    const u64 stride = rgb_stride(width);
    upload out;
    out.size = stride * height;
    // The trailing parentheses zero the buffer, which is what makes rows skipped below come out
    // black.
    out.data.reset(new u8[out.size]());
    // The caller sends palette, gray16 and one-bit bitmaps here, so what is neither palette nor
    // gray16 is one bit deep.
    const bool one_bit = !(is_palette_bitmap(&f) || mode == display_mode_gray16);
    const int source_bpp = one_bit ? 1 : (mode == display_mode_color256 ? 8 : 4);
    // The distance between source rows can be larger than row_bytes, the part of a row that is
    // read. One-bit rows are read in whole 32-bit words, so a width of 33 reads 8 bytes; a nibble
    // row of width 5 reads 3.
    const u64 source_stride = static_cast<u64>(get_byte_width(static_cast<int>(width), source_bpp));
    // Nibble formats give exactly `width` pixels from ceil(width / 2) bytes.
    const u64 row_bytes = one_bit ? (static_cast<u64>(width) + 31) / 32 * 4
                                  : (source_bpp == 8 ? width : (static_cast<u64>(width) + 1) / 2);
    for (u32 y = 0; y < height; ++y) {
        const u64 at = y * source_stride;
        // Offsets grow with y, so once one row does not fit, no later one can and the loop may
        // stop.
        if (at + row_bytes > raw.size()) {
            break;
        }
        const u8 *src = raw.data() + at;
        u8 *dst = out.data.get() + y * stride;
        for (u32 x = 0; x < width; ++x) {
            u8 *px = dst + x * 3;
            if (one_bit) {
                u32 word = 0;
                // Bit 0 of each word is its leftmost pixel: pixel 33 is bit 1 of the second word.
                // A set bit is white. The memcpy avoids an unaligned read.
                std::memcpy(&word, src + (x / 32) * 4, 4);
                const u8 v = (word >> (x % 32)) & 1 ? 0xFF : 0x00;
                put_rgb(px, v, v, v);
            } else if (source_bpp == 8) {
                put_palette(px, palette[src[x]]);
            } else {
                // The low nibble comes first: a byte 0x52 gives value 2 for the even pixel and 5
                // for the odd one after it.
                const u8 nibble = (x & 1) ? (src[x / 2] >> 4) : (src[x / 2] & 0xF);
                if (mode == display_mode_gray16) {
                    // Multiplying by 17 spreads 0 to 15 over the full 0 to 255: 8 becomes 136 and
                    // 15 becomes 255.
                    const u8 v = static_cast<u8>(nibble * 17);
                    put_rgb(px, v, v, v);
                } else {
                    put_palette(px, palette[nibble]);
                }
            }
        }
    }
    return out;
}

// Vector data is rendered as premultiplied ARGB words, uploaded as they are;
// solid-colour icons are filled. A failure leaves the picture clear.
upload vector_icon_pixels(const bitmap_memory &mem) {
    const bitwise_bitmap &f = mem.fields;
    upload out;
    const u64 count = static_cast<u64>(f.header.width) * f.header.height;
    out.size = count * 4;
    out.data.reset(new u8[out.size]());
    out.pixels_per_line = f.header.width;
    // The code below reads byte 11 and the four bytes from offset 16, so 20 bytes is the least it
    // can work with. Anything shorter gives a clear picture of the full size.
    if (!mem.data || mem.data_size < 20) {
        return out;
    }
    u32 colour_word = 0;
    std::memcpy(&colour_word, mem.data + 16, 4);
    const u32 colour = colour_word & 0xFFFFFF;
    // Either the flag bit in byte 11 or a zero colour sends the data to the SVG path; otherwise
    // the low 24 bits of the word are the fill colour.
    if ((mem.data[11] & 0x20) || colour == 0) {
        const auto svg = vector_icon_svg(mem.data, mem.data_size, static_cast<s32>(f.header.width),
            static_cast<s32>(f.header.height));
        if (!svg) {
            LOG_ERROR(service_window, "Failed to convert NVG bitmap to SVG for rendering!");
            return out;
        }
        // new[] storage is aligned for the words cairo writes.
        if (!render_svg(*svg, f.header.width, f.header.height, reinterpret_cast<u32 *>(out.data.get()))) {
            LOG_ERROR(service_window, "Error loading SVG in-memory, SVG content: {}", *svg);
        }
        return out;
    }
    // The colour moves up one byte and the low byte is set to full: 0x112233 becomes 0x112233FF.
    const u32 pixel = (colour << 8) | 0xFF;
    for (u64 i = 0; i < count; ++i) {
        std::memcpy(out.data.get() + i * 4, &pixel, 4);
    }
    return out;
}

// Brings the guest's rows into a zeroed buffer of byte_width times height, then converts them or
// hands them on unchanged. Input that is short, absent or in an unknown compression still yields a
// full-sized upload, with zeros where nothing was decoded. add_or_get has limited the size before
// this allocates.
upload plain_pixels(const bitmap_memory &mem, const palette_256 &palette) {
    const bitwise_bitmap &f = mem.fields;
    const u64 raw_size = static_cast<u64>(f.byte_width) * f.header.height;
    std::vector<u8> raw(raw_size, 0);
    const u64 available = mem.data ? mem.data_size : 0;
    const u32 compression = f.compression_type();
    if (compression == 0) {
        // The copy stops at the shorter of the picture and the readable guest memory; a count of
        // zero skips it, as mem.data may then be null.
        if (const u64 n = std::min(raw_size, available)) {
            std::memcpy(raw.data(), mem.data, n);
        }
    } else if (compression <= 4) {
        u64 produced = raw_size;
        if (available) {
            // Types 1 to 4 differ in the size of the run-length unit: 8, 12, 16 or 24 bits.
            switch (compression) {
            case 1:
                common::decompress_rle_fast_route<8>(mem.data, available, raw.data(), produced);
                break;
            case 2:
                common::decompress_rle_fast_route<12>(mem.data, available, raw.data(), produced);
                break;
            case 3:
                common::decompress_rle_fast_route<16>(mem.data, available, raw.data(), produced);
                break;
            default:
                common::decompress_rle_fast_route<24>(mem.data, available, raw.data(), produced);
                break;
            }
        }
    } else {
        LOG_ERROR(service_window, "Unsupported bitmap format to decode {}", compression);
    }
    const display_mode mode = f.current_display_mode();
    if (is_palette_bitmap(&f) || mode == display_mode_gray16 || f.header.bit_per_pixels == 1) {
        return convert_to_rgb(f, mode, raw, palette);
    }
    upload out;
    out.size = raw.size();
    out.data.reset(new u8[out.size]);
    if (out.size) {
        std::memcpy(out.data.get(), raw.data(), out.size);
    }
    const u32 bpp = f.header.bit_per_pixels;
    // A row length in pixels is stated only for depths of whole bytes: a byte_width of 64 at 16
    // bits gives 32 pixels. At 12 bits the field stays 0.
    if (bpp >= 8 && bpp % 8 == 0) {
        out.pixels_per_line = f.byte_width / (bpp / 8);
    }
    return out;
}

// A channel order for the driver bitmap. The default is the identity, and apply tells the caller
// whether to send it.
struct swizzle_choice {
    bool apply = false;
    channel_swizzle c[4] = {channel_swizzle::red, channel_swizzle::green, channel_swizzle::blue,
        channel_swizzle::alpha};
};

// Reads the mode from bits 8 to 15 of the settings word. Vector icons with a mode below 5 take all
// four channels from alpha, and other icons get a constant alpha of one unless the mode is 12 or
// 13. Among the rest, color16mu alone gets constant alpha.
swizzle_choice choose_swizzle(const bitwise_bitmap &f) {
    const u32 mode_byte = (f.settings_.word >> 8) & 0xFF;
    swizzle_choice s;
    if (is_vector_icon(f)) {
        s.apply = true;
        if (mode_byte < 5) {
            std::fill(std::begin(s.c), std::end(s.c), channel_swizzle::alpha);
        } else if (mode_byte != 12 && mode_byte != 13) {
            s.c[3] = channel_swizzle::one;
        }
    } else if (mode_byte == display_mode_color16mu) {
        s.apply = true;
        s.c[3] = channel_swizzle::one;
    }
    return s;
}

} // namespace

bool is_palette_bitmap(const bitwise_bitmap *bmp) {
    const display_mode mode = bmp->current_display_mode();
    return mode == display_mode_color16 || mode == display_mode_color256;
}

bitmap_cache::bitmap_cache(kernel_system *kern)
    : kern_(kern)
    , retired_(std::make_shared<retired_list>())
    , clock_(&now_utc) {}

bitmap_cache::~bitmap_cache() = default;

fbs_server *bitmap_cache::server() {
    // The flag is set before the search, so a search that finds no server is not repeated and null
    // stays the answer.
    if (!fbss_looked_up_ && kern_) {
        fbss_looked_up_ = true;
        fbss_ = find_fbs_server(kern_);
    }
    return fbss_;
}

// Resolves the bitmap to memory that may be read, preferring the server it belongs to over the
// kernel-wide one. An empty result means it must not be used; a result without data is still valid
// and is uploaded as blank pixels.
std::optional<bitmap_memory> bitmap_cache::check(fbsbitmap *bmp) {
    if (!bmp) {
        return std::nullopt;
    }
    fbs_server *serv = bmp->serv ? bmp->serv : server();
    std::optional<bitmap_memory> mem = serv ? serv->bitmap_memory(*bmp) : std::nullopt;
    if (!mem) {
        LOG_ERROR(service_window, "Bitmap 0x{:X} points its pixel data outside the bitmap chunks, dropping it",
            reinterpret_cast<std::uintptr_t>(bmp));
    } else if (mem->data) {
        // Every read of the data below stops where the server's memory does.
        mem->data_size = std::min(mem->data_size, serv->readable_bytes_from(mem->data));
    }
    return mem;
}

// Hashes the shape first and uses that as the seed for the pixel hash. The same bytes under
// another width, byte_width or uid thus count as new content.
u64 bitmap_cache::hash_bitwise_bitmap(const bitmap_memory &mem) {
    const bitwise_bitmap &f = mem.fields;
    u8 prefix[header_bytes + 8];
    std::memcpy(prefix, &f.header, header_bytes);
    std::memcpy(prefix + header_bytes, &f.byte_width, 4);
    std::memcpy(prefix + header_bytes + 4, &f.uid, 4);
    const u64 h = XXH64(prefix, sizeof(prefix), 0);
    // bitmap_size includes the header, and the subtraction is unsigned, so a size below
    // header_bytes is taken as no data rather than wrapping to a huge count.
    const u64 n = std::min<u64>(f.header.bitmap_size < header_bytes ? 0 : f.header.bitmap_size - header_bytes,
        mem.data ? mem.data_size : 0);
    if (n == 0) {
        return h;
    }
    return XXH3_64bits_withSeed(mem.data, n, h);
}

std::size_t bitmap_cache::get_suitable_bitmap_index() const {
    // Slots without a bitmap are preferred, searched from the end. With none free the least
    // recently used one is evicted, the lowest index winning a tie.
    for (std::size_t i = max_slots; i-- > 0;) {
        if (!slots_[i].bitmap) {
            return i;
        }
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < max_slots; ++i) {
        if (slots_[i].last_use < slots_[best].last_use) {
            best = i;
        }
    }
    return best;
}

// Queues a handle instead of destroying it at once. Zero means no bitmap and is ignored, so
// callers need not test for it.
void bitmap_cache::retire(u64 handle) {
    if (!handle) {
        return;
    }
    const std::lock_guard<std::mutex> guard(retired_->lock);
    retired_->handles.push_back(handle);
}

// Wraps a handle in a shared cell whose last owner retires it. From then on the slot must not
// retire the handle itself, or it would be destroyed twice.
std::shared_ptr<u64> bitmap_cache::retain_texture(u64 handle) {
    // The deleter holds the list, not the cache: it may run after the cache.
    std::shared_ptr<retired_list> list = retired_;
    return std::shared_ptr<u64>(new u64(handle), [list](u64 *cell) {
        {
            const std::lock_guard<std::mutex> guard(list->lock);
            if (*cell) {
                list->handles.push_back(*cell);
            }
        }
        delete cell;
    });
}

// Registers a function that add_or_get runs before it hashes this bitmap. Expired entries are
// dropped first, so a dead writer cannot block a new one; a live one is kept and the call returns
// false.
bool bitmap_cache::set_bitmap_writer(const bitwise_bitmap *bmp, const std::shared_ptr<writer_function> &writer) {
    std::erase_if(writers_, [](const auto &entry) { return entry.second.expired(); });
    if (writers_.contains(bmp)) {
        return false;
    }
    writers_[bmp] = writer;
    return true;
}

void bitmap_cache::flush_retired(drivers::graphics_command_builder &builder) {
    const std::lock_guard<std::mutex> guard(retired_->lock);
    for (const u64 h : retired_->handles) {
        builder.destroy_bitmap(h);
    }
    retired_->handles.clear();
}

std::size_t bitmap_cache::retired_count() {
    const std::lock_guard<std::mutex> guard(retired_->lock);
    return retired_->handles.size();
}

void bitmap_cache::clean(drivers::graphics_driver *driver) {
    if (!driver) {
        return;
    }
    drivers::graphics_command_builder builder;
    for (slot &s : slots_) {
        // Releasing the last reference makes the deleter queue the handle, so flush_retired has to
        // come after this loop. The deleter takes the list's lock, which is therefore not held
        // here. A texture still held elsewhere is queued later.
        if (s.retained) {
            s.retained.reset();
        } else if (s.handle) {
            builder.destroy_bitmap(s.handle);
        }
        s.handle = 0;
    }
    flush_retired(builder);
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
}

u64 bitmap_cache::add_or_get(drivers::graphics_driver *driver, fbsbitmap *bmp,
    drivers::graphics_command_builder *builder, gdi_store_command *update_command,
    std::shared_ptr<u64> *retained_out) {
    const std::optional<bitmap_memory> mem = check(bmp);
    return mem ? add_or_get(driver, *mem, builder, update_command, retained_out) : 0;
}

u64 bitmap_cache::add_or_get(drivers::graphics_driver *driver, const bitmap_memory &mem,
    drivers::graphics_command_builder *builder, gdi_store_command *update_command,
    std::shared_ptr<u64> *retained_out) {
    const bitwise_bitmap &f = mem.fields;
    const bitwise_bitmap *key = mem.object;
    const u32 width = f.header.width;
    const u32 height = f.header.height;
    const u32 bpp = upload_bits_per_pixel(f);
    // The fields are the guest's: refuse what cannot be a driver bitmap.
    const u64 pixel_bytes = static_cast<u64>(width) * height * 4;
    const u64 raw_bytes = static_cast<u64>(f.byte_width) * height;
    // With both sides at most 0x7FFFFFFF, width times height times 4 stays below 2^64, so
    // pixel_bytes is exact for sides that pass. The same bound lets them be cast to s32 below.
    if (!key || width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF ||
        pixel_bytes > max_upload_bytes || raw_bytes > max_upload_bytes) {
        LOG_ERROR(service_window, "Bitmap of {} x {} ({} bytes a row) cannot be uploaded", width, height,
            f.byte_width);
        return 0;
    }

    // The writer runs before the hash is taken, so whatever it changes in the bitmap's pixels is
    // part of this upload.
    if (auto it = writers_.find(key); it != writers_.end()) {
        if (const std::shared_ptr<writer_function> w = it->second.lock()) {
            (*w)();
        } else {
            writers_.erase(it);
        }
    }

    const u64 now = clock_();
    bool recreate = false;
    bool reupload = false;
    std::size_t f_index = 0;
    u64 hash = 0;
    if (auto it = index_.find(key); it != index_.end()) {
        f_index = it->second;
        const slot &s = slots_[f_index];
        hash = hash_bitwise_bitmap(mem);
        recreate = s.bpp != bpp || s.width != width || s.height != height;
        reupload = hash != s.hash;
    } else {
        // Unused slots are handed out in order first; eviction begins once fill_ reaches
        // max_slots.
        f_index = fill_ < max_slots ? fill_++ : get_suitable_bitmap_index();
        slot &s = slots_[f_index];
        if (s.bitmap) {
            // The evicted bitmap must leave the index, or its next lookup would return the slot
            // now holding another bitmap.
            index_.erase(s.bitmap);
        }
        s.bitmap = key;
        index_[key] = f_index;
        // An unretained handle belongs to the slot and is retired here; a retained one is left to
        // its deleter. Zeroing the handle then keeps the recreate step below from retiring it
        // again.
        if (s.handle && !s.retained) {
            retire(s.handle);
        }
        s.retained.reset();
        s.handle = 0;
        hash = hash_bitwise_bitmap(mem);
        recreate = reupload = true;
    }
    slot &s = slots_[f_index];

    // A texture someone else still holds must keep its old picture, so changed content goes to a
    // new bitmap. A caller asking to retain a bitmap that was made without a shared cell also gets
    // a new one.
    if ((s.retained && s.retained.use_count() > 1 && reupload) || (retained_out && !s.retained)) {
        recreate = reupload = true;
    }
    if (update_command) {
        // Cleared even when nothing is uploaded; the command's type, by contrast, is set only when
        // pixels go with it.
        update_command->payload.update_texture.handle_to_destroy = 0;
        update_command->payload.update_texture.apply_swizzle = 0;
    }
    if (recreate) {
        if (s.retained) {
            s.retained.reset();
        } else {
            retire(s.handle);
        }
        s.handle = drivers::create_bitmap(driver, vec2(static_cast<s32>(width), static_cast<s32>(height)), bpp, 24);
        if (!s.handle) {
            // Nothing uploaded: the next use tries again.
            LOG_ERROR(service_window, "No driver bitmap of {} x {} at {} bits a pixel", width, height, bpp);
            // Zero sizes cannot match a request that passed the checks above, so the next lookup
            // finds a difference and recreates.
            s.width = s.bpp = s.height = 0;
            return 0;
        }
        if (retained_out) {
            s.retained = retain_texture(s.handle);
        }
    }
    if (recreate || reupload) {
        fbs_server *serv = server();
        const palette_256 &palette = serv ? serv->palette
                                          : builtin_palette_256(kern_ && kern_->get_epoc_version() >= 13);
        upload up = is_vector_icon(f) ? vector_icon_pixels(mem) : plain_pixels(mem, palette);
        const vec2 region(static_cast<s32>(width), static_cast<s32>(height));
        const swizzle_choice sw = choose_swizzle(f);
        if (builder) {
            // Room before the pixels pass to the command, which then owns them.
            builder->reserve(1);
            builder->update_bitmap(s.handle, reinterpret_cast<const char *>(up.data.release()), up.size,
                vec2(0, 0), region, up.pixels_per_line, false);
            if (sw.apply) {
                builder->set_swizzle(s.handle, sw.c[0], sw.c[1], sw.c[2], sw.c[3]);
            }
        } else if (update_command) {
            gdi_store_command_update_texture_data &u = update_command->payload.update_texture;
            update_command->type = gdi_store_command_update_texture;
            u.handle = s.handle;
            // Taken before release below, which empties up.data. The raw pointer and the pixel
            // buffer object refer to the same memory.
            u.buffer = up.data.get();
            u.buffer_size = up.size;
            u.region_size = region;
            u.pixels_per_line = up.pixels_per_line;
            update_command->set_pixels(std::make_shared<gdi_store_pixel_buffer>(up.data.release()));
            if (sw.apply) {
                for (int i = 0; i < 4; ++i) {
                    u.swizzle[i] = static_cast<u16>(sw.c[i]);
                }
                u.apply_swizzle = 1;
            }
        }
        // Recorded only after the upload step, so that a later call with the same hash can skip
        // it.
        s.hash = hash;
    }
    s.last_use = now;
    s.width = width;
    s.bpp = bpp;
    s.height = height;
    if (retained_out) {
        *retained_out = s.retained;
    }
    return s.handle;
}

} // namespace tavrin::epoc
