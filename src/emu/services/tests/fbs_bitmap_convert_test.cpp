/*
 * Compares the bitmap converter's RGBA output with a second decoder written here. image_data makes
 * rows in the guest's layout, reference_image decodes them bit by bit, and convert runs the
 * converter on the same bytes, raw or compressed; the mode test also sends them through a
 * multi-bitmap file. Both sides look colours up in the same built-in palette, so a separate test
 * pins sample palette entries as plain numbers. The remaining tests cover refused headers, input
 * that decodes short, the row-copying writer and the alpha taken from icon masks.
 */
#include <services/fbs/bitmap_convert.h>

#include "../../loader/tests/support/mbm_builder.h"

#include <common/buffer.h>
#include <loader/mbm.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <string>
#include <vector>

using namespace tavrin;
namespace mb = tavrin::test::mbm;

namespace {

using bytes = std::vector<u8>;

// bpp alone does not name a mode: at 8 bits, colour decides between a grey level and a palette
// index. name appears only in test traces.
struct mode_case {
    u32 bpp;
    bool colour;
    const char *name;
};

// Tests pick entries by position (1 is gray4, 2 gray256, 5 color64k, 7 color16ma), so inserting or
// reordering entries changes what those tests check.
const mode_case mode_cases[] = {
    {1, false, "gray2"},
    {2, false, "gray4"},
    {8, false, "gray256"},
    {8, true, "color256"},
    {12, true, "color4k"},
    {16, true, "color64k"},
    {24, true, "color16m"},
    {32, true, "color16ma"},
};

// Rows as the guest lays them out: whole 32-bit words, 24 bpp in 12-byte
// groups; 12-bit pixels take 16 bits each.
u32 container_bits(u32 bpp) {
    return bpp == 12 ? 16 : bpp;
}

// Distance in bytes between row starts, padding included. At 24 bpp a width of 7 needs 21 bytes
// and gets (21 + 11) / 12 = 2 groups, so 24; at 1 bpp a width of 33 needs two words, so 8.
u64 byte_width(u32 w, u32 bpp) {
    bpp = container_bits(bpp);
    return bpp == 24 ? ((3 * w + 11) / 12) * 12 : ((static_cast<u64>(w) * bpp + 31) / 32) * 4;
}

// A pixel value of `bpp` bits at bit x * bpp of the row, low bits first.
u32 pixel_value(const u8 *row, u64 x, u32 bpp) {
    u32 v = 0;
    // The byte 0xE4 is 11100100 in binary, so at 2 bpp pixels 0 to 3 read as 0, 1, 2, 3. In wider
    // pixels the first byte in memory becomes the lowest byte of v.
    for (u32 bit = 0; bit < bpp; bit++) {
        const u64 at = x * bpp + bit;
        v |= ((row[at / 8] >> (at % 8)) & 1u) << bit;
    }
    return v;
}

// Widens an n-bit channel by repeating its bits.
u8 widen(u32 v, u32 n) {
    u32 out = 0;
    // With n = 5 the shifts are 3 and -2, so 31 gives 0xF8 | 0x07 = 0xFF and full intensity stays
    // full. With n = 4 they are 4 and 0, so 0xA gives 0xAA.
    for (int shift = 8 - static_cast<int>(n); shift > -static_cast<int>(n); shift -= static_cast<int>(n)) {
        out |= shift >= 0 ? v << shift : v >> -shift;
    }
    return static_cast<u8>(out & 0xFF);
}

// The expected RGBA of one pixel, written from the pixel formats, not from
// the converter.
std::array<u8, 4> reference(const mode_case &c, u32 v, bool mask) {
    const epoc::palette_256 &palette = epoc::builtin_palette_256(false);
    u8 r = 0, g = 0, b = 0, a = 0xFF;
    switch (c.bpp) {
    case 1:
        // A 1-bit pixel sets its alpha too, whether or not the mask rule is on: 0 becomes
        // transparent black and 1 opaque white.
        r = g = b = a = v ? 255 : 0;
        return {r, g, b, a};
    case 2:
        r = g = b = static_cast<u8>(v * 255 / 3);
        // Under the mask rule only the white level, 3, stays opaque; the three darker levels
        // become fully transparent.
        a = mask && v != 3 ? 0 : 255;
        return {r, g, b, a};
    case 8:
        if (!c.colour) {
            // An 8-bit grey mask is the one depth here with graded alpha: the level itself becomes
            // the alpha, so 0x80 is half transparent.
            return {static_cast<u8>(v), static_cast<u8>(v), static_cast<u8>(v), mask ? static_cast<u8>(v) : u8{255}};
        }
        // Palette entries keep red in the low byte and blue in bits 16 to 23, the reverse of the
        // 24-bit pixel value below.
        r = palette[v] & 0xFF;
        g = (palette[v] >> 8) & 0xFF;
        b = (palette[v] >> 16) & 0xFF;
        break;
    case 12:
        r = widen((v >> 8) & 15, 4);
        g = widen((v >> 4) & 15, 4);
        b = widen(v & 15, 4);
        break;
    case 16:
        r = widen(v >> 11, 5);
        g = widen((v >> 5) & 63, 6);
        b = widen(v & 31, 5);
        break;
    case 24:
        // pixel_value puts the first byte lowest, so the memory bytes 11 22 33 give v = 0x332211:
        // red is 0x33, and blue is stored first.
        r = static_cast<u8>(v >> 16);
        g = static_cast<u8>(v >> 8);
        b = static_cast<u8>(v);
        break;
    default:
        // 32-bit pixels bring their own alpha in the top byte, so they return before the white
        // test and mask has no effect on them.
        return {static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v), static_cast<u8>(v >> 24)};
    }
    // For the colour depths that get here, pure white stays opaque under the mask rule and any
    // other colour turns transparent with its colour bytes kept.
    if (mask && !(r == 255 && g == 255 && b == 255)) {
        a = 0;
    }
    return {r, g, b, a};
}

