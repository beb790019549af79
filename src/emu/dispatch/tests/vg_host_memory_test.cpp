// The OpenVG rows whose guest values size host storage (paths' segments and
// coordinates, images, mask layers, a fill's triangles, blur temporaries,
// font tables, and every object's entry) charge it to the calling process's
// account: a guest that makes object after object is refused with
// VG_OUT_OF_MEMORY_ERROR at the budget, in a child capped at 4 GiB of
// address space, while its host memory stays near the budget; a small
// request still succeeds after the refusal, and destroying the objects
// gives the budget back.

#include "host_memory_loop.h"
#include "vg_paths.h"
#include "vg_rows.h"
#include "vg_world.h"

#include "libraries/egl/egl_snapshot.h"
#include "libraries/vg/context.h"
#include "libraries/vg/gvg_allocator.h"

#include "support/address_space_limit.h"

#include <common/host_memory_ledger.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace tavrin::gnuVG::test {
namespace {

using namespace rows;

constexpr u64 mib = 1ull << 20;
// Not a multiple of any object's charge: a small request fits after the refusal.
constexpr u64 budget = 50 * mib + 256 * 1024;
// Beyond the budget: the world's own growth while the rows run (command
// lists, driver bookkeeping, the guest data read for an append).
constexpr u64 resident_margin = 96 * mib;
constexpr u64 entry = Context::object_entry_bytes;

using host_memory_test::resident_bytes;
using creation_row = host_memory_test::creation_row<vg_world>;

u64 held(vg_world &w) { return w.kern->host_memory_account(w.pr)->held(); }
u32 error(vg_world &w) { return w.call(vgGetError); }
void set_budget(vg_world &w, u64 per_process) { w.kern->host_memory().set_limits({per_process, 4 * per_process}); }

// Line segments with their coordinates in guest memory, put there once.
struct line_run {
    u32 segments = 0;
    address commands = 0;
    address coordinates = 0;

    line_run(vg_world &w, u32 count)
        : segments(count)
        , commands(w.put(std::vector<u8>(count, 4)))
        , coordinates(w.put(std::vector<float>(2 * static_cast<std::size_t>(count), 7.0f))) {}
};

// A float path with the run appended; the path's handle (0 when not made)
// and the error.
std::pair<u32, u32> path_with(vg_world &w, const line_run &run) {
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    if (path == 0) {
        return {0, error(w)};
    }
    w.call(vgAppendPathData, path, static_cast<s32>(run.segments), run.commands, run.coordinates);
    return {path, error(w)};
}

// A row whose objects are made by `make` (a handle, 0 when refused) and
// destroyed by `destroy_row`.
creation_row handle_row(const char *name, u64 charge_each, u32 destroy_row,
                        std::function<u32(vg_world &, bool small)> make) {
    auto handles = std::make_shared<std::vector<u32>>();
    return {name, charge_each, vg::out_of_memory_error,
            [handles, make](vg_world &w, bool small) {
                const u32 made = make(w, small);
                const u32 e = error(w);
                if (made != 0) {
                    handles->push_back(made);
                }
                return made == 0 && e == 0 ? ~0u : e;
            },
            [handles, destroy_row](vg_world &w) {
                for (const u32 handle : *handles) {
                    w.call(destroy_row, handle);
                }
                handles->clear();
            }};
}

creation_row path_row() {
    // 16,384 line segments a path: a byte of command, the start of its
    // coordinates and two floats each.
    static constexpr u32 segments = 16384;
    auto runs = std::make_shared<std::vector<line_run>>();
    auto handles = std::make_shared<std::vector<u32>>();
    return {"paths", entry + segments * (1 + 8 + 8), vg::out_of_memory_error,
            [runs, handles](vg_world &w, bool small) {
                if (runs->empty()) {
                    runs->emplace_back(w, segments);
                    runs->emplace_back(w, 16);
                }
                const auto [path, e] = path_with(w, (*runs)[small ? 1 : 0]);
                if (path != 0) {
                    // A refused append leaves an empty path behind.
                    handles->push_back(path);
                }
                return e;
            },
            [handles](vg_world &w) {
                for (const u32 handle : *handles) {
                    w.call(vgDestroyPath, handle);
                }
                handles->clear();
            }};
}

creation_row image_row() {
    // 256 x 256 images, 4 bytes a texel in the driver.
    return handle_row("images", entry + 256 * 256 * 4, vgDestroyImage, [](vg_world &w, bool small) {
        const s32 side = small ? 8 : 256;
        return w.call(vgCreateImage, vg::sRGBA_8888, side, side, vg::image_quality_better);
    });
}

creation_row mask_layer_row() {
    return handle_row("mask layers", entry + 256 * 256 * 4, vgDestroyMaskLayer, [](vg_world &w, bool small) {
        const s32 side = small ? 8 : 256;
        return w.call(vgCreateMaskLayer, side, side);
    });
}

TEST(vg_host_memory, each_creation_row_is_refused_at_the_budget_and_destroying_gives_it_back) {
    for (const creation_row &row : {path_row(), image_row(), mask_layer_row()}) {
        SCOPED_TRACE(row.name);
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            vg_world w;
            if (!w.start()) {
                return 1;
            }
            set_budget(w, budget);
            return host_memory_test::loop_until_refused(w, row, budget, resident_margin, [&] { return held(w); });
        });
        EXPECT_EQ(outcome.result, 0) << host_memory_test::loop_results << outcome.signal;
    }
}

