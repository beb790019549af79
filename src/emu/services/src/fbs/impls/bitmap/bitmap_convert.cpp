// Bitmap data to RGBA. Header fields come from guest files or guest memory,
// so geometry is checked in 64 bits before anything is allocated, every
// read of the input is counted and every write goes through a stream that
// stops at its end.
#include <services/fbs/bitmap_convert.h>

#include <services/fbs/fbs.h>

#include <common/epocver.h>
#include <common/log.h>
#include <common/path.h>
#include <common/rle.h>
#include <loader/mbm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin::epoc {

namespace {

// Larger compressed data is decoded from the stream, not read whole.
constexpr u64 in_memory_decode_limit = 0x400000;
// No guest bitmap comes near this; a header that claims more is refused
// before anything is allocated for it.
constexpr u64 max_decoded_bytes = 256ull << 20;
// Width and height limit in pixels. With the width at most 65536, the four-byte output row takes
// at most 262144 bytes, and the casts of the width to int keep its value.
constexpr u32 max_side = 1u << 16;

// Decodes `length` stored bytes at the input's position into `out`, whose
// length is the capacity.
bool decode_rle(common::ro_stream &in, u64 length, u32 compression, std::vector<u8> &out) {
    // The compression type fixes the size of one run-length unit. Types 4 and 5 both use 24-bit
    // units and decode alike; they differ later, in convert_to_rgba8888, where type 5 on a
    // color16ma bitmap changes how the decoded rows are read.
    int bits = 0;
    switch (compression) {
    case 1:
        bits = 8;
        break;
    case 2:
        bits = 12;
        break;
    case 3:
        bits = 16;
        break;
    case 4:
    case 5:
        bits = 24;
        break;
    case 6:
        bits = 32;
        break;
    default:
        LOG_ERROR(service_fbs, "Unsupported compression type {}", compression);
        return false;
    }
    u64 size = out.size();
    // Exactly 4 MiB of stored data still takes this path; one byte more goes to the stream
    // decoder.
    if (length <= in_memory_decode_limit) {
        std::vector<u8> stored(length);
        // The buffer shrinks to what the stream really delivered, so a length field that claims
        // more than the input holds cannot make the decoder read bytes that were not loaded.
        stored.resize(in.read(stored.data(), stored.size()));
        // The unit size is a template argument, so the switch below turns the run-time value into
        // one of five instantiations; the lambda keeps the four arguments the same for them.
        const auto fast = [&](auto decoder) { decoder(stored.data(), stored.size(), out.data(), size); };
        switch (bits) {
        case 8:
            fast(common::decompress_rle_fast_route<8>);
            break;
        case 12:
            fast(common::decompress_rle_fast_route<12>);
            break;
        case 16:
            fast(common::decompress_rle_fast_route<16>);
            break;
        case 24:
            fast(common::decompress_rle_fast_route<24>);
            break;
        default:
            fast(common::decompress_rle_fast_route<32>);
            break;
        }
        // Success here means that the type is known, not that the output is full. The caller
        // zero-fills the buffer first, so pixels that the data does not reach stay zero.
        return true;
    }
    // The window starts at the input's current position, which is why the caller seeks to the
    // start of the data before decoding. Its length keeps the decoder inside the stored bytes.
    common::ro_window_ref_stream source(&in, in.tell(), length);
    common::wo_buf_stream dest(out.data(), out.size());
    switch (bits) {
    case 8:
        common::decompress_rle<8>(&source, &dest);
        break;
    case 12:
        common::decompress_rle<12>(&source, &dest);
        break;
    case 16:
        common::decompress_rle<16>(&source, &dest);
        break;
    case 24:
        common::decompress_rle<24>(&source, &dest);
        break;
    default:
        common::decompress_rle<32>(&source, &dest);
        break;
    }
    return true;
}

// Bytes of one row that a mode's pixels use.
u64 row_bytes_used(display_mode mode, u64 width) {
    // The result is the least a row must hold, not the distance between rows, which can include
    // padding. Zero stands for a mode that convert_row does not handle, and the caller refuses it
    // when the width is not zero.
    switch (mode) {
    case display_mode_gray2:
        // One-bit rows are counted in whole 32-bit words: a width of 33 gives 2 words, so 8 bytes.
        return ((width + 31) / 32) * 4;
    case display_mode_gray4:
        // Four pixels share a byte, rounded up: a width of 5 gives 2 bytes.
        return (width + 3) / 4;
    case display_mode_gray256:
    case display_mode_color256:
        return width;
    case display_mode_color64k:
    case display_mode_color4k:
        return width * 2;
    case display_mode_color16m:
        return width * 3;
    case display_mode_color16ma:
        return width * 4;
    default:
        return 0;
    }
}

// Turns one row into R, G, B, A bytes. `row` must hold row_bytes_used for the mode and `out` four
// bytes a pixel, since neither is checked here. With `mask` set, gray256 takes its alpha from the
// gray value, while the other modes without their own alpha make pure white opaque and anything
// else transparent. Gray2 and color16ma ignore `mask`.
void convert_row(display_mode mode, const u8 *row, u64 width, const palette_256 &palette, bool mask, u8 *out) {
    for (u64 x = 0; x < width; x++, out += 4) {
        u8 r = 0;
        u8 g = 0;
        u8 b = 0;
        u8 a = 0xFF;
        switch (mode) {
        case display_mode_gray2:
            // The lowest bit is the leftmost pixel, and alpha follows the bit even without `mask`:
            // for a first byte of 0x02, pixel 0 becomes transparent black and pixel 1 opaque
            // white.
            r = g = b = a = ((row[x / 8] >> (x % 8)) & 1) ? 0xFF : 0;
            break;
        case display_mode_gray4: {
            const u8 u = (row[x / 4] >> (2 * (x % 4))) & 3;
            // Two bits a pixel, lowest pair first. Multiplying by 85 spreads 0 to 3 over 0, 85,
            // 170 and 255.
            r = g = b = static_cast<u8>(u * 85);
            a = (!mask || u == 3) ? 0xFF : 0;
            break;
        }
        case display_mode_gray256:
            r = g = b = row[x];
            a = mask ? row[x] : 0xFF;
            break;
        case display_mode_color256: {
            // Palette entries keep red in the lowest byte; the top byte is not used.
            const u32 e = palette[row[x]];
            r = static_cast<u8>(e);
            g = static_cast<u8>(e >> 8);
            b = static_cast<u8>(e >> 16);
            a = (!mask || (e & 0xFFFFFF) == 0xFFFFFF) ? 0xFF : 0;
            break;
        }
        case display_mode_color64k: {
            // Little-endian 5-6-5. The top bits of each channel are repeated in its low bits so
            // that full scale reaches 255: 0xF800 gives 0xF8 | 7 = 0xFF for red and 0 for the
            // others. The white test below depends on this.
            const u32 u = row[2 * x] | (row[2 * x + 1] << 8);
            r = static_cast<u8>(((u >> 8) & 0xF8) | (u >> 13));
            g = static_cast<u8>(((u >> 3) & 0xFC) | ((u >> 9) & 3));
            b = static_cast<u8>((u << 3) | ((u >> 2) & 7));
            a = (!mask || (r == 0xFF && g == 0xFF && b == 0xFF)) ? 0xFF : 0;
            break;
        }
        case display_mode_color16m:
            b = row[3 * x];
            g = row[3 * x + 1];
            r = row[3 * x + 2];
            a = (!mask || (r == 0xFF && g == 0xFF && b == 0xFF)) ? 0xFF : 0;
            break;
        case display_mode_color4k: {
            const u32 u = row[2 * x] | (row[2 * x + 1] << 8);
            // Four bits a channel; times 17 maps 15 to 255. The top four bits of the word are
            // ignored, also in the white test.
            r = static_cast<u8>(((u >> 8) & 15) * 17);
            g = static_cast<u8>(((u >> 4) & 15) * 17);
            b = static_cast<u8>((u & 15) * 17);
            a = (!mask || (u & 0xFFF) == 0xFFF) ? 0xFF : 0;
            break;
        }
        default: // color16ma
            // Blue comes first in memory, as in color16m, and alpha is the stored fourth byte
            // whatever `mask` says.
            b = row[4 * x];
            g = row[4 * x + 1];
            r = row[4 * x + 2];
            a = row[4 * x + 3];
            break;
        }
        out[0] = r;
        out[1] = g;
        out[2] = b;
        out[3] = a;
    }
}

} // namespace

