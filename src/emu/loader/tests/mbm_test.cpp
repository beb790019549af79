/*
 * Builds multi-bitmap files in memory with the mb helpers, in file form and in ROM form, and
 * checks what loader::mbm_file reads back. The usual path is source_pixels, make_bitmap, then
 * file_form or rom_form, a stream over the bytes, do_read_headers, and decoded, which asks for the
 * size before it reads. Headers must be read before any bitmap is. The reader uses the caller's
 * stream, so the bytes and the stream have to outlive it, and several tests check that a read puts
 * the stream position back. Other tests cover short buffers, damaged headers and the BMP export.
 */
#include <loader/mbm.h>

#include "support/log_capture.h"
#include "support/mbm_builder.h"

#include <common/buffer.h>
#include <common/byte_reader.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace tavrin;
namespace mb = tavrin::test::mbm;

namespace {

// One way of storing pixels. The compression number goes into the header, while bits picks the
// encoder in mb::compress and is 0 when the pixels are stored as they are.
struct codec_case {
    const char *name;
    u32 compression;
    u32 bpp;
    int bits; // codec width; 0 for none
};

const codec_case codec_cases[] = {
    {"none", 0, 8, 0},
    {"rle8", 1, 8, 8},
    {"rle12", 2, 12, 12},
    {"rle16", 3, 16, 16},
    {"rle24", 4, 24, 24},
};

// Pixels the 12-bit codec can hold: the high nibble of each pixel clear.
mb::bytes source_pixels(const codec_case &c, u64 length, u32 seed) {
    mb::bytes p = mb::pattern(length, seed);
    // Pixels are two little-endian bytes, so the odd bytes hold the high nibble. Bytes 34 F2
    // become 34 02, pixel 0x234; left in place, the top nibble would not survive the 12-bit codec
    // and the comparison would fail.
    if (c.bits == 12) {
        for (u64 i = 1; i < p.size(); i += 2) {
            p[i] &= 0x0F;
        }
    }
    return p;
}

// The pixel length is not checked against width and height, and some tests pass a length that
// differs from their product.
mb::bitmap make_bitmap(const codec_case &c, u32 width, u32 height, const mb::bytes &pixels) {
    mb::bitmap b;
    b.width = width;
    b.height = height;
    b.bpp = c.bpp;
    b.compression = c.compression;
    b.stored = c.bits ? mb::compress(c.bits, pixels) : pixels;
    return b;
}

// The size argument works both ways. With a null buffer the call reports the size needed; with a
// buffer it takes the capacity and gives back the bytes decoded. The checks are EXPECT because
// ASSERT can't be used in a function that returns a value.
mb::bytes decoded(loader::mbm_file &mbm, u64 index) {
    u64 size = 0;
    EXPECT_TRUE(mbm.read_single_bitmap(index, nullptr, size));
    mb::bytes out(size);
    EXPECT_TRUE(mbm.read_single_bitmap(index, out.data(), size));
    out.resize(size);
    return out;
}

// Three bitmaps of each codec, in both forms: every one decodes to its
// source and the stream ends where it began.
TEST(mbm_file, every_codec_in_both_forms_decodes_to_its_source) {
    for (const auto &c : codec_cases) {
        for (const bool rom : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (rom ? " rom" : " file"));
            std::vector<mb::bytes> sources;
            std::vector<mb::bitmap> bitmaps;
            for (u32 i = 0; i < 3; i++) {
                const u32 w = 8 + 3 * i;
                const u32 h = 5 + i;
                // Rows are padded to 12 bytes at 24 bits per pixel and to 4 bytes otherwise: width
                // 11 gives 36 bytes at 24 bits and 12 bytes at 8 bits. The padded length is a
                // whole number of pixels for each codec, 3 bytes or 2, so none is cut at the end
                // of a row.
                const u64 row = c.bpp == 24 ? ((3 * w + 11) / 12) * 12 : ((w * c.bpp + 31) / 32) * 4;
                sources.push_back(source_pixels(c, row * h, i + 1));
                bitmaps.push_back(make_bitmap(c, w, h, sources.back()));
            }
            const mb::bytes file = rom ? mb::rom_form(bitmaps) : mb::file_form(bitmaps);
            common::ro_buf_stream s(file.data(), file.size());
            loader::mbm_file mbm(&s);
            ASSERT_TRUE(mbm.do_read_headers());
            EXPECT_EQ(mbm.rom_format, rom);
            ASSERT_EQ(mbm.bitmap_count, 3u);
            for (u64 i = 0; i < 3; i++) {
                EXPECT_EQ(mbm.headers[i].compression, c.compression);
                EXPECT_EQ(mbm.headers[i].width, bitmaps[i].width);
                // Position 7 is no boundary the reader would seek to by itself, so finding it
                // again after the four reads below shows that each of them restored the stream.
                s.seek(7, common::seek_where::beg);
                EXPECT_EQ(decoded(mbm, i), sources[i]);
                u64 raw = 0;
                // A raw read follows the same two steps as a decoded one, but returns the stored
                // bytes, still compressed.
                ASSERT_TRUE(mbm.read_single_bitmap_raw(i, nullptr, raw));
                mb::bytes stored(raw);
                EXPECT_TRUE(mbm.read_single_bitmap_raw(i, stored.data(), raw));
                EXPECT_EQ(stored, bitmaps[i].stored);
                EXPECT_EQ(s.tell(), 7u);
            }
        }
    }
}

