// The graphics context from synthesized command buffers: the records it
// hands its window, as golden streams, the numbering it picks by client
// build and OS version, its life cycle with windows, and the polygon filler
// and thick-line stroker against brute-force pixel tests.

#include "bounded_child.h"
#include "window_pixel_driver.h"
#include "window_world.h"

#include <services/context.h>
#include <services/fbs/fbs.h>
#include <services/fbs/font.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/canvases.h>
#include <services/window/classes/gctx.h>
#include <services/window/classes/store.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/thread.h>
#include <support/harness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

constexpr address status_address = 0x10100;

// One session with a drawable window and a context in its table; each batch
// is one message whose status word the test reads back.
struct gc_world : window_test::session_world {
    epoc::canvas_base *win = nullptr;
    epoc::graphic_context *gc = nullptr;
    u32 win_handle = 0;
    u32 gc_handle = 0;

    explicit gc_world(int os = 12, u16 build = 152, vec2 size = vec2(40, 40),
                      epoc::display_mode mode = epoc::display_mode_color64k)
        : session_world(os, {1, 0, build}, status_address) {
        win_handle = add_window(size, mode);
        win = static_cast<epoc::canvas_base *>(client->get_object(win_handle));
        std::unique_ptr<epoc::window_client_obj> ctx = std::make_unique<epoc::graphic_context>(client.get());
        gc = static_cast<epoc::graphic_context *>(ctx.get());
        gc_handle = client->add_object(ctx);
    }

    u32 add_window(vec2 size, epoc::display_mode mode = epoc::display_mode_color64k) {
        std::unique_ptr<epoc::window_client_obj> obj = std::make_unique<epoc::canvas_base>(
            client.get(), nullptr, nullptr, epoc::window_type_redraw, mode, 0x1234);
        static_cast<epoc::canvas_base *>(obj.get())->set_extent(vec2(0, 0), size);
        return client->add_object(obj);
    }
};

// Builds a command buffer: each command names its handle.
struct buffer_builder {
    std::vector<u8> bytes;

    buffer_builder &cmd(u32 handle, u16 op, const std::vector<s32> &words) {
        const u32 header = op | epoc::ws_cmd_handle_follows | (static_cast<u32>(words.size() * 4) << 16);
        put(header);
        put(handle);
        for (s32 w : words) {
            put(static_cast<u32>(w));
        }
        return *this;
    }
    // Data given as raw bytes (text, odd lengths).
    buffer_builder &raw(u32 handle, u16 op, const std::vector<u8> &data) {
        put(op | epoc::ws_cmd_handle_follows | (static_cast<u32>(data.size()) << 16));
        put(handle);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    void put(u32 w) {
        const u8 *p = reinterpret_cast<const u8 *>(&w);
        bytes.insert(bytes.end(), p, p + 4);
    }
};

// Numbering 4 (build 152 and later).
enum op4 : u16 {
    op_destroy = 0,
    op_active = 1,
    op_deactive = 2,
    op_set_clipping_region = 3,
    op_set_clipping_rect = 4,
    op_cancel_clipping_region = 5,
    op_cancel_clipping_rect = 6,
    op_set_pen_color = 9,
    op_set_pen_style = 10,
    op_set_pen_size = 11,
    op_set_brush_color = 12,
    op_set_brush_style = 13,
    op_use_brush_pattern = 15,
    op_draw_line = 18,
    op_plot = 19,
    op_draw_poly_line = 22,
    op_draw_poly_line_continued = 23,
    op_draw_polygon = 26,
    op_draw_bitmap = 30,
    op_draw_bitmap_masked = 33,
    op_draw_text = 35,
    op_draw_box_text2 = 44,
    op_set_origin = 57,
    op_draw_rect = 59,
    op_gdi_blt3 = 62,
    op_draw_ellipse = 60,
    op_use_font = 68,
    op_set_draw_mode = 74,
    op_clear_rect = 76,
    op_clear = 77,
    op_reset = 78,
};

std::string rect_text(const rect &r) {
    return std::to_string(r.top.x) + "," + std::to_string(r.top.y) + " " + std::to_string(r.size.x) + "x" +
           std::to_string(r.size.y);
}

std::string color_text(const vec4 &c) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02x%02x%02x%02x", c.x, c.y, c.z, c.w);
    return buf;
}

// One line per record: its type and the fields that type carries.
std::string record_text(const epoc::gdi_store_command &c) {
    const auto &p = c.payload;
    std::string s = std::to_string(c.type);
    switch (c.type) {
    case 1:
    case 2:
    case 12:
        return s + " " + color_text(p.draw_rect.color) + " " + rect_text(p.draw_rect.rect_);
    case 3:
        return s + " " + color_text(p.draw_line.color) + " style " + std::to_string(p.draw_line.pen_style) + " " +
               std::to_string(p.draw_line.start.x) + "," + std::to_string(p.draw_line.start.y) + "-" +
               std::to_string(p.draw_line.end.x) + "," + std::to_string(p.draw_line.end.y);
    case 4: {
        s += " " + color_text(p.draw_polygon.color) + " style " + std::to_string(p.draw_polygon.pen_style);
        const vec2 *points = p.draw_polygon.point_list();
        for (u32 i = 0; points && i < p.draw_polygon.count; ++i) {
            s += " " + std::to_string(points[i].x) + "," + std::to_string(points[i].y);
        }
        return s;
    }
    case 6: {
        std::string text;
        for (const char16_t *t = p.draw_text.text; *t; ++t) {
            text += static_cast<char>(*t);
        }
        return s + " " + color_text(p.draw_text.color) + " " + rect_text(p.draw_text.text_box) + " align " +
               std::to_string(p.draw_text.alignment) + " '" + text + "'";
    }
    case 7:
        return s + " " + rect_text(p.clip_single.clip_rect);
    case 8:
        for (u32 i = 0; i < p.clip_multiple.count; ++i) {
            s += " " + rect_text(p.clip_multiple.clipping_rects[i]);
        }
        return s;
    default:
        return s;
    }
}

std::vector<std::string> stream(const epoc::canvas_base &win, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < win.pending_commands().size(); ++i) {
        out.push_back(record_text(win.pending_commands()[i]));
    }
    return out;
}

using strings = std::vector<std::string>;

// Guest colour words as an epoc94 client sends them: blue in the low byte.
constexpr s32 black = static_cast<s32>(0xFF000000);
constexpr s32 white = static_cast<s32>(0xFFFFFFFF);

} // namespace

TEST(gctx_records, xor_rect_pieces_never_overlap) {
    struct row {
        std::vector<s32> box;
        strings expected;
    };
    const row rows[] = {
        {{0, 0, 1, 1}, {"2 000000ff 0,0 1x1"}},
        {{0, 0, 1, 3}, {"2 000000ff 0,0 1x1", "2 000000ff 0,2 1x1", "2 000000ff 0,1 1x1"}},
        {{2, 3, 6, 5}, {"2 000000ff 2,3 4x1", "2 000000ff 2,4 4x1"}},
        {{0, 0, 2, 3},
         {"2 000000ff 0,0 2x1", "2 000000ff 1,1 1x1", "2 000000ff 0,2 2x1", "2 000000ff 0,1 1x1"}},
        // The interior is filled after the outline, in the brush colour.
        {{1, 1, 5, 4},
         {"2 000000ff 1,1 4x1", "2 000000ff 4,2 1x1", "2 000000ff 1,3 4x1", "2 000000ff 1,2 1x1",
          "2 ffffffff 2,2 2x1"}},
        {{-1, 0, 3, 3}, {}},
        {{0, 0, 0, 3}, {}},
    };
    for (const row &r : rows) {
        gc_world w;
        buffer_builder b;
        b.cmd(w.gc_handle, op_active, {static_cast<s32>(w.win_handle)})
            .cmd(w.gc_handle, op_set_draw_mode, {2})
            .cmd(w.gc_handle, op_set_pen_color, {black})
            .cmd(w.gc_handle, op_set_brush_style, {1})
            .cmd(w.gc_handle, op_set_brush_color, {white});
        EXPECT_EQ(w.run(b.bytes), 0);
        const std::size_t before = w.win->pending_commands().size();
        EXPECT_EQ(w.run(buffer_builder().cmd(w.gc_handle, op_draw_rect, r.box).bytes), 0);
        EXPECT_EQ(stream(*w.win, before), r.expected) << r.box[0] << "," << r.box[1] << "," << r.box[2] << ","
                                                      << r.box[3];
    }
}