u64 bitmap_copy_writer::left() {
    const u64 total = size();
    const u64 at = tell();
    // Checked before subtracting, because unsigned values would wrap to a huge remainder if the
    // position passed the end.
    return at < total ? total - at : 0;
}

// Copies a stream of source rows into rows of another width. The row and the offset in it are kept
// between calls, so a write may end in the middle of a row and the next one carries on there. The
// return value falls below `size` once the rows are used up.
u64 bitmap_copy_writer::write(const void *data, u64 size) {
    // Without this exit the loop would step through the rows without taking a byte.
    if (source_row_width_ == 0) {
        return 0;
    }
    const auto *in = static_cast<const u8 *>(data);
    const u64 kept = std::min(source_row_width_, dest_row_width_);
    u64 consumed = 0;
    while (consumed < size && current_row_ < row_count_) {
        const u64 take = std::min(size - consumed, source_row_width_ - offset_in_row_);
        // Source bytes past the destination width are consumed but not copied: with source rows of
        // 6 bytes and destination rows of 4, bytes 4 and 5 are dropped. When the destination is
        // wider, the rest of its row is left untouched.
        if (offset_in_row_ < kept) {
            const u64 copy = std::min(take, kept - offset_in_row_);
            std::memcpy(dest_ + current_row_ * dest_row_width_ + offset_in_row_, in + consumed, copy);
        }
        consumed += take;
        offset_in_row_ += take;
        if (offset_in_row_ == source_row_width_) {
            offset_in_row_ = 0;
            current_row_++;
        }
    }
    return consumed;
}

