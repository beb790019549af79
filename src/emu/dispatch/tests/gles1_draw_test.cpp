// The OpenGL ES 1 draw path, textures and the shader caches on a driver
// that records what it is asked: what reaches the driver buffers, what a
// hostile call records (nothing), and how often shaders compile.

#include "gles_world.h"
#include "recording_graphics.h"

#include "libraries/gles1/gles1_shaderman.h"
#include "libraries/gles_shared/gles_textures.h"

#include <drivers/graphics/commands.h>

#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using test::fbits;
using test::gles_world;
using test::recording_graphics;

constexpr u32 gl_invalid_value = 0x0501;
constexpr u32 gl_invalid_operation = 0x0502;
constexpr u32 gl_out_of_memory = 0x0505;

class gles1_draw_test : public ::testing::Test {
protected:
    recording_graphics driver;
    gles_world w{&driver};

    // n vertices of 3 floats, vertex i at (i, 2i, 3i), at data offset 0.
    address vertices(u32 n, u32 offset = 0) {
        std::vector<float> v;
        for (u32 i = 0; i < n; ++i) {
            v.insert(v.end(), {float(i), float(2 * i), float(3 * i)});
        }
        const address at = w.put<float>(offset, v);
        w.call(0x1182, {3, 0x1406, 0, at});
        w.call(0x1138, {0x8074});
        return at;
    }

    u64 draws() const {
        return driver.commands_of(drivers::graphics_driver_draw_indexed).size() +
               driver.commands_of(drivers::graphics_driver_draw_array).size();
    }

    void flush() { w.call(0x113A); }

    // A 1x1 texture on unit 0 with a client array of its coordinates (unit
    // 0 texturing when asked), sent; the driver's record starts empty.
    void texture_with_coordinates(const std::vector<float> &coordinates, bool texturing) {
        const address texcoords = w.put<float>(0x800, coordinates);
        w.call(0x1142, {1, gles_world::out_at});
        w.call(0x111C, {0x0DE1, w.out<u32>(1)[0]});
        w.call(0x117C, {0x0DE1, 0, 0x1908, 1, 1, 0, 0x1908, 0x1401, w.put<u8>(0x900, {1, 2, 3, 4})});
        if (texturing) {
            w.call(0x1137, {0x0DE1});
        }
        w.call(0x1177, {2, 0x1406, 0, texcoords});
        w.call(0x1138, {0x8078});
        flush();
        driver.lists.clear();
        driver.uploads.clear();
        driver.layouts.clear();
    }

    // Vertices of two bytes from an array of `bytes` mapped at 0x400000,
    // drawn with the logic op XOR.
    void xor_from_a_large_array(u32 bytes) {
        constexpr address big = 0x400000;
        w.h.mem.map(big, bytes);
        w.call(0x1182, {2, 0x1400, 0, big});
        w.call(0x1138, {0x8074});
        w.call(0x1154, {0x1506});
        w.call(0x1137, {0x0BF2});
    }
};

TEST_F(gles1_draw_test, client_indices_from_300_are_pushed_rebased_with_their_vertices) {
    vertices(303);
    const address indices = w.put<u16>(0x10000, {300, 301, 302});
    w.call(0x1136, {4, 3, 0x1403, indices});
    ASSERT_EQ(w.error(), 0u);
    flush();
    ASSERT_EQ(driver.uploads.size(), 2u);
    // Vertex data first (the vertex pusher flushes first), then indices.
    const std::vector<u8> &vertex_bytes = driver.uploads[0].bytes;
    ASSERT_EQ(vertex_bytes.size(), 36u);
    float first[3];
    std::memcpy(first, vertex_bytes.data(), 12);
    EXPECT_EQ(first[0], 300.0f);
    const std::vector<u8> &index_bytes = driver.uploads[1].bytes;
    ASSERT_GE(index_bytes.size(), 6u);
    EXPECT_EQ((std::vector<u8>(index_bytes.begin(), index_bytes.begin() + 6)), (std::vector<u8>{0, 0, 1, 0, 2, 0}));
    const auto drawn = driver.commands_of(drivers::graphics_driver_draw_indexed);
    ASSERT_EQ(drawn.size(), 1u);
}

TEST_F(gles1_draw_test, indices_below_200_are_pushed_as_they_are_with_vertices_from_0) {
    vertices(151);
    const address indices = w.put<u8>(0x10000, {0, 150, 2});
    w.call(0x1136, {4, 3, 0x1401, indices});
    flush();
    ASSERT_EQ(driver.uploads.size(), 2u);
    EXPECT_EQ(driver.uploads[0].bytes.size(), 151u * 12);
    EXPECT_EQ((std::vector<u8>(driver.uploads[1].bytes.begin(), driver.uploads[1].bytes.begin() + 3)),
              (std::vector<u8>{0, 150, 2}));
}