TEST(gctx_records, outline_and_fill_by_draw_mode) {
    // Dotted pen in XOR mode: the five-point outline, then the whole box.
    gc_world w;
    buffer_builder b;
    b.cmd(w.gc_handle, op_active, {static_cast<s32>(w.win_handle)})
        .cmd(w.gc_handle, op_set_draw_mode, {2})
        .cmd(w.gc_handle, op_set_pen_style, {2})
        .cmd(w.gc_handle, op_set_brush_style, {1})
        .cmd(w.gc_handle, op_set_brush_color, {static_cast<s32>(0xFF0000FF)}) // blue
        .cmd(w.gc_handle, op_set_origin, {10, 20})
        .cmd(w.gc_handle, op_draw_rect, {0, 0, 3, 2});
    EXPECT_EQ(w.run(b.bytes), 0);
    EXPECT_EQ(stream(*w.win, 1), (strings{"4 000000ff style 2 10,20 13,20 13,22 10,22 10,20", "2 0000ffff 10,20 3x2"}));

    // Invert mode: every fill is white XOR; a grey brush in XOR mode is plain;
    // translucent fills blend only in pen mode.
    struct row {
        s32 mode;
        u32 brush;
        std::string expected;
    };
    const row rows[] = {
        {1, 0xFF808080, "2 ffffffff 0,0 3x2"},
        {2, 0xFF000080, "1 000080ff 0,0 3x2"},
        {2, 0xFFFF00FF, "2 ff00ffff 0,0 3x2"},
        {32, 0xC8000080, "12 000080c8 0,0 3x2"},
        {2, 0xC8000080, "1 000080c8 0,0 3x2"},
        {32, 0xFF000080, "1 000080ff 0,0 3x2"},
    };
    for (const row &r : rows) {
        gc_world v(12, 152, vec2(40, 40), epoc::display_mode_color16ma);
        buffer_builder c;
        c.cmd(v.gc_handle, op_active, {static_cast<s32>(v.win_handle)})
            .cmd(v.gc_handle, op_set_pen_style, {0})
            .cmd(v.gc_handle, op_set_draw_mode, {r.mode})
            .cmd(v.gc_handle, op_set_brush_style, {1})
            .cmd(v.gc_handle, op_set_brush_color, {static_cast<s32>(r.brush)})
            .cmd(v.gc_handle, op_draw_rect, {0, 0, 3, 2});
        EXPECT_EQ(v.run(c.bytes), 0);
        EXPECT_EQ(stream(*v.win, 1), strings{r.expected}) << r.mode << " " << std::hex << r.brush;
    }
}

TEST(gctx_records, colour_words_swap_above_epoc81a) {
    struct row {
        int os;
        std::string expected;
    };
    // 0xFF0000FF: blue from epoc81b on, red before.
    for (const row &r : {row{12, "1 0000ffff 1,2 1x1"}, row{8, "1 0000ffff 1,2 1x1"}, row{6, "1 ff0000ff 1,2 1x1"},
                         row{5, "1 ff0000ff 1,2 1x1"}}) {
        gc_world w(r.os, 139);
        // Build 139 numbers plot 19 and set_pen_color 9 as every numbering does.
        buffer_builder b;
        b.cmd(w.gc_handle, op_active, {static_cast<s32>(w.win_handle)})
            .cmd(w.gc_handle, op_set_pen_color, {static_cast<s32>(0xFF0000FF)})
            .cmd(w.gc_handle, op_plot, {1, 2});
        EXPECT_EQ(w.run(b.bytes), 0);
        EXPECT_EQ(stream(*w.win, 1), strings{r.expected}) << r.os;
        EXPECT_EQ(w.gc->pen_color, r.os > 6 ? 0xFFFF0000u : 0xFF0000FFu);
    }
}

TEST(gctx_records, clipping_records) {
    gc_world w;
    buffer_builder b;
    const auto g = static_cast<s32>(w.gc_handle);
    b.cmd(g, op_active, {static_cast<s32>(w.win_handle)})
        .cmd(g, op_set_origin, {5, 5})
        .cmd(g, op_set_clipping_rect, {0, 0, 10, 10})
        .cmd(g, op_set_clipping_rect, {100, 100, 110, 110})
        .cmd(g, op_set_clipping_rect, {3, 0, 3, 0}) // zero size: no clipping rectangle
        .cmd(g, op_cancel_clipping_rect, {});
    EXPECT_EQ(w.run(b.bytes), 0);
    EXPECT_EQ(stream(*w.win), (strings{"9", "7 5,5 10x10", "7 0,0 0x0", "9", "9"}));

    // A region of two rectangles, cut by a clipping rectangle and by the
    // window; a region wholly outside gives the all-zero rectangle.
    gc_world v;
    EXPECT_EQ(v.run(buffer_builder().cmd(v.gc_handle, op_active, {static_cast<s32>(v.win_handle)}).bytes), 0);
    v.gc->clipping_region.rects_ = {rect(vec2(0, 0), vec2(10, 10)), rect(vec2(30, 30), vec2(20, 20))};
    v.gc->do_submit_clipping();
    v.gc->clipping_rect = rect(vec2(5, 0), vec2(40, 40));
    v.gc->do_submit_clipping();
    v.gc->clipping_rect = rect(vec2(20, 0), vec2(5, 5));
    v.gc->do_submit_clipping();
    v.win->flags |= epoc::canvas_base::flag_redraw_in_progress;
    v.win->redraw_rect = rect(vec2(1, 2), vec2(3, 4));
    v.gc->clipping_rect = rect();
    v.gc->clipping_region.rects_.clear();
    v.gc->do_submit_clipping();
    EXPECT_EQ(stream(*v.win), (strings{"9", "8 0,0 10x10 30,30 10x10", "8 5,0 5x10 30,30 10x10", "7 0,0 0x0",
                                       "7 1,2 3x4"}));
}

TEST(gctx_records, blended_only_in_pen_mode) {
    // Type 12 appears only in draw mode 32, for every kind of fill record.
    for (const s32 mode : {32, 2, 4}) {
        gc_world w(12, 152, vec2(40, 40), epoc::display_mode_color16ma);
        const auto g = static_cast<s32>(w.gc_handle);
        buffer_builder b;
        b.cmd(g, op_active, {static_cast<s32>(w.win_handle)})
            .cmd(g, op_set_draw_mode, {mode})
            .cmd(g, op_set_pen_color, {static_cast<s32>(0x80102030)})
            .cmd(g, op_set_brush_style, {1})
            .cmd(g, op_set_brush_color, {static_cast<s32>(0x80405060)})
            .cmd(g, op_plot, {1, 1})
            .cmd(g, op_clear_rect, {0, 0, 2, 2})
            .cmd(g, op_draw_polygon, {3, 1, 0, 0, 4, 0, 0, 2})
            .cmd(g, op_draw_line, {0, 0, 5, 5});
        EXPECT_EQ(w.run(b.bytes), 0);
        std::set<u32> types;
        for (const auto &c : w.win->pending_commands()) {
            types.insert(c.type);
        }
        if (mode == 32) {
            EXPECT_EQ(types, (std::set<u32>{3, 4, 9, 12}));
        } else {
            EXPECT_EQ(types, (std::set<u32>{1, 3, 4, 9}));
        }
    }
}

TEST(gctx_records, ellipse_point_counts) {
    struct row {
        std::vector<s32> box;
        u32 points;
    };
    for (const row &r : {row{{0, 0, 5, 5}, 8}, row{{0, 0, 33, 33}, 64}, row{{0, 0, 100, 100}, 128},
                         row{{2, 3, 4, 4}, 8}}) {
        gc_world w(12, 152, vec2(200, 200));
        buffer_builder b;
        b.cmd(w.gc_handle, op_active, {static_cast<s32>(w.win_handle)}).cmd(w.gc_handle, op_draw_ellipse, r.box);
        EXPECT_EQ(w.run(b.bytes), 0);
        ASSERT_EQ(w.win->pending_commands().size(), 2u);
        const auto &outline = w.win->pending_commands()[1];
        ASSERT_EQ(outline.type, 4u);
        EXPECT_EQ(outline.payload.draw_polygon.count, r.points + 1);
        const vec2 *p = outline.payload.draw_polygon.point_list();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], p[r.points]);
        // Point 0 sits on the right end of the horizontal axis.
        EXPECT_EQ(p[0], vec2(r.box[2] - 1, static_cast<s32>(std::round((r.box[3] - r.box[1] - 1) * 0.5f + r.box[1]))));
    }
}

