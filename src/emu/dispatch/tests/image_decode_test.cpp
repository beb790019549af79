// Image decoding against ImageMagick: every file is made by convert at test
// time and its pixels read back through convert as the reference.

#include <dispatch/image_decode.h>
#include <dispatch/table.h>

#include "support/harness.h"
#include "support/model_kernel.h"

#include <kernel/svc/call_support.h>
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

namespace fs = std::filesystem;
using kernel::test::kernel_harness;

// SetUp skips the test when nothing exists at this path, and the convert helper puts it at the
// front of each command line.
constexpr const char *convert_tool = "/usr/bin/convert";
// Both guest buffers are 0x20000 bytes long, so the input ends at 0x60000 and the output starts at
// 0x80000. The gap stays unmapped, and the case that reads off the end of the input depends on it.
constexpr address data_at = 0x40000;
constexpr address out_at = 0x80000;
// With 23 pixels an RGB row is 69 bytes, not a multiple of four, so a decoder that rounds rows up
// would show in the comparison.
constexpr u32 src_width = 23;
constexpr u32 src_height = 17;

// A file that cannot be opened yields an empty vector rather than an error, so callers notice it
// through a size check or a failed decode.
std::vector<u8> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The command goes through the shell, which is why parentheses in convert options are escaped.
// Zero means success; convert's own messages are dropped.
int run(const std::string &command) {
    return std::system((command + " 2>/dev/null").c_str());
}

class image_decode_test : public ::testing::Test {
protected:
    // The harness has to be declared before pr, because members are initialised in declaration
    // order and pr comes from it.
    kernel_harness h;
    kernel::process *pr = h.make_process("decoder");
    // Stays empty until SetUp gets past the skip, which is how TearDown knows whether there is a
    // directory to remove.
    fs::path dir;

    void SetUp() override {
        if (!fs::exists(convert_tool)) {
            GTEST_SKIP() << "ImageMagick's convert is not installed";
        }
        // Process id plus test name keeps tests running in parallel from overwriting each other's
        // files, since many of them reuse names such as a.png.
        dir = fs::temp_directory_path() / ("tavrin_image_decode_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        // Flat memory keeps each page apart in host memory, so every buffer
        // below crosses pages that are not adjacent.
        h.mem.map(data_at, 0x20000);
        h.mem.map(out_at, 0x20000);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after SetUp has skipped, so the empty path must be handled
        // here.
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }

    // Builds the command text without executing it; pass the result to run.
    std::string convert(const std::string &args) { return std::string(convert_tool) + " " + args; }

    // A source with colour and alpha gradients: every channel varies.
    fs::path source_image() {
        std::vector<u8> raw;
        for (u32 y = 0; y < src_height; ++y) {
            for (u32 x = 0; x < src_width; ++x) {
                // The factors keep each channel inside a byte without wrapping: at x = 22, y = 16
                // the values are 242, 240, 97 and 234. Alpha starts at 80, so no source pixel is
                // fully transparent.
                raw.push_back(static_cast<u8>(x * 11));
                raw.push_back(static_cast<u8>(y * 15));
                raw.push_back(static_cast<u8>(255 - x * 5 - y * 3));
                raw.push_back(static_cast<u8>(80 + x * 7));
            }
        }
        const fs::path p = dir / "source.rgba";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before convert opens the file.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(raw.data()), raw.size());
        const fs::path png = dir / "source.png";
        // Raw RGBA has no header, so size and depth must be given on the command line. The PNG32
        // prefix forces 8-bit RGBA output instead of letting convert choose a smaller form.
        EXPECT_EQ(run(convert("-size " + std::to_string(src_width) + "x" + std::to_string(src_height) +
                              " -depth 8 rgba:" + p.string() + " PNG32:" + png.string())),
                  0);
        return png;
    }

    // convert's own decode of the file as 8-bit RGBA.
    std::vector<u8> reference(const std::string &input) {
        // Each call overwrites the same file, so the bytes are read back before returning.
        const fs::path out = dir / "reference.rgba";
        EXPECT_EQ(run(convert(input + " -depth 8 rgba:" + out.string())), 0);
        return read_file(out);
    }