// The reader empties its list while it reads the headers, including an index the file doesn't
// have, such as 9 among three bitmaps. The returned object still reads through s, so s must
// outlive it.
loader::mbm_file read_listed(common::ro_stream &s, std::vector<u64> wanted) {
    loader::mbm_file mbm(&s, std::move(wanted));
    EXPECT_TRUE(mbm.do_read_headers());
    EXPECT_TRUE(mbm.bitmaps_to_read.empty());
    return mbm;
}

TEST(mbm_file, a_list_reads_only_its_entries_and_in_rom_form_the_next) {
    const codec_case &c = codec_cases[1];
    std::vector<mb::bitmap> bitmaps;
    std::vector<mb::bytes> sources;
    for (u32 i = 0; i < 3; i++) {
        sources.push_back(source_pixels(c, 16 * 4, i));
        bitmaps.push_back(make_bitmap(c, 16, 4, sources.back()));
    }
    const mb::bytes file = mb::file_form(bitmaps);
    common::ro_buf_stream fs(file.data(), file.size());
    auto one = read_listed(fs, {1, 9});
    EXPECT_FALSE(one.is_header_loaded(0));
    EXPECT_TRUE(one.is_header_loaded(1));
    EXPECT_FALSE(one.is_header_loaded(2));
    EXPECT_EQ(decoded(one, 1), sources[1]);
    // A bitmap whose header was not loaded reports a data offset of 0.
    EXPECT_EQ(one.bitmap_data_offset(0), 0u);

    const mb::bytes rom = mb::rom_form(bitmaps);
    common::ro_buf_stream rs(rom.data(), rom.size());
    auto mid = read_listed(rs, {1});
    EXPECT_FALSE(mid.is_header_loaded(0));
    EXPECT_TRUE(mid.is_header_loaded(1));
    // Index 2 was not asked for; in ROM form the entry after a listed one is loaded too. For the
    // last entry there is no next, as the {2} list below shows.
    EXPECT_TRUE(mid.is_header_loaded(2));
    EXPECT_EQ(decoded(mid, 1), sources[1]);
    // Both readers share this stream, so it is brought back to its start before the second one
    // reads its headers.
    rs.seek(0, common::seek_where::beg);
    auto last = read_listed(rs, {2});
    EXPECT_FALSE(last.is_header_loaded(1));
    EXPECT_TRUE(last.is_header_loaded(2));
    EXPECT_EQ(decoded(last, 2), sources[2]);
}

