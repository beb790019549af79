/*
 * Checks the CPU decoders for ETC2 and PVRTC textures against results obtained another way. Random
 * ETC2 blocks are decoded both by the CPU code and by the GL host, and the two images must agree;
 * random PVRTC data goes through a Python script that trades raw files with the test in the
 * temporary directory. Hand-made blocks with known pixels, images that end inside a block and data
 * that ends early cover the rest. The random bytes come from fixed seeds, so a failure comes back
 * on the next run.
 */
#include <graphics/backend/ogl/etc2.h>
#include <graphics/backend/ogl/pvrtc.h>

#include <support/gl_fixture.h>

#include <glad/gl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {
// The C++ standard fixes the output of mt19937, so a seed names the same bytes on every platform.
// Each byte takes a draw of its own and keeps its low eight bits.
std::vector<u8> random_bytes(std::size_t count, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> bytes(count);
    for (u8 &b : bytes) {
        b = static_cast<u8>(rng());
    }
    return bytes;
}

// Which of the five modes a block is in: 0 individual, 1 differential, 2 T,
// 3 H, 4 planar.
int etc2_mode(const u8 *b) {
    // Bit 1 of byte 3 is the differential flag. Without it the bases are plain 4-bit values with
    // no delta, so nothing can overflow and the other modes cannot occur.
    if (!(b[3] & 2)) {
        return 0;
    }
    // The delta is a 3-bit two's complement number: 4 to 7 stand for -4 to -1. Base 0 with delta 4
    // gives -4, and base 30 with delta 3 gives 33; both leave the 5-bit range 0 to 31.
    auto overflows = [](int base, int delta) {
        const int d = delta >= 4 ? delta - 8 : delta;
        return base + d < 0 || base + d > 31;
    };
    // The order of the three tests matters: red is asked first, then green, then blue. A block
    // whose red and green both overflow is a T block, not an H block.
    if (overflows(b[0] >> 3, b[0] & 7)) {
        return 2;
    }
    if (overflows(b[1] >> 3, b[1] & 7)) {
        return 3;
    }
    if (overflows(b[2] >> 3, b[2] & 7)) {
        return 4;
    }
    return 1;
}

// llvmpipe's own decode of an ETC2 RGB8 image, read back as RGBA8.
std::vector<u8> host_decode_etc2(const std::vector<u8> &blocks, int width, int height) {
    // Needs a current context on the calling thread. A GL error gives an empty vector, which the
    // caller's size check turns into a test failure.
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB8_ETC2, width, height, 0,
        static_cast<GLsizei>(blocks.size()), blocks.data());
    // Desktop GL hands compressed images back decoded.
    std::vector<u8> pixels(static_cast<std::size_t>(width) * height * 4);
    // Rows must be packed tightly whatever alignment was set on the context before, since the
    // vector has room for exactly width * height * 4 bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    if (glGetError() != GL_NO_ERROR) {
        pixels.clear();
    }
    glDeleteTextures(1, &texture);
    return pixels;
}

// Alpha becomes 255 because GL reads a format without alpha back as fully opaque; with any other
// value the comparison with the host's image would fail on every pixel.
std::vector<u8> rgb_to_rgba(const std::vector<u8> &rgb) {
    std::vector<u8> rgba(rgb.size() / 3 * 4);
    for (std::size_t i = 0; i < rgb.size() / 3; i++) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
    return rgba;
}

// Looks for the extension first, as a context below 4.3 may still offer it; from 4.3 on, ETC2 is
// part of core GL. Needs a current context.
bool host_has_etc2() {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; i++) {
        const char *name = reinterpret_cast<const char *>(glGetStringi(GL_EXTENSIONS, i));
        // glGetStringi gives null on an error, and a std::string must not be built from null.
        if (name && std::string(name) == "GL_ARB_ES3_compatibility") {
            return true;
        }
    }
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    GLint minor = 0;
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Major and minor are weighed together: 4.2 fails, 4.3 passes, and 5.0 would pass although its
    // minor is below 3.
    return major > 4 || (major == 4 && minor >= 3);
}
} // namespace