bytes reference_image(const mode_case &c, const bytes &data, u32 w, u32 h, bool mask) {
    bytes out;
    const u64 bw = byte_width(w, c.bpp);
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) {
            // Rows start at multiples of the padded width bw, not of the pixel width, so the
            // padding bytes do not reach the expected image.
            const u32 v = pixel_value(data.data() + y * bw, x, container_bits(c.bpp));
            const auto px = reference(c, c.bpp == 12 ? v & 0xFFF : v, mask);
            out.insert(out.end(), px.begin(), px.end());
        }
    }
    return out;
}

// Random pixels with some white ones, so the mask rule sees both answers;
// 12-bit pixels keep their top nibble clear, as the codec stores them.
bytes image_data(const mode_case &c, u32 w, u32 h, u32 seed) {
    bytes data = mb::pattern(byte_width(w, c.bpp) * h, seed);
    // The step of 7 leaves a remainder when divided by 2, 3 or 4, so in multi-byte pixels the 0xFF
    // moves from one channel byte to another.
    for (u64 i = 0; i < data.size(); i += 7) {
        data[i] = 0xFF;
    }
    if (c.bpp == 12) {
        // This has to follow the 0xFF loop, which would otherwise set top nibbles again. Odd bytes
        // are the high halves of the 16-bit units.
        for (u64 i = 1; i < data.size(); i += 2) {
            data[i] &= 0x0F;
        }
    }
    return data;
}

loader::sbm_header header_of(const mode_case &c, u32 w, u32 h, u64 data_size, u32 compression) {
    loader::sbm_header hd;
    // The size field counts the 40 header bytes as well as the data as stored: 180 raw bytes give
    // 220, and a compressed bitmap counts its packed length.
    hd.bitmap_size = static_cast<u32>(40 + data_size);
    hd.header_len = 40;
    hd.width = w;
    hd.height = h;
    hd.bit_per_pixels = c.bpp;
    hd.color = c.colour;
    hd.compression = compression;
    return hd;
}