// Only a buffer filled through the element target keeps a CPU copy, which
// gives the draw its vertex range; one filled as an array buffer draws with
// the range up to the largest index its data could hold.
TEST_F(gles1_draw_test, only_an_element_buffer_fill_keeps_the_copy_that_gives_the_vertex_range) {
    struct fill_case {
        u32 target;
        std::size_t copy_bytes;
        std::size_t vertex_bytes;
    };
    for (const fill_case &fill : {fill_case{0x8892, 0, 6 * 12}, fill_case{0x8893, 6, 6 * 12}}) {
        SCOPED_TRACE(fill.target);
        driver.uploads.clear();
        vertices(6);
        w.call(0x118C, {1, gles_world::out_at});
        const u32 name = w.out<u32>(1)[0];
        w.call(0x1185, {fill.target, name});
        const address data = w.put<u16>(0x10000, {0, 5, 2});
        w.call(0x1186, {fill.target, 6, data, 0x88E4});
        w.call(0x1185, {fill.target, 0});
        EXPECT_EQ(w.ctx->object_namespace->buffer_objects.at(name)->index_data.size(), fill.copy_bytes);
        w.call(0x1185, {0x8893, name});
        w.call(0x1136, {4, 3, 0x1403, 0});
        ASSERT_EQ(w.error(), 0u);
        flush();
        ASSERT_EQ(driver.uploads.size(), 1u) << "only the vertices travel through a pusher";
        EXPECT_EQ(driver.uploads[0].bytes.size(), fill.vertex_bytes);
        // Indices past the buffer's end are refused either way.
        w.call(0x1136, {4, 3, 0x1403, 2});
        EXPECT_EQ(w.error(), gl_invalid_operation);
        w.call(0x1185, {0x8893, 0});
    }
    // A stream buffer is not offered.
    w.call(0x1185, {0x8893, 9});
    w.call(0x1186, {0x8893, 6, w.put<u16>(0x10000, {0, 1, 2}), 0x88E0});
    EXPECT_EQ(w.error(), 0x0500u);
}

TEST_F(gles1_draw_test, the_list_goes_to_the_driver_at_twelve_thousand_commands) {
    vertices(3);
    // Each draw records at least one command.
    for (int i = 0; i < 12000 && driver.lists.empty(); ++i) {
        w.call(0x1135, {4, 0, 3});
    }
    ASSERT_FALSE(driver.lists.empty());
    // Uploads go in a list of their own, ahead of the draws.
    std::size_t largest = 0;
    for (const auto &list : driver.lists) {
        largest = std::max(largest, list.size());
    }
    EXPECT_GE(largest, 12000u);
    EXPECT_LT(largest, 12020u);
}