TEST(gctx_records, numbering_by_build_and_os_version) {
    struct row {
        int os;
        u16 build;
        u16 op;
        s32 code;
        std::size_t records; // beyond activation's clipping
    };
    const row rows[] = {
        {12, 139, 44, 0, 0},  // numbering 1: set_origin
        {12, 139, 46, 0, 1},  // numbering 1: draw_rect (the pen outline)
        {8, 140, 44, -5, 0},  // numbering 2 has no set_origin
        {8, 140, 48, 0, 1},   // numbering 2: draw_rect
        {12, 151, 50, 0, 1},  // numbering 3: draw_ellipse
        {5, 151, 50, -6, 0},  // numbering 1 on epoc80: 50 is gdi_blt_masked, short data
        {12, 152, 60, 0, 1},  // numbering 4: draw_ellipse
        {13, 151, 60, 0, 1},  // build 151 on epoc95 is numbering 4
        {12, 152, 200, 0, 0}, // empty entries
        {12, 152, 201, 0, 0},
        {12, 152, 150, -5, 0},
        {12, 152, 300, -5, 0}, // past every numbering's last opcode
    };
    for (const row &r : rows) {
        gc_world w(r.os, r.build);
        EXPECT_EQ(w.run(buffer_builder().cmd(w.gc_handle, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
        EXPECT_EQ(w.run(buffer_builder().cmd(w.gc_handle, r.op, {1, 1, 5, 5}).bytes), r.code)
            << r.os << " " << r.build << " " << r.op;
        EXPECT_EQ(w.win->pending_commands().size(), 1 + r.records) << r.os << " " << r.build << " " << r.op;
    }
    // A client that is not 1.0 has no numbering at all.
    gc_world v(12, 152);
    v.client->version = epoc::version{2, 0, 152};
    EXPECT_EQ(v.run(buffer_builder().cmd(v.gc_handle, op_active, {static_cast<s32>(v.win_handle)}).bytes), -5);
    EXPECT_EQ(v.gc->attached, nullptr);
}

// Every cell of the choice: the build below 140, from 152 on (read
// unsigned), and 140 to 151 by OS version, each at both of its edges. Each
// numbering draws a rectangle at an opcode of its own that the other three
// do not.
TEST(gctx_records, every_build_and_os_pair_picks_its_numbering) {
    constexpr u16 draw_rect_in[] = {0, 46, 48, 49, 59};
    struct row {
        int os;
        u16 build;
        int numbering;
    };
    const row rows[] = {
        {1, 0, 1},       {14, 139, 1},    {1, 152, 4},     {14, 152, 4},    {5, 0x8000, 4}, {5, 0xFFFF, 4},
        {1, 140, 1},     {5, 151, 1},     {6, 140, 2},     {8, 151, 2},     {9, 140, 3},    {12, 151, 3},
        {13, 140, 4},    {14, 151, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.os) + " " + std::to_string(r.build));
        for (int n = 1; n <= 4; ++n) {
            SCOPED_TRACE(n);
            gc_world w(r.os, r.build);
            ASSERT_EQ(w.run(buffer_builder().cmd(w.gc_handle, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
            const std::size_t before = w.win->pending_commands().size();
            const s32 code = w.run(buffer_builder().cmd(w.gc_handle, draw_rect_in[n], {1, 1, 5, 5}).bytes);
            const bool drew = code == 0 && w.win->pending_commands().size() == before + 1;
            EXPECT_EQ(drew, n == r.numbering) << "code " << code;
        }
    }
}

TEST(gctx_lifecycle, activation_rules) {
    gc_world w;
    const auto g = static_cast<s32>(w.gc_handle);
    // Not a drawable window: the context itself, a free slot, a stale handle.
    for (const s32 handle : {g, 0x50, 0, static_cast<s32>(w.win_handle + 0x10000)}) {
        EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {handle}).bytes), -6) << handle;
        EXPECT_EQ(w.gc->attached, nullptr);
    }
    EXPECT_EQ(w.run(buffer_builder().raw(g, op_active, {}).bytes), -6);

    // Drawing with no window records nothing and completes 0.
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_draw_rect, {0, 0, 5, 5}).bytes), 0);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_draw_bitmap, {7, 0, 0}).bytes), 0);
    EXPECT_TRUE(w.win->pending_commands().empty());

    // A second window takes the context from the first.
    const u32 second = w.add_window(vec2(20, 20));
    auto *other = static_cast<epoc::canvas_base *>(w.client->get_object(second));
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(second)}).bytes), 0);
    EXPECT_TRUE(w.win->attached_contexts.empty());
    ASSERT_EQ(other->attached_contexts.size(), 1u);
    EXPECT_EQ(w.gc->attached, other);

    // Destroying the window detaches its contexts; later drawing is dropped.
    EXPECT_TRUE(w.client->delete_object(second));
    EXPECT_EQ(w.gc->attached, nullptr);
    EXPECT_FALSE(w.gc->recording);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_plot, {1, 1}).bytes), 0);

    // A window of size 0 x 0 replies but records nothing.
    const u32 empty = w.add_window(vec2(0, 0));
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(empty)}).bytes), 0);
    EXPECT_FALSE(w.gc->recording);
    EXPECT_TRUE(static_cast<epoc::canvas_base *>(w.client->get_object(empty))->pending_commands().empty());

    // Destroying the context unlinks it.
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_destroy, {}).bytes), 0);
    EXPECT_TRUE(static_cast<epoc::canvas_base *>(w.client->get_object(empty))->attached_contexts.empty());
}

TEST(gctx_lifecycle, one_update_per_drawing_batch) {
    gc_world w;
    const auto g = static_cast<s32>(w.gc_handle);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
    EXPECT_EQ(w.win->update_requests, 1u); // never flushed since construction
    // Drawing that records nothing still asks, once per batch.
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_set_pen_style, {0}).cmd(g, op_draw_line, {0, 0, 3, 3})
                        .cmd(g, op_draw_line, {0, 0, 4, 4}).bytes),
              0);
    EXPECT_EQ(w.win->update_requests, 2u);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_set_clipping_rect, {0, 0, 4, 4}).cmd(g, 200, {}).bytes), 0);
    EXPECT_EQ(w.win->update_requests, 2u);
    // In a redraw nothing is asked, and the context counts as flushed.
    w.win->flags |= epoc::canvas_base::flag_redraw_in_progress;
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_plot, {1, 1}).bytes), 0);
    EXPECT_EQ(w.win->update_requests, 2u);
    EXPECT_TRUE(w.gc->flushed);
}

TEST(gctx_records, text_and_unknown_handles) {
    gc_world w;
    const auto g = static_cast<s32>(w.gc_handle);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
    const std::size_t before = w.win->pending_commands().size();
    struct row {
        std::vector<u8> data;
        u16 op;
        s32 code;
    };
    const auto text = [](std::vector<s32> head, std::size_t units) {
        std::vector<u8> d(head.size() * 4 + units * 2, 'a');
        std::memcpy(d.data(), head.data(), head.size() * 4);
        return d;
    };
    const auto words = [](std::vector<s32> v) {
        std::vector<u8> d(v.size() * 4);
        std::memcpy(d.data(), v.data(), d.size());
        return d;
    };
    const row rows[] = {
        {text({1, 2, 3}, 3), op_draw_text, 0},               // no font: nothing recorded
        {text({1, 2, -1}, 3), op_draw_text, -6},             // negative length
        {text({1, 2, 4}, 3), op_draw_text, -6},              // past the data
        {text({1, 2, 0x40000000}, 3), op_draw_text, -6},     // length that overflows 32 bits
        {text({0, 0, 9, 9, 0, 2, 4, 5}, 5), op_draw_box_text2, 0},
        {text({0, 0, 9, 9, 0, 2, 4, 6}, 5), op_draw_box_text2, -6},
        // Box sizes, the baseline and the margin that pass an int.
        {text({INT32_MIN, 0, INT32_MAX, 9, 0, 2, 4, 5}, 5), op_draw_box_text2, -6},
        {text({0, INT32_MAX, 9, INT32_MAX, INT32_MAX, 0, 0, 5}, 5), op_draw_box_text2, -6},
        {text({INT32_MIN, 0, 9, 9, 0, 2, INT32_MAX, 5}, 5), op_draw_box_text2, -6},
        {text({INT32_MAX - 1, 0, INT32_MAX, 9, 0, 0, 1, 5}, 5), op_draw_box_text2, 0},
        {words({7}), op_use_font, -6},
        {words({7}), op_use_brush_pattern, -8},
        {words({7, 1, 1}), op_draw_bitmap, -6},
        {words({7, 8, 0, 0, 4, 4, 0, 0, 4, 4, 0}), op_draw_bitmap_masked, -8},
        {words({7, 1, 1, 2, 2, 2, 2}), op_gdi_blt3, 0}, // empty source before the lookup
        {words({7, 1, 1, 0, 0, 2, 2}), op_gdi_blt3, -8},
        {words({7}), op_draw_bitmap, -6},               // short data
        {words({3, 0, 0, 0, 1, 1, 2}), op_draw_poly_line, -6}, // 3 points, 28 bytes of data
        {words({0, 0}), op_draw_poly_line_continued, -6},      // no previous end point
        {words({0, 0, 5, 5}), op_draw_poly_line_continued, 0}, // one point: nothing stroked
        {words({-1, 0}), op_draw_polygon, -6},
    };
    for (const row &r : rows) {
        EXPECT_EQ(w.run(buffer_builder().raw(g, r.op, r.data).bytes), r.code) << r.op << " " << r.data.size();
    }
    EXPECT_EQ(w.win->pending_commands().size(), before);
}