// Returns whatever was written, even after a refusal, so a caller can inspect partial output. The
// result is checked with EXPECT_EQ because gtest's ASSERT macros need a void function.
bytes convert(common::ro_stream &in, const loader::sbm_header &hd, s64 bw, u32 compression, bool mask,
    bool expect_ok = true) {
    common::wo_growable_buf_stream out;
    EXPECT_EQ(epoc::convert_to_rgba8888(epoc::builtin_palette_256(false), in, out, hd, bw, compression, mask),
        expect_ok);
    const std::string s = out.content();
    return bytes(s.begin(), s.end());
}

// Unit size for the run-length packer: the 1, 2 and 8 bpp modes are packed as plain bytes.
int codec_bits(u32 bpp) {
    return bpp == 32 ? 32 : bpp == 24 ? 24 : bpp == 16 ? 16 : bpp == 12 ? 12 : 8;
}

// Compression number that goes with the unit size from codec_bits. Number 5 is not produced here
// and has its own test below.
u32 compression_of(u32 bpp) {
    return bpp == 32 ? 6 : bpp == 24 ? 4 : bpp == 16 ? 3 : bpp == 12 ? 2 : 1;
}

// Every mode, raw and run-length coded, with and without the mask rule, at
// widths that end inside a byte and inside a word.
TEST(fbs_bitmap_convert, every_mode_matches_the_reference_decoder) {
    for (const auto &c : mode_cases) {
        for (const u32 w : {1u, 7u, 33u}) {
            for (const bool mask : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " w=" + std::to_string(w) + (mask ? " mask" : ""));
                const u32 h = 5;
                // gray256 and color256 get the same seed at a given width, hence the same bytes,
                // and differ only in how those bytes are read.
                const bytes data = image_data(c, w, h, w + c.bpp);
                const bytes expected = reference_image(c, data, w, h, mask);

                common::ro_buf_stream raw(data.data(), data.size());
                // The stream is left at byte 3 while the expected image starts at byte 0, so this
                // passes only if the converter goes back to the start itself.
                raw.seek(3, common::seek_where::beg);
                EXPECT_EQ(convert(raw, header_of(c, w, h, data.size(), 0), -1, 0, mask), expected);

                const u32 comp = compression_of(c.bpp);
                const bytes stored = mb::compress(codec_bits(c.bpp), data);
                common::ro_buf_stream packed(stored.data(), stored.size());
                EXPECT_EQ(convert(packed, header_of(c, w, h, stored.size(), comp), -1, comp, mask), expected);

                // The same through a multi-bitmap file.
                mb::bitmap b;
                b.width = w;
                b.height = h;
                b.bpp = c.bpp;
                b.color = c.colour;
                b.compression = comp;
                b.stored = stored;
                const bytes file = mb::file_form({b});
                common::ro_buf_stream fs(file.data(), file.size());
                loader::mbm_file mbm(&fs);
                ASSERT_TRUE(mbm.do_read_headers());
                common::wo_growable_buf_stream out;
                // This overload takes no header, byte width or compression: they have to come from
                // entry 0 of the parsed file.
                ASSERT_TRUE(epoc::convert_to_rgba8888(epoc::builtin_palette_256(false), mbm, 0, out, mask));
                EXPECT_EQ(out.content(), std::string(expected.begin(), expected.end()));
            }
        }
    }
}

