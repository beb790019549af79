// Replay leaves out pen and brush commands that set the value the list
// already holds: every draw must still meet the pen and brush its stored
// command asked for, whatever state the executor had before the list.

#include <services/window/bitmap_cache.h>
#include <services/window/classes/store.h>

#include <drivers/graphics/cmd_builder.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;

namespace {

// A draw as an executor applying lists in order meets it.
struct draw_seen {
    u64 opcode = 0;
    u64 w0 = 0;
    u64 w1 = 0;
    u64 brush0 = 0;
    u64 brush1 = 0;
    u64 pen = 0;
    bool operator==(const draw_seen &) const = default;
};

struct state_executor {
    u64 brush0;
    u64 brush1;
    u64 pen;
    std::vector<draw_seen> draws;

    void run(const drivers::command_list &list) {
        for (u64 i = 0; i < list.size_; ++i) {
            const drivers::command &c = list.commands_[i];
            switch (c.opcode_) {
            case drivers::graphics_driver_set_brush_color:
                brush0 = c.data_[0];
                brush1 = c.data_[1];
                break;
            case drivers::graphics_driver_set_pen_style:
                pen = c.data_[0];
                break;
            case drivers::graphics_driver_draw_rectangle:
                // A fill uses no pen.
                draws.push_back({c.opcode_, c.data_[0], c.data_[1], brush0, brush1, 0});
                break;
            case drivers::graphics_driver_draw_line:
                draws.push_back({c.opcode_, c.data_[0], c.data_[1], brush0, brush1, pen});
                break;
            case drivers::graphics_driver_draw_polygon:
                draws.push_back({c.opcode_, c.data_[0], 0, brush0, brush1, pen});
                break;
            default:
                break;
            }
        }
    }
};

gdi_store_command rect_cmd(u32 type, vec4 colour, s32 x) {
    gdi_store_command cmd;
    cmd.type = type;
    cmd.payload.draw_rect.color = colour;
    cmd.payload.draw_rect.rect_ = rect(vec2(x, 1), vec2(4, 3));
    return cmd;
}

gdi_store_command line_cmd(vec4 colour, u8 pen, s32 x, vec2 pen_size = vec2(1, 1)) {
    gdi_store_command cmd;
    cmd.type = gdi_store_command_draw_line;
    cmd.payload.draw_line = {colour, pen, vec2(x, 0), vec2(x + 5, 7), pen_size};
    return cmd;
}

gdi_store_command polygon_cmd(vec4 colour, u8 pen) {
    gdi_store_command cmd;
    cmd.type = gdi_store_command_draw_polygon;
    vec2 *pts = reinterpret_cast<vec2 *>(cmd.allocate_dynamic_data(3 * sizeof(vec2)));
    pts[0] = vec2(0, 0);
    pts[1] = vec2(5, 0);
    pts[2] = vec2(0, 5);
    cmd.payload.draw_polygon = {.color = colour, .pen_style = pen, .count = 3, .points = pts};
    return cmd;
}

// Two windows' drawing: repeated colours and pens next to each other, across
// the window boundary, through blended and XOR fills, thick lines drawn as
// rectangles and a polygon.
std::vector<std::unique_ptr<gdi_store_command_segment>> two_windows() {
    const vec4 grey(9, 9, 9, 255);
    const vec4 red(200, 0, 0, 255);
    const vec4 red_translucent(200, 0, 0, 128);
    const u8 solid = static_cast<u8>(drivers::pen_style::solid);
    const u8 dashed = static_cast<u8>(drivers::pen_style::dashed);
    const u8 null_pen = static_cast<u8>(drivers::pen_style::null_pen);
    std::vector<std::vector<gdi_store_command>> windows = {
        {line_cmd(grey, solid, 0), line_cmd(grey, solid, 1), rect_cmd(gdi_store_command_draw_rect, grey, 2),
            rect_cmd(gdi_store_command_draw_rect_xor, grey, 3), line_cmd(grey, dashed, 4), line_cmd(grey, solid, 5),
            rect_cmd(gdi_store_command_draw_rect, red, 6), rect_cmd(gdi_store_command_draw_rect_blended,
            red_translucent, 7), rect_cmd(gdi_store_command_draw_rect, red, 8), line_cmd(red, solid, 9, vec2(3, 3)),
            polygon_cmd(red, null_pen), line_cmd(red, null_pen, 10)},
        {rect_cmd(gdi_store_command_draw_rect, red, 11), line_cmd(red, null_pen, 12), line_cmd(red, solid, 13),
            polygon_cmd(grey, solid), line_cmd(grey, solid, 14)},
    };
    std::vector<std::unique_ptr<gdi_store_command_segment>> out;
    for (auto &cmds : windows) {
        auto seg = std::make_unique<gdi_store_command_segment>();
        for (gdi_store_command &c : cmds) {
            seg->add_command(c);
        }
        out.push_back(std::move(seg));
    }
    return out;
}

void replay(drivers::graphics_command_builder &builder, bitmap_cache &cache, gdi_store_command_segment &seg,
    s32 origin_x) {
    common::region clip;
    clip.add_rect(rect(vec2(0, 0), vec2(100, 100)));
    gdi_command_builder gdi(nullptr, builder, cache, drivers::filter_option::linear, vec2(origin_x, 0), 1.0f, clip,
        false);
    gdi.build_segment(seg);
}

// Each stored command replayed into a list of its own: nothing can be left
// out, so this is the driver work every command made before.
std::vector<draw_seen> one_list_per_command(
    std::vector<std::unique_ptr<gdi_store_command_segment>> &windows, bitmap_cache &cache) {
    state_executor ex{1, 2, 3, {}};
    for (std::size_t w = 0; w < windows.size(); ++w) {
        for (gdi_store_command &cmd : windows[w]->commands) {
            drivers::graphics_command_builder builder;
            gdi_store_command_segment one;
            one.add_command(cmd);
            replay(builder, cache, one, static_cast<s32>(w) * 20);
            ex.run(builder.take_command_list());
        }
    }
    return ex.draws;
}

} // namespace

