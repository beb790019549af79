/*
 * Runs the OpenGL driver on a live context and checks what its textures, bitmaps, buffers and
 * framebuffers hold after uploads, conversions, copies and growth. Creation and read back are
 * direct calls that return a result, while updates, clears and destroys are recorded in a command
 * builder and are done once the harness has submitted the list and waited for it. Where a test
 * needs raw GL or the driver's object itself, it enters the context through the harness and looks
 * the object up by handle. Expected pixels are either worked out by hand or produced by a second
 * path to the same image.
 */
#include <graphics/backend/ogl/etc2.h>
#include <graphics/backend/ogl/pvrtc.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <graphics/backend/ogl/texture_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

using namespace tavrin;
using namespace tavrin::drivers;
using test::rgba;

namespace {
// Mip levels for create_framebuffer, one entry per colour attachment. The framebuffers here have a
// single attachment, so one zero is enough; a second attachment would need a longer array.
const int zero_levels[1] = { 0 };

// gtest builds a new fixture object for each test, so each one starts with its own context and
// driver, and no handle or GL state carries over between tests.
class ogl_objects : public ::testing::Test {
protected:
    test::ogl_driver_harness harness;

    // The context is checked before the driver that depends on it. A fatal failure in SetUp keeps
    // gtest from running the test body, which is why the tests call driver() without checking it
    // again.
    void SetUp() override {
        TAVRIN_REQUIRE_GL(harness.gl());
        ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    }
    ogl_graphics_driver *driver() {
        return harness.driver();
    }

    // RGBA8 pixels of a texture's level 0 (or of a renderbuffer), through a
    // framebuffer of the test's own: a driver framebuffer clears what it is
    // made on.
    std::vector<u8> read_texture(u64 handle, int w, int h, test::ogl_driver_harness *on = nullptr) {
        // A handle means something only to the driver that issued it, so a texture made on a
        // second harness must be read with that harness passed in.
        test::ogl_driver_harness &hs = on ? *on : harness;
        std::vector<u8> pixels;
        // The lambda fills pixels by reference and the vector is returned straight afterwards, so
        // this relies on run coming back after the work is done.
        hs.gl().run([&] {
            // An unknown handle or an object that is not drawable gives a null pointer here, and
            // the caller then gets an empty vector instead of w * h * 4 bytes.
            auto *d = dynamic_cast<drawable *>(hs.driver()->get_graphics_object(handle));
            if (!d) {
                return;
            }
            GLuint fb = 0;
            glGenFramebuffers(1, &fb);
            glBindFramebuffer(GL_FRAMEBUFFER, fb);
            // GL attaches renderbuffers and textures through different calls, so the object's own
            // kind decides, not the caller. This lets the copy test read a renderbuffer with the
            // same helper.
            if (d->drawable_kind() == drawable_kind_renderbuffer) {
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                    static_cast<GLuint>(d->native_handle()));
            } else {
                // The GL_TEXTURE_2D target rules out cube maps: their faces have targets of their
                // own, so the cube map test attaches them itself.
                glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                    static_cast<GLuint>(d->native_handle()), 0);
            }
            pixels = test::read_rgba(fb, 0, 0, w, h);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &fb);
        });
        return pixels;
    }

    // The same through the driver's own framebuffer and read_framebuffer; the
    // texture is filled after the framebuffer is made.
    std::vector<u8> upload_through_framebuffer(u64 tex, const std::vector<u8> &data, texture_format format,
        texture_data_type type, int w, int h, u32 alignment) {
        // The last four arguments are the depth handle and level, then the stencil handle and
        // level. Zero handles mean the framebuffer has colour alone.
        const u64 fb = create_framebuffer(driver(), &tex, zero_levels, 1, 0, 0, 0, 0);
        EXPECT_NE(fb, 0u);
        graphics_command_builder b;
        // The 0 before the alignment is the row length in pixels: zero means rows are as wide as
        // the box, here w.
        b.update_texture(tex, reinterpret_cast<const char *>(data.data()), data.size(), 0, format, type,
            vec3{ 0, 0, 0 }, vec3{ w, h, 0 }, 0, alignment);
        // The update has to be finished before the read below, which is not part of the command
        // list.
        harness.submit_and_wait(b);
        // The 0xEE fill makes a read that writes nothing visible: 238 occurs in none of the
        // expected colours.
        std::vector<u8> pixels(static_cast<std::size_t>(w) * h * 4, 0xEE);
        EXPECT_EQ(read_framebuffer(driver(), fb, vec2{ 0, 0 }, vec2{ w, h }, texture_format::rgba,
                      texture_data_type::ubyte, pixels.data()),
            0);
        // The framebuffer goes first, while the texture attached to it still exists; the caller
        // destroys the texture afterwards.
        b.destroy(fb);
        harness.submit_and_wait(b);
        return pixels;
    }
};