// What a list already gave the driver is not given again: a draw that
// repeats the last one sends no layout, vertex buffers, texture or program,
// and identical client bytes are read where they were pushed. Bytes the
// guest changed are pushed again and the layout follows them; a new list
// sends everything again.
TEST_F(gles1_draw_test, a_list_sends_each_state_once_and_client_bytes_again_when_they_change) {
    vertices(3);
    texture_with_coordinates({0, 0, 1, 0, 1, 1}, true);
    const auto count = [&](u32 opcode) { return driver.commands_of(opcode).size(); };
    // Layouts made (at the first draw, synchronously) or updated.
    const auto sent = [&] {
        return std::vector<std::size_t>{driver.layouts.size(), count(drivers::graphics_driver_attach_vertex_buffers),
                                        count(drivers::graphics_driver_bind_texture),
                                        count(drivers::graphics_driver_use_program)};
    };

    w.call(0x1135, {4, 0, 3});
    w.call(0x1135, {4, 0, 3});
    ASSERT_EQ(w.error(), 0u);
    flush();
    EXPECT_EQ(draws(), 2u);
    EXPECT_EQ(sent(), (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_EQ(count(drivers::graphics_driver_bind_input_descriptor), 1u) << "the layout is bound once a list";
    ASSERT_EQ(driver.uploads.size(), 1u);
    EXPECT_EQ(driver.uploads[0].bytes.size(), 36u + 24u) << "each array pushed once";

    // New positions between two draws of one list.
    driver.lists.clear();
    driver.uploads.clear();
    driver.layouts.clear();
    w.call(0x1135, {4, 0, 3});
    w.put<float>(0, std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12, 13});
    w.call(0x1135, {4, 0, 3});
    flush();
    EXPECT_EQ(sent(), (std::vector<std::size_t>{2, 1, 1, 1})) << "only the layout changed";
    ASSERT_EQ(driver.uploads.size(), 1u);
    const std::vector<u8> &bytes = driver.uploads[0].bytes;
    ASSERT_EQ(bytes.size(), 36u + 24u + 36u);
    const std::vector<drivers::input_descriptor> &last = driver.layouts.back();
    ASSERT_FALSE(last.empty());
    ASSERT_EQ(last[0].location, 0);
    float moved[3];
    std::memcpy(moved, bytes.data() + last[0].offset, sizeof(moved));
    EXPECT_EQ(moved[0], 5.0f) << "the second draw reads the new positions";

    // The next list knows nothing of this one.
    driver.lists.clear();
    driver.layouts.clear();
    w.call(0x1135, {4, 0, 3});
    flush();
    EXPECT_EQ(sent(), (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_EQ(count(drivers::graphics_driver_bind_input_descriptor), 1u);
}

// A layout kept for client bytes that did not change holds only while the
// draw reads the same arrays: a unit that starts texturing adds its
// coordinates, and a draw from another first vertex reads its own bytes.
TEST_F(gles1_draw_test, a_layout_kept_for_unchanged_client_bytes_follows_the_arrays_a_draw_reads) {
    vertices(4);
    texture_with_coordinates({0, 0, 1, 0, 1, 1, 0, 1}, false);
    const auto locations = [&] {
        std::vector<s32> out;
        for (const drivers::input_descriptor &d : driver.layouts.back()) {
            out.push_back(d.location);
        }
        return out;
    };

    w.call(0x1135, {4, 0, 3});
    w.call(0x1135, {4, 0, 3});
    w.call(0x1137, {0x0DE1}); // GL_TEXTURE_2D: no array pointer changes
    w.call(0x1135, {4, 0, 3});
    flush();
    ASSERT_EQ(driver.layouts.size(), 2u);
    EXPECT_EQ(driver.layouts[0].size(), 1u) << "positions alone";
    EXPECT_EQ(locations(), (std::vector<s32>{0, 3})) << "the unit's coordinates join the layout";

    driver.lists.clear();
    driver.layouts.clear();
    driver.uploads.clear();
    w.call(0x1135, {4, 0, 3});
    w.call(0x1135, {4, 1, 3});
    ASSERT_EQ(w.error(), 0u);
    flush();
    ASSERT_EQ(driver.uploads.size(), 1u);
    const std::vector<u8> &bytes = driver.uploads[0].bytes;
    const drivers::input_descriptor position = driver.layouts.back()[0];
    ASSERT_LE(position.offset + 12u, bytes.size());
    float first[3];
    std::memcpy(first, bytes.data() + position.offset, sizeof(first));
    EXPECT_EQ(first[0], 1.0f) << "the draw from vertex 1 reads vertex 1";
    EXPECT_EQ(draws(), 2u);
}

TEST_F(gles1_draw_test, a_layout_the_driver_could_not_make_fails_its_draw_and_is_made_at_the_next) {
    vertices(3);
    driver.refuse_layouts = true;
    w.call(0x1135, {4, 0, 3});
    flush();
    EXPECT_EQ(draws(), 0u) << "no draw without its layout";
    driver.refuse_layouts = false;
    driver.lists.clear();
    driver.layouts.clear();
    w.call(0x1135, {4, 0, 3});
    flush();
    EXPECT_EQ(draws(), 1u);
    EXPECT_EQ(driver.layouts.size(), 1u) << "the layout is asked for again";
    const auto binds = driver.commands_of(drivers::graphics_driver_bind_input_descriptor);
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_NE(binds[0].words[0], 0u);
}

TEST_F(gles1_draw_test, xor_over_a_strip_of_five_copies_and_draws_three_triangles) {
    vertices(5);
    w.call(0x1154, {0x1506});
    w.call(0x1137, {0x0BF2});
    w.call(0x1135, {5, 0, 5});
    ASSERT_EQ(w.error(), 0u);
    flush();
    EXPECT_EQ(driver.commands_of(drivers::graphics_driver_copy_framebuffer_to_texture).size(), 3u);
    const auto drawn = driver.commands_of(drivers::graphics_driver_draw_indexed);
    ASSERT_EQ(drawn.size(), 3u);
    ASSERT_EQ(driver.uploads.size(), 2u);
    const std::vector<u8> &bytes = driver.uploads[1].bytes;
    ASSERT_GE(bytes.size(), 36u);
    std::vector<u32> list(9);
    std::memcpy(list.data(), bytes.data(), 36);
    EXPECT_EQ(list, (std::vector<u32>{0, 1, 2, 2, 1, 3, 2, 3, 4}));
    EXPECT_EQ(driver.textures_made.size(), 1u) << "one destination texture";
    // Triangles with two vertices record nothing.
    w.call(0x1135, {4, 0, 2});
    flush();
    EXPECT_EQ(driver.commands_of(drivers::graphics_driver_draw_indexed).size(), 3u);
}

TEST_F(gles1_draw_test, a_draw_without_the_vertex_array_draws_and_reports_nothing) {
    vertices(3);
    w.call(0x1134, {0x8074});
    w.call(0x1135, {4, 0, 3});
    flush();
    EXPECT_EQ(w.error(), 0u);
    EXPECT_EQ(draws(), 0u);
}

TEST_F(gles1_draw_test, hostile_arrays_and_counts_give_an_error_and_record_nothing) {
    // Vertices whose last one crosses into the unmapped page after the data.
    vertices(1, gles_world::data_size - 16);
    w.call(0x1135, {4, 0, 3});
    EXPECT_EQ(w.error(), gl_invalid_value);
    // Indices that cross it.
    vertices(4);
    const address edge = gles_world::data_at + gles_world::data_size - 2;
    w.call(0x1136, {4, 3, 0x1403, edge});
    EXPECT_EQ(w.error(), gl_invalid_value);
    // Client indices at address 0.
    w.call(0x1136, {4, 3, 0x1403, 0});
    EXPECT_EQ(w.error(), gl_invalid_operation);
    // 2^31 vertices and indices.
    w.call(0x1135, {4, 0, 0x80000000u});
    EXPECT_EQ(w.error(), gl_invalid_value);
    w.call(0x1136, {4, 0x7FFFFFFF, 0x1403, gles_world::data_at});
    EXPECT_EQ(w.error(), gl_invalid_value);
    // More vertex bytes than a staging buffer holds.
    w.call(0x1135, {4, 0, 0x60000});
    EXPECT_NE(w.error(), 0u);
    flush();
    EXPECT_EQ(draws(), 0u);
    EXPECT_TRUE(driver.commands_of(drivers::graphics_driver_attach_index_buffer).empty());
}

TEST_F(gles1_draw_test, a_push_larger_than_the_staging_buffer_is_out_of_memory) {
    constexpr address big = 0x400000;
    w.h.mem.map(big, 0x500000);
    w.call(0x1182, {4, 0x1406, 0, big});
    w.call(0x1138, {0x8074});
    // 0x48000 vertices of 16 bytes: 4.5 MiB, past the 4 MiB staging buffer.
    w.call(0x1135, {4, 0, 0x48000});
    EXPECT_EQ(w.error(), gl_out_of_memory);
    flush();
    EXPECT_EQ(draws(), 0u);
}

// A draw from a buffer reads no byte past the buffer's end, with the logic
// op or without: a 64-byte buffer holds five 12-byte vertices.
TEST_F(gles1_draw_test, a_draw_from_a_buffer_reads_nothing_past_its_end) {
    struct range_case {
        const char *name;
        u32 stride;
        u32 offset;
        s32 first;
        s32 count;
        bool fits;
    };
    const range_case cases[] = {
        {"five vertices", 0, 0, 0, 5, true},
        {"six vertices", 0, 0, 0, 6, false},
        {"five from the second", 0, 0, 1, 5, false},
        {"four from the second", 0, 0, 1, 4, true},
        {"four at byte 8", 0, 8, 0, 4, true},
        {"five at byte 8", 0, 8, 0, 5, false},
        {"four 16 apart", 16, 0, 0, 4, true},
        {"five 16 apart", 16, 0, 0, 5, false},
        {"2^31 - 1 vertices", 0, 0, 0, 0x7FFFFFFF, false},
    };
    w.call(0x118C, {1, gles_world::out_at});
    const u32 buffer = w.out<u32>(1)[0];
    w.call(0x1185, {0x8892, buffer});
    w.call(0x1186, {0x8892, 64, w.put<float>(0, std::vector<float>(16, 0.5f)), 0x88E4});
    w.call(0x1138, {0x8074});
    w.call(0x1154, {0x1506});
    for (const bool logic_op : {false, true}) {
        w.call(logic_op ? 0x1137 : 0x1133, {0x0BF2});
        for (const range_case &c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (logic_op ? " with the logic op" : ""));
            w.call(0x1182, {3, 0x1406, c.stride, c.offset});
            flush();
            const u64 before = draws();
            w.call(0x1135, {0, static_cast<u32>(c.first), static_cast<u32>(c.count)});
            EXPECT_EQ(w.error(), c.fits ? 0u : gl_invalid_operation);
            flush();
            // The logic op draws each point alone.
            EXPECT_EQ(draws() - before, c.fits ? (logic_op ? static_cast<u64>(c.count) : 1u) : 0u);
        }
        // Indices naming a sixth vertex.
        w.call(0x1182, {3, 0x1406, 0, 0});
        flush();
        const u64 before = draws();
        w.call(0x1136, {0, 3, 0x1401, w.put<u8>(0x100, {0, 5, 2})});
        EXPECT_EQ(w.error(), gl_invalid_operation);
        w.call(0x1136, {0, 3, 0x1401, w.put<u8>(0x100, {0, 4, 2})});
        EXPECT_EQ(w.error(), 0u);
        flush();
        EXPECT_EQ(draws() - before, logic_op ? 3u : 1u);
        // The layout kept from a draw of three is checked again for a draw
        // of six from the same first vertex.
        w.call(0x1182, {3, 0x1406, 0, 0});
        w.call(0x1135, {0, 0, 3});
        EXPECT_EQ(w.error(), 0u);
        w.call(0x1135, {0, 0, 6});
        EXPECT_EQ(w.error(), gl_invalid_operation) << "a sixth vertex past the buffer";
        flush();
    }
}

// The logic op's index list is refused before it is built when the index
// pusher could not take it, however many vertices the guest's arrays give.
TEST_F(gles1_draw_test, a_logic_op_list_longer_than_the_index_pusher_is_refused_unbuilt) {
    using m = drivers::graphics_primitive_mode;
    for (const m mode :
         {m::points, m::lines, m::line_loop, m::line_strip, m::triangles, m::triangle_strip, m::triangle_fan}) {
        for (const s32 count : {0, 1, 2, 3, 4, 7, 10}) {
            EXPECT_EQ(gles1_logic_op_index_count(mode, count), gles1_logic_op_indices(mode, count, nullptr, 0).size())
                << static_cast<int>(mode) << " " << count;
        }
    }
    // Two bytes a vertex: 1.5 Mi vertices fit the vertex pusher, their strip
    // of 4.5 Mi indices not the index pusher.
    xor_from_a_large_array(0x300000);
    w.call(0x1135, {5, 0, 0x180000});
    EXPECT_EQ(w.error(), gl_out_of_memory);
    flush();
    EXPECT_EQ(draws(), 0u);
}

// An emulated draw copies its surface before each primitive while the
// copies stay within their bounds of pixels and number; past them the
// primitives go in batches after one copy each, every one drawn once, and
// the draw hands the driver a list or two, not one per 6,000 primitives.
TEST_F(gles1_draw_test, a_logic_op_draw_copies_its_surface_within_bounds) {
    struct copy_case {
        const char *name;
        int side;
        u32 mode;
        u32 count;
        u64 copies;
        u64 indices_per_copy; // all but the last
    };
    const copy_case cases[] = {
        {"a strip of three triangles", 64, 5, 5, 3, 3},
        {"64 triangles on 1024 x 1024", 1024, 4, 192, 64, 3},
        {"100 triangles on 1024 x 1024: 64 copies at most", 1024, 4, 300, 50, 6},
        {"a loop of 100 lines on 2048 x 2048: 16 copies at most", 2048, 2, 100, 15, 14},
        {"524,288 points on 64 x 64: 4,096 copies at most", 64, 0, 524288, 4096, 128},
    };
    xor_from_a_large_array(0x100000);
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        w.surface->size = vec2(c.side, c.side);
        flush();
        driver.lists.clear();
        w.call(0x1135, {c.mode, 0, c.count});
        ASSERT_EQ(w.error(), 0u);
        flush();
        const u64 copies = driver.commands_of(drivers::graphics_driver_copy_framebuffer_to_texture).size();
        const auto drawn = driver.commands_of(drivers::graphics_driver_draw_indexed);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(drawn.size(), c.copies) << "one draw after each copy";
        const u64 area = u64(c.side) * u64(c.side);
        EXPECT_LE(copies * area, std::max(gles1_logic_op_copied_pixels, area));
        EXPECT_LE(copies, gles1_logic_op_max_copies);
        // Each draw takes up the list where the one before it ended.
        u64 indices = 0, other_sizes = 0, out_of_place = 0;
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const u64 n = drawn[i].word0 >> 32;
            other_sizes += i + 1 < drawn.size() && n != c.indices_per_copy;
            out_of_place += (drawn[i].words[1] >> 32) != (drawn[0].words[1] >> 32) + indices * 4;
            indices += n;
        }
        EXPECT_EQ(other_sizes, 0u) << "draws but the last of another size";
        EXPECT_EQ(out_of_place, 0u);
        EXPECT_EQ(indices, gles1_logic_op_index_count(static_cast<drivers::graphics_primitive_mode>(c.mode),
                                                      static_cast<s32>(c.count)));
        EXPECT_LE(driver.lists.size(), 2u);
    }
}