TEST(fbs_bitmap_convert, known_pixels) {
    // Little-endian 0xF800 has its top five bits set, so red is 31, widened to 255, with green and
    // blue 0.
    const u8 red565[4] = {0x00, 0xF8, 0, 0};
    common::ro_buf_stream s(red565, 4);
    const auto hd16 = header_of(mode_cases[5], 1, 1, 4, 0);
    EXPECT_EQ(convert(s, hd16, -1, 0, false), (bytes{0xFF, 0, 0, 0xFF}));
    // The same stream is converted a second time without a rewind. Red is not white, so the mask
    // rule clears its alpha.
    EXPECT_EQ(convert(s, hd16, -1, 0, true), (bytes{0xFF, 0, 0, 0}));

    // Two-bit levels 0, 1, 2, 3 from the low end, each times 85, give 0, 85, 170 and 255.
    const u8 grey4[4] = {0xE4, 0, 0, 0};
    common::ro_buf_stream g(grey4, 4);
    EXPECT_EQ(convert(g, header_of(mode_cases[1], 4, 1, 4, 0), -1, 0, false),
        (bytes{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));
}

// Compression 5 holds 24-bit units: a 32-bit bitmap of it converts as rows
// of width x 3 bytes.
TEST(fbs_bitmap_convert, compression_5_is_24_bit_rows) {
    // A width of 5 gives rows of 15 bytes, a multiple of neither 4 nor 12, so padding by either
    // rule would shift the second row.
    const u32 w = 5;
    const u32 h = 3;
    const bytes bgr = mb::pattern(w * 3 * h, 9);
    const bytes stored = mb::compress(24, bgr);
    common::ro_buf_stream in(stored.data(), stored.size());
    // The header claims 32 bpp although the packed units are 24 bits; compression 5 is what tells
    // the converter so.
    const auto hd = header_of(mode_cases[7], w, h, stored.size(), 5);
    bytes expected;
    for (u64 p = 0; p < w * h; p++) {
        // The units are stored blue first and carry no alpha, so the order is reversed and alpha
        // is opaque.
        expected.insert(expected.end(), {bgr[3 * p + 2], bgr[3 * p + 1], bgr[3 * p], 0xFF});
    }
    EXPECT_EQ(convert(in, hd, -1, 5, false), expected);
}

// Compressed data above 4 MiB is decoded from the stream rather than
// through memory; the pixels are the same.
TEST(fbs_bitmap_convert, large_compressed_data_decodes_from_the_stream) {
    const mode_case &c = mode_cases[2];
    const u32 w = 2048;
    // 2048 x 2600 is 5,324,800 bytes, above the 4 MiB limit (4,194,304) before packing. A width
    // that is a multiple of 4 has no row padding, so data[i] is simply pixel i.
    const u32 h = 2600;
    bytes data(static_cast<u64>(w) * h);
    u32 x = 3;
    for (auto &v : data) {
        // Noise leaves few runs to shorten, so the packed data stays large. The bits from 16 up
        // are taken because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        v = static_cast<u8>(x >> 16);
    }
    const bytes stored = mb::compress(8, data);
    // If packing brought the data under the limit, the test would pass without reaching the stream
    // path, so the size is a precondition.
    ASSERT_GT(stored.size(), 0x400000u);
    common::ro_buf_stream in(stored.data(), stored.size());
    const bytes got = convert(in, header_of(c, w, h, stored.size(), 1), -1, 1, false);
    ASSERT_EQ(got.size(), data.size() * 4);
    // 4099 is two rows and 3 pixels, so the samples move across the columns. The last pixel is not
    // on this stride and is checked separately.
    for (u64 i = 0; i < data.size(); i += 4099) {
        ASSERT_EQ(got[4 * i], data[i]) << i;
    }
    EXPECT_EQ(got[4 * (data.size() - 1)], data.back());
}

// The shared fixture files: every bitmap of a depth with a conversion
// converts to width x height pixels.
TEST(fbs_bitmap_convert, fixture_bitmaps_convert) {
    const std::filesystem::path dir = std::filesystem::path(TAVRIN_FIXTURES_DIR) / "mbm";
    std::error_code ec;
    // The error_code overload reports a missing folder without throwing, which lets the test skip
    // instead of fail.
    if (!std::filesystem::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    u64 converted = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        std::ifstream f(e.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        common::ro_buf_stream s(file.data(), file.size());
        loader::mbm_file mbm(&s);
        ASSERT_TRUE(mbm.do_read_headers());
        for (u64 i = 0; i < mbm.bitmap_count; i++) {
            const auto &hd = mbm.headers[i];
            const auto mode = epoc::get_display_mode_from_bpp(static_cast<int>(hd.bit_per_pixels), hd.color != 0);
            if (mode == epoc::display_mode_gray16 || mode == epoc::display_mode_color16) {
                continue; // 4-bit depths have no conversion
            }
            common::wo_growable_buf_stream out;
            ASSERT_TRUE(epoc::convert_to_rgba8888(epoc::builtin_palette_256(false), mbm, i, out, false)) << i;
            // The product is computed in 64 bits because the header fields are 32-bit and come
            // from the file.
            EXPECT_EQ(out.content().size(), static_cast<u64>(hd.width) * hd.height * 4) << i;
            converted++;
        }
    }
    // Guards against an empty folder or a loop that skips its entries, either of which would pass
    // without converting anything.
    EXPECT_GT(converted, 100u);
}

TEST(fbs_bitmap_convert, refusals_never_read_past_the_input) {
    test::log_capture log;
    const bytes data(64, 0x11);
    // 64 bytes is exactly 8 rows of 8 pixels at 8 bpp, the base for the sizes below.
    common::ro_buf_stream in(data.data(), data.size());
    // A depth with no conversion.
    convert(in, header_of({4, true, "color16"}, 4, 4, 64, 0), -1, 0, false, false);
    EXPECT_TRUE(log.contains("Unsupported display mode to convert to ARGB8888 5"));
    convert(in, header_of(mode_cases[2], 4, 4, 64, 9), -1, 9, false, false);
    EXPECT_TRUE(log.contains("Unsupported compression type 9"));
    // More rows than data; a side no bitmap has; a byte width that
    // overflows when multiplied out.
    EXPECT_TRUE(convert(in, header_of(mode_cases[2], 8, 9, 64, 0), -1, 0, false, false).size() <= 8 * 8 * 4);
    convert(in, header_of(mode_cases[2], 0x7FFFFFFF, 1, 64, 0), -1, 0, false, false);
    convert(in, header_of(mode_cases[2], 8, 0xFFFFFFFF, 64, 1), -1, 1, false, false);
    convert(in, header_of(mode_cases[2], 8, 2, 64, 0), -2, 0, false, false);
    // Compressed data that decodes to less than the bitmap: zeros after.
    const bytes one_run = {0x01, 0x7F};
    common::ro_buf_stream short_in(one_run.data(), one_run.size());
    const bytes got = convert(short_in, header_of(mode_cases[2], 4, 2, 2, 1), -1, 1, false);
    EXPECT_EQ(got, (bytes{0x7F, 0x7F, 0x7F, 255, 0x7F, 0x7F, 0x7F, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0,
                        0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(fbs_bitmap_convert, copy_writer_keeps_the_head_of_each_row) {
    bytes src(16);
    for (u64 i = 0; i < 16; i++) {
        src[i] = static_cast<u8>(i);
    }
    // Pieces of 3 cross row ends: the third holds bytes 6, 7 and 8, the unused tail of row 0 and
    // the start of row 1. The last piece is a single byte.
    for (const u64 piece : {16u, 3u, 1u}) {
        SCOPED_TRACE(piece);
        bytes dest(12, 0xEE);
        // Source rows of 8 bytes, destination rows of 4, two rows. dest has 4 bytes beyond those
        // rows to show an overrun.
        epoc::bitmap_copy_writer w(dest.data(), 8, 4, 2);
        EXPECT_EQ(w.size(), 8u);
        u64 consumed = 0;
        for (u64 at = 0; at < src.size(); at += piece) {
            consumed += w.write(src.data() + at, std::min(piece, src.size() - at));
        }
        // write counts the bytes it consumes, including row tails it drops: 16 consumed, 8 stored.
        EXPECT_EQ(consumed, 16u);
        EXPECT_FALSE(w.valid());
        EXPECT_EQ(dest, (bytes{0, 1, 2, 3, 8, 9, 10, 11, 0xEE, 0xEE, 0xEE, 0xEE}));
        // Full: nothing more is taken.
        EXPECT_EQ(w.write(src.data(), 4), 0u);
    }
    // Narrow source rows into wide destination rows leave the rest alone.
    bytes dest(8, 0xEE);
    epoc::bitmap_copy_writer w(dest.data(), 2, 4, 2);
    // Two rows of 2 source bytes are all it wants, so it takes 4 of the 6 bytes offered.
    EXPECT_EQ(w.write(src.data(), 6), 4u);
    EXPECT_EQ(dest, (bytes{0, 1, 0xEE, 0xEE, 2, 3, 0xEE, 0xEE}));
    EXPECT_EQ(w.left(), 0u);
}

TEST(fbs_bitmap_convert, icon_mask_alpha_by_composition) {
    // Two mask pixels. The fourth bytes, 7 and 255, matter only in the last row of the table,
    // where 255 - 7 = 248 and 255 - 255 = 0.
    const bytes mask = {200, 100, 40, 7, 0, 0, 0, 255};
    struct row {
        epoc::icon_mask_composition composition;
        epoc::display_mode mode;
        u8 first;
        u8 second;
    };
    // The weights 2, 5 and 1 over 8 give 940 >> 3 = 117. The inverted composition turns this into
    // 138 for a gray2 mask but leaves it at 117 for gray256.
    const u8 l = static_cast<u8>((2 * 200 + 5 * 100 + 40) >> 3);
    const row rows[] = {
        {epoc::icon_mask_composition::luminance, epoc::display_mode_gray2, l, 0},
        {epoc::icon_mask_composition::luminance_mono_inverted, epoc::display_mode_gray2, static_cast<u8>(255 - l), 255},
        {epoc::icon_mask_composition::luminance_mono_inverted, epoc::display_mode_gray256, l, 0},
        {epoc::icon_mask_composition::plain, epoc::display_mode_gray256, 200, 0},
        {epoc::icon_mask_composition::plain, epoc::display_mode_color16ma, 248, 0},
    };
    for (const auto &r : rows) {
        bytes rgba(8, 0x55);
        epoc::apply_icon_mask_alpha(rgba.data(), mask.data(), 2, 1, r.mode, r.composition);
        // The three colour bytes of each pixel must keep 0x55, as only the alpha byte may change.
        EXPECT_EQ(rgba, (bytes{0x55, 0x55, 0x55, r.first, 0x55, 0x55, 0x55, r.second}));
    }
    // A null mask leaves the image untouched, alpha included.
    bytes rgba(8, 0x55);
    epoc::apply_icon_mask_alpha(rgba.data(), nullptr, 2, 1, epoc::display_mode_gray2,
        epoc::icon_mask_composition::luminance);
    EXPECT_EQ(rgba, bytes(8, 0x55));
}

TEST(fbs_bitmap_convert, builtin_palettes) {
    const auto &old_table = epoc::builtin_palette_256(false);
    EXPECT_EQ(old_table[0], 0u);
    EXPECT_EQ(old_table[1], 0x33u);
    // In the first 108 entries the index is red + 6 x green + 36 x blue in steps of 0x33: 5 + 30 +
    // 72 = 107.
    EXPECT_EQ(old_table[107], 0x66FFFFu); // red 5, green 5, blue 2 steps
    EXPECT_EQ(old_table[108], 0x111111u);
    EXPECT_EQ(old_table[147], 0xEEEEEEu);
    // Forty greys, 108 to 147, interrupt the cube, so from here the cube index is the entry less
    // 40: 148 - 40 = 108, which is 3 x 36.
    EXPECT_EQ(old_table[148], 0x990000u); // the cube resumes at blue 3
    EXPECT_EQ(old_table[255], 0xFFFFFFu);
    const auto &new_table = epoc::builtin_palette_256(true);
    EXPECT_EQ(new_table[0], 0u);
    // This table runs downwards: entry 1 is one blue step below white and entry 214 one blue step
    // above black, while black and white themselves sit at 0 and 255.
    EXPECT_EQ(new_table[1], 0xCCFFFFu);
    EXPECT_EQ(new_table[214], 0x330000u);
    EXPECT_EQ(new_table[215], 0xDD00DDu);
    EXPECT_EQ(new_table[252], 0x00EE00u);
    EXPECT_EQ(new_table[255], 0xFFFFFFu);
}

} // namespace