// Joins count copies of one pixel's bytes with no row padding, whatever the pixel size: { 1, 2, 3
// } taken 8 times gives 24 bytes. A count of zero gives an empty vector.
std::vector<u8> repeat(const std::vector<u8> &pixel, int count) {
    std::vector<u8> out;
    for (int i = 0; i < count; i++) {
        out.insert(out.end(), pixel.begin(), pixel.end());
    }
    return out;
}
} // namespace

// Each texture is created empty, filled by an update and read back as RGBA bytes, so one expected
// colour covers the upload layout, the internal format and the conversion on reading.
TEST_F(ogl_objects, textures_of_each_format_read_back_as_uploaded) {
    struct format_case {
        const char *name;
        texture_format internal;
        texture_format format;
        texture_data_type type;
        // The bytes of one pixel in memory order. The 16-bit types are therefore written low byte
        // first.
        std::vector<u8> pixel;
        rgba expected;
    };
    // Channels a format lacks read back as 0, and a missing alpha as 255. The packed cases trace
    // like this: { 0x0F, 0xF0 } is 0xF00F, red 15 and alpha 15 in 4444; { 0x01, 0xF8 } is 0xF801,
    // red 31 and the alpha bit in 5551; { 0xE0, 0x07 } is 0x07E0, all six green bits in 565. The
    // bgra and bgr cases swap the first and third bytes.
    const format_case cases[] = {
        { "r8", texture_format::r8, texture_format::r, texture_data_type::ubyte, { 0x80 }, { 128, 0, 0, 255 } },
        { "rg8", texture_format::rg8, texture_format::rg, texture_data_type::ubyte, { 10, 20 }, { 10, 20, 0, 255 } },
        { "rgb", texture_format::rgb, texture_format::rgb, texture_data_type::ubyte, { 1, 2, 3 }, { 1, 2, 3, 255 } },
        { "rgba", texture_format::rgba, texture_format::rgba, texture_data_type::ubyte, { 1, 2, 3, 4 },
            { 1, 2, 3, 4 } },
        { "bgra", texture_format::bgra, texture_format::bgra, texture_data_type::ubyte, { 1, 2, 3, 4 },
            { 3, 2, 1, 4 } },
        { "bgr", texture_format::rgba, texture_format::bgr, texture_data_type::ubyte, { 1, 2, 3 }, { 3, 2, 1, 255 } },
        { "rgba4", texture_format::rgba4, texture_format::rgba, texture_data_type::ushort_4444, { 0x0F, 0xF0 },
            { 255, 0, 0, 255 } },
        { "rgb5_a1", texture_format::rgb5_a1, texture_format::rgba, texture_data_type::ushort_5551, { 0x01, 0xF8 },
            { 255, 0, 0, 255 } },
        { "rgb565", texture_format::rgb565, texture_format::rgb, texture_data_type::ushort_565, { 0xE0, 0x07 },
            { 0, 255, 0, 255 } },
        { "rgba ushort", texture_format::rgba, texture_format::rgba, texture_data_type::ushort,
            { 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF }, { 0, 255, 0, 255 } },
    };
    constexpr int w = 4;
    constexpr int h = 2;
    for (const format_case &c : cases) {
        const std::vector<u8> data = repeat(c.pixel, w * h);
        // Null data with size 0 allocates the image without filling it; the pixels come from the
        // update in upload_through_framebuffer.
        const u64 tex = create_texture(driver(), 2, 0, c.internal, c.format, c.type, nullptr, 0, vec3{ w, h, 0 },
            0, 1);
        ASSERT_NE(tex, 0u) << c.name;
        const std::vector<u8> pixels = upload_through_framebuffer(tex, data, c.format, c.type, w, h, 1);
        // Pixel (3, 1) is the last of the 4 x 2 image, at bytes 28 to 31, so an upload or read
        // that stops early shows up here.
        EXPECT_EQ(test::pixel_at(pixels, w, 3, 1), c.expected) << c.name;
        graphics_command_builder b;
        b.destroy(tex);
        harness.submit_and_wait(b);
    }
}