TEST(ogl_etc2, cpu_decode_is_bit_exact_with_the_hosts_on_random_blocks) {
    test::gl_executor gl;
    TAVRIN_REQUIRE_GL(gl);
    constexpr int width = 128;
    constexpr int height = 64;
    for (u32 seed : { 1u, 2u, 3u }) {
        // A block packs 4 x 4 pixels into 8 bytes, half a byte a pixel: 128 * 64 / 2 = 4096 bytes,
        // or 512 blocks.
        std::vector<u8> blocks = random_bytes(width * height / 2, seed);
        int modes[5] = {};
        for (std::size_t at = 0; at < blocks.size(); at += 8) {
            modes[etc2_mode(&blocks[at])]++;
        }
        // Guards the input itself: if a seed gave no block of some mode, the comparison below
        // would pass without having tried that mode.
        for (int mode = 0; mode < 5; mode++) {
            EXPECT_GT(modes[mode], 0) << "seed " << seed << " has no block of mode " << mode;
        }
        std::vector<u8> host;
        bool has_etc2 = true;
        // The GL work goes through the executor, which has the context. GTEST_SKIP returns from
        // the function it stands in, so the lambda only sets a flag and the skip happens in the
        // test body.
        gl.run([&] {
            has_etc2 = host_has_etc2();
            if (has_etc2) {
                host = host_decode_etc2(blocks, width, height);
            }
        });
        if (!has_etc2) {
            GTEST_SKIP() << "the host takes no ETC2 textures";
        }
        ASSERT_EQ(host.size(), std::size_t(width * height * 4));
        std::vector<u8> ours;
        decode_rgb_etc2_texture(ours, blocks.data(), blocks.size(), width, height);
        EXPECT_TRUE(test::images_match(rgb_to_rgba(ours), host, width, height)) << "seed " << seed;
    }
}

TEST(ogl_etc2, edge_blocks_write_only_the_pixels_inside) {
    // 6 x 6 pixels round up to 2 x 2 blocks, the same four blocks as 8 x 8, so both decodes read
    // identical data and differ only in where they stop.
    const std::vector<u8> blocks = random_bytes(4 * 8, 7);
    std::vector<u8> small;
    decode_rgb_etc2_texture(small, blocks.data(), blocks.size(), 6, 6);
    ASSERT_EQ(small.size(), 6u * 6 * 3);
    std::vector<u8> large;
    decode_rgb_etc2_texture(large, blocks.data(), blocks.size(), 8, 8);
    for (int y = 0; y < 6; y++) {
        for (int x = 0; x < 6; x++) {
            for (int c = 0; c < 3; c++) {
                // The row strides differ, 6 against 8 pixels. A decoder that wrote the cut-off
                // columns anyway would spill them into the next row of the small image.
                ASSERT_EQ(small[(y * 6 + x) * 3 + c], large[(y * 8 + x) * 3 + c]) << x << "," << y;
            }
        }
    }
}

TEST(ogl_etc2, blocks_beyond_the_data_stay_zero) {
    const std::vector<u8> blocks = random_bytes(4 * 8, 9);
    std::vector<u8> full;
    decode_rgb_etc2_texture(full, blocks.data(), blocks.size(), 8, 8);
    std::vector<u8> partial;
    // Only the first block and a stray byte of the second.
    decode_rgb_etc2_texture(partial, blocks.data(), 9, 8, 8);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            for (int c = 0; c < 3; c++) {
                // Nine of the 32 bytes hold one whole block, so only the top left 4 x 4 pixels may
                // match the full decode. The incomplete second block counts as absent.
                const u8 expected = (x < 4 && y < 4) ? full[(y * 8 + x) * 3 + c] : 0;
                ASSERT_EQ(partial[(y * 8 + x) * 3 + c], expected) << x << "," << y;
            }
        }
    }
}

TEST(ogl_etc2, known_blocks_of_each_mode) {
    struct known {
        const char *name;
        // Bytes 0 to 3 of the block, the first one highest. In the planar case 0x00000402, byte 2
        // is 0x04, blue base 0 with delta -4, which overflows, and the last byte 0x02 is the
        // differential flag.
        u32 word1;
        // Pixel (0, 0) takes the high bit of its index from bit 16 and the low one from bit 0, so
        // 0x00010001 means index 3. In the differential case 132 - 183 is negative and clamps to
        // 0.
        u32 word2;
        u8 r, g, b; // pixel (0, 0)
    };
    const known cases[] = {
        // Individual: base 0x88 grey (nibble 8), codeword 0, index 0 (+2).
        { "individual", 0x88888800, 0x00000000, 0x8A, 0x8A, 0x8A },
        // Differential: base 5-bit 16 (0x84), delta 0, codeword 7, index 3 (-183).
        { "differential", 0x808080FE, 0x00010001, 0, 0, 0 },
        // Planar: origin all zero, so pixel (0, 0) is (0 + 2) >> 2 = 0.
        { "planar", 0x00000402, 0x00000000, 0, 0, 0 },
        // T: red overflows (base 0, delta -4); paint 0 is colour 1 = nibbles (0|0, 0, 0).
        { "T", 0x04000002, 0x00000000, 0, 0, 0 },
    };
    for (const known &k : cases) {
        u8 pixels[4 * 4 * 3] = {};
        decompress_block_etc2(k.word1, k.word2, pixels, 4, 4, 0, 0);
        EXPECT_EQ(pixels[0], k.r) << k.name;
        EXPECT_EQ(pixels[1], k.g) << k.name;
        EXPECT_EQ(pixels[2], k.b) << k.name;
    }
}

