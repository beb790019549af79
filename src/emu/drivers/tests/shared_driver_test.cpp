#include "support/fake_backend.h"
#include "support/log_capture.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/context.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

using namespace tavrin;
using namespace tavrin::drivers;
using namespace tavrin::drivers::test;

namespace {
constexpr u64 bitmap_bit = 1ull << 32;

// A driver whose lists run on an executor thread looping run_once.
class shared_driver : public ::testing::Test {
protected:
    log_capture logs;
    queued_test_driver driver;
    std::unique_ptr<executor_thread> executor;

    void SetUp() override {
        install_fake_backend();
        executor = std::make_unique<executor_thread>(driver);
        journal::take();
    }

    void TearDown() override {
        executor.reset();
        override_opengl_object_makers(nullptr);
    }

    // Submits what the builder holds and waits until it has run.
    void run(graphics_command_builder &builder) {
        int status = graphics_status_pending;
        builder.present(&status);
        command_list list = builder.take_command_list();
        driver.submit_command_list(list);
        driver.wait_for(&status);
        ASSERT_EQ(status, 0);
    }

    fake_texture &colour_of(u64 bitmap_handle) {
        return static_cast<fake_texture &>(*driver.get_bitmap(bitmap_handle)->colour_texture);
    }

    fake_texture &texture_object(u64 handle) {
        return dynamic_cast<fake_texture &>(*driver.get_graphics_object(handle));
    }
};

std::array<channel_swizzle, 4> swz(channel_swizzle r, channel_swizzle g, channel_swizzle b, channel_swizzle a) {
    return { r, g, b, a };
}

constexpr auto R = channel_swizzle::red;
constexpr auto G = channel_swizzle::green;
constexpr auto B = channel_swizzle::blue;
constexpr auto A = channel_swizzle::alpha;
constexpr auto ONE = channel_swizzle::one;
} // namespace

TEST_F(shared_driver, handles_count_from_one_and_reuse_the_lowest_free_slot) {
    const u64 a = create_buffer(&driver, "a", 1, buffer_upload_static | buffer_upload_draw);
    const u64 b = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba, texture_data_type::ubyte,
        nullptr, 0, vec3(4, 4, 0));
    const u64 c = create_renderbuffer(&driver, vec2(8, 8), texture_format::depth24_stencil8);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);

    graphics_command_builder builder;
    builder.destroy(2);
    run(builder);
    EXPECT_EQ(create_buffer(&driver, nullptr, 16, buffer_upload_dynamic | buffer_upload_draw), 2u);
    EXPECT_EQ(create_buffer(&driver, nullptr, 16, buffer_upload_dynamic | buffer_upload_draw), 4u);

    const u64 first = create_bitmap(&driver, vec2(16, 16), 32, 24);
    EXPECT_EQ(first, bitmap_bit | 1);
    EXPECT_EQ(create_bitmap(&driver, vec2(16, 16), 16, 24), bitmap_bit | 2);
    builder.destroy_bitmap(first);
    run(builder);
    EXPECT_EQ(create_bitmap(&driver, vec2(2, 2), 8, 24), bitmap_bit | 1);
}

TEST_F(shared_driver, bitmap_and_object_handles_are_told_apart_by_bit_32) {
    const u64 bmp = create_bitmap(&driver, vec2(4, 4), 32, 24);
    const u64 tex = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, nullptr, 0, vec3(4, 4, 0));
    ASSERT_EQ(tex, 1u);

    EXPECT_EQ(driver.get_bitmap(bitmap_bit), nullptr); // low part 0
    EXPECT_EQ(driver.get_bitmap(bitmap_bit | 2), nullptr); // past the table
    EXPECT_EQ(driver.get_bitmap(1), nullptr); // no bit 32
    EXPECT_EQ(driver.get_graphics_object(bmp), nullptr);

    graphics_command_builder builder;
    builder.set_swizzle(tex, B, G, R, ONE);
    builder.set_swizzle(bmp, A, A, A, A);
    builder.set_swizzle(bitmap_bit | 9, R, R, R, R); // names nothing
    run(builder);
    EXPECT_EQ(texture_object(tex).swizzle, swz(B, G, R, ONE));
    EXPECT_EQ(colour_of(bmp).swizzle, swz(A, A, A, A));
}