// Sends raw depth values, packed with stencil where the format has it, through an update and back
// through read_framebuffer. The values are compared as bits, with no conversion to float in the
// test.
TEST_F(ogl_objects, depth_textures_read_back_as_uploaded) {
    struct depth_case {
        const char *name;
        texture_format internal;
        texture_format format;
        texture_data_type type;
        // For the 24_8 type the depth sits in the upper 24 bits and the stencil in the lower 8:
        // 0xABCDEF5A is depth 0xABCDEF with stencil 0x5A. Two-byte formats use the low half.
        u32 value;
        // Size of one pixel in client memory, 2 or 4. It is both the step through the data and the
        // length of each memcpy.
        u32 bytes;
        bool with_stencil;
    };
    const depth_case cases[] = {
        { "depth16", texture_format::depth16, texture_format::depth_component, texture_data_type::ushort, 0x8001, 2,
            false },
        { "depth_component", texture_format::depth_component, texture_format::depth_component,
            texture_data_type::ushort, 0x1234, 2, false },
        { "depth24_stencil8", texture_format::depth24_stencil8, texture_format::depth_stencil,
            texture_data_type::uint_24_8, 0xABCDEF5Au, 4, true },
        { "depth_stencil", texture_format::depth_stencil, texture_format::depth_stencil,
            texture_data_type::uint_24_8, 0x1020305Au, 4, true },
    };
    constexpr int w = 4;
    constexpr int h = 2;
    for (const depth_case &c : cases) {
        // Gives the framebuffer a colour attachment beside the depth texture. Its pixels are not
        // looked at.
        const u64 colour = create_renderbuffer(driver(), vec2{ w, h }, texture_format::rgba);
        const u64 tex = create_texture(driver(), 2, 0, c.internal, c.format, c.type, nullptr, 0, vec3{ w, h, 0 },
            0, 1);
        ASSERT_NE(tex, 0u) << c.name;
        // A packed format holds both planes in one image, so the same texture is attached twice,
        // as depth and as stencil. The depth-only formats pass 0 for the stencil.
        const u64 fb = create_framebuffer(driver(), &colour, zero_levels, 1, tex, 0, c.with_stencil ? tex : 0, 0);
        ASSERT_NE(fb, 0u) << c.name;
        std::vector<u8> data(static_cast<std::size_t>(w) * h * c.bytes);
        for (std::size_t i = 0; i < data.size(); i += c.bytes) {
            // For two-byte formats this copies the first two bytes of the u32, which are its low
            // half on a little-endian host: 0x8001 is stored as 01 80.
            std::memcpy(&data[i], &c.value, c.bytes);
        }
        graphics_command_builder b;
        b.update_texture(tex, reinterpret_cast<const char *>(data.data()), data.size(), 0, c.format, c.type,
            vec3{ 0, 0, 0 }, vec3{ w, h, 0 }, 0, 1);
        harness.submit_and_wait(b);
        std::vector<u8> back(data.size(), 0xEE);
        EXPECT_EQ(read_framebuffer(driver(), fb, vec2{ 0, 0 }, vec2{ w, h }, c.format, c.type, back.data()), 0);
        // Starts at zero because a two-byte format fills just the low half below; the upper half
        // must be 0 for the comparison with c.value to hold.
        u32 got = 0;
        // Takes the last pixel: offset 14 of 16 bytes for the two-byte formats, 28 of 32 for the
        // four-byte ones.
        std::memcpy(&got, &back[back.size() - c.bytes], c.bytes);
        EXPECT_EQ(got, c.value) << c.name;
        b.destroy(fb);
        b.destroy(tex);
        b.destroy(colour);
        harness.submit_and_wait(b);
    }
}

// Uploads the same ETC2 blocks twice, once decoded on the CPU and once handed to GL compressed,
// and expects the same pixels from both.
TEST_F(ogl_objects, cpu_etc2_path_matches_the_native_upload) {
    constexpr int w = 16;
    constexpr int h = 8;
    // A fixed seed gives the same blocks on every run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    // ETC2 RGB8 packs 4 x 4 pixels into 8 bytes, half a byte per pixel: 16 x 8 pixels are 8
    // blocks, 64 bytes.
    std::vector<u8> blocks(w * h / 2);
    for (u8 &b : blocks) {
        b = static_cast<u8>(rng());
    }
    std::vector<u8> cpu;
    std::vector<u8> native;
    // Both textures are local to the lambda, so they are created and destroyed inside run. An
    // ASSERT in here leaves the lambda alone: the checks after run still execute, with cpu and
    // native as they are by then.
    harness.gl().run([&] {
        // No driver: a host that decodes nothing itself.
        ogl_texture decoded;
        ASSERT_TRUE(decoded.create(nullptr, 2, 0, vec3{ w, h, 0 }, texture_format::etc2_rgb8,
            texture_format::etc2_rgb8, texture_data_type::none, blocks.data(), blocks.size()));
        // The texture keeps reporting the format it was asked for, while its image record below
        // tells what was really uploaded: plain RGB bytes.
        EXPECT_EQ(decoded.get_format(), texture_format::etc2_rgb8);
        EXPECT_EQ(decoded.get_data_type(), texture_data_type::none);
        ASSERT_EQ(decoded.images().size(), 1u);
        EXPECT_EQ(decoded.images()[0].internal_format, texture_format::rgb);
        EXPECT_EQ(decoded.images()[0].data_type, texture_data_type::ubyte);
        ogl_texture host;
        ASSERT_TRUE(host.create(driver(), 2, 0, vec3{ w, h, 0 }, texture_format::etc2_rgb8,
            texture_format::etc2_rgb8, texture_data_type::none, blocks.data(), blocks.size()));
        for (auto [tex, out] : { std::pair{ &decoded, &cpu }, std::pair{ &host, &native } }) {
            out->resize(w * h * 4);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tex->native_handle()));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            // glGetTexImage expands a compressed image to the requested RGBA bytes, which puts
            // both textures in one layout. OpenGL ES has no such call, so this needs a desktop
            // context.
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out->data());
            glBindTexture(GL_TEXTURE_2D, 0);
        }
    });
    // The comparison below sets two different decoders against each other only if the host takes
    // ETC2 itself, so that is checked too.
    EXPECT_TRUE(driver()->get_feature_flags() & feature_native_etc2);
    EXPECT_TRUE(test::images_match(cpu, native, w, h));
}