// The overload that does the work; the others only gather its arguments. Pixels are expected from
// position 0 of `in`. A `byte_width` of -1 asks for the width to be derived from the header, and
// compression 0 means raw rows. If a later row fails, the rows already written stay in `out`.
bool convert_to_rgba8888(const palette_256 &palette, common::ro_stream &in, common::wo_stream &out,
    const loader::sbm_header &header, s64 byte_width, u32 compression, bool mask) {
    const u64 width = header.width;
    const u64 height = header.height;
    if (width > max_side || height > max_side) {
        LOG_ERROR(service_fbs, "Bitmap of {} x {} pixels is too large to convert", width, height);
        return false;
    }
    if (byte_width == -1) {
        byte_width = get_byte_width(static_cast<int>(width), static_cast<int>(header.bit_per_pixels));
    }
    // The negative test comes first because the cast would turn a negative width into a huge one.
    // A row of 262144 bytes times 1024 rows is exactly the 256 MiB limit and passes; 1025 rows do
    // not.
    if (byte_width < 0 || static_cast<u64>(byte_width) * height > max_decoded_bytes) {
        LOG_ERROR(service_fbs, "Bitmap byte width {} cannot be converted", byte_width);
        return false;
    }

    std::vector<u8> decoded;
    // Declared outside the branch because `input` may point to this stream, and the stream into
    // `decoded`, until the last row is read.
    common::ro_buf_stream decoded_stream(nullptr, 0);
    common::ro_stream *input = &in;
    if (compression != 0) {
        in.seek(0, common::seek_where::beg);
        decoded.assign(static_cast<u64>(byte_width) * height, 0);
        if (!decode_rle(in, header.data_size(), compression, decoded)) {
            return false;
        }
        decoded_stream = common::ro_buf_stream(decoded.data(), decoded.size());
        input = &decoded_stream;
    }
    input->seek(0, common::seek_where::beg);

    display_mode mode = get_display_mode_from_bpp(static_cast<int>(header.bit_per_pixels), header.color != 0);
    u64 stride = static_cast<u64>(byte_width);
    // This changes the reading of the decoded data only: units lie packed with no row padding, so
    // a width of 5 gives a stride of 15 bytes, and the pixels come out without stored alpha.
    if (compression == 5 && mode == display_mode_color16ma) {
        // 24-bit units in a 32-bit bitmap.
        mode = display_mode_color16m;
        stride = width * 3;
    }
    const u64 used = row_bytes_used(mode, width);
    if (used == 0 && width != 0) {
        LOG_ERROR(service_fbs, "Unsupported display mode to convert to ARGB8888 {}", static_cast<s32>(mode));
        return false;
    }
    std::vector<u8> row(used);
    std::vector<u8> pixels(width * 4);
    for (u64 y = 0; y < height; y++) {
        // Seeking for each row skips the padding between the bytes used and the stride.
        input->seek(static_cast<s64>(y * stride), common::seek_where::beg);
        if (input->read(row.data(), used) != used) {
            return false;
        }
        convert_row(mode, row.data(), width, palette, mask, pixels.data());
        if (out.write(pixels.data(), pixels.size()) != pixels.size()) {
            return false;
        }
    }
    return true;
}