TEST(mbm_file, rom_compression_is_read_back_without_its_bias) {
    const codec_case &c = codec_cases[2];
    const mb::bytes src = source_pixels(c, 8 * 2 * 3, 4);
    const mb::bytes rom = mb::rom_form({make_bitmap(c, 8, 3, src)}, true);
    // This proves that the builder did write the biased value: 52 in the file stands for 2 + 50,
    // and the header must come back as 2. Without it the test would also pass on a file with no
    // bias.
    ASSERT_EQ(rom[12 + 20 + 36], 52);
    common::ro_buf_stream s(rom.data(), rom.size());
    loader::mbm_file mbm(&s);
    ASSERT_TRUE(mbm.do_read_headers());
    EXPECT_EQ(mbm.headers[0].compression, 2u);
    EXPECT_EQ(decoded(mbm, 0), src);
}

TEST(mbm_file, header_refusals) {
    const mb::bytes good = mb::file_form({make_bitmap(codec_cases[0], 4, 1, mb::bytes(4, 9))});
    // The file is taken by value, so each case bends its own copy and good stays whole for the
    // cases after it.
    const auto refused = [](mb::bytes file) {
        common::ro_buf_stream s(file.data(), file.size());
        loader::mbm_file mbm(&s);
        return !mbm.do_read_headers();
    };
    {
        test::log_capture log;
        mb::bytes f = good;
        // The file ends with the bitmap count and then one offset per bitmap. With a single bitmap
        // the count is 8 bytes from the end and the offset 4 bytes from the end.
        mb::set32(f, f.size() - 8, 0x10000);
        EXPECT_TRUE(refused(f));
        // The refused count, 0x10000, must appear in the log in decimal.
        EXPECT_TRUE(log.contains("65536"));
    }
    mb::bytes wrong_uid = good;
    mb::set32(wrong_uid, 4, 0x10000043);
    EXPECT_TRUE(refused(wrong_uid));
    mb::bytes past_end = good;
    mb::set32(past_end, past_end.size() - 4, 0x7FFFFFF0);
    EXPECT_TRUE(refused(past_end));
    mb::bytes trailer_past_end = good;
    // The word at byte 16 says where the trailer starts. A value this close to the 32-bit limit
    // would also wrap if a size were added to it in 32 bits.
    mb::set32(trailer_past_end, 16, 0xFFFFFFF0);
    EXPECT_TRUE(refused(trailer_past_end));
    // The unbent file must be accepted, otherwise the refusals above would prove nothing.
    EXPECT_FALSE(refused(good));
    // Every cut of a good file is refused, never read beyond.
    for (u64 n = 0; n < good.size(); n++) {
        EXPECT_TRUE(refused(mb::bytes(good.begin(), good.begin() + static_cast<long>(n)))) << n;
    }
}