// Destroyed images leave their textures in the context's pool for reuse:
// the pool keeps no image of their size, so that the budget they gave back
// can be spent on paths without the host holding both.
TEST(vg_host_memory, pooled_textures_keep_no_storage_of_the_images_that_went) {
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [] {
        constexpr u64 large_budget = 200 * mib;
        vg_world w;
        if (!w.start()) {
            return 1;
        }
        set_budget(w, large_budget);
        const u64 resident_before = resident_bytes();
        const creation_row images = image_row();
        const creation_row paths = path_row();
        for (const creation_row *row : {&images, &paths}) {
            u64 made = 0;
            while (made <= large_budget / row->charge_each && row->make(w, false) == 0) {
                ++made;
            }
            if (made + 1 < large_budget / row->charge_each) {
                return 2; // refused early
            }
            if (row == &images) {
                row->free_all(w);
                w.call(vgFlush);
            }
        }
        return !host_memory_test::resident_is_measured ||
                       resident_bytes() <= resident_before + large_budget + resident_margin
                   ? 0
                   : 3;
    });
    EXPECT_EQ(outcome.result, 0) << "1: no world, 2: refused early, 3: resident past the budget; -1: signal "
                                 << outcome.signal;
}

class vg_host_memory_world : public ::testing::Test {
protected:
    vg_world w;
    void SetUp() override { ASSERT_TRUE(w.start()); }
};

// An append that grows a path's storage past the budget is refused whole:
// the path keeps what it had, and its segment count says so.
TEST_F(vg_host_memory_world, a_refused_append_leaves_the_path_as_it_was) {
    const line_run run(w, 4096);
    const auto [path, e] = path_with(w, run);
    ASSERT_NE(path, 0u);
    ASSERT_EQ(e, vg::no_error);
    const u64 with_one_run = held(w);
    // The next append doubles the storage; the budget holds less.
    set_budget(w, with_one_run + 4096 * 17 / 2);
    w.call(vgAppendPathData, path, 4096, run.commands, run.coordinates);
    EXPECT_EQ(error(w), vg::out_of_memory_error);
    EXPECT_EQ(w.call(vgGetParameteri, path, 0x1604), 4096u) << "VG_PATH_NUM_SEGMENTS";
    EXPECT_EQ(held(w), with_one_run);
    set_budget(w, with_one_run + 4096 * 17 * 2);
    w.call(vgAppendPathData, path, 4096, run.commands, run.coordinates);
    EXPECT_EQ(error(w), vg::no_error);
    EXPECT_EQ(w.call(vgGetParameteri, path, 0x1604), 8192u);
    w.call(vgDestroyPath, path);
}