TEST_F(shared_driver, new_bitmap_texture_formats_by_depth) {
    struct row {
        u32 bpp;
        bool stricted;
        texture_format internal;
        texture_format format;
        texture_data_type type;
    };
    const row rows[] = {
        { 8, false, texture_format::rgba, texture_format::r, texture_data_type::ubyte },
        { 8, true, texture_format::r8, texture_format::r, texture_data_type::ubyte },
        { 12, false, texture_format::rgba4, texture_format::rgba, texture_data_type::ushort_4444 },
        { 16, true, texture_format::rgb, texture_format::rgb, texture_data_type::ushort_565 },
        { 24, false, texture_format::rgba, texture_format::bgr, texture_data_type::ubyte },
        { 24, true, texture_format::rgb, texture_format::rgb, texture_data_type::ubyte },
        { 32, false, texture_format::rgba, texture_format::bgra, texture_data_type::ubyte },
        { 32, true, texture_format::bgra, texture_format::bgra, texture_data_type::ubyte },
        { 20, false, texture_format::rgba, texture_format::none, texture_data_type::ubyte },
    };
    for (const row &r : rows) {
        driver.stricted = r.stricted;
        const u64 h = create_bitmap(&driver, vec2(5, 3), r.bpp, 24);
        ASSERT_NE(h, 0u);
        fake_texture &t = colour_of(h);
        EXPECT_EQ(t.internal_format, r.internal) << r.bpp << " " << r.stricted;
        EXPECT_EQ(t.format, r.format) << r.bpp;
        EXPECT_EQ(t.data_type, r.type) << r.bpp;
        EXPECT_EQ(t.size, vec3(5, 3, 0));
    }
    const u64 h12 = create_bitmap(&driver, vec2(1, 1), 12, 24);
    EXPECT_EQ(colour_of(h12).swizzle, swz(G, B, A, ONE));
}

TEST_F(shared_driver, binding_the_same_bitmap_for_draw_and_read_binds_it_once) {
    const u64 a = create_bitmap(&driver, vec2(30, 20), 32, 24);
    const u64 b = create_bitmap(&driver, vec2(8, 8), 32, 24);
    journal::take();

    graphics_command_builder builder;
    builder.bind_bitmap(a, a);
    run(builder);
    const int fb_a = static_cast<fake_framebuffer &>(*driver.get_bitmap(a)->fb).id;
    EXPECT_EQ(journal::take(), std::vector<std::string>{ "bind fb " + std::to_string(fb_a) + " mode 3" });
    EXPECT_EQ(driver.target_size, vec2(30, 20));
    EXPECT_EQ(driver.ortho_projection[5], -2.0f / 20); // y-down on a bitmap
    EXPECT_EQ(driver.ortho_projection[13], 1.0f);

    builder.bind_bitmap(a, b);
    run(builder);
    const int fb_b = static_cast<fake_framebuffer &>(*driver.get_bitmap(b)->fb).id;
    const std::vector<std::string> expected{ "bind fb " + std::to_string(fb_b) + " mode 2",
        "bind fb " + std::to_string(fb_a) + " mode 1" };
    EXPECT_EQ(journal::take(), expected);

    builder.bind_bitmap(bitmap_bit | 7);
    run(builder);
    EXPECT_TRUE(logs.contains("Bitmap handle invalid to be binded"));
    EXPECT_EQ(driver.bound_bitmap, driver.get_bitmap(a));
}