// The capacity the caller gives is the buffer's length, whichever codec;
// what the data does not fill is zero.
TEST(mbm_file, capacity_is_honoured_and_the_rest_zeroed) {
    for (const auto &c : codec_cases) {
        SCOPED_TRACE(c.name);
        // 96 bytes are 8 x 4 pixels at 24 bits, and the narrower cases get the same length. The
        // sizes expected below thus follow the data and not width times height. Both 96 and 48
        // divide by 2 and by 3, so the half-size read splits no pixel.
        const mb::bytes src = source_pixels(c, 96, 3);
        const mb::bytes file = mb::file_form({make_bitmap(c, 8, 4, src)});
        common::ro_buf_stream s(file.data(), file.size());
        loader::mbm_file mbm(&s);
        ASSERT_TRUE(mbm.do_read_headers());

        // Half the room: none is written past it.
        mb::bytes guard(200, 0xAA);
        u64 size = 48;
        const bool ok = mbm.read_single_bitmap(0, guard.data(), size);
        // The two kinds differ on a short buffer: a compressed bitmap is decoded up to the
        // capacity and succeeds, while an uncompressed one fails and reports the 96 bytes it
        // needs.
        EXPECT_EQ(ok, c.compression != 0);
        for (u64 i = 48; i < guard.size(); i++) {
            ASSERT_EQ(guard[i], 0xAA) << i;
        }
        if (ok) {
            EXPECT_EQ(size, 48u);
            EXPECT_TRUE(std::equal(src.begin(), src.begin() + 48, guard.begin()));
        } else {
            EXPECT_EQ(size, 96u);
        }
        // No room at all with a buffer.
        size = 0;
        std::fill(guard.begin(), guard.end(), 0xAA);
        mbm.read_single_bitmap(0, guard.data(), size);
        // Zero capacity with a buffer is not a size query. Compressed data gives 0 bytes,
        // uncompressed data again reports 96, and neither touches the buffer.
        EXPECT_EQ(size, c.compression ? 0u : 96u);
        EXPECT_EQ(guard[0], 0xAA);
        // More room than the data: the rest is zero.
        size = 150;
        std::fill(guard.begin(), guard.end(), 0xAA);
        ASSERT_TRUE(mbm.read_single_bitmap(0, guard.data(), size));
        // The size returned counts decoded bytes and not the zeros after them. Bytes 96 to 149 are
        // cleared, and byte 150, just past the capacity, keeps its fill.
        EXPECT_EQ(size, 96u);
        EXPECT_TRUE(std::equal(src.begin(), src.end(), guard.begin()));
        for (u64 i = 96; i < 150; i++) {
            ASSERT_EQ(guard[i], 0) << i;
        }
        EXPECT_EQ(guard[150], 0xAA);
    }
}

TEST(mbm_file, raw_reads_report_the_data_size_and_compression_5_is_not_decoded) {
    mb::bitmap b = make_bitmap(codec_cases[4], 4, 2, mb::pattern(24, 1));
    b.compression = 5;
    const mb::bytes file = mb::file_form({b});
    common::ro_buf_stream s(file.data(), file.size());
    loader::mbm_file mbm(&s);
    ASSERT_TRUE(mbm.do_read_headers());
    const u64 stored = b.stored.size();
    mb::bytes buffer(stored, 0);
    // One byte too few makes a raw read fail, and the size is then set to the full length so the
    // caller can try again.
    u64 size = stored - 1;
    EXPECT_FALSE(mbm.read_single_bitmap_raw(0, buffer.data(), size));
    EXPECT_EQ(size, stored);
    size = stored;
    EXPECT_TRUE(mbm.read_single_bitmap_raw(0, buffer.data(), size));
    EXPECT_EQ(buffer, b.stored);

    test::log_capture log;
    s.seek(3, common::seek_where::beg);
    size = 0;
    // The raw read above worked because it doesn't interpret the data. Decoding has to know the
    // compression type, so even the size query fails here.
    EXPECT_FALSE(mbm.read_single_bitmap(0, nullptr, size));
    EXPECT_TRUE(log.contains("Unsupport RLE compression type 5"));
    // The position is put back on the failing path too.
    EXPECT_EQ(s.tell(), 3u);
    EXPECT_FALSE(mbm.read_single_bitmap(5, nullptr, size));
}