    // Overwrites from data_at without clearing what followed, so after a longer file old bytes may
    // remain; the size handed to the decoder marks the real end.
    void put_data(const std::vector<u8> &bytes) { ASSERT_TRUE(hle::write_guest(pr, data_at, bytes.data(), bytes.size())); }

    hle::guest_view<> data() { return {pr, data_at}; }
    hle::guest_view<> out() { return {pr, out_at}; }

    // Uses EXPECT because ASSERT macros need a function returning void; after a failed read the
    // test is already marked as failed.
    std::vector<u8> out_bytes(std::size_t size) {
        std::vector<u8> bytes(size);
        EXPECT_TRUE(hle::read_guest(pr, out_at, bytes.data(), size));
        return bytes;
    }
    // Fills the whole output mapping with a marker, so later checks can tell bytes the decoder
    // wrote from bytes it left alone.
    void clear_out(u8 value = 0xCD) {
        const std::vector<u8> fill(0x20000, value);
        ASSERT_TRUE(hle::write_guest(pr, out_at, fill.data(), fill.size()));
    }
};

// One convert recipe and what the decoder should report for its result.
struct file_case {
    const char *name;
    const char *options; // convert options between the source and the output
    const char *output;  // output file name with its coder prefix
    const char *frame;   // how convert reads back the frame that counts
    // Picks the tolerance of the pixel comparison: exact when true, up to 12 per byte when false.
    bool lossless;
    // Channel count expected from eimage_decode_info, which describes the file. The decoded output
    // has 3 or 4 bytes per pixel according to the requested format, whatever this says.
    u32 channels;
};

// For each recipe the header query is checked first, then the pixels in the three output formats
// against convert's own decode of the same file.
TEST_F(image_decode_test, every_reader_and_format_matches_convert) {
    const fs::path src = source_image();
    const file_case cases[] = {
        {"png 8-bit", "", "PNG32:a.png", "", true, 4},
        {"png 16-bit", "-depth 16", "PNG64:a.png", "", true, 4},
        {"png palette", "-alpha off -colors 32", "PNG8:a.png", "", true, 3},
        {"png grey alpha", "-colorspace Gray -define png:color-type=4", "PNG:a.png", "", true, 2},
        {"jpeg baseline", "-alpha off -quality 95", "JPEG:a.jpg", "", false, 3},
        {"jpeg progressive", "-alpha off -quality 95 -interlace JPEG", "JPEG:a.jpg", "", false, 3},
        {"jpeg grey", "-alpha off -colorspace Gray -quality 95", "JPEG:a.jpg", "", false, 1},
        {"gif two frames", "\\( +clone -negate \\) -alpha off", "GIF:a.gif", "[0]", true, 4},
        {"bmp", "-alpha off", "BMP3:a.bmp", "", true, 3},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = c.output;
        // Splits the coder prefix from the name so the directory can go between them:
        // "PNG32:a.png" becomes "PNG32:", the directory, then "a.png".
        const std::size_t colon = output.find(':');
        const fs::path file = dir / output.substr(colon + 1);
        ASSERT_EQ(run(convert(src.string() + " " + c.options + " " + output.substr(0, colon + 1) + file.string())), 0);
        const std::vector<u8> encoded = read_file(file);
        // For the GIF the suffix "[0]" selects the first frame; without it convert would write
        // both frames and the size check below would fail.
        const std::vector<u8> want = reference(file.string() + c.frame);
        // 23 x 17 x 4 is 1564 bytes. The pixel loop indexes want without further bounds checks, so
        // this has to stop the test on a mismatch.
        ASSERT_EQ(want.size(), src_width * src_height * 4u);
        put_data(encoded);
        const u32 size = static_cast<u32>(encoded.size());

        // Zeroing the record first means the values checked afterwards must come from this call
        // and not from an earlier case or pixel data.
        ASSERT_TRUE(hle::write_guest_value(pr, out_at, image_decode_info{0, 0, 0}));
        ASSERT_EQ(eimage_decode_info(nullptr, 0xB0, data(), size, {pr, out_at}), 0);
        const auto info = hle::read_guest_value<image_decode_info>(pr, out_at);
        EXPECT_EQ(info->width, src_width);
        EXPECT_EQ(info->height, src_height);
        EXPECT_EQ(info->channels, c.channels);

        for (u32 format : {0u, 1u, 2u}) {
            SCOPED_TRACE(format);
            // Format 2 is RGB with three bytes per pixel; 0 is BGRA and 1 is RGBA.
            const u32 bpp = format == 2 ? 3 : 4;
            const u32 stride = src_width * bpp + 5; // padding that must stay untouched
            clear_out();
            ASSERT_EQ(eimage_decode(nullptr, 0xB1, data(), size, out(), 0x20000, stride, format), 0);
            // Covers the last row's padding as well: 97 x 17 = 1649 bytes for the four-byte
            // formats and 74 x 17 = 1258 for RGB.
            const std::vector<u8> got = out_bytes(stride * src_height);
            int worst = 0;
            for (u32 y = 0; y < src_height; ++y) {
                for (u32 x = 0; x < src_width; ++x) {
                    const u8 *w = &want[(y * src_width + x) * 4];
                    // The reference is RGBA, so format 0 swaps red and blue. The alpha entry is
                    // filled in for RGB too, but the loop stops at bpp and does not reach it.
                    const u8 expect[4] = {format == 0 ? w[2] : w[0], w[1], format == 0 ? w[0] : w[2], w[3]};
                    for (u32 k = 0; k < bpp; ++k) {
                        // Keeps the largest difference over the image, so a mismatch is reported
                        // once per format instead of once per byte.
                        worst = std::max(worst, std::abs(int(got[y * stride + x * bpp + k]) - int(expect[k])));
                    }
                }
                // The five bytes after each row's pixels must still hold the marker from
                // clear_out.
                for (u32 pad = src_width * bpp; pad < stride; ++pad) {
                    ASSERT_EQ(got[y * stride + pad], 0xCD) << "row " << y;
                }
            }
            // Two JPEG decoders differ by rounding in the inverse transform
            // and the chroma upsampling.
            EXPECT_LE(worst, c.lossless ? 0 : 12);
        }
    }
}