// Arcs become several curves each in the simplified form a path is drawn
// and measured from: that form is charged when it is made, and a path whose
// form the budget cannot hold measures and draws nothing.
TEST_F(vg_host_memory_world, a_simplified_form_past_the_budget_is_not_kept) {
    std::vector<u8> commands{2};
    std::vector<float> coordinates{0, 0};
    for (int i = 0; i < 4096; ++i) {
        commands.push_back(20); // VG_SCWARC_TO
        const float x = i % 2 ? 0.0f : 100.0f;
        coordinates.insert(coordinates.end(), {50, 50, 0, x, 0});
    }
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    w.call(vgAppendPathData, path, static_cast<s32>(commands.size()), w.put(commands), w.put(coordinates));
    ASSERT_EQ(error(w), vg::no_error);
    const u64 before = held(w);
    set_budget(w, before + 16 * 1024);
    const address box = w.put<float>({-1, -1, -1, -1});
    w.call(vgPathBounds, path, box, box + 4, box + 8, box + 12);
    EXPECT_EQ(error(w), vg::out_of_memory_error);
    EXPECT_EQ(w.get<float>(box + 8, 1)[0], 0.0f) << "no width measured";
    EXPECT_EQ(held(w), before);
    set_budget(w, before + 4 * mib);
    w.call(vgPathBounds, path, box, box + 4, box + 8, box + 12);
    EXPECT_EQ(error(w), vg::no_error);
    EXPECT_EQ(w.get<float>(box + 8, 1)[0], 100.0f);
    EXPECT_GT(held(w), before + 4096 * 28) << "a curve of 28 bytes an arc at least";
    w.call(vgDestroyPath, path);
    EXPECT_LT(held(w), before);
}

// A child image shares its parent's storage: it charges its entry alone,
// and the storage goes back only when the last of them goes.
TEST_F(vg_host_memory_world, a_child_image_charges_only_its_entry) {
    const u64 before = held(w);
    const u32 parent = w.call(vgCreateImage, vg::sRGBA_8888, 128, 64, vg::image_quality_better);
    ASSERT_NE(parent, 0u);
    EXPECT_EQ(held(w), before + entry + 128 * 64 * 4);
    const u32 child = w.call(vgChildImage, parent, 8, 8, 32, 32);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(held(w), before + 2 * entry + 128 * 64 * 4);
    w.call(vgDestroyImage, parent);
    EXPECT_EQ(held(w), before + entry + 128 * 64 * 4) << "the child keeps the storage";
    w.call(vgDestroyImage, child);
    EXPECT_EQ(held(w), before);
}

// Images past the budget are refused with VG_INVALID_HANDLE and
// VG_OUT_OF_MEMORY_ERROR whatever their size; one within it is made.
TEST_F(vg_host_memory_world, an_image_past_the_budget_is_refused_as_out_of_memory) {
    set_budget(w, held(w) + 4 * mib);
    EXPECT_EQ(w.call(vgCreateImage, vg::sRGBA_8888, 2048, 2048, vg::image_quality_better), 0u);
    EXPECT_EQ(error(w), vg::out_of_memory_error);
    EXPECT_EQ(w.call(vgCreateMaskLayer, 2048, 2048), 0u);
    EXPECT_EQ(error(w), vg::out_of_memory_error);
    const u32 image = w.call(vgCreateImage, vg::sRGBA_8888, 512, 512, vg::image_quality_better);
    EXPECT_NE(image, 0u);
    EXPECT_EQ(error(w), vg::no_error);
}

// The surface's mask and its two temporaries are made when masking is
// first turned on: past the budget masking stays off and says why, none of
// them is kept, and the surface is not touched (the mask is cleared only
// once it is bound, which its depth-stencil may not let it be).
TEST_F(vg_host_memory_world, the_surface_mask_past_the_budget_stays_off) {
    w.call(vgSetfv, vg::clear_color, 4, w.put<float>({0, 1, 0, 1}));
    w.call(vgClear, 0, 0, 256, 256);
    const u64 before = held(w);
    for (const u64 textures : {3, 1}) {
        SCOPED_TRACE(textures);
        set_budget(w, before + textures * 256 * 256 * 4);
        w.call(vgSeti, vg::masking, 1);
        EXPECT_EQ(error(w), vg::out_of_memory_error);
        EXPECT_EQ(w.call(vgGeti, vg::masking), 0u);
        EXPECT_EQ(held(w), before);
        const std::vector<u8> px = w.read_surface();
        EXPECT_EQ(px[(128 * 256 + 128) * 4 + 1], 255) << "still green";
    }
    set_budget(w, before + 64 * mib);
    w.call(vgSeti, vg::masking, 1);
    EXPECT_EQ(error(w), vg::no_error);
    EXPECT_EQ(w.call(vgGeti, vg::masking), 1u);
    // The mask drawn into once has its depth-stencil too.
    EXPECT_EQ(held(w), before + 4 * 256 * 256 * 4);
}