// Hostile sizes: a header claiming more data than the file holds, a ROM
// entry whose data would begin before the file.
TEST(mbm_file, hostile_sizes_stay_inside_the_stream) {
    mb::bitmap b = make_bitmap(codec_cases[1], 16, 4, mb::pattern(64, 2));
    // The size field counts the 40 header bytes as well as the data, which is why the raw size
    // expected below is 0xFFFFFFFF - 40.
    b.bitmap_size = 0xFFFFFFFF;
    const mb::bytes file = mb::file_form({b});
    common::ro_buf_stream s(file.data(), file.size());
    loader::mbm_file mbm(&s);
    ASSERT_TRUE(mbm.do_read_headers());
    u64 size = 0;
    EXPECT_TRUE(mbm.read_single_bitmap(0, nullptr, size));
    // The claimed size runs on past the bitmap, so bytes after it may be decoded as pixels. The
    // result is therefore at least the 64 source bytes and its exact length is left open.
    EXPECT_GE(size, 64u);
    mb::bytes out(size);
    EXPECT_TRUE(mbm.read_single_bitmap(0, out.data(), size));
    u64 raw = 0;
    ASSERT_TRUE(mbm.read_single_bitmap_raw(0, nullptr, raw));
    // A raw size query reports what the header claims, not what the stream can supply, so a caller
    // shouldn't allocate by it unchecked.
    EXPECT_EQ(raw, 0xFFFFFFFFu - 40);

    const mb::bytes rom = mb::rom_form({b});
    common::ro_buf_stream rs(rom.data(), rom.size());
    loader::mbm_file rmbm(&rs);
    ASSERT_TRUE(rmbm.do_read_headers());
    // The header still loads, but its data offset comes back as 0, the same value as for a header
    // that was not loaded, and the read is refused.
    EXPECT_EQ(rmbm.bitmap_data_offset(0), 0u);
    size = 0;
    EXPECT_FALSE(rmbm.read_single_bitmap(0, nullptr, size));
}

// Large data is decoded from the stream, smaller through memory: the same
// bytes either way.
TEST(mbm_file, stream_and_buffered_routes_agree) {
    const codec_case &c = codec_cases[1];
    for (const u64 mib : {1u, 6u}) {
        SCOPED_TRACE(mib);
        // Noise barely compresses, so the stored size stays near the source.
        mb::bytes src(mib << 20);
        u32 x = 7;
        for (auto &v : src) {
            x = x * 1103515245u + 12345u;
            // The byte is taken from bits 16 to 23 because the low bits of this kind of generator
            // repeat after a short cycle, which would give the encoder runs to compress.
            v = static_cast<u8>(x >> 16);
        }
        const mb::bytes file = mb::file_form({make_bitmap(c, 1024, static_cast<u32>(mib * 1024), src)});
        common::ro_buf_stream s(file.data(), file.size());
        loader::mbm_file mbm(&s);
        ASSERT_TRUE(mbm.do_read_headers());
        // The comparison is made inside the argument, so a mismatch prints true or false and not
        // the contents of the buffers.
        EXPECT_EQ(decoded(mbm, 0) == src, true);
        // A half-size buffer makes both routes stop at the capacity in the middle of the data,
        // where they must agree as well.
        mb::bytes half(src.size() / 2);
        u64 size = half.size();
        ASSERT_TRUE(mbm.read_single_bitmap(0, half.data(), size));
        EXPECT_EQ(size, half.size());
        EXPECT_TRUE(std::equal(half.begin(), half.end(), src.begin()));
    }
}

// An MBM inside another file, read through a window: every put-back lands
// where the reader found the window.
TEST(mbm_file, reads_through_a_window_of_a_larger_stream) {
    const codec_case &c = codec_cases[3];
    const mb::bytes src = source_pixels(c, 32 * 4, 5);
    const mb::bytes mbm_bytes = mb::file_form({make_bitmap(c, 16, 4, src)});
    mb::bytes outer;
    mb::put32(outer, 0x101FB032);
    outer.resize(28, 0x5A);
    // The offsets inside the MBM count from its own start, now byte 28 of the outer stream. They
    // lead to the right place just as long as the reader goes through the window.
    outer.insert(outer.end(), mbm_bytes.begin(), mbm_bytes.end());
    common::ro_buf_stream base(outer.data(), outer.size());
    common::ro_window_ref_stream window(&base, 28, mbm_bytes.size());
    window.seek(0, common::seek_where::beg);
    loader::mbm_file mbm(&window);
    ASSERT_TRUE(mbm.do_read_headers());
    window.seek(0, common::seek_where::beg);
    EXPECT_EQ(decoded(mbm, 0), src);
    EXPECT_EQ(window.tell(), 0u);
    // Position 0 of the window is byte 28 of the base stream, so the put-back has to show in both.
    EXPECT_EQ(base.tell(), 28u);
}