TEST(gctx_records, text_with_a_font) {
    gc_world w(12, 152, vec2(200, 200), epoc::display_mode_color16ma);
    auto *fbs = w.h.kern->create<fbs_server>(nullptr);
    ASSERT_NE(fbs, nullptr);
    fbsfont *font = fbs->font_obj_container.make_new<fbsfont>(fbs);
    font->count = 1; // the guest session's handle
    const auto g = static_cast<s32>(w.gc_handle);
    // An id the server does not know leaves the font unset.
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_use_font, {static_cast<s32>(font->id + 1)}).bytes), -6);
    EXPECT_EQ(w.gc->text_font, nullptr);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_use_font, {static_cast<s32>(font->id)}).bytes), 0);
    EXPECT_EQ(w.gc->text_font, font);
    EXPECT_EQ(font->count, 2); // and the context's
    std::vector<u8> data(32 + 4);
    const s32 head[] = {10, 10, 110, 30, 7, 2, 4, 2};
    std::memcpy(data.data(), head, sizeof(head));
    std::memcpy(data.data() + 32, u"Hi", 4);
    buffer_builder b;
    b.cmd(g, op_active, {static_cast<s32>(w.win_handle)})
        .cmd(g, op_set_pen_color, {0x00123456}) // alpha 0: text is drawn opaque all the same
        .cmd(g, op_set_brush_style, {1})
        .cmd(g, op_set_brush_color, {static_cast<s32>(0xFF0000FF)})
        .cmd(g, op_set_origin, {1, 2})
        .raw(g, op_draw_box_text2, data);
    EXPECT_EQ(w.run(b.bytes), 0);
    EXPECT_EQ(stream(*w.win, 1), (strings{"1 0000ffff 11,12 100x20", "6 123456ff 7,19 100x20 align 2 'Hi'"}));
    EXPECT_EQ(w.win->pending_commands().back().payload.draw_text.font, font);
    EXPECT_EQ(font->count, 3); // and the stored command's
    // Copies share the text.
    const epoc::gdi_store_command copy = w.win->pending_commands().back();
    EXPECT_EQ(copy.payload.draw_text.text, w.win->pending_commands().back().payload.draw_text.text);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, 71, {}).bytes), 0); // discard_font
    EXPECT_EQ(w.gc->text_font, nullptr);
    EXPECT_EQ(font->count, 2);
}

// The guest may close its font at the bitmap server while the context still
// draws with it: the context's reference keeps the font until it is
// discarded, reset or destroyed.
TEST(gctx_records, a_font_the_guest_released_lives_while_the_context_holds_it) {
    gc_world w(12, 152, vec2(200, 200), epoc::display_mode_color16ma);
    auto *fbs = w.h.kern->create<fbs_server>(nullptr);
    ASSERT_NE(fbs, nullptr);
    const auto g = static_cast<s32>(w.gc_handle);
    const auto text_command = [] {
        std::vector<u8> data(12 + 4);
        const s32 head[] = {5, 20, 2};
        std::memcpy(data.data(), head, sizeof(head));
        std::memcpy(data.data() + 12, u"Hi", 4);
        return data;
    };
    fbsfont *font = fbs->font_obj_container.make_new<fbsfont>(fbs);
    font->count = 1; // the guest session's handle
    const u32 id = font->id;
    ASSERT_EQ(w.run(buffer_builder()
                        .cmd(g, op_active, {static_cast<s32>(w.win_handle)})
                        .cmd(g, op_use_font, {static_cast<s32>(id)})
                        .bytes),
        0);
    font->deref(); // the guest's handle goes
    ASSERT_EQ(fbs->get_font(id), font);
    EXPECT_EQ(w.run(buffer_builder().raw(g, op_draw_text, text_command()).bytes), 0);
    ASSERT_EQ(w.win->pending_commands().back().payload.draw_text.font, font);
    EXPECT_EQ(font->count, 2); // the context's and the stored command's
    EXPECT_EQ(w.run(buffer_builder().cmd(g, 71, {}).bytes), 0); // discard_font
    EXPECT_EQ(font->count, 1);
    // A reset of the context lets go of the font it uses.
    const auto second = static_cast<s32>(fbs->font_obj_container.make_new<fbsfont>(fbs)->id);
    fbsfont *other = fbs->get_font(static_cast<u32>(second));
    other->count = 1;
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_use_font, {second}).bytes), 0);
    EXPECT_EQ(other->count, 2);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_reset, {}).bytes), 0);
    EXPECT_EQ(other->count, 1);
}

// Filling and stroking against pixel tests.

namespace {

// Coverage count of every pixel the records fill.
std::map<std::pair<s32, s32>, int> coverage(const epoc::canvas_base &win) {
    std::map<std::pair<s32, s32>, int> out;
    for (const auto &c : win.pending_commands()) {
        if (c.type != 1 && c.type != 12) {
            continue;
        }
        const rect &r = c.payload.draw_rect.rect_;
        EXPECT_EQ(r.size.y, 1);
        for (s32 x = r.top.x; x < r.top.x + r.size.x; ++x) {
            ++out[{x, r.top.y}];
        }
    }
    return out;
}

// Whether the pixel's centre row crossing rule puts (px, y) inside: count
// the edges crossing the row whose rounded crossing lies at or left of px.
bool brute_inside(const std::vector<vec2> &pts, bool winding, s32 px, s32 y) {
    const float yc = static_cast<float>(y) + 0.5f;
    int acc = 0;
    for (std::size_t j = 0; j < pts.size(); ++j) {
        const vec2 a = pts[j];
        const vec2 b = pts[(j + 1) % pts.size()];
        if (a.y == b.y) {
            continue;
        }
        if (!(std::min(a.y, b.y) <= yc && yc < std::max(a.y, b.y))) {
            continue;
        }
        const float t = (yc - static_cast<float>(a.y)) / static_cast<float>(b.y - a.y);
        const float x = std::fmaf(t, static_cast<float>(b.x - a.x), static_cast<float>(a.x));
        if (std::round(x) <= static_cast<float>(px)) {
            acc += winding ? (b.y > a.y ? 1 : -1) : 1;
        }
    }
    return winding ? acc != 0 : (acc & 1) != 0;
}

struct raster_world {
    epoc::canvas_base win{nullptr, nullptr, nullptr, epoc::window_type_redraw, epoc::display_mode_color64k, 1};
    epoc::graphic_context gc{nullptr, &win};

    explicit raster_world(vec2 size = vec2(40, 40)) {
        win.set_extent(vec2(0, 0), size);
        win.attach_context(&gc);
    }
};

} // namespace