TEST_F(shared_driver, bitmap_framebuffer_has_no_stencil_at_16_depth_bits) {
    const u64 with = create_bitmap(&driver, vec2(4, 4), 32, 24);
    const u64 without = create_bitmap(&driver, vec2(4, 4), 32, 16);
    graphics_command_builder builder;
    builder.bind_bitmap(with);
    builder.bind_bitmap(without);
    run(builder);
    auto &fb_with = static_cast<fake_framebuffer &>(*driver.get_bitmap(with)->fb);
    auto &fb_without = static_cast<fake_framebuffer &>(*driver.get_bitmap(without)->fb);
    EXPECT_EQ(fb_with.stencil, fb_with.depth);
    EXPECT_NE(fb_with.depth, nullptr);
    EXPECT_EQ(fb_without.stencil, nullptr);
    EXPECT_EQ(static_cast<fake_texture *>(fb_with.depth)->internal_format, texture_format::depth24_stencil8);
}

TEST_F(shared_driver, destroying_the_bound_bitmap_falls_back_to_the_swapchain) {
    graphics_command_builder builder;
    builder.set_swapchain_size(vec2(640, 480));
    run(builder);
    const u64 h = create_bitmap(&driver, vec2(8, 8), 32, 24);
    builder.bind_bitmap(h);
    run(builder);
    ASSERT_NE(driver.bound_bitmap, nullptr);
    const int binds = driver.swapchain_binds;

    builder.destroy_bitmap(h);
    builder.destroy_bitmap(bitmap_bit | 40);
    run(builder);
    EXPECT_EQ(driver.bound_bitmap, nullptr);
    EXPECT_EQ(driver.target_size, vec2(640, 480));
    EXPECT_EQ(driver.swapchain_binds, binds + 1);
    EXPECT_TRUE(logs.contains("Invalid bitmap handle to destroy"));
}

TEST_F(shared_driver, rgb444_upload_converts_to_rgba4444) {
    const u64 h = create_bitmap(&driver, vec2(8, 8), 12, 24);
    // 3 x 2 pixels, rows 8 bytes apart (6 bytes rounded up to 4).
    const u8 pixels[14] = { 0x00, 0x0F, 0xF0, 0x00, 0x0F, 0x00, 0xEE, 0xEE, //
        0x21, 0x03, 0x65, 0x04, 0x00, 0x00 };
    graphics_command_builder builder;
    builder.update_bitmap(h, reinterpret_cast<const char *>(pixels), 14, vec2(1, 2), vec2(3, 2), 0);
    run(builder);

    fake_texture &t = colour_of(h);
    ASSERT_EQ(t.updates.size(), 1u);
    const texture_update &u = t.updates[0];
    EXPECT_EQ(u.pixels_per_line, 4u);
    EXPECT_EQ(u.offset, vec3(1, 2, 0));
    EXPECT_EQ(u.size, vec3(3, 2, 0));
    EXPECT_EQ(u.format, texture_format::rgba);
    EXPECT_EQ(u.type, texture_data_type::ushort_4444);
    ASSERT_EQ(u.bytes.size(), 16u);
    u16 out[8];
    std::memcpy(out, u.bytes.data(), 16);
    const u16 expected[8] = { 0xF00F, 0x0F0F, 0x00FF, 0, 0x321F, 0x465F, 0x000F, 0 };
    EXPECT_EQ(std::memcmp(out, expected, 16), 0);
    EXPECT_EQ(t.swizzle, swz(R, G, B, A));

    // 13 bytes cannot hold the 8 + 6 the region needs; 0 says nothing either.
    for (std::size_t size : { 13, 0 }) {
        builder.update_bitmap(h, reinterpret_cast<const char *>(pixels), size, vec2(0, 0), vec2(3, 2), 0);
        run(builder);
    }
    EXPECT_EQ(t.updates.size(), 1u);
    EXPECT_TRUE(logs.contains("Invalid RGB444 bitmap upload"));
}

