// Hostile OpenVG calls: arcs and dashes that never end, blurs out of range,
// arrays that run into an unmapped guest page, absurd counts, NaN
// coordinates, and calls that would make the host allocate by the guest's
// numbers (run under an address-space cap). Each call returns with its error
// or draws nothing, nothing outside the guest's buffers is touched, and the
// next frame draws.

#include "vg_paths.h"
#include "vg_rows.h"
#include "vg_world.h"

#include "libraries/vg/entry_support.h"
#include "libraries/vg/path.h"

#include <support/address_space_limit.h>
#include <support/counting_new.h>

#include <gtest/gtest.h>

#include <drivers/graphics/commands.h>
#include <kernel/chunk.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavrin::gnuVG::test {
namespace {

using namespace rows;

u32 new_path(vg_world &w) { return w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u); }

// A clear to green and a small red square still land.
bool frame_draws(vg_world &w) {
    w.call(vgSeti, vg::blend_mode, 0x2001);
    w.call(vgSetfv, vg::clear_color, 4, w.put<float>({0, 1, 0, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const u32 paint = w.call(vgCreatePaint);
    w.call(vgSetColor, paint, 0xFF0000FFu);
    w.call(vgSetPaint, paint, 3u);
    const u32 p = new_path(w);
    w.call(vguRect, p, 10.0f, 10.0f, 20.0f, 20.0f);
    w.call(vgLoadIdentity);
    w.call(vgDrawPath, p, 2u);
    const std::vector<u8> px = w.read_surface();
    return px[(20 * 256 + 20) * 4] == 255 && px[(200 * 256 + 200) * 4 + 1] == 255;
}

// A run of `count` far-off closed cubics after a move: each bulges over
// 2e9 units, so the device tolerance alone would split every one into
// 2^15 points. Appended 8,192 at a time, which the world's chunk holds.
void append_far_cubics(vg_world &w, u32 path, u32 count) {
    w.call(vgAppendPathData, path, 1, w.put<u8>({2}), w.put<float>({1e9f, 1e9f}));
    const u32 run = std::min<u32>(count, 8192);
    std::vector<float> coordinates;
    for (u32 i = 0; i < run; ++i) {
        coordinates.insert(coordinates.end(), {1e9f, 3e9f, 3e9f, 3e9f, 1e9f, 1e9f});
    }
    const address commands = w.put(std::vector<u8>(run, 12));
    const address values = w.put(coordinates);
    for (u32 done = 0; done < count; done += run) {
        w.call(vgAppendPathData, path, static_cast<s32>(std::min(run, count - done)), commands, values);
    }
}

// All of them stored, and drawn without an error.
bool far_cubics_draw_quietly(vg_world &w, u32 count, u32 modes) {
    const u32 p = new_path(w);
    append_far_cubics(w, p, count);
    w.call(vgDrawPath, p, modes);
    return w.call(vgGetError) == vg::no_error && w.call(vgGetParameteri, p, 0x1604) == count + 1;
}

struct capped_case {
    const char *name;
    // Makes the hostile calls; false when what they answered is wrong.
    std::function<bool(vg_world &)> hostile;
};

// Every case in a child of its own, its world made there, then capped at 1
// GiB of address space beyond what the world uses (the address space of a
// whole test program is about 3 GiB, most of it reserved): the hostile
// calls answer as they should, and the next frame of the same program still
// draws. First in the file, so that it runs before any world of the
// program: llvmpipe's threads, once started, do not survive a fork.
TEST(vg_capped, guest_sized_work_stays_within_bounds) {
    const std::vector<capped_case> cases = {
        {"vgWritePixels of one row with stride 0 over 46341 x 46341 (8 GiB unclipped)",
         [](vg_world &w) {
             const address row = w.put(std::vector<u32>(46341, 0xFF0000FFu));
             w.call(vgWritePixels, static_cast<u32>(row), 0, static_cast<s32>(vg::sRGBA_8888), -100, -100, 46341,
                    46341);
             const std::vector<u8> px = w.read_surface();
             return w.call(vgGetError) == vg::no_error && px[(128 * 256 + 128) * 4] == 255 &&
                    px[(128 * 256 + 128) * 4 + 1] == 0;
         }},
        {"a fill of 8,000 far-off cubics (about 4 GiB unbounded)",
         [](vg_world &w) { return far_cubics_draw_quietly(w, 8000, vg::fill_path); }},
        {"a fill of 65,536 far-off cubics (16 GiB unbounded)",
         [](vg_world &w) { return far_cubics_draw_quietly(w, 65536, vg::fill_path); }},
        {"the same through a projective matrix, where no piece is left unsplit as off the surface",
         [](vg_world &w) {
             w.call(vgLoadMatrix, w.put<float>({1, 0, 1e-30f, 0, 1, 0, 0, 0, 1}));
             return far_cubics_draw_quietly(w, 65536, vg::fill_path);
         }},
        {"a stroke of 8,000 far-off cubics past its piece cap",
         [](vg_world &w) { return far_cubics_draw_quietly(w, 8000, vg::stroke_path); }},
        {"appends past a path's storage",
         [](vg_world &w) {
             // Two appends fill it; the other 998 would have taken 1 GiB.
             const u32 p = new_path(w);
             const u32 step = Path::max_segments / 2;
             const address closes = w.put(std::vector<u8>(step, 0));
             u32 refused = 0;
             for (int i = 0; i < 1000; ++i) {
                 w.call(vgAppendPathData, p, static_cast<s32>(step), closes, closes);
                 refused += w.call(vgGetError) == vg::out_of_memory_error;
             }
             const address point = w.put<float>({1, 1});
             return refused == 998 && w.call(vgGetParameteri, p, 0x1604) == Path::max_segments &&
                    w.call(vguPolygon, p, static_cast<u32>(point), 1, false) == vg::vgu_out_of_memory_error;
         }},
    };
    for (const capped_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<vg_world> w;
        const auto outcome = address_cap::run_with_address_space_headroom(
            u64{1} << 30, [&] { return w.emplace().start(); },
            [&] {
                if (!c.hostile(*w)) {
                    return 1;
                }
                return frame_draws(*w) ? 0 : 2;
            });
        EXPECT_EQ(outcome.result, 0) << "1: wrong answer, 2: the next frame failed, -1: signal "
                                     << outcome.signal << ", -2: an exception left the row";
    }
}

struct vg_hostile : ::testing::Test {
    vg_world w;
    void SetUp() override { ASSERT_TRUE(w.start()); }
    u32 error() { return w.call(vgGetError); }
    u32 path() { return new_path(w); }

    void next_frame_draws() { EXPECT_TRUE(frame_draws(w)) << "the square on the clear"; }
};

TEST_F(vg_hostile, arcs_with_extents_out_of_range) {
    const u32 p = path();
    EXPECT_EQ(w.call(vguArc, p, 128.0f, 128.0f, 50.0f, 50.0f, 0.0f, 1e30f, 0xF100), 0u) << "clamped to a turn";
    EXPECT_LE(w.call(vgGetParameteri, p, 0x1604), 4u);
    for (float bad : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
        const u32 q = path();
        EXPECT_EQ(w.call(vguArc, q, 128.0f, 128.0f, 50.0f, 50.0f, 0.0f, bad, 0xF100), 0xF001u);
        EXPECT_EQ(w.call(vguArc, q, 128.0f, 128.0f, 50.0f, 50.0f, bad, 90.0f, 0xF100), 0xF001u);
        EXPECT_EQ(w.call(vgGetParameteri, q, 0x1604), 0u);
    }
    w.call(vgDrawPath, p, 3u);
    next_frame_draws();
}

TEST_F(vg_hostile, dashes_that_never_end) {
    const u32 p = path();
    w.call(vguRect, p, 20.0f, 20.0f, 200.0f, 200.0f);
    w.call(vgSetf, vg::stroke_line_width, 3.0f);
    w.call(vgSetf, vg::stroke_dash_phase, 1e30f);
    w.call(vgSetfv, vg::stroke_dash_pattern, 2, w.put<float>({4, 2}));
    w.call(vgDrawPath, p, 1u);
    w.call(vgSetf, vg::stroke_dash_phase, 0.0f);
    w.call(vgSetfv, vg::stroke_dash_pattern, 2, w.put<float>({1e-30f, 1e-30f}));
    w.call(vgDrawPath, p, 1u);
    w.call(vgSetfv, vg::stroke_dash_pattern, 200, w.put(std::vector<float>(200, 0.5f)));
    EXPECT_EQ(w.call(vgGetVectorSize, vg::stroke_dash_pattern), 128u);
    w.call(vgDrawPath, p, 1u);
    w.call(vgSetfv, vg::stroke_dash_pattern, 0, 0u);
    next_frame_draws();
}

TEST_F(vg_hostile, blurs_out_of_range_draw_nothing) {
    const u32 source = w.call(vgCreateImage, 1, 8, 8, 1u);
    const u32 target = w.call(vgCreateImage, 1, 8, 8, 1u);
    for (float bad : {40.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        w.call(vgGaussianBlur, target, source, bad, bad, static_cast<s32>(vg::tile_fill));
        EXPECT_EQ(error(), vg::illegal_argument_error);
    }
    w.call(vgGaussianBlur, target, source, 16.0f, 16.0f, static_cast<s32>(vg::tile_fill));
    EXPECT_EQ(error(), 0u) << "the largest deviation is served";
    next_frame_draws();
}

TEST_F(vg_hostile, arrays_into_an_unmapped_page_move_nothing) {
    const address edge = w.unmapped();
    const u32 p = path();
    // Five command bytes of which two are mapped.
    EXPECT_TRUE(hle::write_guest(w.pr, edge - 2, std::vector<u8>{2, 4}.data(), 2));
    w.call(vgAppendPathData, p, 5, static_cast<u32>(edge - 2), w.put<float>({1, 2, 3, 4}));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGetParameteri, p, 0x1604), 0u);
    // Mapped commands, coordinates running off the end.
    w.call(vgAppendPathData, p, 2, w.put<u8>({2, 4}), static_cast<u32>(edge - 8));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgGetParameteri, p, 0x1604), 0u);

    const u32 image = w.call(vgCreateImage, 1, 16, 16, 1u);
    // The last row would end past the page.
    const address pixels = edge - 16 * 64 + 32;
    const std::vector<u8> before = w.get<u8>(pixels, 16 * 64 - 32);
    w.call(vgGetImageSubData, image, static_cast<u32>(pixels), 64, 1, 0, 0, 16, 16);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    EXPECT_EQ(w.get<u8>(pixels, before.size()), before) << "nothing written";
    w.call(vgImageSubData, image, static_cast<u32>(pixels), 64, 1, 0, 0, 16, 16);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    // A negative stride running below the chunk's start.
    w.call(vgImageSubData, image, static_cast<u32>(w.base + 16), -64, 1, 0, 0, 16, 16);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgReadPixels, static_cast<u32>(edge - 4), 4, 1, 0, 0, 2, 1);
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgLoadMatrix, static_cast<u32>(edge - 20));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    w.call(vgSetfv, vg::clear_color, 4, static_cast<u32>(edge - 8));
    EXPECT_EQ(error(), vg::illegal_argument_error);
    next_frame_draws();
}

