// Stored text commands replayed through a server font's glyph atlas into a
// driver that keeps its bitmaps, uploads and draws: alignment by the right
// advances, uploads only for new glyphs, the atlas following the display
// scale, and fonts kept alive by the commands that name them.
#include <services/fbs/font.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/store.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include "fbs_font_files.h"
#include "fbs_world.h"
#include "text_ink.h"
#include "window_world.h"

#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/ogl_driver_harness.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;

namespace {

// Every glyph a 4 x 6 box one pixel right of the pen, 10 pixels of advance
// in its atlas record; the adapter's own advances come from a table.
class box_adapter : public font_file_adapter_base {
public:
    bool scalable = true;
    std::map<u32, u32> advances;
    std::vector<u32> atlas_sizes;

    u32 get_glyph_advance(u64, u32 code, u32, bool) override {
        const auto it = advances.find(code);
        return it == advances.end() ? 0xFFFFFFFF : it->second;
    }
    bool is_valid() const override { return true; }
    bool vectorizable() const override { return scalable; }
    bool get_face_attrib(u64, open_font_face_attrib &) override { return false; }
    u8 *get_glyph_bitmap(u64, u32, u32, s32 *, s32 *, u32 &, glyph_bitmap_type *,
        open_font_character_metric &) override {
        return nullptr;
    }
    void free_glyph_bitmap(u8 *) override {}
    glyph_bitmap_type get_output_bitmap_type() const override { return glyph_bitmap_type::antialiased; }
    bool does_glyph_exist(u64, u32, u32) override { return true; }
    bool measure_atlas_glyphs(u64, const s32 *, u64 count, u32 metric, vec2 *sizes) override {
        atlas_sizes.push_back(metric);
        for (u64 i = 0; i < count; i++) {
            sizes[i] = vec2(4, 6);
        }
        return true;
    }
    bool render_atlas_glyphs(u64, const s32 *, u64 count, u32, u8 *, vec2, const vec2 *positions,
        character_info *infos) override {
        for (u64 i = 0; i < count; i++) {
            const vec2 p = positions[i];
            infos[i] = {static_cast<u16>(p.x), static_cast<u16>(p.y), static_cast<u16>(p.x + 4),
                static_cast<u16>(p.y + 6), 1.0f, -5.0f, 10.0f, 5.0f, 1.0f};
        }
        return true;
    }
    u64 count() const override { return 1; }
    std::optional<open_font_metrics> get_metric_with_uid(u64, u32, u32 *) override { return std::nullopt; }
    bool has_character(u64, s32, u32) override { return true; }
    std::optional<open_font_metrics> get_nearest_supported_metric(u64, u16, u32 *, bool) override {
        return std::nullopt;
    }
    s32 get_atlas_bitmap_bits_per_pixel() const override { return 32; }
};

// A server font outside any container, over the box adapter at pixel size 12.
struct text_world {
    box_adapter adapter;
    fbsfont font{nullptr};
    window_test::drawing_driver driver;
    bitmap_cache cache{nullptr};
    drivers::graphics_command_builder builder;

    text_world() {
        font.face.adapter = &adapter;
        font.face.metric_index = 12;
        font.face.metrics.max_height = 14;
    }
    ~text_world() { font.atlas.destroy(&driver); }

    gdi_store_command text(const std::u16string &s, rect box, u32 alignment) {
        gdi_store_command cmd;
        cmd.type = gdi_store_command_draw_text;
        auto *chars = reinterpret_cast<char16_t *>(cmd.allocate_dynamic_data((s.size() + 1) * 2));
        std::copy(s.begin(), s.end(), chars);
        cmd.payload.draw_text = {vec4(1, 2, 3, 255), chars, box, alignment, &font};
        return cmd;
    }