TEST(gctx_raster, fill_matches_pixel_centre_test) {
    std::mt19937 rng(2026);
    std::uniform_int_distribution<s32> coord(-8, 48);
    std::uniform_int_distribution<int> count(3, 9);
    for (int iter = 0; iter < 300; ++iter) {
        std::vector<vec2> pts(static_cast<std::size_t>(count(rng)));
        for (vec2 &p : pts) {
            p = vec2(coord(rng), coord(rng));
        }
        for (const bool winding : {false, true}) {
            raster_world r;
            r.gc.origin = vec2(iter % 3, -(iter % 5)); // rows are limited after the origin
            r.gc.fill_polygon_impl(pts.data(), static_cast<u32>(pts.size()), winding, vec4(1, 2, 3, 255), nullptr);
            const auto got = coverage(r.win);
            std::map<std::pair<s32, s32>, int> want;
            for (s32 y = -20; y < 60; ++y) {
                const s32 wy = y + r.gc.origin.y;
                if (wy < 0 || wy >= 40) {
                    continue;
                }
                for (s32 x = -20; x < 60; ++x) {
                    if (brute_inside(pts, winding, x, y)) {
                        want[{x + r.gc.origin.x, wy}] = 1;
                    }
                }
            }
            ASSERT_EQ(got, want) << "polygon " << iter << (winding ? " winding" : " alternate");
        }
    }
}

TEST(gctx_raster, triangle_and_star) {
    raster_world r;
    const vec2 tri[] = {{0, 0}, {10, 0}, {0, 10}};
    r.gc.fill_polygon_impl(tri, 3, false, vec4(0, 0, 0, 255), nullptr);
    ASSERT_EQ(r.win.pending_commands().size(), 10u);
    EXPECT_EQ(record_text(r.win.pending_commands().front()), "1 000000ff 0,0 10x1");
    EXPECT_EQ(record_text(r.win.pending_commands().back()), "1 000000ff 0,9 1x1");

    const vec2 two[] = {{0, 0}, {10, 10}};
    r.gc.fill_polygon_impl(two, 2, true, vec4(0, 0, 0, 255), nullptr);
    EXPECT_EQ(r.win.pending_commands().size(), 10u);

    const std::vector<vec2> star = {{20, 0}, {32, 36}, {1, 14}, {39, 14}, {8, 36}};
    for (const bool winding : {false, true}) {
        raster_world s;
        s.gc.fill_polygon_impl(star.data(), 5, winding, vec4(0, 0, 0, 255), nullptr);
        const auto got = coverage(s.win);
        EXPECT_EQ(got.count({20, 20}), winding ? 1u : 0u);
        EXPECT_EQ(got.count({20, 5}), 1u); // a point of the star fills with either rule
    }
}

TEST(gctx_raster, thick_polylines_cover_each_pixel_once) {
    {
        raster_world r;
        r.gc.pen_size = vec2(3, 3);
        const vec2 line[] = {{0, 5}, {10, 5}};
        r.gc.stroke_polyline_impl(line, 2);
        EXPECT_EQ(stream(r.win), (strings{"1 000000ff -2,4 14x1", "1 000000ff -2,5 14x1", "1 000000ff -2,6 14x1"}));
        raster_world thin;
        thin.gc.pen_style = 2;
        thin.gc.pen_size = vec2(3, 3);
        thin.gc.stroke_polyline_impl(line, 2);
        EXPECT_EQ(stream(thin.win), strings{"4 000000ff style 2 0,5 10,5"});
        raster_world same;
        same.gc.pen_size = vec2(4, 4);
        const vec2 dot[] = {{3, 3}, {3, 3}};
        same.gc.stroke_polyline_impl(dot, 2);
        EXPECT_TRUE(same.win.pending_commands().empty());
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<s32> coord(0, 39);
    std::uniform_int_distribution<s32> width(2, 7);
    int ends_checked = 0;
    for (int iter = 0; iter < 100; ++iter) {
        raster_world r;
        r.gc.pen_size = vec2(width(rng), 1);
        r.gc.pen_color = 0x80FFFFFF; // translucent: overlaps would show
        std::vector<vec2> pts(5);
        for (vec2 &p : pts) {
            p = vec2(coord(rng), coord(rng));
        }
        r.gc.stroke_polyline_impl(pts.data(), static_cast<u32>(pts.size()));
        const auto got = coverage(r.win);
        for (const auto &[pixel, n] : got) {
            ASSERT_EQ(n, 1) << "pixel " << pixel.first << "," << pixel.second << " of polyline " << iter;
        }
        // Pens of 4 and more reach well past every point of the line.
        if (r.gc.pen_size.x >= 4) {
            for (const vec2 &p : pts) {
                EXPECT_EQ(got.count({p.x, p.y}), 1u) << iter;
                ++ends_checked;
            }
        }
    }
    EXPECT_GT(ends_checked, 0);
}

TEST(gctx_lifecycle, snapshot_restores_state_and_records) {
    gc_world w;
    const auto g = static_cast<s32>(w.gc_handle);
    EXPECT_EQ(w.run(buffer_builder()
                        .cmd(g, op_active, {static_cast<s32>(w.win_handle)})
                        .cmd(g, op_set_origin, {3, 4})
                        .cmd(g, op_set_pen_size, {2, 5})
                        .cmd(g, op_set_clipping_rect, {0, 0, 8, 8})
                        .cmd(g, op_plot, {1, 1})
                        .bytes),
              0);
    w.gc->clipping_region.rects_ = {rect(vec2(1, 1), vec2(2, 2))};
    kernel::state_archive archive;
    w.gc->snapshot_state(archive);
    w.win->snapshot_state(archive);
    const strings before = stream(*w.win);

    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_deactive, {}).bytes), 0);
    w.win->set_extent(vec2(5, 5), vec2(1, 1));
    w.win->pending_commands().clear();
    archive.set_loading(true);
    archive.rewind();
    w.gc->snapshot_state(archive);
    w.win->snapshot_state(archive);

    EXPECT_EQ(w.gc->attached, w.win);
    EXPECT_EQ(w.gc->origin, vec2(3, 4));
    EXPECT_EQ(w.gc->pen_size, vec2(2, 5));
    EXPECT_EQ(w.gc->clipping_rect, rect(vec2(3, 4), vec2(8, 8)));
    EXPECT_EQ(w.gc->clipping_region.rects_.size(), 1u);
    EXPECT_EQ(w.win->size(), vec2(40, 40));
    EXPECT_EQ(w.win->attached_contexts.size(), 1u);
    EXPECT_EQ(stream(*w.win), before);
}

TEST(drawable_window, extent_colour_visibility_and_destroy) {
    gc_world w;
    const auto h = w.win_handle;
    std::unique_ptr<epoc::window_client_obj> obj = std::make_unique<epoc::canvas_base>(
        w.client.get(), nullptr, w.win, epoc::window_type_redraw, epoc::display_mode_color64k, 7);
    auto *child = static_cast<epoc::canvas_base *>(obj.get());
    const u32 child_handle = w.client->add_object(obj);
    EXPECT_EQ(child->size(), vec2(40, 40)); // a child starts at its parent's size

    EXPECT_EQ(w.run(buffer_builder().cmd(h, 1, {5, 6, 10, 12}).bytes), 0);
    EXPECT_EQ(w.win->absolute_rect(), rect(vec2(5, 6), vec2(10, 12)));
    EXPECT_EQ(child->absolute_position(), vec2(5, 6)); // moved along
    EXPECT_EQ(w.run(buffer_builder().cmd(h, 8, {1, 1}).cmd(h, 9, {3, 4}).bytes), 0);
    EXPECT_EQ(w.win->absolute_rect(), rect(vec2(1, 1), vec2(3, 4)));
    EXPECT_EQ(child->absolute_position(), vec2(1, 1));
    EXPECT_EQ(w.run(buffer_builder().cmd(h, 1, {0, 0}).bytes), -6);

    EXPECT_EQ(w.run(buffer_builder().cmd(h, 30, {0x00112233}).bytes), 0);
    EXPECT_EQ(w.win->clear_color, 0x00332211u);
    EXPECT_EQ(w.run(buffer_builder().cmd(h, 39, {}).bytes), 0);
    EXPECT_FALSE(w.win->clear_color_enable);
    gc_world old(6);
    EXPECT_EQ(old.run(buffer_builder().cmd(old.win_handle, 30, {0x00112233}).bytes), 0);
    EXPECT_EQ(old.win->clear_color, 0x00112233u);
    // A context takes the window's background as its brush colour.
    EXPECT_EQ(w.run(buffer_builder().cmd(w.gc_handle, op_active, {static_cast<s32>(h)}).bytes), 0);
    EXPECT_EQ(w.gc->brush_color, 0x00332211u);

    // Events reach a window only once it is activated and while it is visible.
    epoc::event evt{};
    const std::size_t queued = w.client->events.size();
    w.win->queue_event(evt);
    EXPECT_EQ(w.client->events.size(), queued);
    EXPECT_EQ(w.run(buffer_builder().cmd(h, 14, {}).bytes), 0);
    w.win->queue_event(evt);
    EXPECT_EQ(w.client->events.size(), queued + 1);
    EXPECT_EQ(w.run(buffer_builder().cmd(h, 32, {0}).bytes), 0);
    EXPECT_FALSE(w.win->is_visible());
    w.win->queue_event(evt);
    EXPECT_EQ(w.client->events.size(), queued + 1);

    EXPECT_EQ(w.run(buffer_builder().cmd(h, 250, {}).bytes), -5);
    EXPECT_EQ(w.run(buffer_builder().cmd(h, 0, {}).bytes), 0);
    EXPECT_EQ(w.client->get_object(h), nullptr);
    EXPECT_EQ(w.gc->attached, nullptr);
    EXPECT_EQ(child->parent, nullptr);
    EXPECT_TRUE(w.client->delete_object(child_handle));
}