// Calls that size host memory from a guest value, each in a child under a
// 4 GiB address-space cap: the answer is the library's error, without
// taking the memory, and the next call of the same program succeeds.
TEST_F(gles1_draw_test, guest_sized_requests_answer_at_once_under_an_address_space_cap) {
    struct demo {
        const char *name;
        std::function<void()> setup;
        std::function<void()> hostile;
        u32 answer;
        std::function<bool()> next;
    };
    const address data = gles_world::data_at;
    const auto buffer_of_64 = [&] {
        w.call(0x118C, {1, gles_world::out_at});
        w.call(0x1185, {0x8892, w.out<u32>(1)[0]});
        w.call(0x1186, {0x8892, 64, w.put<float>(0, std::vector<float>(16, 0.5f)), 0x88E4});
        w.call(0x1182, {3, 0x1406, 0, 0});
        w.call(0x1138, {0x8074});
    };
    const auto draws_three = [&] {
        flush();
        const u64 before = draws();
        w.call(0x1135, {4, 0, 3});
        const bool answered = w.error() == 0;
        flush();
        return answered && draws() > before;
    };
    const auto bound_texture = [&] {
        w.call(0x1142, {1, gles_world::out_at});
        w.call(0x111C, {0x0DE1, w.out<u32>(1)[0]});
    };
    const demo demos[] = {
        {"glBufferData 2^31 - 1 with null data", [&] { w.call(0x1185, {0x8892, 1}); },
         [&] { w.call(0x1186, {0x8892, 0x7FFFFFFF, 0, 0x88E4}); }, gl_out_of_memory,
         [&] {
             w.call(0x1186, {0x8892, 64, data, 0x88E4});
             return w.error() == 0;
         }},
        {"glBufferData 2^31 - 1 of indices with null data", [&] { w.call(0x1185, {0x8893, 1}); },
         [&] { w.call(0x1186, {0x8893, 0x7FFFFFFF, 0, 0x88E4}); }, gl_out_of_memory,
         [&] {
             w.call(0x1186, {0x8893, 64, data, 0x88E4});
             return w.error() == 0;
         }},
        {"glDrawArrays 2^31 - 1 over 64 bytes", buffer_of_64, [&] { w.call(0x1135, {4, 0, 0x7FFFFFFF}); },
         gl_invalid_operation, draws_three},
        {"glDrawArrays 2^31 - 1 over 64 bytes with the logic op",
         [&] {
             buffer_of_64();
             w.call(0x1154, {0x1506});
             w.call(0x1137, {0x0BF2});
         },
         [&] { w.call(0x1135, {4, 0, 0x7FFFFFFF}); }, gl_invalid_operation, draws_three},
        {"glCompressedTexImage2D paletted with imageSize 2^31 - 1", bound_texture,
         [&] { w.call(0x1129, {0x0DE1, 0, 0x8B90, 4, 4, 0, 0x7FFFFFFF, data}); }, gl_invalid_value,
         [&] {
             w.call(0x1129, {0x0DE1, 0, 0x8B90, 4, 4, 0, 56, data});
             return w.error() == 0;
         }},
        {"glGenTextures 2^20", [&] { w.h.mem.map(0x400000, 0x400000); },
         [&] { w.call(0x1142, {1u << 20, 0x400000}); }, gl_out_of_memory,
         [&] {
             w.call(0x1142, {1, gles_world::out_at});
             return w.error() == 0 && w.out<u32>(1)[0] == 1;
         }},
    };
    for (const demo &d : demos) {
        SCOPED_TRACE(d.name);
        const auto outcome = address_cap::run_with_address_space_limit(
            address_cap::four_gib,
            [&] {
                d.setup();
                if (w.error() != 0) {
                    return 1;
                }
                rusage before{};
                ::getrusage(RUSAGE_SELF, &before);
                d.hostile();
                rusage after{};
                ::getrusage(RUSAGE_SELF, &after);
                const u32 answer = w.error();
                if (answer != d.answer) {
                    std::fprintf(stderr, "answered 0x%X\n", answer);
                    return 2;
                }
                // Resident memory in KiB: what the host took for the call.
                if (after.ru_maxrss - before.ru_maxrss > 64 * 1024) {
                    return 4;
                }
                return d.next() ? 0 : 5;
            },
            30);
        EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    }
}