TEST_F(shared_driver, raw_uploads_shorter_than_the_region_are_refused) {
    struct row {
        u32 bpp;
        vec2 region;
        std::size_t pixels_per_line;
        std::size_t size;
        bool uploaded;
    };
    const row rows[] = {
        { 32, vec2(2, 2), 0, 16, true },
        { 32, vec2(2, 2), 0, 15, false },
        { 32, vec2(2, 2), 4, 24, true }, // one full line of 16, then 8
        { 32, vec2(2, 2), 4, 23, false },
        { 24, vec2(3, 2), 0, 21, true }, // rows of 9 padded to 12
        { 24, vec2(3, 2), 0, 20, false },
        { 16, vec2(1, 3), 0, 10, true },
        { 8, vec2(5, 2), 0, 13, true },
        { 8, vec2(5, 2), 0, 12, false },
    };
    for (const row &r : rows) {
        const u64 h = create_bitmap(&driver, vec2(8, 8), r.bpp, 24);
        std::vector<char> data(r.size, 1);
        graphics_command_builder builder;
        builder.update_bitmap(h, data.data(), r.size, vec2(0, 0), r.region, r.pixels_per_line);
        run(builder);
        EXPECT_EQ(colour_of(h).updates.size(), r.uploaded ? 1u : 0u)
            << r.bpp << " bpp, " << r.size << " bytes, line " << r.pixels_per_line;
    }
    EXPECT_TRUE(logs.contains("Invalid bitmap upload"));
}

TEST_F(shared_driver, upload_of_24_bits_depends_on_the_context_kind) {
    const u8 pixels[3] = { 1, 2, 3 };
    for (bool stricted : { false, true }) {
        driver.stricted = stricted;
        const u64 h = create_bitmap(&driver, vec2(1, 1), 24, 24);
        graphics_command_builder builder;
        builder.update_bitmap(h, reinterpret_cast<const char *>(pixels), 3, vec2(0, 0), vec2(1, 1), 0);
        run(builder);
        fake_texture &t = colour_of(h);
        ASSERT_EQ(t.updates.size(), 1u);
        EXPECT_EQ(t.updates[0].format, stricted ? texture_format::rgb : texture_format::bgr);
        EXPECT_EQ(t.swizzle, stricted ? swz(B, G, R, ONE) : swz(R, G, B, A));
    }
}

TEST_F(shared_driver, texture_uploads_are_checked_against_their_region) {
    const u64 tex = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, nullptr, 0, vec3(4, 4, 0));
    std::vector<char> data(64, 7);
    graphics_command_builder builder;
    builder.update_texture(tex, data.data(), 64, 0, texture_format::rgba, texture_data_type::ubyte, vec3(0, 0, 0),
        vec3(4, 4, 1), 0, 4);
    builder.update_texture(tex, data.data(), 63, 0, texture_format::rgba, texture_data_type::ubyte, vec3(0, 0, 0),
        vec3(4, 4, 1), 0, 4);
    builder.update_texture(tex, data.data(), 11, 0, texture_format::rgb, texture_data_type::ushort_565,
        vec3(0, 0, 0), vec3(2, 2, 0), 3, 4);
    builder.update_texture(tex, data.data(), 12, 0, texture_format::rgb, texture_data_type::ushort_565,
        vec3(0, 0, 0), vec3(2, 2, 0), 3, 4); // rows of 6 padded to 8, then 4
    // Compressed data is the backend's to bound.
    builder.update_texture(tex, data.data(), 8, 0, texture_format::etc2_rgb8, texture_data_type::none,
        vec3(0, 0, 0), vec3(4, 4, 0), 0, 4);
    builder.update_texture(bitmap_bit | 1, data.data(), 64, 0, texture_format::rgba, texture_data_type::ubyte,
        vec3(0, 0, 0), vec3(4, 4, 1), 0, 4);
    run(builder);
    fake_texture &t = texture_object(tex);
    ASSERT_EQ(t.updates.size(), 3u);
    EXPECT_EQ(t.updates[0].bytes.size(), 64u);
    EXPECT_EQ(t.updates[1].type, texture_data_type::ushort_565);
    EXPECT_EQ(t.updates[2].format, texture_format::etc2_rgb8);
    EXPECT_TRUE(logs.contains("Invalid texture upload"));

    // A create with short data makes the texture without reading it.
    const u64 short_one = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, data.data(), 15, vec3(2, 2, 0));
    ASSERT_NE(short_one, 0u);
    EXPECT_TRUE(texture_object(short_one).created_bytes.empty());
    EXPECT_EQ(texture_object(short_one).size, vec3(2, 2, 0));
}