// A window of the screen's own tree, made and shown through the client's
// commands (a group, a window of that type, its extent, activation); null
// when any step is refused.
epoc::canvas_base *screen_window(gc_world &w, vec2 position, vec2 size, u32 type = epoc::window_type_redraw,
                                 s32 *handle = nullptr) {
    using window_test::command_buffer;
    const s32 group = w.run(command_buffer().to(0, 21, command_buffer::words(1, 1)));
    const s32 win = group > 0 ? w.run(command_buffer().to(0, 22, command_buffer::words(group, 0x51, type, 0))) : -1;
    if (win <= 0 ||
        w.run(command_buffer().to(static_cast<u32>(win), 1,
                                  command_buffer::words(position.x, position.y, size.x, size.y))) != 0 ||
        w.run(command_buffer().to(static_cast<u32>(win), 14)) != 0) {
        return nullptr;
    }
    if (handle) {
        *handle = win;
    }
    return dynamic_cast<epoc::canvas_base *>(w.client->get_object(static_cast<u32>(win)));
}

// The spans (one-row rectangles) among the records.
std::vector<rect> spans_of(const std::vector<epoc::gdi_store_command> &records) {
    std::vector<rect> out;
    for (const epoc::gdi_store_command &c : records) {
        if (c.type == epoc::gdi_store_command_draw_rect && c.payload.draw_rect.rect_.size.y == 1) {
            out.push_back(c.payload.draw_rect.rect_);
        }
    }
    return out;
}

// A polygon of 2,047 teeth one pixel wide and `height` rows high, side by
// side from x = 0: the points of one command of 64 KiB, every row a span
// per tooth.
std::vector<s32> toothed_polygon(s32 height) {
    std::vector<s32> words = {0, 1};
    for (s32 k = 0; k < 2047; ++k) {
        words.insert(words.end(), {2 * k, 0, 2 * k, height, 2 * k + 1, height, 2 * k + 1, 0});
    }
    words[0] = static_cast<s32>((words.size() - 2) / 2);
    return words;
}

// A window the guest made 1 x (2^31 - 1) pixels, under `ulimit -v 4194304`:
// a filled polygon, a filled ellipse, a thick line and a comb over all its
// rows each record at most one command's spans.
TEST(gctx_records, shapes_in_a_window_of_two_billion_rows_stay_within_one_commands_bound) {
    const auto work = []() -> int {
        gc_world w(12, 152, vec2(40, 40), epoc::display_mode_color16ma);
        s32 win = 0;
        epoc::canvas_base *canvas = screen_window(w, vec2(0, 0), vec2(1, INT32_MAX), epoc::window_type_redraw, &win);
        if (!canvas || canvas->size().y != INT32_MAX) {
            return 2;
        }
        const auto g = static_cast<s32>(w.gc_handle);
        constexpr s32 bottom = INT32_MAX - 1;
        if (w.run(buffer_builder()
                      .cmd(g, op_active, {win})
                      .cmd(g, op_set_brush_style, {1})
                      .cmd(g, op_set_brush_color, {static_cast<s32>(0xFF0000FF)})
                      .bytes) != 0) {
            return 3;
        }
        // A comb of 2,666 zero-width teeth, listed right to left: every row
        // has 5,332 crossings, in the order an insertion sort likes least,
        // and no inside run.
        std::vector<s32> comb = {0, 1};
        for (s32 k = 2666; k > 0; --k) {
            comb.insert(comb.end(), {k, 0, k, bottom, k, 0});
        }
        comb[0] = static_cast<s32>((comb.size() - 2) / 2);
        const std::vector<buffer_builder> shapes = {
            buffer_builder().cmd(g, op_set_pen_style, {0}).cmd(g, op_draw_polygon, {4, 1, -10, 0, 10, 0, 10, bottom, -10, bottom}),
            buffer_builder().cmd(g, op_draw_ellipse, {0, 0, 1, INT32_MAX}),
            buffer_builder()
                .cmd(g, op_set_pen_style, {1})
                .cmd(g, op_set_pen_size, {3, 3})
                .cmd(g, op_draw_poly_line, {2, 0, 0, 0, 0, 0, 0, bottom}), // the points after 16 bytes
            buffer_builder().cmd(g, op_set_pen_style, {0}).cmd(g, op_draw_polygon, comb),
        };
        for (const buffer_builder &shape : shapes) {
            const std::size_t before = canvas->pending_commands().size();
            if (w.run(shape.bytes) != 0) {
                return 4;
            }
            if (canvas->pending_commands().size() - before > epoc::fill_budget::max_spans + 2) {
                return 5;
            }
        }
        for (const rect &r : spans_of(canvas->pending_commands())) {
            if (r.top.y < -1 || r.top.y >= INT32_MAX) {
                return 6;
            }
        }
        return 0;
    };
    test::expect_within_budget(work);
}

// Rows are cut to the window's own extent, not to where it lies on the
// screen when the guest draws: every row comes back when the window moves.
TEST(gctx_records, a_polygon_fills_every_row_of_its_window_wherever_the_window_lies) {
    const vec2 positions[] = {vec2(0, 0), vec2(0, 200), vec2(0, -250), vec2(300, 400), vec2(-500, -900)};
    for (const vec2 &at : positions) {
        SCOPED_TRACE(testing::Message() << at.x << ", " << at.y);
        gc_world w(12, 152, vec2(40, 40), epoc::display_mode_color16ma);
        s32 win = 0;
        epoc::canvas_base *canvas = screen_window(w, at, vec2(240, 320), epoc::window_type_redraw, &win);
        ASSERT_NE(canvas, nullptr);
        ASSERT_EQ(canvas->scr->current_mode().size, vec2(240, 320));
        const auto g = static_cast<s32>(w.gc_handle);
        ASSERT_EQ(w.run(buffer_builder()
                            .cmd(g, op_active, {win})
                            .cmd(g, op_set_brush_style, {1})
                            .cmd(g, op_set_brush_color, {static_cast<s32>(0xFF0000FF)})
                            .cmd(g, op_set_pen_style, {0})
                            .cmd(g, op_draw_polygon, {4, 1, 0, 0, 240, 0, 240, 320, 0, 320})
                            .bytes),
                  0);
        std::vector<int> per_row(320, 0);
        for (const rect &r : spans_of(canvas->pending_commands())) {
            ASSERT_TRUE(r.top.y >= 0 && r.top.y < 320) << r.top.y;
            EXPECT_EQ(r.top.x, 0);
            EXPECT_EQ(r.size.x, 240);
            ++per_row[static_cast<std::size_t>(r.top.y)];
        }
        EXPECT_TRUE(std::all_of(per_row.begin(), per_row.end(), [](int n) { return n == 1; }));
    }
}