// Covers 12-bit bitmaps: the channel order, the padding of rows to 4 bytes, and the smallest
// upload size that is accepted.
TEST_F(ogl_objects, rgb444_bitmaps_map_0x0f00_to_red_and_refuse_short_data) {
    test::captured_log logs;
    const u64 bmp = create_bitmap(driver(), vec2{ 3, 2 }, 12, 24);
    // 3 x 2 pixels of 0x0F00, rows 8 bytes apart: 14 bytes.
    std::vector<u8> data = { 0x00, 0x0F, 0x00, 0x0F, 0x00, 0x0F, 0, 0, 0x00, 0x0F, 0x00, 0x0F, 0x00, 0x0F };
    graphics_command_builder b;
    b.update_bitmap(bmp, reinterpret_cast<const char *>(data.data()), data.size(), vec2{ 0, 0 }, vec2{ 3, 2 }, 0);
    harness.submit_and_wait(b);
    std::vector<u8> pixels(3 * 2 * 4);
    ASSERT_TRUE(read_bitmap(driver(), bmp, vec2{ 0, 0 }, vec2{ 3, 2 }, 32, pixels.data()));
    // Pixel (2, 1) comes from bytes 12 and 13, the very end of the data, so the unpadded last row
    // was read in full.
    EXPECT_EQ(test::pixel_at(pixels, 3, 2, 1), (rgba{ 255, 0, 0, 255 }));

    // Green is 0x00F0. These are 13 bytes, one short of the 14 needed, so the last pixel is cut in
    // half.
    std::vector<u8> green = { 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00, 0, 0, 0xF0, 0x00, 0xF0, 0x00, 0xF0 };
    b.update_bitmap(bmp, reinterpret_cast<const char *>(green.data()), 13, vec2{ 0, 0 }, vec2{ 3, 2 }, 0);
    harness.submit_and_wait(b);
    EXPECT_TRUE(logs.contains("Invalid RGB444 bitmap upload")) << logs.all();
    ASSERT_TRUE(read_bitmap(driver(), bmp, vec2{ 0, 0 }, vec2{ 3, 2 }, 32, pixels.data()));
    // Checks the first pixel, whose bytes were present in the short data: it is still red, so the
    // upload was refused as a whole and not applied up to where the data ended.
    EXPECT_EQ(test::pixel_at(pixels, 3, 0, 0), (rgba{ 255, 0, 0, 255 }));
}

// Tries the same update twice, first one byte short and then in full. The second try shows that
// the size alone was the reason for the refusal.
TEST_F(ogl_objects, short_raw_texture_updates_are_refused) {
    test::captured_log logs;
    const std::vector<u8> red = repeat({ 255, 0, 0, 255 }, 16);
    const u64 tex = create_texture(driver(), 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, red.data(), red.size(), vec3{ 4, 4, 0 });
    const std::vector<u8> blue = repeat({ 0, 0, 255, 255 }, 16);
    graphics_command_builder b;
    // A 4 x 4 RGBA box needs 64 bytes and the command is told 63. The texture must stay red
    // throughout.
    b.update_texture(tex, reinterpret_cast<const char *>(blue.data()), blue.size() - 1, 0, texture_format::rgba,
        texture_data_type::ubyte, vec3{ 0, 0, 0 }, vec3{ 4, 4, 0 }, 0, 4);
    harness.submit_and_wait(b);
    EXPECT_EQ(test::pixel_at(read_texture(tex, 4, 4), 4, 3, 3), (rgba{ 255, 0, 0, 255 }));
    b.update_texture(tex, reinterpret_cast<const char *>(blue.data()), blue.size(), 0, texture_format::rgba,
        texture_data_type::ubyte, vec3{ 0, 0, 0 }, vec3{ 4, 4, 0 }, 0, 4);
    harness.submit_and_wait(b);
    EXPECT_EQ(test::pixel_at(read_texture(tex, 4, 4), 4, 3, 3), (rgba{ 0, 0, 255, 255 }));
}