TEST_F(shared_driver, projection_of_swapchain_and_ortho_size) {
    graphics_command_builder builder;
    builder.set_swapchain_size(vec2(640, 480));
    run(builder);
    EXPECT_EQ(driver.target_size.y, 480);
    EXPECT_FLOAT_EQ(driver.ortho_projection[0], 2.0f / 640);
    EXPECT_FLOAT_EQ(driver.ortho_projection[5], 2.0f / 480); // y-up on the swapchain
    EXPECT_EQ(driver.ortho_projection[12], -1.0f);
    EXPECT_EQ(driver.ortho_projection[13], -1.0f);
    EXPECT_EQ(driver.ortho_projection[10], -1.0f);
    EXPECT_EQ(driver.ortho_projection[15], 1.0f);

    builder.set_ortho_size(vec2(100, 100));
    run(builder);
    EXPECT_FLOAT_EQ(driver.ortho_projection[0], 2.0f / 100);
    EXPECT_FLOAT_EQ(driver.ortho_projection[5], 2.0f / 480); // the swapchain's height
}

TEST_F(shared_driver, brush_colour) {
    EXPECT_EQ(driver.brush_rgba, (std::array<float, 4>{ 255, 255, 255, 255 }));
    graphics_command_builder builder;
    builder.set_brush_color_detail(vec4(1, 2, 3, 200));
    run(builder);
    EXPECT_EQ(driver.brush_rgba, (std::array<float, 4>{ 1, 2, 3, 200 }));
}

TEST_F(shared_driver, read_bitmap_results) {
    const u64 h = create_bitmap(&driver, vec2(4, 4), 32, 24);
    u8 buffer[16];
    std::memset(buffer, 0x11, sizeof(buffer));
    EXPECT_FALSE(read_bitmap(&driver, bitmap_bit | 5, vec2(0, 0), vec2(2, 2), 32, buffer));
    EXPECT_FALSE(read_bitmap(&driver, h, vec2(0, 0), vec2(2, 2), 20, buffer));
    EXPECT_FALSE(read_bitmap(&driver, h, vec2(0, 0), vec2(2, 2), 32, nullptr));
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_TRUE(logs.contains("Unsupported BPP type to read format from (value=20)"));

    journal::take();
    EXPECT_TRUE(read_bitmap(&driver, h, vec2(0, 0), vec2(2, 2), 32, buffer));
    EXPECT_EQ(buffer[0], 0xAB);
    const int fb = static_cast<fake_framebuffer &>(*driver.get_bitmap(h)->fb).id;
    const std::vector<std::string> expected{ "bind fb " + std::to_string(fb) + " mode 3",
        "read fb " + std::to_string(fb) + " format 8", "unbind fb " + std::to_string(fb) };
    EXPECT_EQ(journal::take(), expected);
}