// One polygon command of 64 KiB with a span per tooth and row, on a
// 240 x 320 window: at most one command's spans are recorded (not about a
// million); and a redraw window that keeps such commands
// in its store holds at most its share of memory, saying so once.
TEST(gctx_records, a_64_kib_polygon_and_a_window_of_them_stay_within_their_bounds) {
    const std::vector<s32> teeth = toothed_polygon(320);
    ASSERT_LE(teeth.size() * 4, 65535u);
    {
        gc_world w(12, 152, vec2(240, 320), epoc::display_mode_color16ma);
        const auto g = static_cast<s32>(w.gc_handle);
        ASSERT_EQ(w.run(buffer_builder()
                            .cmd(g, op_active, {static_cast<s32>(w.win_handle)})
                            .cmd(g, op_set_brush_style, {1})
                            .cmd(g, op_set_pen_style, {0})
                            .cmd(g, op_draw_polygon, teeth)
                            .bytes),
                  0);
        const std::vector<rect> spans = spans_of(w.win->pending_commands());
        EXPECT_EQ(spans.size(), epoc::fill_budget::max_spans);
        EXPECT_TRUE(w.logs.contains("was cut at 65536 spans"));
    }
    gc_world w(12, 152, vec2(40, 40), epoc::display_mode_color16ma);
    s32 win = 0;
    epoc::canvas_base *canvas = screen_window(w, vec2(0, 0), vec2(240, 320), epoc::window_type_redraw, &win);
    ASSERT_NE(canvas, nullptr);
    const auto g = static_cast<s32>(w.gc_handle);
    using window_test::command_buffer;
    ASSERT_EQ(w.run(command_buffer().to(static_cast<u32>(win), 17)), 0); // begin a redraw of the whole window
    ASSERT_EQ(w.run(buffer_builder()
                        .cmd(g, op_active, {win})
                        .cmd(g, op_set_brush_style, {1})
                        .cmd(g, op_set_pen_style, {0})
                        .bytes),
              0);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(w.run(buffer_builder().cmd(g, op_draw_polygon, teeth).bytes), 0);
        EXPECT_LE(canvas->stored_bytes(), epoc::canvas_base::max_stored_bytes);
    }
    EXPECT_GT(canvas->stored_bytes(), epoc::canvas_base::max_stored_bytes / 2);
    const std::string said = "bytes of drawing: more is dropped until it has room";
    const std::string text = w.logs.text();
    EXPECT_NE(text.find(said), std::string::npos);
    EXPECT_EQ(text.find(said), text.rfind(said)) << "said once";
}

// A buffer of 64 KiB holds 1,638 polygons on one vertical line, in a window
// of 2^31 - 1 rows: none makes a span, so each would scan its command's
// whole share of edge tests. The buffer has one share for all of them, and
// the next buffer a share of its own; a buffer of 200 polygons over a whole
// 240 x 320 window is drawn whole.
TEST(gctx_records, the_polygons_of_one_buffer_scan_within_the_buffers_share) {
    gc_world w(12, 152, vec2(40, 40), epoc::display_mode_color16ma);
    s32 tall = 0;
    ASSERT_NE(screen_window(w, vec2(0, 0), vec2(1, INT32_MAX), epoc::window_type_redraw, &tall), nullptr);
    const auto g = static_cast<s32>(w.gc_handle);
    ASSERT_EQ(w.run(buffer_builder()
                        .cmd(g, op_active, {tall})
                        .cmd(g, op_set_brush_style, {1})
                        .cmd(g, op_set_brush_color, {static_cast<s32>(0xFF0000FF)})
                        .cmd(g, op_set_pen_style, {0})
                        .bytes),
              0);
    buffer_builder lines;
    for (int i = 0; i < 1638; ++i) {
        lines.cmd(g, op_draw_polygon, {3, 1, 10, 0, 10, 2000000, 10, 1000000});
    }
    ASSERT_LE(lines.bytes.size(), 65536u);
    for (int buffer = 0; buffer < 2; ++buffer) {
        SCOPED_TRACE(buffer);
        const u64 before = w.gc->edge_tests();
        ASSERT_EQ(w.run(lines.bytes), 0);
        const u64 made = w.gc->edge_tests() - before;
        EXPECT_LE(made, epoc::batch_fill_ledger::max_edge_rows);
        EXPECT_GT(made, epoc::batch_fill_ledger::max_edge_rows - epoc::fill_budget::max_edge_rows);
    }
    EXPECT_TRUE(w.logs.contains("Filled shapes of a command buffer were cut after 0 spans"));

    s32 whole = 0;
    epoc::canvas_base *canvas = screen_window(w, vec2(0, 0), vec2(240, 320), epoc::window_type_redraw, &whole);
    ASSERT_NE(canvas, nullptr);
    buffer_builder fills;
    fills.cmd(g, op_active, {whole}).cmd(g, op_set_brush_style, {1}).cmd(g, op_set_pen_style, {0});
    for (int i = 0; i < 200; ++i) {
        fills.cmd(g, op_draw_polygon, {4, 1, 0, 0, 240, 0, 240, 320, 0, 320});
    }
    ASSERT_EQ(w.run(fills.bytes), 0);
    EXPECT_EQ(spans_of(canvas->pending_commands()).size(), 200u * 320u);
}

TEST(gctx_records, hostile_commands_stay_bounded) {
    // Random opcodes with random data, extreme coordinates among them: every
    // command completes and nothing is read past its data (the sanitizer run
    // sees that); records stay few, since fills are cut to the window's rows.
    gc_world w(12, 152, vec2(64, 64), epoc::display_mode_color16ma);
    const auto g = static_cast<s32>(w.gc_handle);
    EXPECT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
    std::mt19937 rng(43);
    const s32 extremes[] = {0, 1, -1, 3, 64, INT32_MAX, INT32_MIN, 0x40000000, -0x40000000, 0xFFFF};
    for (int i = 0; i < 3000; ++i) {
        const u16 op = static_cast<u16>(1 + rng() % 80);
        std::vector<s32> words(rng() % 12);
        for (s32 &v : words) {
            v = (rng() % 3 == 0) ? extremes[rng() % std::size(extremes)] : static_cast<s32>(rng() % 80) - 8;
        }
        if (!words.empty() && (op == op_draw_poly_line || op == op_draw_polygon)) {
            words[0] = static_cast<s32>(rng() % 8);
        }
        if (op == op_set_draw_mode && !words.empty()) {
            words[0] = (rng() % 2) ? 32 : 2;
        }
        const s32 code = w.run(buffer_builder().cmd(g, op, words).bytes);
        EXPECT_NE(code, static_cast<s32>(0x7EADBEEF)) << "op " << op << " left its request open";
        if (w.gc->attached == nullptr) {
            ASSERT_EQ(w.run(buffer_builder().cmd(g, op_active, {static_cast<s32>(w.win_handle)}).bytes), 0);
        }
    }
    EXPECT_GT(w.win->pending_commands().size(), 100u);
    EXPECT_LT(w.win->pending_commands().size(), 3000u * 200u);
}

namespace {

// The context's window and a second one, plain canvases or redraw windows
// (which keep a redraw store beside the pending segment).
struct run_world : gc_world {
    u32 other_handle = 0;
    epoc::canvas_base *other = nullptr;

    explicit run_world(bool redraw) {
        if (redraw) {
            win_handle = add_redraw_window();
            win = static_cast<epoc::canvas_base *>(client->get_object(win_handle));
        }
        other_handle = redraw ? add_redraw_window() : add_window(vec2(40, 40));
        other = static_cast<epoc::canvas_base *>(client->get_object(other_handle));
    }