// What an entry writes back is checked for writing: outputs in pages the
// guest may only read give VG_ILLEGAL_ARGUMENT_ERROR, not silence.
TEST_F(vg_hostile, outputs_into_read_only_pages_are_refused) {
    kernel::chunk *ro = w.kern->create<kernel::chunk>(w.kern->get_memory_system(), w.pr, "ro", 0, 0, 0x1000,
        prot::read, kernel::chunk_type::disconnected, kernel::chunk_access::local, kernel::chunk_attrib::none);
    ASSERT_TRUE(ro && ro->commit(0, 0x1000));
    const u32 at = static_cast<u32>(ro->base(w.pr));
    const u32 p = path();
    w.call(vguRect, p, 10.0f, 10.0f, 20.0f, 20.0f);
    const u32 image = w.call(vgCreateImage, 1, 16, 16, 1u);
    struct row {
        const char *name;
        std::function<void()> call;
    };
    const row rows[] = {
        {"vgGetMatrix", [&] { w.call(vgGetMatrix, at); }},
        {"vgPathBounds", [&] { w.call(vgPathBounds, p, at, at + 4, at + 8, at + 12); }},
        {"vgReadPixels", [&] { w.call(vgReadPixels, at, 8, 1, 0, 0, 2, 1); }},
        {"vgGetImageSubData", [&] { w.call(vgGetImageSubData, image, at, 64, 1, 0, 0, 16, 16); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        error();
        r.call();
        EXPECT_EQ(error(), vg::illegal_argument_error);
    }
    next_frame_draws();
}

TEST_F(vg_hostile, absurd_counts) {
    const u32 p = path();
    const address bytes = w.put(std::vector<u8>(64, 4));
    const address floats = w.put(std::vector<float>(64, 1.0f));
    for (s32 count : {-1, 0x7FFFFFFF}) {
        w.call(vgAppendPathData, p, count, bytes, floats);
        EXPECT_EQ(error(), vg::illegal_argument_error) << count;
        w.call(vgSetfv, vg::stroke_dash_pattern, count, floats);
        w.call(vgSetiv, vg::scissor_rects, count, floats);
        w.call(vgModifyPathCoords, p, 0, count, floats);
        EXPECT_EQ(w.call(vguPolygon, p, floats, count, true), 0xF001u);
        const u32 font = w.call(vgCreateFont, count);
        w.call(vgDrawGlyphs, font, count, bytes, floats, floats, 2u, false);
        w.call(vgSetParameterfv, w.call(vgCreatePaint), 0x1A03, count, floats);
    }
    EXPECT_EQ(w.call(vgGetParameteri, p, 0x1604), 0u);
    next_frame_draws();
}

TEST_F(vg_hostile, nan_coordinates_end_the_drawing_quietly) {
    const u32 p = path();
    const float nan = std::nanf("");
    w.call(vgAppendPathData, p, 3, w.put<u8>({2, 4, 4}), w.put<float>({0, 0, nan, 5, 10, 10}));
    w.call(vgDrawPath, p, 3u);
    EXPECT_EQ(error(), 0u);
    const address bounds = w.put<float>({7, 7, 7, 7});
    w.call(vgPathBounds, p, bounds, bounds + 4, bounds + 8, bounds + 12);
    EXPECT_EQ(w.get<float>(bounds, 4), (std::vector<float>{7, 7, 7, 7})) << "no bounds for NaN";
    w.call(vgTranslate, nan, 0.0f);
    const u32 q = path();
    w.call(vguRect, q, 10.0f, 10.0f, 20.0f, 20.0f);
    w.call(vgDrawPath, q, 3u);
    const u32 image = w.call(vgCreateImage, 1, 8, 8, 1u);
    w.call(vgDrawImage, image);
    next_frame_draws();
}


// A fill whose triangles would pass what one fill may hold draws nothing
// and answers out of memory; one within it draws, and the next frame does.
TEST_F(vg_hostile, a_fill_past_what_it_may_emit_is_out_of_memory) {
    struct comb_case {
        int bars;
        u32 answer;
    };
    for (const comb_case c : {comb_case{2000, vg::out_of_memory_error}, comb_case{300, vg::no_error}}) {
        SCOPED_TRACE(c.bars);
        w.call(vgSetfv, vg::clear_color, 4, w.put<float>({0, 1, 0, 1}));
        w.call(vgClear, 0, 0, 256, 256);
        const u32 paint = w.call(vgCreatePaint);
        w.call(vgSetColor, paint, 0xFF0000FFu);
        w.call(vgSetPaint, paint, 3u);
        w.call(vgLoadIdentity);
        const u32 p = path();
        append_comb(w, p, c.bars);
        ASSERT_EQ(error(), vg::no_error);
        w.call(vgDrawPath, p, 2u);
        EXPECT_EQ(error(), c.answer);
        const std::vector<u8> px = w.read_surface();
        int red = 0;
        for (std::size_t i = 0; i < px.size(); i += 4) {
            red += px[i] == 255;
        }
        if (c.answer == vg::no_error) {
            EXPECT_GT(red, 256 * 250 / 4) << "the comb's teeth";
        } else {
            EXPECT_EQ(red, 0);
        }
        w.call(vgDestroyPath, p);
        next_frame_draws();
    }
}

// What a row lets out is answered on the context, and the row returns its
// failure value: nothing leaves it.
u32 throwing_row(system *, u32 kind) {
    switch (kind) {
    case 0:
        throw std::bad_alloc();
    case 1:
        throw std::length_error("vector");
    case 2:
        throw IDAllocator<u32>::NoIDAvailable();
    case 3:
        throw Object::ObjectImproperlyCreated();
    case 4:
        throw 42;
    case 5:
        throw CoordinateIsNaN{};
    default:
        return 1;
    }
}

TEST_F(vg_hostile, every_exception_a_row_lets_out_is_answered) {
    struct answer_case {
        u32 kind;
        u32 error;
    };
    const answer_case cases[] = {
        {0, vg::out_of_memory_error}, {1, vg::out_of_memory_error}, {2, vg::out_of_memory_error},
        {3, vg::out_of_memory_error}, {4, vg::out_of_memory_error}, {5, vg::no_error},
    };
    using row = guarded_row<&throwing_row, 0xF002>;
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.kind);
        u32 result = 0;
        EXPECT_NO_THROW(result = row::call(w.w.sys.get(), c.kind));
        EXPECT_EQ(result, 0xF002u);
        EXPECT_EQ(error(), c.error);
    }
    EXPECT_EQ(row::call(w.w.sys.get(), 9), 1u);
    // The same answer inside a row.
    EXPECT_EQ(guarded(*w.context, 7, [] { return throwing_row(nullptr, 0); }), 7);
    EXPECT_EQ(error(), vg::out_of_memory_error);
    next_frame_draws();
}