TEST_F(gles1_draw_test, texture_uploads_size_swizzle_and_reuse_their_driver_textures) {
    w.call(0x1142, {1, gles_world::out_at});
    const u32 first = w.out<u32>(1)[0];
    w.call(0x111C, {0x0DE1, first});
    const address pixels = w.put<u8>(0x20000, std::vector<u8>(64, 0x7F));
    w.call(0x117C, {0x0DE1, 0, 0x1907, 3, 2, 0, 0x1907, 0x1401, pixels});
    ASSERT_EQ(w.error(), 0u);
    ASSERT_EQ(driver.texture_bytes.size(), 1u);
    EXPECT_EQ(driver.texture_bytes[0], 21u) << "9 bytes and a padded row of 12";
    const u64 handle = driver.textures_made.at(0);
    // A mip chain, then a sub-image of level 0 (bounded by level 0).
    w.call(0x117C, {0x0DE1, 1, 0x1907, 1, 1, 0, 0x1907, 0x1401, pixels});
    w.call(0x117F, {0x0DE1, 0, 0, 0, 3, 2, 0x1907, 0x1401, pixels});
    EXPECT_EQ(w.error(), 0u);
    w.call(0x117F, {0x0DE1, 1, 0, 0, 2, 1, 0x1907, 0x1401, pixels});
    EXPECT_EQ(w.error(), gl_invalid_value) << "level 1 is 1 x 1";
    // Alpha and luminance-alpha swizzles.
    w.call(0x117C, {0x0DE1, 0, 0x1906, 2, 2, 0, 0x1906, 0x1401, pixels});
    w.call(0x117C, {0x0DE1, 0, 0x190A, 2, 2, 0, 0x190A, 0x1401, pixels});
    flush();
    const auto swizzles = driver.commands_of(drivers::graphics_driver_set_swizzle);
    ASSERT_GE(swizzles.size(), 3u);
    // Words 1 and 2 pack red, green and blue, alpha.
    const auto channels = [](const recording_graphics::recorded &r) { return std::vector<u64>{r.words[1], r.words[2]}; };
    const auto packed = [](u32 a, u32 b) { return u64{a} | (u64{b} << 32); };
    EXPECT_EQ(channels(swizzles[swizzles.size() - 2]), (std::vector<u64>{packed(4, 4), packed(4, 0)}));
    EXPECT_EQ(channels(swizzles.back()), (std::vector<u64>{packed(0, 0), packed(0, 1)}));
    // A deleted texture's handle goes to the next texture, as a recreate.
    w.call(0x112E, {1, gles_world::out_at});
    EXPECT_EQ(w.call(0x11A0, {first}), 0u);
    w.call(0x1142, {1, gles_world::out_at});
    const u32 second = w.out<u32>(1)[0];
    w.call(0x111C, {0x0DE1, second});
    const std::size_t lists_before = driver.lists.size();
    w.call(0x117C, {0x0DE1, 0, 0x1908, 2, 2, 0, 0x1908, 0x1401, pixels});
    flush();
    EXPECT_EQ(driver.textures_made.size(), 1u) << "no new driver texture";
    bool recreated = false;
    for (std::size_t l = lists_before; l < driver.lists.size(); ++l) {
        const auto &list = driver.lists[l];
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].opcode == drivers::graphics_driver_create_texture && list[i].words[7] == handle) {
                recreated = true;
                ASSERT_GE(list.size(), i + 5);
                EXPECT_EQ(list[i + 1].opcode, drivers::graphics_driver_set_texture_wrap);
                EXPECT_EQ(list[i + 3].opcode, drivers::graphics_driver_set_texture_filter);
            }
        }
    }
    EXPECT_TRUE(recreated);
}