namespace {
// Returns the script's raw RGBA output, or an empty vector when the script exits with an error.
// The process id in the file names keeps test processes that run side by side apart.
std::vector<u8> run_reference(const std::vector<u8> &data, bool two_bit, u32 width, u32 height) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "tavrin_pvrtc_" + std::to_string(::getpid()) + "_" + std::to_string(width);
    const std::filesystem::path in = dir / (stem + ".in");
    const std::filesystem::path out = dir / (stem + ".out");
    {
        // The inner scope closes the stream, so the data is flushed to disk before the script
        // opens the file.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string command = std::string("/usr/bin/python3 ") + TAVRIN_OGL_TEST_SCRIPTS_DIR
        + "/pvrtc_reference.py " + in.string() + " " + out.string() + " " + (two_bit ? "2" : "4") + " "
        + std::to_string(width) + " " + std::to_string(height);
    const int status = std::system(command.c_str());
    std::vector<u8> pixels;
    if (status == 0) {
        std::ifstream f(out, std::ios::binary);
        pixels.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Removing a file that does not exist is no error here, so this also holds when the script
    // failed before it wrote its output.
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return pixels;
}

// Eight bytes of one block: modulation word, then colour word.
void put_block(std::vector<u8> &data, std::size_t index, u32 modulation, u32 colour) {
    // Both words are stored low byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; i++) {
        data[index * 8 + i] = static_cast<u8>(modulation >> (8 * i));
        data[index * 8 + 4 + i] = static_cast<u8>(colour >> (8 * i));
    }
}

// With every block alike, neither the order of the blocks in memory nor the blending between
// neighbours can change the result, so the expected pixels follow from one block alone.
std::vector<u8> uniform_image(bool two_bit, u32 width, u32 height, u32 modulation, u32 colour) {
    std::vector<u8> data(pvrtc_data_size(two_bit, width, height));
    for (std::size_t i = 0; i < data.size() / 8; i++) {
        put_block(data, i, modulation, colour);
    }
    return data;
}
} // namespace

TEST(ogl_pvrtc, data_sizes_follow_the_block_grid) {
    EXPECT_EQ(pvrtc_data_size(false, 8, 8), 32u);
    EXPECT_EQ(pvrtc_data_size(false, 4, 4), 32u); // at least 2 x 2 blocks
    // Blocks in the 2-bit format are 8 pixels wide and 4 high, so 16 x 8 is 2 x 2 blocks of 8
    // bytes.
    EXPECT_EQ(pvrtc_data_size(true, 16, 8), 32u);
    EXPECT_EQ(pvrtc_data_size(false, 32, 16), 32u * 16 / 2);
    EXPECT_EQ(pvrtc_data_size(true, 64, 64), 64u * 64 / 4);
}

TEST(ogl_pvrtc, decodes_equal_to_the_slow_reference) {
    struct image_case {
        bool two_bit;
        u32 width;
        u32 height;
        u32 seed;
    };
    // The sizes give square, wide and tall block grids. 32 x 8 at 4 bits is 8 x 2 blocks and 8 x
    // 32 is 2 x 8, which tries the block order where one side runs out of bits first.
    const image_case cases[] = { { false, 16, 16, 1 }, { false, 32, 8, 2 }, { false, 8, 32, 3 },
        { true, 32, 16, 4 }, { true, 16, 32, 5 }, { true, 16, 8, 6 } };
    for (const image_case &c : cases) {
        const std::vector<u8> data = random_bytes(pvrtc_data_size(c.two_bit, c.width, c.height), c.seed);
        std::vector<u8> ours(c.width * c.height * 4);
        pvrt_decompress_pvrtc(data.data(), data.size(), c.two_bit, c.width, c.height, ours.data());
        const std::vector<u8> reference = run_reference(data, c.two_bit, c.width, c.height);
        ASSERT_EQ(reference.size(), ours.size()) << "the reference decoder did not run";
        EXPECT_TRUE(test::images_match(ours, reference, static_cast<int>(c.width), static_cast<int>(c.height)))
            << (c.two_bit ? "2" : "4") << "-bit " << c.width << "x" << c.height;
    }
}