// A new image whose recording runs out of memory at any of its commands
// leaves the pooled texture it took in the pool, no copy of its zeros
// behind, and the current target bound with the clear framebuffer's texel
// attached again. The builder's list is filled to k commands short of its
// room, and the growth that follows (an array no pool keeps) is refused.
TEST_F(vg_hostile, an_image_whose_recording_runs_out_of_memory_gives_its_texture_and_target_back) {
    struct size_case {
        const char *name;
        s32 side;
    };
    const size_case cases[] = {
        {"zeros in the create command", 1000},
        {"cleared on the GPU", 1100},
    };
    namespace cn = tavrin::test::counting_new;
    GraphicState state{w.driver(), &w.disp->get_egl_controller()->vg_shaderman()};
    drivers::graphics_command_builder &b = w.context->cmd_builder;
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.name);
        Context::FrameBuffer made;
        ASSERT_TRUE(w.context->create_framebuffer(state, &made, vg::sRGBA_8888, c.side, c.side,
                                                  vg::image_quality_faster, false, true));
        w.context->delete_framebuffer(state, &made);
        const std::size_t pooled = w.context->pooled_textures();
        ASSERT_GE(pooled, 1u);
        bool refused = true;
        for (u64 k = 0; refused && k < 16; ++k) {
            SCOPED_TRACE(k);
            w.context->flush_to_driver(state, false);
            while (b.capacity() < 40000 || b.size() != b.capacity() - k) {
                b.set_color_mask(15);
            }
            const u64 before = b.size();
            Context::FrameBuffer fb;
            const long long held = cn::live_bytes.load();
            cn::refuse_next_at_least = std::size_t{8} << 20;
            try {
                refused = !w.context->create_framebuffer(state, &fb, vg::sRGBA_8888, c.side, c.side,
                                                         vg::image_quality_faster, false, true);
            } catch (const std::bad_alloc &) {
                refused = true;
            }
            cn::refuse_next_at_least = 0;
            const drivers::command_list &list = b.list();
            u64 attached = 0;
            // A copy: a delete below records into the list, which may move.
            std::optional<drivers::command> last_bind;
            for (u64 i = before; i < list.size_; ++i) {
                const drivers::command &cmd = list.commands_[i];
                attached += cmd.opcode_ == drivers::graphics_driver_set_framebuffer_color_buffer;
                if (cmd.opcode_ == drivers::graphics_driver_bind_framebuffer ||
                    cmd.opcode_ == drivers::graphics_driver_bind_bitmap) {
                    last_bind = cmd;
                }
            }
            if (refused) {
                EXPECT_EQ(w.context->pooled_textures(), pooled) << "the pool keeps the texture";
                EXPECT_LT(cn::live_bytes.load() - held, 1 << 20) << "no zero bytes are left owned by nothing";
            } else {
                EXPECT_EQ(w.context->pooled_textures(), pooled - 1);
                w.context->delete_framebuffer(state, &fb);
            }
            EXPECT_EQ(attached % 2, 0u) << "each image attached to the clear framebuffer is detached";
            if (last_bind) {
                EXPECT_EQ(last_bind->opcode_, drivers::graphics_driver_bind_bitmap) << "the surface is bound again";
                EXPECT_EQ(last_bind->data_[0], w.surface->driver_bitmap);
            }
        }
        EXPECT_FALSE(refused) << "the recording ends within the commands tried";
    }
    w.context->flush_to_driver(state, false);
    next_frame_draws();
}