TEST_F(gles1_draw_test, compressed_images_need_their_exact_size) {
    w.call(0x1142, {1, gles_world::out_at});
    w.call(0x111C, {0x0DE1, w.out<u32>(1)[0]});
    const address data = w.put<u8>(0x20000, std::vector<u8>(256, 0x5A));
    struct sized {
        u32 format;
        s32 width, height;
        u32 size;
    };
    for (const sized &s : {sized{0x8D64, 8, 8, 32}, sized{0x8C00, 8, 8, 32}, sized{0x8C01, 16, 8, 32},
                           sized{0x8B90, 4, 4, 58}}) {
        SCOPED_TRACE(s.format);
        const u32 level = s.format == 0x8B90 ? static_cast<u32>(-1) : 0;
        w.call(0x1129, {0x0DE1, level, s.format, static_cast<u32>(s.width), static_cast<u32>(s.height), 0, s.size - 1,
                        data});
        EXPECT_EQ(w.error(), gl_invalid_value) << "one byte short";
        w.call(0x1129, {0x0DE1, level, s.format, static_cast<u32>(s.width), static_cast<u32>(s.height), 0, s.size + 1,
                        data});
        EXPECT_EQ(w.error(), gl_invalid_value) << "one byte over";
        w.call(0x1129,
               {0x0DE1, level, s.format, static_cast<u32>(s.width), static_cast<u32>(s.height), 0, s.size, data});
        EXPECT_EQ(w.error(), 0u);
    }
}