// Calls the framebuffer object directly to see both outcomes of a read whose format differs from
// the attachment: rgba4 is converted, rgb is refused.
TEST_F(ogl_objects, rgba4_read_back_always_converts) {
    const std::vector<u8> red = repeat({ 255, 0, 0, 255 }, 4);
    const u64 tex = create_texture(driver(), 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, nullptr, 0, vec3{ 2, 2, 0 });
    const u64 fb = create_framebuffer(driver(), &tex, zero_levels, 1, 0, 0, 0, 0);
    graphics_command_builder b;
    // Filled after the framebuffer was made on the texture, as making it clears the image.
    b.update_texture(tex, reinterpret_cast<const char *>(red.data()), red.size(), 0, texture_format::rgba,
        texture_data_type::ubyte, vec3{ 0, 0, 0 }, vec3{ 2, 2, 0 }, 0, 4);
    harness.submit_and_wait(b);
    // Four pixels of 2 bytes each.
    std::vector<u8> out(8, 0xEE);
    std::vector<u8> via_driver;
    harness.gl().run([&] {
        auto *framebuffer = dynamic_cast<ogl_framebuffer *>(driver()->get_graphics_object(fb));
        ASSERT_NE(framebuffer, nullptr);
        // read works on the bound framebuffer, so both reads sit between this bind and the unbind
        // at the end of the lambda.
        framebuffer->bind(driver(), framebuffer_bind_type::read_draw);
        EXPECT_TRUE(framebuffer->read(texture_format::rgba4, texture_data_type::ushort_4444, vec2{ 0, 0 },
            vec2{ 2, 2 }, out.data()));
        test::captured_log logs;
        // The refusal has to come before anything is written: out holds 8 bytes, and a 2 x 2 RGB
        // image takes at least 12. The checks after the lambda also rely on out still holding the
        // first read.
        EXPECT_FALSE(framebuffer->read(texture_format::rgb, texture_data_type::ubyte, vec2{ 0, 0 }, vec2{ 2, 2 },
            out.data()));
        EXPECT_TRUE(logs.contains("Conflicted read back type/format!"));
        framebuffer->unbind(driver());
    });
    // (255, 0, 0, 255) is 0xFF00, little-endian.
    EXPECT_EQ(out[0], 0x00);
    // The two full nibbles, red and alpha, are next to each other at the top. The RGBA order used
    // by the rgba4 upload case earlier would give 0xF00F for the same colour.
    EXPECT_EQ(out[1], 0xFF);
    // Bytes 6 and 7 are the fourth and last pixel, at offset 3 x 2.
    EXPECT_EQ(out[6], 0x00);
    EXPECT_EQ(out[7], 0xFF);
}

TEST_F(ogl_objects, textures_renderbuffers_and_cube_maps_copy_by_blit) {
    const std::vector<u8> red = repeat({ 255, 0, 0, 255 }, 16);
    const u64 tex = create_texture(driver(), 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, red.data(), red.size(), vec3{ 4, 4, 0 });
    // Each entry names the kind of object (0 for textures, 1 for renderbuffers) and the source
    // handle; copy_objects fills in the destination, which starts at 0.
    std::vector<object_copy> copies = { { 0, tex, 0 } };
    ASSERT_TRUE(copy_objects(driver(), copies));
    ASSERT_NE(copies[0].destination, 0u);
    EXPECT_EQ(test::pixel_at(read_texture(copies[0].destination, 4, 4), 4, 2, 2), (rgba{ 255, 0, 0, 255 }));

    // A cube map: six faces of different colours, each face its own create.
    u64 cube = 0;
    for (int face = 0; face < 6; face++) {
        // Red runs 0, 40, 80 up to 200 over the faces, so a face copied to the wrong place shows
        // in the red channel.
        const std::vector<u8> pixels = repeat({ static_cast<u8>(face * 40), 7, 0, 255 }, 16);
        if (face == 0) {
            // Dimension 4 stands for the first cube face and creates the object. The other faces
            // need its handle, so face 0 has to come first.
            cube = create_texture(driver(), 4, 0, texture_format::rgba, texture_format::rgba,
                texture_data_type::ubyte, pixels.data(), pixels.size(), vec3{ 4, 4, 0 });
        } else {
            graphics_command_builder b;
            // Faces 1 to 5 go into the existing cube as dimensions 5 to 9. The wait ends inside
            // the loop body, while pixels is still alive.
            b.recreate_texture(cube, static_cast<u8>(4 + face), 0, texture_format::rgba, texture_format::rgba,
                texture_data_type::ubyte, pixels.data(), pixels.size(), vec3{ 4, 4, 0 }, 0, 4);
            harness.submit_and_wait(b);
        }
    }
    std::vector<object_copy> cube_copy = { { 0, cube, 0 } };
    ASSERT_TRUE(copy_objects(driver(), cube_copy));
    harness.gl().run([&] {
        auto *copy = dynamic_cast<ogl_texture *>(driver()->get_graphics_object(cube_copy[0].destination));
        ASSERT_NE(copy, nullptr);
        // One image record per face, all at level 0.
        EXPECT_EQ(copy->images().size(), 6u);
        GLuint fb = 0;
        glGenFramebuffers(1, &fb);
        glBindFramebuffer(GL_FRAMEBUFFER, fb);
        for (int face = 0; face < 6; face++) {
            // The six face targets are consecutive GL enums, so adding the face number to the
            // positive X target reaches each of them.
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face,
                static_cast<GLuint>(copy->native_handle()), 0);
            const std::vector<u8> pixels = test::read_rgba(fb, 0, 0, 4, 4);
            EXPECT_EQ(test::pixel_at(pixels, 4, 1, 1), (rgba{ static_cast<u8>(face * 40), 7, 0, 255 }))
                << "face " << face;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fb);
    });

    // Renderbuffers: clear one through a framebuffer, copy, read the copy.
    const u64 rb = create_renderbuffer(driver(), vec2{ 4, 4 }, texture_format::rgba);
    const u64 fb = create_framebuffer(driver(), &rb, zero_levels, 1, 0, 0, 0, 0);
    graphics_command_builder b;
    b.bind_framebuffer(fb, framebuffer_bind_type::read_draw);
    // The first four floats are the colour, opaque green. It has to be set explicitly, so that the
    // copy can be told from a freshly cleared renderbuffer.
    b.clear(vecx<float, 6>{ { 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f } }, 1);
    b.bind_framebuffer(0, framebuffer_bind_type::read_draw);
    harness.submit_and_wait(b);
    std::vector<object_copy> rb_copy = { { 1, rb, 0 } };
    ASSERT_TRUE(copy_objects(driver(), rb_copy));
    // read_texture asks the copy for its kind and attaches it accordingly, so the same call serves
    // here.
    EXPECT_EQ(test::pixel_at(read_texture(rb_copy[0].destination, 4, 4), 4, 3, 3), (rgba{ 0, 255, 0, 255 }));
}