TEST_F(vg_hostile, blurs_of_ever_new_sizes_keep_a_few_temporaries) {
    const u32 bright = 0xFFFFFFFFu;
    u32 last = 0;
    for (s32 n = 8; n < 20; ++n) {
        const u32 source = w.call(vgCreateImage, 1, n, n, 4u);
        last = w.call(vgCreateImage, 1, n, n, 4u);
        w.call(vgImageSubData, source, w.put(std::vector<u32>(static_cast<std::size_t>(n) * n, bright)), n * 4, 1, 0,
               0, n, n);
        w.call(vgGaussianBlur, last, source, 1.0f, 1.0f, static_cast<s32>(vg::tile_fill));
        EXPECT_LE(w.context->pooled_temporaries(), Context::max_pooled_temporaries) << n;
        w.call(vgDestroyImage, source);
    }
    EXPECT_EQ(error(), 0u);
    // Blurs on textures the evicted ones gave back still land.
    const address out = w.put(std::vector<u32>(19 * 19, 0));
    w.call(vgGetImageSubData, last, out, 19 * 4, 1, 0, 0, 19, 19);
    const u32 middle = w.get<u32>(out, 19 * 19)[9 * 19 + 9];
    for (int shift = 0; shift < 32; shift += 8) {
        EXPECT_GE((middle >> shift) & 0xFF, 0xF0u) << "the middle of a bright square, " << std::hex << middle;
    }
    next_frame_draws();
}