TEST_F(image_decode_test, a_grey_jpeg_spreads_to_equal_colour_bytes_with_opaque_alpha) {
    const fs::path file = dir / "g.jpg";
    ASSERT_EQ(run(convert(source_image().string() + " -alpha off -colorspace Gray JPEG:" + file.string())), 0);
    const std::vector<u8> encoded = read_file(file);
    put_data(encoded);
    // Format 1 with a stride of exactly 92 bytes, so the output has no padding and can be walked
    // four bytes at a time.
    ASSERT_EQ(eimage_decode(nullptr, 0xB1, data(), u32(encoded.size()), out(), 0x20000, src_width * 4, 1), 0);
    const std::vector<u8> got = out_bytes(src_width * src_height * 4);
    for (std::size_t i = 0; i < got.size(); i += 4) {
        ASSERT_EQ(got[i], got[i + 1]);
        ASSERT_EQ(got[i], got[i + 2]);
        ASSERT_EQ(got[i + 3], 255);
    }
}

// Pins the result codes and, through cases that break two rules at once, the order in which the
// arguments are checked.
TEST_F(image_decode_test, arguments_buffers_and_bad_data_give_their_codes) {
    const fs::path file = dir / "ten.png";
    // Ten pixels a side gives round numbers for the table: a four-byte row is 40 bytes and the
    // image 400.
    ASSERT_EQ(run(convert("-size 10x10 xc:orange PNG32:" + file.string())), 0);
    const std::vector<u8> png = read_file(file);
    put_data(png);
    const u32 size = u32(png.size());
    // A well-formed image in a format the decoder is expected to refuse, which tests something
    // different from noise.
    const fs::path tga = dir / "ten.tga";
    ASSERT_EQ(run(convert("-size 10x10 xc:orange TGA:" + tga.string())), 0);
    const std::vector<u8> tga_bytes = read_file(tga);
    const std::vector<u8> noise = [] {
        std::vector<u8> bytes(300);
        // A fixed pattern starting 11, 48, 85, so the bytes are the same on every run and match no
        // image signature at the front.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<u8>(i * 37 + 11);
        }
        return bytes;
    }();
    // The three inputs sit at separate offsets in the data mapping, so the cases can switch
    // between them by address alone.
    constexpr address tga_at = data_at + 0x8000;
    constexpr address noise_at = data_at + 0xC000;
    ASSERT_TRUE(hle::write_guest(pr, tga_at, tga_bytes.data(), tga_bytes.size()));
    ASSERT_TRUE(hle::write_guest(pr, noise_at, noise.data(), noise.size()));

    struct decode_case {
        const char *name;
        address at;
        u32 data_size;
        u32 destination_size;
        u32 stride;
        u32 format;
        s32 result;
    };
    // The last row needs its pixels but not its padding: with stride 48 that is 9 x 48 + 40 = 472
    // bytes, so 471 gives -9. A stride of 39 is too short for 40-byte rows yet holds a 30-byte RGB
    // row. The unmapped case starts at 0x5F000 and runs 0x1000 past the end of the mapping.
    const decode_case cases[] = {
        {"zero data size", data_at, 0, 400, 40, 0, -6},
        {"null data", 0, size, 400, 40, 0, -6},
        {"zero destination size wins over the format", data_at, size, 0, 40, 3, -6},
        {"format 3 before the data is looked at", noise_at, 300, 400, 40, 3, -5},
        {"stride under one bgra row", data_at, size, 400, 39, 0, -6},
        {"stride under one rgba row", data_at, size, 400, 39, 1, -6},
        {"the same stride holds an rgb row", data_at, size, 400, 39, 2, 0},
        {"one byte short", data_at, size, 399, 40, 0, -9},
        {"exactly ten rows", data_at, size, 400, 40, 0, 0},
        {"the last row needs no whole stride", data_at, size, 472, 48, 0, 0},
        {"one byte under that", data_at, size, 471, 48, 0, -9},
        {"a TGA is no image here", tga_at, u32(tga_bytes.size()), 400, 40, 0, -20},
        {"noise", noise_at, 300, 400, 40, 0, -20},
        {"data running into an unmapped page", data_at + 0x1F000, 0x2000, 400, 40, 0, -6},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_out();
        EXPECT_EQ(eimage_decode(nullptr, 0xB1, {pr, c.at}, c.data_size, out(), c.destination_size, c.stride, c.format),
                  c.result);
        // A refused call must leave the output as it was; 0x1000 bytes is well beyond the largest
        // destination in the table.
        if (c.result != 0) {
            const std::vector<u8> after = out_bytes(0x1000);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](u8 b) { return b == 0xCD; }));
        } else {
            // Nothing past the bytes the image needs.
            EXPECT_EQ(out_bytes(c.destination_size + 1).back(), 0xCD);
        }
    }

    struct info_case {
        const char *name;
        address at;
        u32 data_size;
        address info_at;
        s32 result;
    };
    // Unrecognised data gives -5 here, while eimage_decode answers -20 for the same bytes.
    const info_case infos[] = {
        {"zero size", data_at, 0, out_at, -6},
        {"null data", 0, size, out_at, -6},
        {"null record", data_at, size, 0, -6},
        {"noise", noise_at, 300, out_at, -5},
        {"a TGA", tga_at, u32(tga_bytes.size()), out_at, -5},
        {"a PNG", data_at, size, out_at, 0},
    };
    for (const info_case &c : infos) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eimage_decode_info(nullptr, 0xB0, {pr, c.at}, c.data_size, {pr, c.info_at}), c.result);
    }
}