// Runs the same BGRA uploads on desktop GL and on an ES driver told to swap the channels itself,
// and expects identical images. The desktop result is first checked by hand, so that two equal but
// wrong images cannot pass.
TEST_F(ogl_objects, forced_bgra_conversion_on_es_equals_the_desktop_upload) {
    // Two rows of 16 bytes. The fourth pixel of each is zero padding outside the 3 x 2 image, so a
    // wrong row length would bring zeros into the picture.
    const std::vector<u8> bgra = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 13, 14, 15, 16, 17, 18, 19,
        20, 21, 22, 23, 24, 0, 0, 0, 0 };
    auto upload_and_read = [&](test::ogl_driver_harness &h) {
        // 3 x 2 pixels, rows of 4 pixels (16 bytes).
        const u64 tex = create_texture(h.driver(), 2, 0, texture_format::bgra, texture_format::bgra,
            texture_data_type::ubyte, bgra.data(), bgra.size(), vec3{ 3, 2, 0 }, 4, 4);
        return read_texture(tex, 3, 2, &h);
    };
    // The same image, then its lower-right 2 x 1 replaced by an update with
    // rows of 3 pixels.
    const std::vector<u8> patch = { 101, 102, 103, 104, 105, 106, 107, 108, 0, 0, 0, 0 };
    auto upload_update_and_read = [&](test::ogl_driver_harness &h) {
        const u64 tex = create_texture(h.driver(), 2, 0, texture_format::bgra, texture_format::bgra,
            texture_data_type::ubyte, bgra.data(), bgra.size(), vec3{ 3, 2, 0 }, 4, 4);
        graphics_command_builder b;
        b.update_texture(tex, reinterpret_cast<const char *>(patch.data()), patch.size(), 0, texture_format::bgra,
            texture_data_type::ubyte, vec3{ 1, 1, 0 }, vec3{ 2, 1, 0 }, 3, 4);
        h.submit_and_wait(b);
        return read_texture(tex, 3, 2, &h);
    };
    const std::vector<u8> desktop = upload_and_read(harness);
    EXPECT_EQ(test::pixel_at(desktop, 3, 0, 0), (rgba{ 3, 2, 1, 4 }));
    // Pixel (2, 1) starts at 16 + 2 x 4 = byte 24, which holds 21, 22, 23, 24; with blue and red
    // swapped that is (23, 22, 21, 24).
    EXPECT_EQ(test::pixel_at(desktop, 3, 2, 1), (rgba{ 23, 22, 21, 24 }));

    // The variable has to be set before the ES harness is built, and it is cleared at once so that
    // no later driver in this process picks it up, even if a check below ends the test. The
    // desktop harness is already up by then.
    setenv("TAVRIN_FORCE_BGRA_CONVERSION", "1", 1);
    test::ogl_driver_harness es(test::gl_flavour::es_3, 8, 8);
    unsetenv("TAVRIN_FORCE_BGRA_CONVERSION");
    TAVRIN_REQUIRE_GL(es.gl());
    ASSERT_TRUE(es.ready()) << "the driver did not come up";
    EXPECT_TRUE(es.driver()->is_stricted());
    // Still true after the variable was cleared: the driver keeps the setting it found while
    // starting.
    EXPECT_TRUE(es.driver()->host_facts().force_bgra_conversion);
    EXPECT_TRUE(test::images_match(upload_and_read(es), desktop, 3, 2));

    const std::vector<u8> desktop_updated = upload_update_and_read(harness);
    EXPECT_EQ(test::pixel_at(desktop_updated, 3, 1, 1), (rgba{ 103, 102, 101, 104 }));
    EXPECT_EQ(test::pixel_at(desktop_updated, 3, 2, 1), (rgba{ 107, 106, 105, 108 }));
    // Pixel (0, 1) lies left of the updated box and must keep its old colour, from bytes 13 to 16.
    EXPECT_EQ(test::pixel_at(desktop_updated, 3, 0, 1), (rgba{ 15, 14, 13, 16 }));
    EXPECT_TRUE(test::images_match(upload_update_and_read(es), desktop_updated, 3, 2));
}