bool convert_to_rgba8888(const palette_256 &palette, loader::mbm_file &file, u64 index, common::wo_stream &out,
    bool mask) {
    u64 size = 0;
    // The first call passes no buffer and only learns the size, which is checked before memory is
    // taken for it.
    if (!file.read_single_bitmap_raw(index, nullptr, size) || size > max_decoded_bytes) {
        return false;
    }
    std::vector<u8> stored(size, 0);
    if (!file.read_single_bitmap_raw(index, stored.data(), size)) {
        return false;
    }
    const loader::sbm_header &header = file.headers[index];
    common::ro_buf_stream in(stored.data(), stored.size());
    // The bytes are still compressed as stored in the file, so the header's own compression value
    // goes along, and -1 leaves the byte width to be derived.
    return convert_to_rgba8888(palette, in, out, header, -1, header.compression, mask);
}

// Replaces the alpha of `rgba` and leaves its colours alone. Both buffers must hold width x height
// pixels of four bytes; `mask_mode` is the mode the mask had before it was converted.
void apply_icon_mask_alpha(u8 *rgba, const u8 *mask_rgba, u32 width, u32 height, display_mode mask_mode,
    icon_mask_composition composition) {
    if (!rgba || !mask_rgba) {
        return;
    }
    const u64 count = static_cast<u64>(width) * height;
    for (u64 i = 0; i < count; i++) {
        const u8 *m = mask_rgba + 4 * i;
        // Weights 2, 5 and 1 add up to 8, so the shift by 3 brings white back to 255; pure green
        // gives 1275 >> 3 = 159.
        const u8 l = static_cast<u8>((2 * m[0] + 5 * m[1] + m[2]) >> 3);
        u8 alpha = 0;
        switch (composition) {
        case icon_mask_composition::luminance:
            alpha = l;
            break;
        case icon_mask_composition::luminance_mono_inverted:
            // Only one-bit masks are inverted: a white mask pixel then gives alpha 0 and a black
            // one 255.
            alpha = mask_mode == display_mode_gray2 ? static_cast<u8>(255 - l) : l;
            break;
        default:
            // A gray256 mask supplies its gray value directly. For other modes the mask's alpha is
            // inverted, so an opaque mask pixel makes the icon pixel transparent.
            alpha = mask_mode == display_mode_gray256 ? m[0] : static_cast<u8>(~m[3]);
            break;
        }
        rgba[4 * i + 3] = alpha;
    }
}

bool convert_to_rgba8888(fbs_server &server, const fbsbitmap &bitmap, common::wo_stream &out, bool mask) {
    const auto m = server.bitmap_memory(bitmap);
    if (!m) {
        return false;
    }
    // A record without data becomes an empty stream, so an uncompressed bitmap that has pixels
    // fails at its first row read instead of reading through a null pointer.
    common::ro_buf_stream in(m->data, m->data ? m->data_size : 0);
    return convert_to_rgba8888(server.palette, in, out, m->fields.header, m->fields.byte_width,
        m->fields.compression_type(), mask);
}