TEST_F(image_decode_test, a_failed_decode_logs_the_size_and_the_reason) {
    // Must exist before the decode so that the message is captured.
    test::log_capture log;
    const std::vector<u8> noise(64, 0x5A);
    put_data(noise);
    EXPECT_EQ(eimage_decode(nullptr, 0xB1, data(), 64, out(), 400, 40, 0), -20);
    // The match stops at the opening parenthesis, leaving the wording of the reason free to
    // change.
    EXPECT_TRUE(log.contains("Unable to decode a 64 byte image (")) << log.text();
}

// Counts what the decoder asks of its heap.
std::atomic<std::size_t> largest_request{0};

// Raises the recorded maximum without a lock. A failed exchange reloads seen with the current
// value, so the loop retries, or ends once another thread has stored something at least as large.
void note_request(std::size_t size) {
    std::size_t seen = largest_request.load();
    while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
    }
}
void *counted_allocate(std::size_t size) {
    note_request(size);
    return std::malloc(size);
}
// Records the new total size of the block, not the growth, so a buffer enlarged in steps still
// shows its full size.
void *counted_reallocate(void *block, std::size_t size) {
    note_request(size);
    return std::realloc(block, size);
}
void counted_release(void *block) {
    std::free(block);
}

TEST_F(image_decode_test, a_tiny_file_declaring_a_huge_image_is_refused_before_any_large_allocation) {
    // Appends the most significant byte first, as PNG stores its numbers: 30000 becomes 00 00 75
    // 30.
    const auto be32 = [](std::vector<u8> &v, u32 x) {
        for (int s = 24; s >= 0; s -= 8) {
            v.push_back(static_cast<u8>(x >> s));
        }
    };
    // Signature, header and end of a PNG of 30,000 x 30,000 RGBA pixels
    // (stb_image ignores the chunk checksums); its own size check already
    // refuses the header.
    std::vector<u8> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Length of the header chunk's data: two four-byte dimensions plus the five bytes below.
    be32(png, 13);
    png.insert(png.end(), {'I', 'H', 'D', 'R'});
    be32(png, 30000);
    be32(png, 30000);
    // Bit depth 8 and colour type 6, which is RGBA, followed by the compression, filter and
    // interlace methods.
    png.insert(png.end(), {8, 6, 0, 0, 0});
    be32(png, 0);
    be32(png, 0);
    png.insert(png.end(), {'I', 'E', 'N', 'D'});
    be32(png, 0);
    // A GIF screen of 30,000 x 30,000 with no colour table and no frame:
    // its header passes, so only the size rule stands before the decode.
    const std::vector<u8> gif{'G', 'I', 'F', '8', '9', 'a', 0x30, 0x75, 0x30, 0x75, 0, 0, 0, ';'};

    struct huge_case {
        const char *name;
        std::vector<u8> bytes;
        s32 info_result;
    };
    // The two files differ in where they are stopped: the PNG already fails the header query,
    // while the GIF reports its dimensions and must be refused by the decode.
    const huge_case cases[] = {{"png", png, -5}, {"gif", gif, 0}};
    const image_allocator counting{counted_allocate, counted_reallocate, counted_release};
    for (const huge_case &c : cases) {
        SCOPED_TRACE(c.name);
        put_data(c.bytes);
        const u32 size = u32(c.bytes.size());
        ASSERT_TRUE(hle::write_guest_value(pr, out_at, image_decode_info{0, 0, 0}));
        // Reset for each file, so the GIF is not judged by a request made for the PNG.
        largest_request = 0;
        set_image_allocator(&counting);
        const s32 info_result = eimage_decode_info(nullptr, 0xB0, data(), size, {pr, out_at});
        // The stride is exactly 30000 x 4, so it is not the reason for refusal. The destination is
        // far too small for the image, yet -20 is expected rather than -9, so the image must be
        // refused before the destination size is compared.
        const s32 decode_result = eimage_decode(nullptr, 0xB1, data(), size, out(), 0x20000, 120000, 1);
        // Cleared right after the two calls, before the local allocator goes out of scope.
        set_image_allocator(nullptr);

        EXPECT_EQ(info_result, c.info_result);
        if (c.info_result == 0) {
            EXPECT_EQ(hle::read_guest_value<image_decode_info>(pr, out_at)->width, 30000u);
        }
        EXPECT_EQ(decode_result, -20);
        // The limit is 1 MiB, whereas the full RGBA image would take 3.6 billion bytes.
        EXPECT_LT(largest_request.load(), std::size_t{1} << 20);
    }
}