TEST(window_replay, repeated_pens_and_brushes_are_left_out_and_every_draw_meets_its_own) {
    bitmap_cache cache{nullptr};
    auto windows = two_windows();
    const std::vector<draw_seen> expected = one_list_per_command(windows, cache);
    ASSERT_EQ(expected.size(), 17u);

    struct layout {
        const char *what;
        bool hand_out_between_windows;
        bool merge_second_window;
        u64 commands;
    };
    // One list: 17 draws, 5 brushes, 5 pens and the two blended fills' 6
    // blend commands, of 17 brushes and 11 pens asked for. A list handed out
    // after the first window (26 commands) sets the second's first brush and
    // pen again (9, not 7); after a merge the tail line sets both again (3).
    const layout layouts[] = {
        {"one list for both windows", false, false, 33},
        {"a list per window", true, false, 35},
        {"the second window merged in", false, true, 38},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<drivers::command_list> lists;
        drivers::graphics_command_builder builder;
        replay(builder, cache, *windows[0], 0);
        if (l.hand_out_between_windows) {
            lists.push_back(builder.take_command_list());
        }
        if (l.merge_second_window) {
            drivers::graphics_command_builder other;
            replay(other, cache, *windows[1], 20);
            drivers::command_list second = other.take_command_list();
            ASSERT_TRUE(builder.merge(second));
            // The first window ended on this pen and brush; the merged
            // commands changed both.
            gdi_store_command_segment tail;
            tail.add_command(line_cmd(vec4(200, 0, 0, 255), static_cast<u8>(drivers::pen_style::null_pen), 15));
            replay(builder, cache, tail, 20);
        } else {
            replay(builder, cache, *windows[1], 20);
        }
        lists.push_back(builder.take_command_list());

        u64 commands = 0;
        for (const auto &list : lists) {
            commands += list.size_;
        }
        EXPECT_EQ(commands, l.commands);
        std::vector<draw_seen> want = expected;
        if (l.merge_second_window) {
            want.push_back({drivers::graphics_driver_draw_line, 35, u64{40} | (u64{7} << 32),
                u64{200}, u64{255} << 32, static_cast<u64>(drivers::pen_style::null_pen)});
        }
        // Each list on an executor of its own, whatever it held before: no
        // list may lean on the state another left.
        for (const u64 start : {u64{0}, u64{0xDEAD}}) {
            std::vector<draw_seen> seen;
            for (const auto &list : lists) {
                state_executor ex{start, start, start, {}};
                ex.run(list);
                seen.insert(seen.end(), ex.draws.begin(), ex.draws.end());
            }
            EXPECT_EQ(seen, want) << "starting from " << start;
        }
    }
}