// The paletted decoder against a Python one written from the format text.
TEST(gles_paletted_textures, every_format_equals_the_reference_decoder_with_its_levels) {
    const std::filesystem::path script = std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "palette_reference.py";
    ASSERT_TRUE(std::filesystem::exists(script));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin_palette_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::mt19937 random(7);
    for (u32 format = 0x8B90; format <= 0x8B99; ++format) {
        for (const auto &[width, height, levels] : {std::tuple{4, 4, 3}, std::tuple{5, 3, 1}, std::tuple{8, 2, 4}}) {
            SCOPED_TRACE(::testing::Message() << std::hex << format << std::dec << " " << width << "x" << height);
            const bool four = format <= 0x8B94;
            const u32 entry = (format == 0x8B90 || format == 0x8B95) ? 3 : (format == 0x8B91 || format == 0x8B96) ? 4 : 2;
            std::size_t size = (four ? 16 : 256) * entry;
            s32 lw = width, lh = height;
            for (int l = 0; l < levels; ++l) {
                size += (static_cast<std::size_t>(lw) * lh * (four ? 4 : 8) + 7) / 8;
                lw = lw ? std::max(lw / 2, 1) : 0;
                lh = lh ? std::max(lh / 2, 1) : 0;
            }
            std::vector<u8> data(size);
            for (u8 &b : data) {
                b = static_cast<u8>(random());
            }
            std::vector<u8> out;
            std::vector<std::size_t> level_sizes;
            drivers::texture_format fmt;
            drivers::texture_data_type type;
            u32 gl_format = 0;
            ASSERT_TRUE(decompress_palette_data(out, level_sizes, data.data(), data.size(), width, height, format,
                                                levels, fmt, type, gl_format));
            EXPECT_EQ(level_sizes.size(), static_cast<std::size_t>(levels));
            // One byte short of the levels is refused.
            EXPECT_FALSE(decompress_palette_data(out, level_sizes, data.data(), data.size() - 1, width, height,
                                                 format, levels, fmt, type, gl_format));
            ASSERT_TRUE(decompress_palette_data(out, level_sizes, data.data(), data.size(), width, height, format,
                                                levels, fmt, type, gl_format));
            const std::filesystem::path in = dir / "in.bin";
            const std::filesystem::path expected = dir / "out.bin";
            std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
            const std::string command = "python3 " + script.string() + " " + std::to_string(format) + " " +
                                        std::to_string(width) + " " + std::to_string(height) + " " +
                                        std::to_string(levels) + " " + in.string() + " " + expected.string();
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            std::ifstream back(expected, std::ios::binary);
            const std::vector<u8> reference{std::istreambuf_iterator<char>(back), {}};
            EXPECT_EQ(out, reference);
        }
    }
    std::filesystem::remove_all(dir);
}