TEST_F(image_decode_test, the_table_rows_read_their_arguments_from_registers_and_stack) {
    const fs::path file = dir / "two.png";
    ASSERT_EQ(run(convert("-size 2x2 xc:red PNG32:" + file.string())), 0);
    const std::vector<u8> png = read_file(file);
    put_data(png);
    clear_out();
    // Destination size, stride and format follow r3 on the stack.
    constexpr address sp = 0x1F000;
    // Sixteen bytes of destination, a stride of 8 and format 2: two rows of six RGB bytes, each
    // followed by two bytes of padding.
    for (u32 i = 0; i < 3; ++i) {
        h.mem.set_word(sp + i * 4, std::array<u32, 3>{16, 8, 2}[i]);
    }
    h.core.set_reg(0, 0xB1);
    h.core.set_reg(1, data_at);
    h.core.set_reg(2, static_cast<u32>(png.size()));
    h.core.set_reg(3, out_at);
    h.core.set_sp(sp);
    // Goes through the dispatch table instead of calling the function directly, so the row's
    // unpacking of registers and stack is tested as well.
    dispatch_funcs().at(0xB1).func(nullptr, pr, &h.core);
    EXPECT_EQ(h.core.get_reg(0), 0u);
    // Two red pixels per row, with the marker still in the two padding bytes.
    EXPECT_EQ(out_bytes(16), (std::vector<u8>{255, 0, 0, 255, 0, 0, 0xCD, 0xCD, 255, 0, 0, 255, 0, 0, 0xCD, 0xCD}));

    // r0 now holds the previous result and must be set again. The data address and size are still
    // expected in r1 and r2, so just the record address changes, to a place beyond the pixels.
    h.core.set_reg(0, 0xB0);
    h.core.set_reg(3, out_at + 0x100);
    dispatch_funcs().at(0xB0).func(nullptr, pr, &h.core);
    EXPECT_EQ(h.core.get_reg(0), 0u);
    const auto info = hle::read_guest_value<image_decode_info>(pr, out_at + 0x100);
    EXPECT_EQ(info->width, 2u);
    EXPECT_EQ(info->height, 2u);
}