// Calls the converter alone, with sizes at and just beyond what it accepts. The last two arguments
// are the row length in pixels and the row alignment in bytes.
TEST_F(ogl_objects, bgra_conversion_checks_its_sizes) {
    std::vector<u8> out;
    const std::vector<u8> source(32, 1);
    // Exactly enough: a full row of 4 pixels, 16 bytes, then 3 pixels of the last row, 12 bytes.
    // The output drops the padding, so it is 3 x 2 x 4 = 24 bytes.
    EXPECT_TRUE(bgra8888_to_rgba(out, source.data(), 28, 3, 2, 4, 4));
    EXPECT_EQ(out.size(), 24u);
    EXPECT_FALSE(bgra8888_to_rgba(out, source.data(), 27, 3, 2, 4, 4)); // 16 + 12 needed
    EXPECT_FALSE(bgra8888_to_rgba(out, source.data(), 32, 3, 2, 4, 3)); // alignment 3
    EXPECT_FALSE(bgra8888_to_rgba(out, nullptr, 32, 3, 2, 4, 4));
    // A row of SIZE_MAX / 2 pixels at 4 bytes each does not fit in size_t; the call must fail and
    // not go on with a wrapped size. Row length 0 means the width is used.
    EXPECT_FALSE(bgra8888_to_rgba(out, source.data(), 32, SIZE_MAX / 2, 2, 0, 4));
}

// Writing past the end makes the buffer grow. In GL, glBufferData replaces the whole store and
// drops what it held, so the driver has to carry the first 8 bytes over itself.
TEST_F(ogl_objects, growing_a_buffer_at_an_offset_keeps_its_contents) {
    const u8 first[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    const u64 buf = create_buffer(driver(), first, sizeof(first),
        static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw));
    ASSERT_NE(buf, 0u);
    const u8 second[4] = { 9, 10, 11, 12 };
    const void *chunks[1] = { second };
    const u32 sizes[1] = { 4 };
    graphics_command_builder b;
    // Writes 4 bytes at offset 12 of an 8-byte buffer: the new size is 12 + 4 = 16, and bytes 8 to
    // 11 form a gap.
    b.update_buffer_data(buf, 12, 1, chunks, sizes);
    harness.submit_and_wait(b);
    std::vector<u8> contents(16, 0xEE);
    harness.gl().run([&] {
        auto *buffer = dynamic_cast<ogl_buffer *>(driver()->get_graphics_object(buf));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->size(), 16u);
        glBindBuffer(GL_ARRAY_BUFFER, buffer->buffer_name());
        GLint size = 0;
        // Asks GL as well, since the size the object records and the size of the real store could
        // differ.
        glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
        EXPECT_EQ(size, 16);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, 16, contents.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    });
    // The four zeros fill the gap to keep the indexes aligned; the loop skips them.
    const std::vector<u8> expected = { 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 11, 12 };
    for (int i = 0; i < 16; i++) {
        if (i >= 8 && i < 12) {
            continue; // never written
        }
        EXPECT_EQ(contents[i], expected[i]) << "byte " << i;
    }
}

TEST_F(ogl_objects, pvrtc_textures_decode_on_a_host_without_pvrtc) {
    // A host with native PVRTC would not take the decoding path, so the test stops here if the
    // flag is set.
    ASSERT_FALSE(driver()->get_feature_flags() & feature_native_pvrtc);
    constexpr u32 w = 16;
    constexpr u32 h = 16;
    std::mt19937 rng(11);
    // The false selects the 4-bit mode: 16 x 16 pixels at half a byte each are 128 bytes.
    std::vector<u8> data(pvrtc_data_size(false, w, h));
    for (u8 &b : data) {
        b = static_cast<u8>(rng());
    }
    std::vector<u8> expected(w * h * 4);
    // The reference comes from the backend's own decoder, so the test shows that the driver
    // decodes with the right mode and size, not that the decoder itself is correct.
    pvrt_decompress_pvrtc(data.data(), data.size(), false, w, h, expected.data());
    const u64 tex = create_texture(driver(), 2, 0, texture_format::pvrtc_4bppv1_rgba,
        texture_format::pvrtc_4bppv1_rgba, texture_data_type::none, data.data(), data.size(), vec3{ w, h, 0 });
    ASSERT_NE(tex, 0u);
    EXPECT_TRUE(test::images_match(read_texture(tex, w, h), expected, w, h));

    // A compressed update of the decoded image is decoded as PVRTC too.
    std::vector<u8> other(data.size());
    for (u8 &b : other) {
        // The generator carries on from the first image, so these blocks differ and a dropped
        // update would leave the old picture to be noticed.
        b = static_cast<u8>(rng());
    }
    pvrt_decompress_pvrtc(other.data(), other.size(), false, w, h, expected.data());
    graphics_command_builder b;
    b.update_texture(tex, reinterpret_cast<const char *>(other.data()), other.size(), 0,
        texture_format::pvrtc_4bppv1_rgba, texture_data_type::none, vec3{ 0, 0, 0 }, vec3{ w, h, 0 }, 0, 4);
    harness.submit_and_wait(b);
    EXPECT_TRUE(test::images_match(read_texture(tex, w, h), expected, w, h));
}