TEST(ogl_pvrtc, hand_made_images_have_their_known_pixels) {
    // Colour A opaque black (bit 15), colour B opaque white (bit 31 and all
    // colour bits); mode bit 0.
    const u32 black_white = 0x8000u | 0xFFFF0000u;
    // Modulation codes 0 to 3 give B a weight of 0, 3/8, 5/8 and 1. From black to white, 255 * 3/8
    // = 95.6 is expected as 96 and 255 * 5/8 = 159.4 as 159. 0x55555555 repeats code 1, 0xAAAAAAAA
    // code 2.
    struct known {
        const char *name;
        bool two_bit;
        u32 modulation;
        u32 colour;
        test::rgba expected;
    };
    const known cases[] = {
        { "all A", false, 0x00000000, black_white, { 0, 0, 0, 255 } },
        { "all B", false, 0xFFFFFFFF, black_white, { 255, 255, 255, 255 } },
        { "three eighths", false, 0x55555555, black_white, { 96, 96, 96, 255 } },
        { "five eighths", false, 0xAAAAAAAA, black_white, { 159, 159, 159, 255 } },
        // Mode bit set: code 2 punches the alpha through, with half of each colour.
        { "punch-through", false, 0xAAAAAAAA, black_white | 1, { 128, 128, 128, 0 } },
        { "2-bit all B", true, 0xFFFFFFFF, black_white, { 255, 255, 255, 255 } },
        { "2-bit all A", true, 0x00000000, black_white, { 0, 0, 0, 255 } },
        // Opaque red everywhere, whatever the modulation.
        { "red", false, 0x12345678, 0x8000u | (31u << 10) | 0x80000000u | (31u << 26), { 255, 0, 0, 255 } },
    };
    for (const known &k : cases) {
        // The wider 2-bit blocks need 32 pixels for the same 4 x 4 block grid.
        const u32 w = k.two_bit ? 32 : 16;
        const u32 h = 16;
        const std::vector<u8> data = uniform_image(k.two_bit, w, h, k.modulation, k.colour);
        std::vector<u8> out(w * h * 4);
        pvrt_decompress_pvrtc(data.data(), data.size(), k.two_bit, w, h, out.data());
        for (u32 y = 0; y < h; y++) {
            for (u32 x = 0; x < w; x++) {
                ASSERT_EQ(test::pixel_at(out, static_cast<int>(w), x, y), k.expected)
                    << k.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(ogl_pvrtc, two_bit_interpolated_pixels_take_their_neighbours) {
    // Mode bit set, modulation bit 0 clear: the stored checkerboard values
    // are all 3 (B) except that the pixels between them are averaged from
    // their four neighbours, so the whole image is B.
    const u32 black_white = 0x8000u | 0xFFFF0000u | 1u;
    const std::vector<u8> data = uniform_image(true, 16, 8, 0xFFFFFFFEu, black_white);
    std::vector<u8> out(16 * 8 * 4);
    pvrt_decompress_pvrtc(data.data(), data.size(), true, 16, 8, out.data());
    // Pixel (1, 0) is one of the averaged squares of the checkerboard, (0, 0) one of the stored
    // squares.
    EXPECT_EQ(test::pixel_at(out, 16, 1, 0), (test::rgba{ 255, 255, 255, 255 }));
    EXPECT_EQ(test::pixel_at(out, 16, 0, 0), (test::rgba{ 255, 255, 255, 255 }));
}

TEST(ogl_pvrtc, short_data_is_never_read_past_its_size) {
    // The Morton order puts block (0, 0) first: with only it present, the
    // other blocks read as zero (transparent black) and are not fetched.
    const u32 white = 0xFFFF0000u | 0xFFFFu;
    std::vector<u8> data = uniform_image(false, 16, 16, 0xFFFFFFFF, white);
    data.resize(8);
    // The 0xCD fill makes a pixel the decoder never wrote differ from one it wrote as zero.
    std::vector<u8> out(16 * 16 * 4, 0xCD);
    pvrt_decompress_pvrtc(data.data(), data.size(), false, 16, 16, out.data());
    // Pixel (2, 2) is the first block's centre: all its weight on that block.
    EXPECT_EQ(test::pixel_at(out, 16, 2, 2), (test::rgba{ 255, 255, 255, 255 }));
    // Pixel (10, 10) is the centre of block (2, 2), so nothing of the one present block is blended
    // into it.
    EXPECT_EQ(test::pixel_at(out, 16, 10, 10), (test::rgba{ 0, 0, 0, 0 }));

    std::vector<u8> none(16 * 16 * 4, 0xCD);
    // With a size of 0 the null pointer must not be followed, yet the output still has to be
    // cleared.
    pvrt_decompress_pvrtc(nullptr, 0, false, 16, 16, none.data());
    EXPECT_EQ(test::pixel_at(none, 16, 5, 5), (test::rgba{ 0, 0, 0, 0 }));
}