// The pixels are written, so the destination is checked for writing: pages
// the guest may only read give -6 with nothing written (not 0 with nothing
// in them), the same call into writable pages decodes, and an info record in
// read-only pages is refused too.
TEST(image_decode_pages, a_destination_the_guest_may_only_read_gives_6) {
    // A 2 x 2 RGBA PNG: red, green / blue, grey.
    const std::vector<u8> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xB6, 0x0D,
        0x24, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x0C,
        0x81, 0xF4, 0x7F, 0x4E, 0x4E, 0xCE, 0xFF, 0x00, 0x41, 0x22, 0x07, 0x15, 0xC4, 0x45, 0x72, 0x29, 0x00, 0x00,
        0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    // Uses its own kernel rather than the fixture, because the test needs pages with real
    // protection. The PNG is embedded, so it also runs where convert is not installed.
    kernel::test::model_kernel k{mem::mem_model_type_multiple};
    kernel::process *p = k.make_process("decoder");
    // Two pages: the PNG goes in the first and the permitted output in the second.
    kernel::chunk *rw = k.committed_chunk(p, 0x2000);
    kernel::chunk *ro = k.committed_chunk(p, 0x1000, prot::read);
    ASSERT_TRUE(rw && ro);
    const address data = rw->base(p), writable = rw->base(p) + 0x1000, read_only = ro->base(p);
    ASSERT_TRUE(hle::write_guest(p, data, png.data(), png.size()));
    // Looking at the page through its host address shows its contents without going through guest
    // access.
    const auto *ro_host = static_cast<const u8 *>(ro->host_base());
    const std::vector<u8> held(ro_host, ro_host + 0x1000);
    // Everything but the destination is fixed, so a difference between the two results can come
    // only from the page written to. Two RGBA pixels make a row of 8 bytes, 16 in total.
    const auto decode = [&](address to) {
        return eimage_decode(nullptr, 0, {p, data}, static_cast<u32>(png.size()), {p, to}, 16, 8,
                             static_cast<u32>(image_pixel_format::rgba));
    };
    EXPECT_EQ(decode(read_only), epoc::error::argument);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), ro_host));
    EXPECT_EQ(eimage_decode_info(nullptr, 0, {p, data}, static_cast<u32>(png.size()), {p, read_only}),
              epoc::error::argument);
    // The counterpart to the refusals above: it proves that the PNG and the other arguments are
    // valid.
    ASSERT_EQ(decode(writable), epoc::error::none);
    std::array<u8, 16> pixels{};
    ASSERT_TRUE(hle::read_guest(p, writable, pixels.data(), pixels.size()));
    EXPECT_EQ(pixels, (std::array<u8, 16>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255}));
}

} // namespace
} // namespace tavrin::dispatch