// The largest image a guest may ask for is the phone's, whatever the host's
// textures allow.
TEST_F(vg_host_memory_world, images_stay_at_the_phones_largest_side) {
    EXPECT_EQ(w.call(vgGeti, vg::max_image_width), 2048u);
    EXPECT_EQ(w.call(vgGeti, vg::max_image_height), 2048u);
    EXPECT_EQ(w.call(vgCreateImage, vg::sRGBA_8888, 4096, 16, vg::image_quality_better), 0u);
    EXPECT_EQ(error(w), vg::illegal_argument_error);
    EXPECT_EQ(w.call(vgCreateMaskLayer, 16, 4096), 0u);
    EXPECT_EQ(error(w), vg::illegal_argument_error);
}

// A comb crossed by 100 bars: a path of few segments whose fill emits some
// 200,000 triangles.
u32 comb(vg_world &w) {
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    append_comb(w, path, 100);
    return path;
}

// What a fill emits is charged while it lasts: past the budget it draws
// nothing and answers out of memory, within it it draws, and either way
// nothing stays charged after it.
TEST_F(vg_host_memory_world, a_fill_is_charged_for_its_triangles_while_it_lasts) {
    const u32 path = comb(w);
    ASSERT_EQ(error(w), vg::no_error);
    const u32 paint = w.call(vgCreatePaint);
    w.call(vgSetColor, paint, 0xFF0000FFu);
    w.call(vgSetPaint, paint, 3u);
    w.call(vgLoadIdentity);
    // The path's simplified form is made (and charged) before the fills.
    const address box = w.alloc(16);
    w.call(vgPathBounds, path, box, box + 4, box + 8, box + 12);
    const u64 before = held(w);
    set_budget(w, before + 4 * mib);
    const u64 heap_calls = GvgAllocator::heap_calls();
    w.call(vgDrawPath, path, 2u);
    EXPECT_EQ(error(w), vg::out_of_memory_error);
    EXPECT_EQ(held(w), before);
    // Near the budget the arrays still grow by large steps, not an element
    // at a time.
    EXPECT_LT(GvgAllocator::heap_calls() - heap_calls, 200u);
    std::vector<u8> px = w.read_surface();
    int red = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        red += px[i] == 255;
    }
    EXPECT_EQ(red, 0);
    set_budget(w, before + 256 * mib);
    w.call(vgDrawPath, path, 2u);
    EXPECT_EQ(error(w), vg::no_error);
    EXPECT_EQ(held(w), before);
    px = w.read_surface();
    red = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        red += px[i] == 255;
    }
    EXPECT_GT(red, 256 * 250 / 4) << "the comb's teeth";
}

// A blur's temporary is charged while it lives (the pool keeps it for the
// next blur of its size): past the budget the blur answers out of memory.
TEST_F(vg_host_memory_world, a_blur_temporary_is_charged_while_it_lives) {
    const u32 source = w.call(vgCreateImage, vg::sRGBA_8888, 512, 512, vg::image_quality_better);
    const u32 target = w.call(vgCreateImage, vg::sRGBA_8888, 512, 512, vg::image_quality_better);
    ASSERT_NE(source, 0u);
    ASSERT_NE(target, 0u);
    const u64 before = held(w);
    set_budget(w, before + 512 * 512 * 4);
    w.call(vgGaussianBlur, target, source, 2.0f, 2.0f, static_cast<s32>(vg::tile_fill));
    EXPECT_EQ(error(w), vg::out_of_memory_error);
    set_budget(w, before + 64 * mib);
    w.call(vgGaussianBlur, target, source, 2.0f, 2.0f, static_cast<s32>(vg::tile_fill));
    EXPECT_EQ(error(w), vg::no_error);
    // The target's depth-stencil, and the pooled temporary with its own.
    EXPECT_EQ(held(w), before + 3 * 512 * 512 * 4);
}