// Goes through the RGB and RGBA formats in both bit depths, to catch a format mapped to the wrong
// block mode.
TEST_F(ogl_objects, each_pvrtc_format_decodes_in_its_own_mode) {
    struct pvrtc_case {
        texture_format format;
        bool two_bit;
    };
    const pvrtc_case cases[] = { { texture_format::pvrtc_4bppv1_rgb, false },
        { texture_format::pvrtc_2bppv1_rgb, true }, { texture_format::pvrtc_4bppv1_rgba, false },
        { texture_format::pvrtc_2bppv1_rgba, true } };
    constexpr u32 w = 32;
    constexpr u32 h = 16;
    std::mt19937 rng(13);
    for (const pvrtc_case &c : cases) {
        std::vector<u8> data(pvrtc_data_size(c.two_bit, w, h));
        for (u8 &b : data) {
            b = static_cast<u8>(rng());
        }
        std::vector<u8> expected(w * h * 4);
        pvrt_decompress_pvrtc(data.data(), data.size(), c.two_bit, w, h, expected.data());
        // Read in the other mode, the same blocks give another image.
        std::vector<u8> other_mode(w * h * 4);
        pvrt_decompress_pvrtc(data.data(), data.size(), !c.two_bit, w, h, other_mode.data());
        // If both modes gave the same image, a driver using the wrong one would pass unnoticed, so
        // the test stops here.
        ASSERT_NE(expected, other_mode);
        const u64 tex = create_texture(driver(), 2, 0, c.format, c.format, texture_data_type::none, data.data(),
            data.size(), vec3{ w, h, 0 });
        ASSERT_NE(tex, 0u);
        EXPECT_TRUE(test::images_match(read_texture(tex, w, h), expected, w, h))
            << "format " << static_cast<u32>(c.format);
        graphics_command_builder b;
        b.destroy(tex);
        harness.submit_and_wait(b);
    }
}

// Looks at the records a texture keeps beside its GL object: the stored compressed blocks after
// partial updates, and the list of levels after mip generation.
TEST_F(ogl_objects, compressed_copies_and_mip_records_follow_the_images) {
    harness.gl().run([&] {
        // Native ETC2 here: the image stays compressed and keeps a copy.
        std::vector<u8> blocks(4 * 8, 0x11);
        ogl_texture tex;
        ASSERT_TRUE(tex.create(driver(), 2, 0, vec3{ 8, 8, 0 }, texture_format::etc2_rgb8, texture_format::etc2_rgb8,
            texture_data_type::none, blocks.data(), blocks.size()));
        ASSERT_EQ(tex.images()[0].compressed.size(), 32u);
        const std::vector<u8> one_block(8, 0x77);
        // Offset (4, 4) in pixels is block (1, 1), number 1 x 2 + 1 = 3 in row order, so bytes 24
        // to 31 of the copy change to 0x77 and the rest stays 0x11.
        tex.update_data(driver(), 0, vec3{ 4, 4, 0 }, vec3{ 4, 4, 0 }, 0, texture_format::etc2_rgb8,
            texture_data_type::none, one_block.data(), one_block.size());
        const std::vector<u8> &copy = tex.images()[0].compressed;
        for (std::size_t i = 0; i < copy.size(); i++) {
            EXPECT_EQ(copy[i], i >= 24 ? 0x77 : 0x11) << "byte " << i;
        }
        // A box beyond the copy changes nothing.
        tex.update_data(driver(), 0, vec3{ 8, 8, 0 }, vec3{ 4, 4, 0 }, 0, texture_format::etc2_rgb8,
            texture_data_type::none, one_block.data(), one_block.size());
        EXPECT_EQ(tex.images()[0].compressed[0], 0x11);
        glGetError(); // the out-of-range GL update is expected to fail

        ogl_texture mips;
        ASSERT_TRUE(mips.create(driver(), 2, 0, vec3{ 4, 4, 0 }, texture_format::rgba, texture_format::rgba,
            texture_data_type::ubyte, nullptr, 0));
        mips.generate_mips();
        // From 4 x 4 the chain is 4, 2, 1, so three levels. The check is fatal because the lines
        // below index levels 1 and 2.
        ASSERT_EQ(mips.images().size(), 3u);
        EXPECT_EQ(mips.images()[1].size, (vec3{ 2, 2, 0 }));
        EXPECT_EQ(mips.images()[2].size, (vec3{ 1, 1, 0 }));
    });
}