    // Replays at origin (0, 0) and returns the glyph draws it recorded.
    std::vector<window_test::drawing_driver::draw> replay(gdi_store_command &cmd, float scale = 1.0f) {
        common::region clip;
        clip.add_rect(rect(vec2(0, 0), vec2(400, 400)));
        gdi_command_builder b(&driver, builder, cache, drivers::filter_option::nearest, vec2(0, 0), scale, clip,
            false);
        b.build_single_command(cmd);
        driver.draws.clear();
        drivers::command_list list = builder.take_command_list();
        driver.submit_command_list(list);
        return driver.draws;
    }
};

} // namespace

TEST(window_text, alignment_starts_the_pen_by_the_rounded_advances) {
    // Both strings' advances sum to 40: the scalable face's come from its
    // adapter (15 + 25), the fixed-size face's from its atlas records (4 x 10).
    struct align_case {
        const char *what;
        bool scalable;
        std::u16string text;
        u32 alignment;
        s32 first_x;
        s32 second_x;
    } cases[] = {
        {"scalable, left", true, u"AB", 0, 20, 35},
        {"scalable, centred", true, u"AB", 1, 50, 65},
        {"scalable, right", true, u"AB", 2, 80, 95},
        {"fixed-size, centred", false, u"ABCD", 1, 50, 60},
        {"fixed-size, right", false, u"ABCD", 2, 80, 90},
    };
    for (const align_case &c : cases) {
        text_world w;
        w.adapter.scalable = c.scalable;
        w.adapter.advances = {{'A', 15}, {'B', 25}};
        gdi_store_command cmd = w.text(c.text, rect(vec2(19, 30), vec2(100, 20)), c.alignment);
        const auto draws = w.replay(cmd);
        ASSERT_EQ(draws.size(), c.text.size()) << c.what;
        EXPECT_EQ(draws[0].destination.top.x, c.first_x) << c.what;
        EXPECT_EQ(draws[1].destination.top.x, c.second_x) << c.what;
        // The glyph's offsets place it against the box's top.
        EXPECT_EQ(draws[0].destination.top.y, 25) << c.what;
        EXPECT_EQ(draws[0].destination.size, vec2(4, 6)) << c.what;
        EXPECT_EQ(draws[0].bitmap, w.font.atlas.bitmap_handle()) << c.what;
        EXPECT_TRUE(w.driver.errors.empty()) << c.what;
    }
}

TEST(window_text, a_second_draw_of_known_glyphs_uploads_nothing) {
    text_world w;
    gdi_store_command hello = w.text(u"Hello", rect(vec2(0, 20), vec2(100, 20)), 0);
    EXPECT_EQ(w.replay(hello).size(), 5u);
    // The first draw packs printable Latin-1 at the font's pixel size.
    EXPECT_EQ(w.font.atlas.glyphs().size(), 223u);
    EXPECT_EQ(w.adapter.atlas_sizes, (std::vector<u32>{12}));
    ASSERT_EQ(w.driver.raw_uploads.size(), 1u);

    gdi_store_command again = w.text(u"olleH", rect(vec2(0, 40), vec2(100, 20)), 0);
    EXPECT_EQ(w.replay(again).size(), 5u);
    EXPECT_EQ(w.replay(hello).size(), 5u);
    EXPECT_EQ(w.driver.raw_uploads.size(), 1u);

    // A glyph outside the first range is packed and the atlas uploaded again.
    gdi_store_command wide = w.text(u"H\u0100", rect(vec2(0, 40), vec2(100, 20)), 0);
    EXPECT_EQ(w.replay(wide).size(), 2u);
    EXPECT_EQ(w.driver.raw_uploads.size(), 2u);
    EXPECT_TRUE(w.driver.errors.empty());
}