// A font's table of glyphs grows with the indices a guest sets: past the
// budget a new index is refused, an index already set is not.
TEST_F(vg_host_memory_world, a_font_table_past_the_budget_is_refused) {
    const u32 font = w.call(vgCreateFont, 0);
    const u32 path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    ASSERT_NE(font, 0u);
    const address origin = w.put<float>({0, 0});
    set_budget(w, held(w) + 64 * 1024);
    u32 index = 0;
    while (index < 100000) {
        w.call(vgSetGlyphToPath, font, index, path, false, origin, origin);
        if (error(w) != vg::no_error) {
            break;
        }
        ++index;
    }
    EXPECT_GT(index, 100u);
    EXPECT_LT(index, 100000u);
    EXPECT_EQ(w.call(vgGetParameteri, font, 0x2F00), index) << "VG_FONT_NUM_GLYPHS: the refused one is not set";
    w.call(vgSetGlyphToPath, font, 0u, path, false, origin, origin);
    EXPECT_EQ(error(w), vg::no_error);
    const u64 with_table = held(w);
    w.call(0x1446, font); // vgDestroyFont
    EXPECT_LT(held(w), with_table);
}

// A saved state brings each object back as it was at the save: what its
// storage holds on the process's account comes back with it, whatever grew
// or went in between.
TEST_F(vg_host_memory_world, a_load_gives_the_account_what_the_objects_held_at_the_save) {
    dispatch::egl_controller &egl = *w.disp->get_egl_controller();
    const line_run run(w, 4096);
    const u32 empty_path = w.call(vgCreatePath, 0, 3, 1.0f, 0.0f, 0, 0, 0u);
    const auto made = path_with(w, run);
    const u32 full_path = made.first;
    const u32 font = w.call(vgCreateFont, 0);
    ASSERT_NE(empty_path, 0u);
    ASSERT_NE(full_path, 0u);
    ASSERT_NE(font, 0u);
    ASSERT_EQ(made.second, vg::no_error);
    const address origin = w.put<float>({0, 0});
    const struct {
        const char *name;
        std::function<void()> after_save;
    } cases[] = {
        {"a path grown", [&] { w.call(vgAppendPathData, empty_path, 4096, run.commands, run.coordinates); }},
        {"a path grown past its room",
         [&] {
             for (int i = 0; i < 3; ++i) {
                 w.call(vgAppendPathData, full_path, 4096, run.commands, run.coordinates);
             }
         }},
        {"the mask and its temporaries made", [&] { w.call(vgSeti, vg::masking, 1); }},
        {"glyphs set",
         [&] {
             for (u32 index = 0; index < 256; ++index) {
                 w.call(vgSetGlyphToPath, font, index, full_path, false, origin, origin);
             }
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        w.call(vgFlush);
        const std::shared_ptr<dispatch::graphics_snapshot> saved = egl.capture_snapshot();
        ASSERT_NE(saved, nullptr);
        const u64 at_save = held(w);
        c.after_save();
        ASSERT_EQ(error(w), vg::no_error);
        ASSERT_GT(held(w), at_save);
        ASSERT_TRUE(egl.restore_snapshot(*saved));
        w.call(vgFlush);
        EXPECT_EQ(held(w), at_save);
    }
    // A path brought back grows again from its saved segments.
    w.call(vgAppendPathData, full_path, 4096, run.commands, run.coordinates);
    EXPECT_EQ(error(w), vg::no_error);
    EXPECT_EQ(w.call(vgGetParameteri, full_path, 0x1604), 8192u) << "VG_PATH_NUM_SEGMENTS";
}

// A saved state's copy counts each image's texture once, a child sharing
// its parent's.
TEST_F(vg_host_memory_world, a_graphics_copy_counts_the_images_it_copies) {
    dispatch::egl_controller &egl = *w.disp->get_egl_controller();
    w.call(vgFlush);
    const std::shared_ptr<dispatch::graphics_snapshot> before = egl.capture_snapshot();
    ASSERT_NE(before, nullptr);
    const u32 parent = w.call(vgCreateImage, vg::sRGBA_8888, 256, 128, vg::image_quality_better);
    ASSERT_NE(parent, 0u);
    ASSERT_NE(w.call(vgChildImage, parent, 8, 8, 32, 32), 0u);
    w.call(vgFlush);
    const std::shared_ptr<dispatch::graphics_snapshot> after = egl.capture_snapshot();
    ASSERT_NE(after, nullptr);
    const u64 texture = 256 * 128 * 4;
    EXPECT_GE(after->memory_size(), before->memory_size() + texture);
    EXPECT_LT(after->memory_size(), before->memory_size() + 2 * texture);
}

} // namespace
} // namespace tavrin::gnuVG::test