TEST_F(shared_driver, shader_modules_and_programs) {
    std::string log;
    const char bad[] = "void main() { error }";
    EXPECT_EQ(create_shader_module(&driver, bad, sizeof(bad) - 1, shader_module_type::vertex, &log), 0u);
    EXPECT_NE(log.find("syntax error"), std::string::npos);
    EXPECT_TRUE(logs.contains("Fail to create shader module!"));

    const char good[] = "void main() {}";
    const u64 vs = create_shader_module(&driver, good, sizeof(good) - 1, shader_module_type::vertex);
    const u64 fs = create_shader_module(&driver, good, sizeof(good) - 1, shader_module_type::fragment);
    ASSERT_NE(vs, 0u);
    ASSERT_NE(fs, 0u);

    fake_shader_program::next_reflection = {};
    fake_shader_program::next_reflection.uniforms.push_back({ "lights[0]", 2, shader_var_type::real_vec3, 4 });
    shader_program_metadata metadata;
    const u64 program = create_shader_program(&driver, vs, fs, &metadata);
    ASSERT_NE(program, 0u);
    ASSERT_NE(metadata.data(), nullptr);
    EXPECT_EQ(metadata.get_uniform_binding("lights"), 2);
    auto &made = dynamic_cast<fake_shader_program &>(*driver.get_graphics_object(program));
    EXPECT_EQ(made.get_metadata(), metadata.data());

    EXPECT_NE(create_shader_program(&driver, vs, fs, nullptr), 0u);
    EXPECT_EQ(create_shader_program(&driver, vs, 99, &metadata, &log), 0u); // no such module
    EXPECT_TRUE(logs.contains("Fail to create shader program!"));
}

TEST_F(shared_driver, framebuffer_attachment_commands) {
    const u64 colour = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, nullptr, 0, vec3(4, 4, 0));
    const u64 depth = create_renderbuffer(&driver, vec2(4, 4), texture_format::depth24_stencil8);
    const u64 handles[] = { colour };
    const int levels[] = { 0 };
    const u64 fb = create_framebuffer(&driver, handles, levels, 1, depth, 0, depth, 0);
    ASSERT_NE(fb, 0u);
    const u64 missing[] = { 77 };
    EXPECT_EQ(create_framebuffer(&driver, missing, levels, 1, 0, 0, 0, 0), 0u);

    const int id = dynamic_cast<fake_framebuffer &>(*driver.get_graphics_object(fb)).id;
    journal::take();
    graphics_command_builder builder;
    builder.set_framebuffer_color_buffer(fb, colour, 0, 1);
    builder.set_framebuffer_depth_stencil_buffer(fb, depth, 0, 0, 0);
    builder.set_framebuffer_color_buffer(fb, 55, 0, 0); // names nothing: ignored
    run(builder);
    const std::string n = std::to_string(id);
    const std::vector<std::string> expected{ "bind fb " + n + " mode 3", "color_buffer fb " + n + " attachment 1",
        "unbind fb " + n, "bind fb " + n + " mode 3", "depth_stencil fb " + n };
    EXPECT_EQ(journal::take(), expected); // 64 leaves it bound
}

TEST_F(shared_driver, copy_objects) {
    std::vector<object_copy> none;
    EXPECT_TRUE(copy_objects(&driver, none));

    const u64 source = create_bitmap(&driver, vec2(12, 10), 16, 24);
    std::vector<object_copy> copies{ { 3, source, 0 } };
    ASSERT_TRUE(copy_objects(&driver, copies));
    const u64 made = copies[0].destination;
    EXPECT_EQ(made & bitmap_bit, bitmap_bit);
    bitmap *copy = driver.get_bitmap(made);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->colour_texture->get_size(), vec2(12, 10));
    EXPECT_EQ(copy->bits_per_pixel, 16);

    const u64 buf = create_buffer(&driver, "abcd", 4, buffer_upload_static | buffer_upload_draw);
    const u64 tex = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, nullptr, 0, vec3(2, 2, 0));
    std::vector<object_copy> mixed{ { 5, buf, 0 }, { 0, buf, 0 } }; // a buffer is no texture
    EXPECT_FALSE(copy_objects(&driver, mixed));
    ASSERT_NE(mixed[0].destination, 0u);
    EXPECT_EQ(dynamic_cast<fake_buffer &>(*driver.get_graphics_object(mixed[0].destination)).bytes.size(), 4u);
    EXPECT_EQ(mixed[1].destination, 0u);

    std::vector<object_copy> textures{ { 0, tex, 0 } };
    EXPECT_TRUE(copy_objects(&driver, textures));
    EXPECT_EQ(texture_object(textures[0].destination).size, vec3(2, 2, 0));
}