TEST(window_text, a_scalable_atlas_follows_the_display_scale) {
    text_world w;
    gdi_store_command cmd = w.text(u"A", rect(vec2(10, 10), vec2(50, 20)), 0);
    ASSERT_EQ(w.replay(cmd).size(), 1u);
    const u64 first = w.font.atlas.bitmap_handle();
    EXPECT_EQ(w.font.atlas.font_size(), 12);

    // Twice the scale: rasterised again at twice the size, the old bitmap gone.
    const auto draws = w.replay(cmd, 2.0f);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(w.font.atlas.font_size(), 24);
    EXPECT_EQ(w.adapter.atlas_sizes, (std::vector<u32>{12, 24}));
    EXPECT_NE(w.font.atlas.bitmap_handle(), first);
    EXPECT_EQ(w.driver.get(first), nullptr);
    // Glyphs are drawn unscaled from the larger atlas, at the scaled box.
    EXPECT_EQ(draws[0].destination, rect(vec2(21, 15), vec2(4, 6)));
    EXPECT_EQ(w.replay(cmd, 2.0f).size(), 1u);
    EXPECT_EQ(w.adapter.atlas_sizes.size(), 2u);

    // A fixed-size face keeps its atlas and stretches the glyphs instead.
    text_world fixed;
    fixed.adapter.scalable = false;
    gdi_store_command f = fixed.text(u"A", rect(vec2(10, 10), vec2(50, 20)), 0);
    ASSERT_EQ(fixed.replay(f).size(), 1u);
    const auto stretched = fixed.replay(f, 2.0f);
    ASSERT_EQ(stretched.size(), 1u);
    EXPECT_EQ(stretched[0].destination, rect(vec2(22, 10), vec2(8, 12)));
    EXPECT_EQ(fixed.adapter.atlas_sizes.size(), 1u);
    EXPECT_EQ(fixed.font.atlas.font_size(), 14);
}

TEST(window_text, nothing_is_drawn_without_a_font_or_a_driver) {
    text_world w;
    gdi_store_command cmd = w.text(u"A", rect(vec2(10, 10), vec2(50, 20)), 0);
    cmd.payload.draw_text.font = nullptr;
    EXPECT_TRUE(w.replay(cmd).empty());

    gdi_store_command named = w.text(u"A", rect(vec2(10, 10), vec2(50, 20)), 0);
    common::region clip;
    gdi_command_builder b(nullptr, w.builder, w.cache, drivers::filter_option::nearest, vec2(0, 0), 1.0f, clip,
        false);
    b.build_single_command(named);
    EXPECT_EQ(w.font.atlas.bitmap_handle(), 0u);
    EXPECT_TRUE(w.driver.bitmaps.empty());
}

TEST(window_text, a_stored_command_keeps_its_font_alive) {
    // Not connected: the font has no guest records to free when it goes.
    fbs_test::fbs_world fbs;
    fbsfont *font = fbs.svr->font_obj_container.make_new<fbsfont>(fbs.svr);
    font->count = 1; // the guest's handle
    const u32 id = font->id;
    ASSERT_EQ(fbs.svr->get_font(id), font);

    auto seg = std::make_unique<gdi_store_command_segment>();
    gdi_store_command cmd;
    cmd.type = gdi_store_command_draw_text;
    cmd.payload.draw_text.font = font;
    seg->add_command(cmd);
    EXPECT_EQ(font->count, 2);

    // The guest lets its handle go: the command still draws with the font.
    font->deref();
    EXPECT_EQ(fbs.svr->get_font(id), font);
    EXPECT_EQ(font->count, 1);
    seg.reset();
    EXPECT_EQ(fbs.svr->get_font(id), nullptr);
}