TEST_F(vg_hostile, sizes_near_2_31_and_nan_colours_convert_in_range) {
    const s32 most = static_cast<s32>(w.call(vgGeti, vg::max_image_width));
    const std::pair<s32, s32> sizes[] = {
        {0x7FFFFFFF, 1}, {1, 0x7FFFFFFF}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x40000001, 0x40000001}, {most + 1, 1},
    };
    for (const auto &[width, height] : sizes) {
        EXPECT_EQ(w.call(vgCreateMaskLayer, width, height), 0u) << width << " x " << height;
        EXPECT_EQ(error(), vg::illegal_argument_error);
    }
    EXPECT_NE(w.call(vgCreateMaskLayer, 64, 64), 0u);
    EXPECT_EQ(error(), 0u);

    const u32 paint = w.call(vgCreatePaint);
    w.call(vgSetParameterfv, paint, 0x1A01, 4, w.put<float>({std::nanf(""), 0.5f, 1.0f, 2.0f}));
    EXPECT_EQ(w.call(vgGetColor, paint), 0x0080FFFFu) << "NaN packs as 0";
    next_frame_draws();
}

// A NaN path, or a NaN path matrix, ends vgRenderToMask inside its drawing:
// the paints, blending, masking and the render target it changed are put
// back all the same.
TEST_F(vg_hostile, render_to_mask_gives_its_state_back_when_a_nan_ends_it) {
    const float nan = std::nanf("");
    const float nan_matrix[9] = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
    struct nan_case {
        const char *name;
        bool nan_path;
    };
    const nan_case cases[] = {{"a NaN coordinate", true}, {"a NaN matrix", false}};
    for (const nan_case &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 paint = w.call(vgCreatePaint);
        w.call(vgSetColor, paint, 0x0000FFFFu);
        w.call(vgSetPaint, paint, 3u);
        w.call(vgSeti, vg::blend_mode, 0x2001);
        w.call(vgSeti, vg::masking, 1);
        const u32 p = path();
        if (c.nan_path) {
            w.call(vgAppendPathData, p, 3, w.put<u8>({2, 4, 4}), w.put<float>({0, 0, nan, 5, 10, 10}));
        } else {
            w.call(vguRect, p, 10.0f, 10.0f, 20.0f, 20.0f);
            w.call(vgLoadMatrix, w.put(std::vector<float>(nan_matrix, nan_matrix + 9)));
        }
        w.call(vgRenderToMask, p, 2u, static_cast<s32>(vg::set_mask));
        EXPECT_EQ(error(), 0u) << "ended quietly";
        EXPECT_EQ(w.call(vgGetPaint, 2), paint);
        EXPECT_EQ(w.call(vgGetPaint, 1), paint);
        EXPECT_EQ(error(), 0u);
        EXPECT_EQ(w.call(vgGeti, vg::masking), 1u);
        EXPECT_EQ(w.call(vgGeti, vg::blend_mode), 0x2001u);
        w.call(vgSeti, vg::masking, 0);
        w.call(vgLoadIdentity);
        next_frame_draws();
    }
}

} // namespace
} // namespace tavrin::gnuVG::test