class gles1_shader_cache_test : public gles1_draw_test {
protected:
    void draw() {
        w.call(0x1135, {4, 0, 3});
        ASSERT_EQ(w.error(), 0u);
    }
};

TEST_F(gles1_shader_cache_test, each_distinct_key_compiles_once_and_a_hit_compiles_nothing) {
    vertices(3);
    draw();
    EXPECT_EQ(driver.shader_sources.size(), 2u);
    draw();
    EXPECT_EQ(driver.shader_sources.size(), 2u) << "a hit";
    w.call(0x1137, {0x0B60}); // fog: a new fragment key only
    draw();
    EXPECT_EQ(driver.shader_sources.size(), 3u);
    w.call(0x1133, {0x0B60});
    draw();
    EXPECT_EQ(driver.shader_sources.size(), 3u);
    // Without the alpha test its function reaches no key.
    w.call(0x111A, {0x0201, fbits(0.5f)});
    draw();
    EXPECT_EQ(driver.shader_sources.size(), 3u);
    w.call(0x1137, {0x0B50}); // lighting: a new vertex key only
    draw();
    EXPECT_EQ(driver.shader_sources.size(), 4u);
    EXPECT_EQ(driver.programs_made, 3u);
}

// Each enabled light's form (directional, positional, spot) picks its light
// code: each form compiles once, and a light that is off adds nothing.
TEST_F(gles1_shader_cache_test, a_light_form_picks_its_vertex_module_and_a_light_off_picks_none) {
    vertices(3);
    w.call(0x1137, {0x0B50});
    w.call(0x1137, {0x4000});
    const auto light = [&](u32 which, u32 pname, std::vector<float> values) {
        w.call(0x114C, {which, pname, w.put<float>(0x800, values)});
        ASSERT_EQ(w.error(), 0u);
    };
    struct step {
        const char *what;
        std::function<void()> change;
        std::size_t modules;
        const char *function; // in the vertex module the step made
    };
    const step steps[] = {
        {"directional light 0", [] {}, 2, "calculateDirectionalLight(uLight0"},
        {"positional", [&] { light(0x4000, 0x1203, {1, 2, 3, 1}); }, 3, "calculatePositionalLight(uLight0"},
        {"a spot", [&] { w.call(0x114B, {0x4000, 0x1206, fbits(45.0f)}); }, 4, "calculateSpotLight(uLight0"},
        {"directional again", [&] { light(0x4000, 0x1203, {0, 0, 1, 0}); }, 4, nullptr},
        {"light 1 off, positional", [&] { light(0x4001, 0x1203, {1, 1, 1, 1}); }, 4, nullptr},
    };
    for (const step &s : steps) {
        const std::size_t before = driver.shader_sources.size();
        s.change();
        draw();
        EXPECT_EQ(driver.shader_sources.size(), s.modules) << s.what;
        if (s.function) {
            const auto made = std::find_if(driver.shader_sources.begin() + before, driver.shader_sources.end(),
                                           [](const std::string &text) { return text.find("uLight0") != text.npos; });
            ASSERT_NE(made, driver.shader_sources.end()) << s.what;
            EXPECT_NE(made->find(s.function), std::string::npos) << s.what << "\n" << *made;
            EXPECT_EQ(made->find("uLight1"), std::string::npos) << s.what;
        }
    }
}

TEST_F(gles1_shader_cache_test, states_sharing_a_hash_still_get_their_own_modules) {
    w.controller->es1_shaderman().set_fragment_hasher_for_tests([](const gles1_fragment_key &) { return 42; });
    vertices(3);
    draw();
    w.call(0x1137, {0x0B60});
    draw();
    w.call(0x1173, {0x1D00}); // flat shading: same text, another key
    draw();
    EXPECT_EQ(w.controller->es1_shaderman().fragment_module_count(), 3u);
    EXPECT_EQ(driver.shader_sources.size(), 4u);
}

} // namespace
} // namespace tavrin::dispatch