TEST(mbm_file, bmp_export_holds_the_header_and_the_decoded_rows) {
    const codec_case &c = codec_cases[4];
    // A row is 4 pixels of 3 bytes, 12 in all, which already is a multiple of 4 and needs no
    // padding in a BMP.
    const mb::bytes src = source_pixels(c, 12 * 3, 6);
    mb::bitmap b = make_bitmap(c, 4, 3, src);
    b.twips_width = 60;
    b.twips_height = 45;
    const mb::bytes file = mb::file_form({b});
    common::ro_buf_stream s(file.data(), file.size());
    loader::mbm_file mbm(&s);
    ASSERT_TRUE(mbm.do_read_headers());
    // The process id in the name keeps test runs that share the temporary folder from writing to
    // the same file.
    const auto out = std::filesystem::temp_directory_path() / ("mbm_test_" + std::to_string(::getpid()) + ".bmp");
    ASSERT_TRUE(mbm.save_bitmap_to_file(0, host_path(out.string())));
    std::ifstream in(out, std::ios::binary);
    const mb::bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BMP headers take 14 + 40 = 54 bytes, so the whole file is 54 + 36 = 90 bytes.
    ASSERT_EQ(written.size(), 54 + src.size());
    EXPECT_EQ(written[0], 'B');
    EXPECT_EQ(written[1], 'M');
    const auto at = [&](u64 o) { return common::load_le<u32>(written.data() + o); };
    EXPECT_EQ(at(2), 54 + src.size());
    EXPECT_EQ(at(10), 54u);
    EXPECT_EQ(at(18), 4u);
    // A negative height marks a BMP whose rows run from the top down, which lets the decoded rows
    // be written in their own order.
    EXPECT_EQ(static_cast<s32>(at(22)), -3);
    EXPECT_EQ(common::load_le<u16>(written.data() + 28), 24);
    EXPECT_EQ(at(34), src.size());
    // The signed word at 42 carries twips_height, here 45, negated like the height.
    EXPECT_EQ(static_cast<s32>(at(42)), -45);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), written.begin() + 54));

    // An outside reader of BMP files sees the source pixels, top row first.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The import is tried in a separate process, and an exit status of 0 means that both the
    // interpreter and the module were found.
    const bool have_pil = std::system((python + " -c 'import PIL' >/dev/null 2>&1").c_str()) == 0;
    if (have_pil) {
        const auto rgb = out.string() + ".rgb";
        const std::string cmd = python + " -c \"import sys; from PIL import Image; "
                                "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\" '" +
                                out.string() + "' '" + rgb + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream pil(rgb, std::ios::binary);
        const mb::bytes seen((std::istreambuf_iterator<char>(pil)), std::istreambuf_iterator<char>());
        std::filesystem::remove(rgb);
        mb::bytes expected;
        for (u64 p = 0; p < 12; p++) {
            // BMP stores a pixel as blue, green, red. The converted image is in RGB order, so the
            // three bytes of each of the 12 pixels are swapped end for end.
            expected.insert(expected.end(), {src[3 * p + 2], src[3 * p + 1], src[3 * p]});
        }
        EXPECT_EQ(seen, expected);
    }
    std::filesystem::remove(out);
    // A write the file system cuts short is a failure.
    if (std::filesystem::exists("/dev/full")) {
        // Writes to this Linux device fail for lack of space, so the export has to report an error
        // that may surface as late as the flush.
        EXPECT_FALSE(mbm.save_bitmap_to_file(0, host_path("/dev/full")));
    }
    EXPECT_FALSE(mbm.save_bitmap_to_file(3, host_path(out.string())));
    // GTEST_SKIP returns from the test, so it stands last, after the checks that don't need PIL
    // have run.
    if (!have_pil) {
        GTEST_SKIP() << "python3 with PIL is not installed: the BMP export was not read back by it";
    }
}

} // namespace
