// The glyph atlas through a driver that keeps its bitmaps, uploads and draws:
// packing, uploads only for new glyphs, alignment, skipped controls and the
// rebuild of a full atlas; one FreeType font for the real path.
#include <services/fbs/font_atlas.h>

#include <drivers/graphics/cmd_builder.h>

#include "fbs_font_files.h"
#include "window_world.h"

#include <gtest/gtest.h>

#include <map>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;

namespace {

// Every glyph the same box; advances from a table.
class box_adapter : public font_file_adapter_base {
public:
    // Used for measuring and for rendering alike, so both report the same box. A test may change
    // it between draws to fill the atlas sooner.
    vec2 glyph_size{4, 6};
    std::map<u32, u32> advances;
    // Counts glyphs, not calls, so a test can tell how many were newly added to the atlas.
    int measured = 0;

    u32 get_glyph_advance(u64, u32 code, u32, bool) override {
        const auto it = advances.find(code);
        return it == advances.end() ? 0xFFFFFFFF : it->second;
    }
    bool is_valid() const override { return true; }
    bool vectorizable() const override { return true; }
    bool get_face_attrib(u64, open_font_face_attrib &) override { return false; }
    u8 *get_glyph_bitmap(u64, u32, u32, s32 *, s32 *, u32 &, glyph_bitmap_type *,
        open_font_character_metric &) override {
        return nullptr;
    }
    void free_glyph_bitmap(u8 *) override {}
    glyph_bitmap_type get_output_bitmap_type() const override { return glyph_bitmap_type::antialiased; }
    bool does_glyph_exist(u64, u32, u32) override { return true; }
    bool measure_atlas_glyphs(u64, const s32 *, u64 count, u32, vec2 *sizes) override {
        measured += static_cast<int>(count);
        for (u64 i = 0; i < count; i++) {
            sizes[i] = glyph_size;
        }
        return true;
    }
    bool render_atlas_glyphs(u64, const s32 *codes, u64 count, u32, u8 *atlas, vec2 atlas_size,
        const vec2 *positions, character_info *infos) override {
        for (u64 i = 0; i < count; i++) {
            const vec2 p = positions[i];
            // Checks the packer from the adapter's side: the box must lie inside the atlas at its
            // right and lower edges.
            EXPECT_LE(p.x + glyph_size.x, atlas_size.x);
            EXPECT_LE(p.y + glyph_size.y, atlas_size.y);
            // One byte marks the box's corner with the low byte of the character code, at four
            // bytes a pixel. A test finds its glyph in the upload by this mark.
            atlas[4 * (static_cast<std::size_t>(p.y) * atlas_size.x + p.x)] = static_cast<u8>(codes[i]);
            // The corners in the atlas come first. The offsets 1 and -5 move the drawn box away
            // from the pen, so a pen at 10, 30 draws at 11, 25.
            infos[i] = {static_cast<u16>(p.x), static_cast<u16>(p.y), static_cast<u16>(p.x + glyph_size.x),
                static_cast<u16>(p.y + glyph_size.y), 1.0f, -5.0f, 10.0f, 1.0f + glyph_size.x,
                -5.0f + glyph_size.y};
        }
        return true;
    }
    u64 count() const override { return 1; }
    std::optional<open_font_metrics> get_metric_with_uid(u64, u32, u32 *) override { return std::nullopt; }
    bool has_character(u64, s32, u32) override { return true; }
    std::optional<open_font_metrics> get_nearest_supported_metric(u64, u16, u32 *, bool) override {
        return std::nullopt;
    }
    // Must agree with the four bytes a pixel that render_atlas_glyphs writes.
    s32 get_atlas_bitmap_bits_per_pixel() const override { return 32; }
};

// A texture limit well above 2048, so the cap seen in the size test is the atlas's own and not the
// driver's.
class large_driver : public window_test::drawing_driver {
public:
    int max_texture_size() const override { return 8192; }
};

// Commands reach the driver when the builder's list is submitted. Draws of earlier lists are
// cleared first, so the result belongs to this builder alone.
std::vector<window_test::drawing_driver::draw> draws_of(window_test::drawing_driver &driver,
    drivers::graphics_command_builder &builder) {
    driver.draws.clear();
    drivers::command_list list = builder.take_command_list();
    driver.submit_command_list(list);
    return driver.draws;
}

const vecx<float, 2> unscaled{1.0f, 1.0f};

} // namespace