// Coordinates land where a float product truncates them, at every scale:
// at scale 1 that is the value itself only within 2^24 of zero, and past it
// (on any corner, after the origin is added) they round as a float does.
TEST(window_replay, coordinates_past_float_precision_round_as_a_float_does) {
    constexpr s32 big = 1 << 24;
    struct case_row {
        const char *what;
        float scale;
        vec2 origin;
        bool line;
        vec2 a; // rectangle top or line start
        vec2 b; // rectangle size or line end
        vec2 want_a;
        vec2 want_b;
    };
    const case_row cases[] = {
        {"inside the span, exact", 1.0f, vec2(0, 0), false, vec2(big - 3, -big), vec2(2, 1), vec2(big - 3, -big),
            vec2(2, 1)},
        {"top past 2^24", 1.0f, vec2(0, 0), false, vec2(big + 1, 0), vec2(2, 1), vec2(big, 0), vec2(4, 1)},
        {"only the far edge past 2^24", 1.0f, vec2(0, 0), false, vec2(big - 1, 0), vec2(2, 1), vec2(big - 1, 0),
            vec2(1, 1)},
        {"below -2^24", 1.0f, vec2(0, 0), false, vec2(-big - 3, 0), vec2(1, 1), vec2(-big - 4, 0), vec2(2, 1)},
        {"y past 2^24", 1.0f, vec2(0, 0), false, vec2(0, big + 1), vec2(1, 1), vec2(0, big), vec2(1, 2)},
        {"the origin carries it past", 1.0f, vec2(big - 16, 0), false, vec2(17, 0), vec2(1, 1), vec2(big, 0),
            vec2(2, 1)},
        {"a line's ends past 2^24", 1.0f, vec2(0, 0), true, vec2(big + 1, 5), vec2(big + 3, 9), vec2(big, 5),
            vec2(big + 4, 9)},
        {"a line inside the span", 1.0f, vec2(4, 0), true, vec2(-big, 5), vec2(big - 5, 9), vec2(-big + 4, 5),
            vec2(big - 1, 9)},
        {"another scale truncates", 1.5f, vec2(0, 0), false, vec2(3, 3), vec2(3, 1), vec2(4, 4), vec2(5, 2)},
    };
    bitmap_cache cache{nullptr};
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.what);
        gdi_store_command cmd;
        if (c.line) {
            cmd = line_cmd(vec4(9, 9, 9, 255), static_cast<u8>(drivers::pen_style::dashed), 0);
            cmd.payload.draw_line.start = c.a;
            cmd.payload.draw_line.end = c.b;
        } else {
            cmd = rect_cmd(gdi_store_command_draw_rect, vec4(9, 9, 9, 255), 0);
            cmd.payload.draw_rect.rect_ = rect(c.a, c.b);
        }
        gdi_store_command_segment seg;
        seg.add_command(cmd);
        drivers::graphics_command_builder builder;
        common::region clip;
        clip.add_rect(rect(vec2(0, 0), vec2(100, 100)));
        gdi_command_builder gdi(nullptr, builder, cache, drivers::filter_option::linear, c.origin, c.scale, clip,
            false);
        gdi.build_segment(seg);
        const drivers::command_list list = builder.take_command_list();
        const u32 draw_opcode = c.line ? drivers::graphics_driver_draw_line : drivers::graphics_driver_draw_rectangle;
        std::vector<std::pair<u64, u64>> draws;
        for (u64 i = 0; i < list.size_; ++i) {
            if (list.commands_[i].opcode_ == draw_opcode) {
                draws.emplace_back(list.commands_[i].data_[0], list.commands_[i].data_[1]);
            }
        }
        const std::vector<std::pair<u64, u64>> want = {
            {drivers::command_words::pack_vec2(c.want_a), drivers::command_words::pack_vec2(c.want_b)}};
        EXPECT_EQ(draws, want);
    }
}