    u32 add_redraw_window() {
        std::unique_ptr<epoc::window_client_obj> obj = std::make_unique<epoc::redraw_msg_canvas>(
            client.get(), nullptr, nullptr, epoc::display_mode_color64k, 0x1234);
        static_cast<epoc::canvas_base *>(obj.get())->set_extent(vec2(0, 0), vec2(40, 40));
        return client->add_object(obj);
    }
};

// Each command of the buffer in a buffer of its own: no run forms.
s32 run_one_by_one(gc_world &w, const buffer_builder &b) {
    std::vector<u8> copy = b.bytes;
    std::vector<ws_cmd> cmds;
    EXPECT_TRUE(epoc::split_command_buffer(copy.data(), copy.size(), cmds));
    s32 code = 0;
    for (const ws_cmd &cmd : cmds) {
        const u8 *header = static_cast<const u8 *>(cmd.data_ptr) - 8;
        std::vector<u8> one(header, header + 8 + cmd.cmd_len);
        code = w.run(one);
    }
    return code;
}

// What a window keeps, record by record: the pending segment, then the
// redraw store's segments.
strings kept(const epoc::canvas_base &win) {
    strings out = stream(win);
    if (const auto *redraw = dynamic_cast<const epoc::redraw_msg_canvas *>(&win)) {
        for (const auto &seg : redraw->redraw_store.segments) {
            out.push_back("segment");
            for (const epoc::gdi_store_command &c : seg->commands) {
                out.push_back(record_text(c));
            }
        }
    }
    return out;
}

// Outside a redraw a redraw window keeps every record twice: in its store
// and for the next composition. True for other windows.
bool store_matches_pending(const epoc::canvas_base &win) {
    const auto *redraw = dynamic_cast<const epoc::redraw_msg_canvas *>(&win);
    if (!redraw) {
        return true;
    }
    strings stored;
    for (const auto &seg : redraw->redraw_store.segments) {
        for (const epoc::gdi_store_command &c : seg->commands) {
            stored.push_back(record_text(c));
        }
    }
    return stored == stream(win);
}

// The window's pending segment replayed into a bitmap of its size.
std::vector<u32> replayed_pixels(epoc::canvas_base &win) {
    window_test::pixel_driver px;
    const vec2 size = win.size();
    const u64 target = drivers::create_bitmap(&px, size, 32, 24);
    epoc::bitmap_cache cache{nullptr};
    drivers::graphics_command_builder builder;
    builder.bind_bitmap(target);
    common::region clip;
    clip.add_rect(rect(vec2(0, 0), size));
    epoc::gdi_command_builder gdi(&px, builder, cache, drivers::filter_option::linear, vec2(0, 0), 1.0f, clip,
                                  false);
    if (win.pending_segment) {
        gdi.build_segment(*win.pending_segment);
    }
    drivers::command_list list = builder.take_command_list();
    px.submit_command_list(list);
    return px.get(target)->pixels;
}

// Rectangles, points, lines, clears, a small polygon and a polyline too
// long for a record's own points, to one context.
void add_shapes(buffer_builder &b, s32 g, s32 shift) {
    b.cmd(g, op_draw_rect, {1 + shift, 1, 9 + shift, 7})
        .cmd(g, op_plot, {3 + shift, 3})
        .cmd(g, op_draw_line, {0, shift, 20, 5 + shift})
        .cmd(g, op_clear_rect, {10 + shift, 10, 14 + shift, 12})
        .cmd(g, op_draw_polygon, {3, 0, 5, 15 + shift, 15, 15 + shift, 10, 22 + shift})
        .cmd(g, op_draw_poly_line, {6, 0, 0, 0, 1, 1, 5, 2, 9, 1, 13, 2, 17, 1, 21, 2 + shift})
        .cmd(g, op_draw_rect, {20 + shift, 20, 30 + shift, 26});
}

} // namespace

TEST(gctx_runs, a_run_ends_at_each_change_and_replays_as_its_commands_one_by_one) {
    // Shapes, a change, shapes again: the buffer at once keeps and replays
    // what the same commands sent one to a buffer keep, pixel for pixel.
    struct change {
        const char *name;
        u16 op;
        std::vector<s32> words;
    };
    const change changes[] = {
        {"pen", op_set_pen_color, {static_cast<s32>(0xFF00FF00)}},
        {"pen style", op_set_pen_style, {2}},
        {"brush", op_set_brush_color, {static_cast<s32>(0xFF0000FF)}},
        {"brush style", op_set_brush_style, {0}},
        {"clip", op_set_clipping_rect, {5, 5, 25, 25}},
        {"mode", op_set_draw_mode, {2}},
        {"target", op_active, {}},
        {"origin", op_set_origin, {3, 4}},
    };
    for (const bool redraw : {false, true}) {
        for (const change &c : changes) {
            SCOPED_TRACE(std::string(c.name) + (redraw ? " in a redraw window" : ""));
            run_world together(redraw);
            run_world alone(redraw);
            const auto g = static_cast<s32>(together.gc_handle);
            ASSERT_EQ(g, static_cast<s32>(alone.gc_handle));
            std::vector<s32> words = c.words;
            if (c.op == op_active) {
                words = {static_cast<s32>(together.other_handle)};
            }
            buffer_builder start;
            start.cmd(g, op_active, {static_cast<s32>(together.win_handle)})
                .cmd(g, op_set_pen_color, {black})
                .cmd(g, op_set_brush_style, {1})
                .cmd(g, op_set_brush_color, {static_cast<s32>(0xFF808000)});
            buffer_builder b = start;
            add_shapes(b, g, 0);
            b.cmd(g, c.op, words);
            add_shapes(b, g, 2);
            EXPECT_EQ(together.run(b.bytes), 0);
            EXPECT_EQ(run_one_by_one(alone, b), 0);
            EXPECT_EQ(kept(*together.win), kept(*alone.win));
            EXPECT_EQ(kept(*together.other), kept(*alone.other));
            EXPECT_EQ(replayed_pixels(*together.win), replayed_pixels(*alone.win));
            EXPECT_EQ(replayed_pixels(*together.other), replayed_pixels(*alone.other));

            // What follows the change is what a fresh context drawing with
            // the changed state keeps: nothing of the first run lingers.
            run_world first(redraw);
            buffer_builder first_half = start;
            add_shapes(first_half, g, 0);
            EXPECT_EQ(first.run(first_half.bytes), 0);
            const std::size_t first_records = first.win->pending_commands().size() - 1;
            run_world fresh(redraw);
            buffer_builder second_half = start;
            second_half.cmd(g, c.op, words);
            add_shapes(second_half, g, 2);
            EXPECT_EQ(fresh.run(second_half.bytes), 0);
            strings after = stream(*together.win);
            ASSERT_GE(after.size(), 1 + first_records);
            after.erase(after.begin() + 1, after.begin() + 1 + static_cast<std::ptrdiff_t>(first_records));
            EXPECT_EQ(after, stream(*fresh.win));
            EXPECT_EQ(stream(*together.other), stream(*fresh.other));
            EXPECT_TRUE(store_matches_pending(*together.win));
            EXPECT_TRUE(store_matches_pending(*together.other));
        }
    }
}

TEST(gctx_runs, random_buffers_keep_what_their_commands_keep_one_by_one) {
    // State changes, shapes and commands with short data mixed at random:
    // runs form and end wherever they fall, and the answers match too.
    const u16 ops[] = {op_draw_rect,        op_plot,           op_draw_line,       op_clear_rect, op_clear,
                       op_draw_polygon,     op_draw_poly_line, op_draw_ellipse,    op_set_pen_color,
                       op_set_pen_style,    op_set_pen_size,   op_set_brush_color, op_set_brush_style,
                       op_set_clipping_rect, op_cancel_clipping_rect, op_set_draw_mode, op_set_origin,
                       op_draw_poly_line_continued};
    std::mt19937 rng(7);
    for (const bool redraw : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            run_world together(redraw);
            run_world alone(redraw);
            const auto g = static_cast<s32>(together.gc_handle);
            buffer_builder b;
            b.cmd(g, op_active, {static_cast<s32>(together.win_handle)});
            for (int i = 0; i < 60; ++i) {
                const u16 op = ops[rng() % std::size(ops)];
                std::vector<s32> words(rng() % 3 == 0 ? rng() % 4 : 4 + rng() % 10);
                for (s32 &v : words) {
                    v = static_cast<s32>(rng() % 48) - 4;
                }
                if (op == op_draw_poly_line || op == op_draw_polygon || op == op_draw_poly_line_continued) {
                    if (!words.empty()) {
                        words[0] = static_cast<s32>(rng() % 7);
                    }
                } else if (op == op_set_draw_mode && !words.empty()) {
                    words[0] = (rng() % 2) ? 32 : static_cast<s32>(1 + rng() % 2);
                } else if ((op == op_set_pen_color || op == op_set_brush_color) && !words.empty()) {
                    words[0] = static_cast<s32>(rng());
                } else if (op == op_set_pen_size && words.size() >= 2) {
                    words[0] = static_cast<s32>(rng() % 4);
                    words[1] = static_cast<s32>(rng() % 4);
                }
                b.cmd(g, op, words);
            }
            SCOPED_TRACE(round);
            EXPECT_EQ(together.run(b.bytes), run_one_by_one(alone, b));
            EXPECT_EQ(kept(*together.win), kept(*alone.win));
            EXPECT_EQ(replayed_pixels(*together.win), replayed_pixels(*alone.win));
            EXPECT_TRUE(store_matches_pending(*together.win));
        }
    }
}