TEST(font_atlas, side_follows_the_font_size_up_to_2048) {
    // The widths fit 50 pixels for each unit of font size, rounded up to a multiple of 1024: size
    // 20 gives 1000 and so 1024, size 21 gives 1050 and so 2048, size 512 gives 25600. The
    // bitmap's side follows the width but stops at 2048.
    const struct {
        int font_size;
        int width;
        int side;
    } cases[] = {{16, 1024, 1024}, {21, 2048, 2048}, {20, 1024, 1024}, {512, 25600, 2048}};
    for (const auto &c : cases) {
        box_adapter adapter;
        large_driver driver;
        font_atlas atlas(&adapter, 0, u'A', 2, c.font_size, c.font_size);
        EXPECT_EQ(atlas.get_atlas_width(), c.width) << c.font_size;
        drivers::graphics_command_builder builder;
        ASSERT_TRUE(atlas.draw_text(u"A", rect({0, 0}, {50, 20}), text_alignment::left, &driver, builder, unscaled,
            true, 0, 1.0f));
        EXPECT_EQ(atlas.side(), c.side) << c.font_size;
        auto *bitmap = driver.get(atlas.bitmap_handle());
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->size, vec2(c.side, c.side));
        // The atlas does not hold on to the driver between calls here; it is handed over again to
        // free the bitmap. Afterwards the old handle finds nothing.
        atlas.destroy(&driver);
        EXPECT_EQ(driver.get(atlas.bitmap_handle()), nullptr);
        EXPECT_TRUE(driver.bitmaps.empty());
    }
}

TEST(font_atlas, uploads_only_when_glyphs_are_added) {
    box_adapter adapter;
    window_test::drawing_driver driver;
    // The first code and a count: codes 32 to 254 are prepared together.
    font_atlas atlas(&adapter, 0, 32, 223, 16, 16);
    drivers::graphics_command_builder builder;
    ASSERT_TRUE(atlas.draw_text(u"Hello", rect({0, 20}, {100, 20}), text_alignment::left, &driver, builder,
        unscaled, true, 0, 1.0f));
    // The first draw measures the whole starting range, not just the four different letters of the
    // text.
    EXPECT_EQ(adapter.measured, 223);
    EXPECT_EQ(atlas.glyphs().size(), 223u);
    ASSERT_EQ(driver.raw_uploads.size(), 1u);
    EXPECT_EQ(driver.raw_uploads[0].data.size(), 1024u * 1024 * 4);
    // The upload holds what the adapter drew: 'H' at its glyph's corner.
    const character_info h = atlas.glyphs().at(u'H');
    EXPECT_EQ(driver.raw_uploads[0].data[4 * (static_cast<std::size_t>(h.top) * 1024 + h.left)], 'H');
    EXPECT_EQ(draws_of(driver, builder).size(), 5u);

    // The same letters in another order need nothing new, so neither the upload count nor the
    // measured count moves.
    ASSERT_TRUE(atlas.draw_text(u"olleH", rect({0, 20}, {100, 20}), text_alignment::left, &driver, builder,
        unscaled, true, 0, 1.0f));
    EXPECT_EQ(driver.raw_uploads.size(), 1u);
    EXPECT_EQ(adapter.measured, 223);

    ASSERT_TRUE(atlas.draw_text(u"H\u0100\u0100", rect({0, 20}, {100, 20}), text_alignment::left, &driver,
        builder, unscaled, true, 0, 1.0f));
    EXPECT_EQ(driver.raw_uploads.size(), 2u);
    // U+0100 is code 256, outside the starting range. It occurs twice in the text but is measured
    // once, so 223 becomes 224.
    EXPECT_EQ(adapter.measured, 224);
    EXPECT_TRUE(atlas.glyphs().contains(u'\u0100'));
    EXPECT_TRUE(driver.errors.empty());
}

TEST(font_atlas, alignment_and_skipped_controls_place_the_pen) {
    box_adapter adapter;
    // The joiner gets an advance on purpose, to show that it widens the line without moving the
    // pen.
    adapter.advances = {{'A', 10}, {'B', 10}, {'C', 10}, {'D', 10}, {0x200D, 10}};
    window_test::drawing_driver driver;
    font_atlas atlas(&adapter, 0, u'A', 4, 16, 16);
    // The box starts at x 10 and is 100 wide, and the glyph offset adds 1. Four advances of 10
    // make 40: right alignment starts at 10 + 100 - 40 = 70 and draws at 71, centring starts at 10
    // + 30 = 40 and draws at 41. The text with the joiner is also 40 wide, so its three glyphs
    // start at 71 and end short of the right edge.
    const struct {
        std::u16string text;
        text_alignment alignment;
        std::vector<s32> xs; // destination x of each drawn glyph
    } cases[] = {
        {u"ABCD", text_alignment::left, {11, 21, 31, 41}},
        {u"ABCD", text_alignment::right, {71, 81, 91, 101}},
        {u"ABCD", text_alignment::centre, {41, 51, 61, 71}},
        // The joiner draws nothing and holds the pen, but counts in the width.
        {u"AB\u200DC", text_alignment::right, {71, 81, 91}},
        {u"A\u202EB", text_alignment::left, {11, 21}},
    };
    for (const auto &c : cases) {
        drivers::graphics_command_builder builder;
        ASSERT_TRUE(atlas.draw_text(c.text, rect({10, 30}, {100, 20}), c.alignment, &driver, builder, unscaled,
            false, 16, 1.0f));
        const auto draws = draws_of(driver, builder);
        ASSERT_EQ(draws.size(), c.xs.size());
        for (std::size_t i = 0; i < draws.size(); i++) {
            EXPECT_EQ(draws[i].destination.top.x, c.xs[i]) << i;
            EXPECT_EQ(draws[i].destination.top.y, 25);
            EXPECT_EQ(draws[i].destination.size, vec2(4, 6));
            EXPECT_EQ(draws[i].source.size, vec2(4, 6));
            EXPECT_EQ(draws[i].bitmap, atlas.bitmap_handle());
        }
    }
}