TEST_F(shared_driver, two_waiting_producers_get_their_own_results) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto make = [&](u32 bpp) {
        start.wait();
        return create_bitmap(&driver, vec2(2, 2), bpp, 24);
    };
    auto first = std::async(std::launch::async, make, 16);
    auto second = std::async(std::launch::async, make, 32);
    go.set_value();
    const u64 a = first.get();
    const u64 b = second.get();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(driver.get_bitmap(a)->bits_per_pixel, 16);
    EXPECT_EQ(driver.get_bitmap(b)->bits_per_pixel, 32);
}

TEST_F(shared_driver, present_calls_the_callback_and_completes) {
    int presented = 0;
    driver.set_present_callback([&] { presented++; });
    graphics_command_builder builder;
    run(builder);
    run(builder);
    EXPECT_EQ(presented, 2);
}

TEST_F(shared_driver, unknown_opcodes_are_logged_and_skipped) {
    command cmd{};
    cmd.opcode_ = 99;
    command *one = allocate_commands(1);
    one[0] = cmd;
    command_list list(one, 1, 1, 1, 32);
    driver.submit_command_list(list);
    graphics_command_builder builder;
    run(builder);
    EXPECT_TRUE(logs.contains("Unimplemented opcode 99 for graphics driver"));
}

TEST(graphics_driver_defaults, abstract_answers) {
    queued_test_driver driver;
    EXPECT_EQ(driver.max_texture_size(), 2048);
    EXPECT_EQ(driver.get_current_api(), graphic_api::opengl);
}

TEST(graphics_factories, makers_without_objects_make_nothing) {
    log_capture logs;
    const graphics_object_makers empty{};
    override_opengl_object_makers(&empty);
    queued_test_driver driver;
    EXPECT_EQ(make_texture(&driver), nullptr);
    EXPECT_EQ(make_buffer(nullptr), nullptr);
    EXPECT_TRUE(logs.contains("No texture object can be made"));

    // A bitmap whose texture cannot be made fails instead of half-existing.
    {
        executor_thread executor(driver);
        EXPECT_EQ(create_bitmap(&driver, vec2(4, 4), 32, 24), 0u);
        EXPECT_EQ(create_buffer(&driver, nullptr, 4, buffer_upload_static | buffer_upload_draw), 0u);
    }
    override_opengl_object_makers(nullptr);
}

TEST(synchronous_calls, without_a_driver) {
    EXPECT_EQ(create_bitmap(nullptr, vec2(1, 1), 32, 24), 0u);
    u8 buffer[4];
    EXPECT_FALSE(read_bitmap(nullptr, 1, vec2(0, 0), vec2(1, 1), 32, buffer));
    EXPECT_EQ(read_framebuffer(nullptr, 0, vec2(0, 0), vec2(1, 1), texture_format::rgba, texture_data_type::ubyte,
                  buffer),
        -1);
    std::vector<object_copy> copies{ { 0, 1, 0 } };
    EXPECT_FALSE(copy_objects(nullptr, copies));
}