// Writes an uncompressed bitmap as a BMP file. Color64k, color256 and gray256 are expanded to 24
// bits a pixel; rows of other modes are copied as they are.
bool save_bwbmp_to_file(const host_path &path, fbs_server &server, const fbsbitmap &bitmap) {
    const auto m = server.bitmap_memory(bitmap);
    if (!m || !m->data || m->fields.compression_type() != 0) {
        return false;
    }
    const bitwise_bitmap &f = m->fields;
    const display_mode mode = f.current_display_mode();
    const int bw = get_byte_width(static_cast<int>(f.header.width), get_bpp_from_display_mode(mode));
    // Rows are read at the record's byte width: they must hold what the
    // mode's pixels need.
    if (bw <= 0 || static_cast<u32>(bw) > f.byte_width || f.header.width > max_side) {
        return false;
    }
    const u64 width = f.header.width;
    const u64 height = f.header.height;
    const bool expand = mode == display_mode_color64k || mode == display_mode_color256 || mode == display_mode_gray256;
    // The expanded forms write three bytes a pixel, rows padded to words:
    // the header gives the size actually written.
    const u64 out_row = expand ? ((width * 3 + 3) & ~3ull) : static_cast<u64>(bw);
    const u64 image_size = out_row * height;
    // The size fields of a BMP are 32 bits wide, and the file size counts the 54 header bytes too.
    // At width 5 an expanded row is 15 bytes padded to 16, so 10 rows make an image of 160 and a
    // file of 214 bytes.
    if (image_size > 0xFFFFFFFFull - 54) {
        return false;
    }
    common::wo_std_file_stream file(path);
    if (!file.valid()) {
        return false;
    }
    const u32 bpp = f.header.bit_per_pixels == 8 || f.header.bit_per_pixels == 16 ? 24 : f.header.bit_per_pixels;
    u8 head[54] = {'B', 'M'};
    // Stores the low `bytes` bytes of a value, lowest first, as BMP fields require whatever the
    // host's byte order.
    auto put = [&](u32 at, u32 v, u32 bytes) {
        for (u32 i = 0; i < bytes; ++i) {
            head[at + i] = static_cast<u8>(v >> (8 * i));
        }
    };
    put(2, static_cast<u32>(image_size + 54), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<u32>(width), 4);
    // A negative height marks rows stored from top to bottom, which is the order they are written
    // in below; a positive one would show the picture upside down.
    put(22, static_cast<u32>(-static_cast<s32>(height)), 4);
    put(26, 1, 2);
    put(28, bpp, 2);
    put(34, static_cast<u32>(image_size), 4);
    put(38, f.header.twips_width, 4);
    put(42, f.header.twips_height, 4);
    if (file.write(head, sizeof(head)) != sizeof(head)) {
        return false;
    }
    // Matters for color256 only; the other two expanded modes do not look at the palette.
    const palette_256 &table = builtin_palette_256(server.get_kernel()->get_epoc_version() >=
        static_cast<int>(epocver::epoc95));
    std::vector<u8> rgba(width * 4);
    std::vector<u8> line;
    for (u64 y = 0; y < height; ++y) {
        const u8 *row = m->data + y * f.byte_width;
        if (!expand) {
            if (file.write(row, static_cast<u64>(bw)) != static_cast<u64>(bw)) {
                return false;
            }
            continue;
        }
        convert_row(mode, row, width, table, false, rgba.data());
        // Clearing the line for each row keeps the padding bytes at zero.
        line.assign(out_row, 0);
        for (u64 x = 0; x < width; ++x) {
            // BMP wants blue, green, red, while convert_row produced red first. Alpha is dropped.
            line[x * 3] = rgba[x * 4 + 2];
            line[x * 3 + 1] = rgba[x * 4 + 1];
            line[x * 3 + 2] = rgba[x * 4];
        }
        if (file.write(line.data(), line.size()) != line.size()) {
            return false;
        }
    }
    return true;
}

} // namespace tavrin::epoc