TEST(font_atlas, a_full_atlas_is_rebuilt_around_the_recent_glyphs) {
    box_adapter adapter;
    // 290 + 10 margin: nine glyphs fill a 1,024-pixel atlas.
    adapter.glyph_size = {290, 290};
    window_test::drawing_driver driver;
    font_atlas atlas(&adapter, 0, u'A', 8, 16, 16);
    drivers::graphics_command_builder builder;
    const auto draw = [&](const std::u16string &text) {
        return atlas.draw_text(text, rect({0, 0}, {100, 20}), text_alignment::left, &driver, builder, unscaled,
            true, 0, 1.0f);
    };
    ASSERT_TRUE(draw(u"A"));
    ASSERT_TRUE(draw(u"I"));
    EXPECT_EQ(atlas.glyphs().size(), 9u);
    // Taken after the atlas is full, so the difference later counts the rebuild alone.
    const std::size_t uploads = driver.raw_uploads.size();
    ASSERT_TRUE(draw(u"J"));
    // Recent: J I A A B C D E (drawing A put it in front again); the seven
    // in the atlas lose their five least recent, and J joins.
    std::vector<char16_t> kept;
    for (const auto &[code, info] : atlas.glyphs()) {
        kept.push_back(code);
    }
    EXPECT_EQ(kept, (std::vector<char16_t>{u'A', u'I', u'J'}));
    // The rebuild draws the kept glyphs and the new one together and uploads once.
    EXPECT_EQ(driver.raw_uploads.size(), uploads + 1);

    // A glyph larger than the atlas cannot be packed: nothing is drawn.
    adapter.glyph_size = {2000, 10};
    test::log_capture log;
    drivers::graphics_command_builder none;
    EXPECT_FALSE(atlas.draw_text(u"Z", rect({0, 0}, {100, 20}), text_alignment::left, &driver, none, unscaled,
        true, 0, 1.0f));
    // A failed draw must leave the builder empty, so a caller can go on using it.
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(atlas.draw_text(u"Y", rect({0, 0}, {100, 20}), text_alignment::left, &driver, none, unscaled,
        true, 0, 1.0f));
    const std::string text = log.text();
    EXPECT_NE(text.find("do not fit"), std::string::npos);
    // The first and the last match are the same place: the second failure, with another letter,
    // does not log the message again.
    EXPECT_EQ(text.find("do not fit"), text.rfind("do not fit"));
}

TEST(font_atlas, freetype_glyphs_are_drawn_from_their_rectangles) {
    TAVRIN_SKIP_WITHOUT_FONT(test::dejavu_sans);
    std::vector<u8> bytes = test::read_font_bytes(test::dejavu_sans.path);
    const auto adapter = make_font_file_adapter(font_file_adapter_kind::freetype, bytes);
    window_test::drawing_driver driver;
    // Codes 32 to 126, the printable ASCII characters.
    font_atlas atlas(adapter.get(), 0, 32, 95, 16, 16);
    drivers::graphics_command_builder builder;
    ASSERT_TRUE(atlas.draw_text(u"Wg", rect({5, 40}, {200, 20}), text_alignment::left, &driver, builder, unscaled,
        true, 16, 1.0f));
    const auto draws = draws_of(driver, builder);
    ASSERT_EQ(draws.size(), 2u);
    const character_info w = atlas.glyphs().at(u'W');
    EXPECT_EQ(draws[0].source, rect({w.left, w.top}, {w.right - w.left, w.bottom - w.top}));
    // The offsets are fractions; the casts cut them toward zero before they are added to the pen,
    // and the expected values must do the same.
    EXPECT_EQ(draws[0].destination.top, vec2(5 + static_cast<s32>(w.x_offset), 40 + static_cast<s32>(w.y_offset)));
    // The second glyph starts one rounded adapter advance later.
    const s32 advance = static_cast<s32>(adapter->get_glyph_advance(0, 'W', 16, false));
    const character_info g = atlas.glyphs().at(u'g');
    EXPECT_EQ(draws[1].destination.top.x, 5 + advance + static_cast<s32>(g.x_offset));
    // The uploaded atlas has ink inside W's rectangle.
    ASSERT_EQ(driver.raw_uploads.size(), 1u);
    const auto &pixels = driver.raw_uploads[0].data;
    int ink = 0;
    for (int y = w.top; y < w.bottom; y++) {
        for (int x = w.left; x < w.right; x++) {
            // Looks at the fourth byte of each pixel, using the atlas's side as the row length.
            // More than 128 counts as ink, which leaves out the faint edge pixels of antialiasing.
            ink += pixels[4 * (static_cast<std::size_t>(y) * atlas.side() + x) + 3] > 128;
        }
    }
    // A low bar: it shows that a letter was drawn there without depending on the exact shape
    // FreeType gives it.
    EXPECT_GT(ink, 10);
}