TEST_F(shared_driver, resize_stretches_content_only_with_a_framebuffer) {
    const u64 drawn = create_bitmap(&driver, vec2(8, 8), 32, 24);
    const u64 fresh = create_bitmap(&driver, vec2(8, 8), 32, 24);
    graphics_command_builder builder;
    builder.bind_bitmap(drawn);
    builder.bind_bitmap(0);
    run(builder);
    const int old_fb = static_cast<fake_framebuffer &>(*driver.get_bitmap(drawn)->fb).id;
    journal::take();

    builder.resize_bitmap(drawn, vec2(16, 4));
    builder.resize_bitmap(fresh, vec2(2, 2));
    builder.resize_bitmap(bitmap_bit | 30, vec2(2, 2));
    run(builder);
    bitmap *a = driver.get_bitmap(drawn);
    const int new_fb = static_cast<fake_framebuffer &>(*a->fb).id;
    EXPECT_NE(new_fb, old_fb);
    EXPECT_EQ(a->colour_texture->get_size(), vec2(16, 4));
    EXPECT_EQ(static_cast<fake_framebuffer &>(*a->fb).colours()[0], a->colour_texture.get());
    const std::string o = std::to_string(old_fb);
    const std::string n = std::to_string(new_fb);
    const std::vector<std::string> expected{ "bind fb " + o + " mode 2", "bind fb " + n + " mode 1",
        "blit fb " + n + " 8x8 to 16x4 mask 1", "unbind fb " + o, "unbind fb " + n };
    std::vector<std::string> lines = journal::take();
    // Only the framebuffer lines: the new textures log their filters too.
    std::erase_if(lines, [](const std::string &l) { return l.find(" fb ") == std::string::npos; });
    EXPECT_EQ(lines, expected);

    EXPECT_EQ(driver.get_bitmap(fresh)->fb, nullptr);
    EXPECT_EQ(driver.get_bitmap(fresh)->colour_texture->get_size(), vec2(2, 2));
    EXPECT_TRUE(logs.contains("Bitmap handle invalid to be binded"));
}

TEST_F(shared_driver, recreate_forms_act_in_place) {
    const u64 buf = create_buffer(&driver, "ab", 2, buffer_upload_static | buffer_upload_draw);
    input_descriptor first[] = { { 0, 0, 0x42, 8, 0 } };
    const u64 layout = create_input_descriptors(&driver, first, 1);
    const u64 tex = create_texture(&driver, 2, 0, texture_format::rgba, texture_format::rgba,
        texture_data_type::ubyte, nullptr, 0, vec3(1, 1, 0));
    const u64 rb = create_renderbuffer(&driver, vec2(1, 1), texture_format::depth16);
    ASSERT_EQ(driver.object_table.size(), 4u);

    const input_descriptor second[] = { { 1, 4, 0x43, 12, 1 }, { 2, 0, 0x44, 16, 2 } };
    graphics_command_builder builder;
    builder.recreate_buffer(buf, "wxyz", 4, buffer_upload_dynamic | buffer_upload_draw);
    builder.update_input_descriptors(layout, second, 2);
    builder.recreate_texture(tex, 2, 0, texture_format::rgba, texture_format::rgba, texture_data_type::ubyte, "abcd",
        4, vec3(1, 1, 0), 0, 4);
    builder.recreate_renderbuffer(rb, vec2(32, 16), texture_format::depth24_stencil8);
    // Handles that name nothing: ignored (the texture logs); the copies still go.
    builder.recreate_buffer(40, "lost", 4, buffer_upload_static | buffer_upload_draw);
    builder.recreate_texture(41, 2, 0, texture_format::rgba, texture_format::rgba, texture_data_type::ubyte, "lost",
        4, vec3(1, 1, 0), 0, 4);
    builder.update_input_descriptors(42, second, 2);
    run(builder);

    EXPECT_EQ(driver.object_table.size(), 4u);
    EXPECT_EQ(dynamic_cast<fake_buffer &>(*driver.get_graphics_object(buf)).bytes, (std::vector<u8>{ 'w', 'x', 'y', 'z' }));
    auto &descriptors = dynamic_cast<fake_input_descriptors &>(*driver.get_graphics_object(layout)).descriptors;
    ASSERT_EQ(descriptors.size(), 2u);
    EXPECT_EQ(descriptors[1].buffer_slot, 2);
    EXPECT_EQ(texture_object(tex).created_bytes.size(), 4u);
    EXPECT_EQ(dynamic_cast<fake_renderbuffer &>(*driver.get_graphics_object(rb)).size, vec2(32, 16));
    EXPECT_TRUE(logs.contains("Texture object with handle 41 does not exist!"));
}