// DejaVu Sans at 16 pixels replayed on the OpenGL driver (llvmpipe here) at
// display scales 1 and 2: every lit pixel of the read-back target lies in a
// glyph's box, and every glyph box has ink.
TEST(window_text, freetype_text_on_gl_is_inked_only_inside_its_glyph_boxes) {
    TAVRIN_SKIP_WITHOUT_FONT(test::dejavu_sans);
    drivers::test::ogl_driver_harness gl;
    TAVRIN_REQUIRE_GL(gl.gl());
    ASSERT_TRUE(gl.ready());
    std::vector<u8> bytes = test::read_font_bytes(test::dejavu_sans.path);
    const auto adapter = make_font_file_adapter(font_file_adapter_kind::freetype, bytes);
    ASSERT_TRUE(adapter && adapter->is_valid());
    fbsfont font(nullptr);
    font.face.adapter = adapter.get();
    const auto metrics = adapter->get_nearest_supported_metric(0, 16, &font.face.metric_index, false);
    ASSERT_TRUE(metrics);
    font.face.metrics = *metrics;

    const std::u16string text = u"Hxg";
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const vec2 size(160 * scale, 50 * scale);
        const u64 target = drivers::create_bitmap(gl.driver(), size, 32, 24);
        ASSERT_NE(target, 0u);
        drivers::graphics_command_builder builder;
        builder.bind_bitmap(target);
        builder.set_feature(drivers::graphics_feature::clipping, false);
        builder.set_feature(drivers::graphics_feature::stencil_test, false);
        vecx<float, 6> black;
        black[4] = 1.0f;
        builder.clear(black, drivers::clear_bit_color_buffer | drivers::clear_bit_depth_buffer);

        gdi_store_command cmd;
        cmd.type = gdi_store_command_draw_text;
        auto *chars = reinterpret_cast<char16_t *>(cmd.allocate_dynamic_data((text.size() + 1) * 2));
        std::copy(text.begin(), text.end(), chars);
        // The box's top is the baseline.
        cmd.payload.draw_text = {vec4(255, 255, 255, 255), chars, rect(vec2(10, 30), vec2(140, 0)), 0, &font};
        common::region clip;
        clip.add_rect(rect(vec2(0, 0), size));
        bitmap_cache cache(nullptr);
        gdi_command_builder replay(gl.driver(), builder, cache, drivers::filter_option::nearest, vec2(0, 0),
            static_cast<float>(scale), clip, false);
        replay.build_single_command(cmd);
        drivers::command_list list = builder.take_command_list();
        gl.driver()->submit_command_list(list);
        ASSERT_EQ(font.atlas.font_size(), static_cast<int>(font.face.metric_index) * scale);

        // Each glyph's box: the pen plus its offsets, the pen moving by the
        // adapter's advance at the target's scale.
        std::vector<rect> boxes;
        float pen = static_cast<float>(10 * scale);
        for (const char16_t c : text) {
            const character_info &info = font.atlas.glyphs().at(c);
            const vec2 top(static_cast<s32>(pen) + static_cast<s32>(info.x_offset),
                30 * scale + static_cast<s32>(info.y_offset));
            boxes.emplace_back(top, vec2(static_cast<s32>(info.right_x_offset - info.x_offset),
                                        static_cast<s32>(info.bottom_y_offset - info.y_offset)));
            pen += std::round(static_cast<float>(adapter->get_glyph_advance(0, c, font.face.metric_index, false)) *
                static_cast<float>(scale));
        }

        std::vector<u8> pixels(static_cast<std::size_t>(size.x) * size.y * 4);
        ASSERT_TRUE(drivers::read_bitmap(gl.driver(), target, vec2(0, 0), size, 32, pixels.data()));
        const test::text_ink ink = test::count_text_ink(pixels, size, boxes, rect(vec2(0, 0), size));
        EXPECT_EQ(ink.stray, 0);
        for (std::size_t i = 0; i < ink.in_box.size(); ++i) {
            EXPECT_GT(ink.in_box[i], 8 * scale * scale) << "glyph " << i;
        }
        font.atlas.destroy(gl.driver());
        drivers::graphics_command_builder cleanup;
        cleanup.destroy_bitmap(target);
        drivers::command_list done = cleanup.take_command_list();
        gl.driver()->submit_command_list(done);
    }
}
