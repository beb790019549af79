#pragma once

// The graphics context: a client object that turns a guest's drawing
// commands into records for the window it is active on. It draws nothing
// itself; filled polygons and thick lines are reduced here to one-pixel-high
// spans.
//
// Threads: the OS thread, inside a client's command buffer, under the kernel
// lock. The opcode tables are built once under a static initialiser and only
// read afterwards.

#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>

#include <common/region.h>
#include <common/types.h>
#include <common/vecx.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::epoc {

enum brush_style : u32 {
    brush_style_null = 0,
    brush_style_solid = 1,
    brush_style_patterned = 2,
};

enum pen_style : u32 {
    pen_style_null = 0,
    pen_style_solid = 1,
};

enum draw_mode : u32 {
    draw_mode_invert = 1,
    draw_mode_xor = 2,
    draw_mode_pen = 32,
};

// Rows of spans [first, end), ascending by row.
using span_map = std::map<s32, std::vector<std::pair<s32, s32>>>;

// Where one polygon edge crosses a scan line, and which way the edge runs.
struct polygon_crossing {
    float x;
    int dir;
};

// Halves away from zero, as every coordinate the context rounds; clamped to
// what an int holds. A float plus one half is exact in a double, and the
// conversion truncates towards zero.
inline s32 round_half_away(float v) {
    const double r = static_cast<double>(v) + (v < 0 ? -0.5 : 0.5);
    if (!(r > -2147483649.0)) {
        return INT32_MIN;
    }
    return r >= 2147483648.0 ? INT32_MAX : static_cast<s32>(r);
}

// One non-horizontal polygon edge, converted once per fill.
struct polygon_edge {
    float x0, y0; // the edge's first point
    float dx, dy; // second point minus first
    float lo, hi; // rows lo <= y + 0.5 < hi cross it
    int dir;      // +1 running towards larger y
};

// What one drawing command may make of filled shapes, whatever the guest's
// window and points: spans recorded, and rows scanned times the edges
// looked at on each.
struct fill_budget {
    static constexpr u64 max_spans = 1u << 16;
    static constexpr u64 max_edge_rows = 1u << 22;
    u64 spans = max_spans;
    u64 edge_rows = max_edge_rows;
    bool cut = false;
};

// Scratch space a filler keeps across calls, so that rows allocate nothing.
struct polygon_scratch {
    std::vector<polygon_edge> edges;
    std::vector<polygon_crossing> crossings;
};

// Calls emit(y, xa, xb) for each inside run [xa, xb) of the closed polygon
// through the n points, on rows y_from <= y < y_to, judging each row at its
// pixel centre; stops when emit answers false. Answers the edge tests made:
// rows scanned times the edges looked at on each.
template <typename Emit>
u64 scan_polygon(const vec2 *points, u32 n, bool winding, s32 y_from, s32 y_to, polygon_scratch &scratch,
                 Emit &&emit) {
    std::vector<polygon_edge> &edges = scratch.edges;
    std::vector<polygon_crossing> &crossings = scratch.crossings;
    edges.clear();
    for (u32 j = 0; j < n; ++j) {
        const vec2 &a = points[j];
        const vec2 &b = points[(j + 1) % n];
        if (a.y == b.y) {
            continue;
        }
        edges.push_back({static_cast<float>(a.x), static_cast<float>(a.y), static_cast<float>(s64(b.x) - a.x),
                         static_cast<float>(s64(b.y) - a.y), static_cast<float>(std::min(a.y, b.y)),
                         static_cast<float>(std::max(a.y, b.y)), b.y > a.y ? 1 : -1});
    }
    const auto tests_to = [&](s64 end) { return static_cast<u64>(end - y_from) * edges.size(); };
    for (s32 y = y_from; y < y_to; ++y) {
        const float yc = static_cast<float>(y) + 0.5f;
        crossings.clear();
        for (const polygon_edge &e : edges) {
            if (e.lo <= yc && yc < e.hi) {
                const float t = (yc - e.y0) / e.dy;
                crossings.push_back({std::fmaf(t, e.dx, e.x0), e.dir});
            }
        }
        if (crossings.size() < 2) {
            continue;
        }
        // Few crossings per row: an insertion sort beats the general one,
        // which takes over where a guest's polygon has many.
        if (crossings.size() <= 16) {
            for (std::size_t k = 1; k < crossings.size(); ++k) {
                const polygon_crossing c = crossings[k];
                std::size_t m = k;
                for (; m > 0 && c.x < crossings[m - 1].x; --m) {
                    crossings[m] = crossings[m - 1];
                }
                crossings[m] = c;
            }
        } else {
            std::sort(crossings.begin(), crossings.end(),
                      [](const polygon_crossing &a, const polygon_crossing &b) { return a.x < b.x; });
        }
        int acc = 0;
        for (std::size_t k = 1; k < crossings.size(); ++k) {
            acc += winding ? crossings[k - 1].dir : 1;
            const bool inside = winding ? acc != 0 : (acc & 1) != 0;
            if (!inside) {
                continue;
            }
            const s32 xa = round_half_away(crossings[k - 1].x);
            const s32 xb = round_half_away(crossings[k].x);
            if (xa < xb && !emit(y, xa, xb)) {
                return tests_to(s64(y) + 1);
            }
        }
    }
    return y_from < y_to ? tests_to(y_to) : 0;
}

class graphic_context : public window_client_obj {
public:
    using handler = void (graphic_context::*)(service::ipc_context &, ws_cmd &);
    // A drawing command that only records shapes: it answers the code to
    // complete with, so that a run of them completes once.
    using shape_handler = int (graphic_context::*)(const ws_cmd &);

    struct opcode_entry {
        handler op = nullptr; // null, with no shape either: runs nothing
        shape_handler shape = nullptr;
        bool pending = false;
        bool destroys = false;
    };
    // Indexed by opcode: looked up for every drawing command.
    struct opcode_table {
        static constexpr std::size_t size = 256;
        std::array<opcode_entry, size> entries{};
        std::array<bool, size> present{};

        // Null for an opcode the numbering does not have.
        const opcode_entry *find(u16 op) const { return op < size && present[op] ? &entries[op] : nullptr; }
    };

    canvas_base *attached = nullptr;
    fbsfont *text_font = nullptr;
    bool recording = false;
    bool flushed = false;
    u32 brush_style = brush_style_null;
    u32 pen_style = pen_style_solid;
    u32 draw_mode = draw_mode_pen;
    u32 brush_color = 0xFFFFFFFF;
    u32 pen_color = 0;
    fbsbitmap *brush_pattern = nullptr;
    vec2 brush_origin;
    vec2 pen_size{1, 1};
    vec2 origin;
    rect clipping_rect;
    common::region clipping_region;

    graphic_context(window_server_client *owner, canvas_base *win = nullptr);
    ~graphic_context() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    // Consecutive shape commands are one run: colours resolved once, their
    // records written straight into the window, one completion at the end.
    // Any other command ends the run and runs on its own.
    std::size_t execute_run(service::ipc_context &ctx, std::span<const ws_cmd> cmds, bool &destroyed) override;
    void on_command_batch_done(service::ipc_context &ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;
    void submit_queue_commands(kernel::thread *requester);

    // The numbering a client of this version word uses on this OS version;
    // null for a client that is not 1.0.
    static const opcode_table *numbering_for(u32 version_word, int os_version);

    // The window went away under the context.
    void detach_from_window();

    // Rows are scanned within the window's own extent, as far as this
    // command's and the buffer's shares allow.
    void fill_polygon_impl(const vec2 *points, u32 n, bool winding, const vec4 &colour, span_map *spans);
    // Every fill's edge tests so far: what the guest's shapes cost.
    u64 edge_tests() const { return edge_tests_; }
    void stroke_polyline_impl(const vec2 *points, u32 count);

    void reset_internal_status();
    void reset_context();
    bool no_building() const;
    void apply_origin(gdi_store_command &record) const;
    void add_draw_command(gdi_store_command &record);
    void do_submit_clipping();
    bool get_brush_color(vec4 &c) const;
    bool get_pen_color_and_style(vec4 &c, u32 &style) const;
    bool resolve_xor_color(vec4 &c) const;
    bool make_brush_fill_command(const rect &r, gdi_store_command &record) const;
    void set_brush_pattern(fbsbitmap *bmp);
    void set_text_font(fbsfont *font);
    // The blits by either kind of handle, with or without a source box or a mask.
    void blit(service::ipc_context &ctx, ws_cmd &cmd, bool ws_handle, bool with_source_box);
    void blit_masked(service::ipc_context &ctx, ws_cmd &cmd, bool ws_handle);

    // Handlers, by the names of the opcode tables.
    void destroy(service::ipc_context &ctx, ws_cmd &cmd);
    void active(service::ipc_context &ctx, ws_cmd &cmd);
    void deactive(service::ipc_context &ctx, ws_cmd &cmd);
    void reset(service::ipc_context &ctx, ws_cmd &cmd);
    void set_origin(service::ipc_context &ctx, ws_cmd &cmd);
    void set_brush_color(service::ipc_context &ctx, ws_cmd &cmd);
    void set_pen_color(service::ipc_context &ctx, ws_cmd &cmd);
    void set_draw_mode(service::ipc_context &ctx, ws_cmd &cmd);
    void set_brush_style(service::ipc_context &ctx, ws_cmd &cmd);
    void set_pen_style(service::ipc_context &ctx, ws_cmd &cmd);
    void set_pen_size(service::ipc_context &ctx, ws_cmd &cmd);
    void set_brush_origin(service::ipc_context &ctx, ws_cmd &cmd);
    void use_brush_pattern(service::ipc_context &ctx, ws_cmd &cmd);
    void discard_brush_pattern(service::ipc_context &ctx, ws_cmd &cmd);
    void use_font(service::ipc_context &ctx, ws_cmd &cmd);
    void discard_font(service::ipc_context &ctx, ws_cmd &cmd);
    void ignored_style(service::ipc_context &ctx, ws_cmd &cmd);
    void set_clipping_rect(service::ipc_context &ctx, ws_cmd &cmd);
    void set_clipping_region(service::ipc_context &ctx, ws_cmd &cmd);
    void cancel_clipping_rect(service::ipc_context &ctx, ws_cmd &cmd);
    void cancel_clipping_region(service::ipc_context &ctx, ws_cmd &cmd);
    int plot(const ws_cmd &cmd);
    int draw_line(const ws_cmd &cmd);
    int draw_rect(const ws_cmd &cmd);
    int clear(const ws_cmd &cmd);
    int clear_rect(const ws_cmd &cmd);
    void draw_bitmap(service::ipc_context &ctx, ws_cmd &cmd);
    void draw_bitmap_2(service::ipc_context &ctx, ws_cmd &cmd);
    void draw_bitmap_3(service::ipc_context &ctx, ws_cmd &cmd);
    void draw_bitmap_masked(service::ipc_context &ctx, ws_cmd &cmd);
    void ws_draw_bitmap_masked(service::ipc_context &ctx, ws_cmd &cmd);
    void gdi_blt2(service::ipc_context &ctx, ws_cmd &cmd);
    void gdi_blt3(service::ipc_context &ctx, ws_cmd &cmd);
    void gdi_blt_masked(service::ipc_context &ctx, ws_cmd &cmd);
    void gdi_ws_blt2(service::ipc_context &ctx, ws_cmd &cmd);
    void gdi_ws_blt3(service::ipc_context &ctx, ws_cmd &cmd);
    void gdi_ws_blt_masked(service::ipc_context &ctx, ws_cmd &cmd);
    void draw_text(service::ipc_context &ctx, ws_cmd &cmd);
    void draw_box_text_optimised1(service::ipc_context &ctx, ws_cmd &cmd);
    void draw_box_text_optimised2(service::ipc_context &ctx, ws_cmd &cmd);
    int draw_poly_line(const ws_cmd &cmd);
    int draw_poly_line_continued(const ws_cmd &cmd);
    int draw_polygon(const ws_cmd &cmd);
    int draw_ellipse(const ws_cmd &cmd);

private:
    // What a run of shape commands resolves once: the pen, the brush's
    // fill and the window's alpha rules. Styles the context does not handle
    // are asked again each time, so that each use logs.
    struct resolved_pen {
        bool usable = false;
        vec4 colour;
        u32 style = 0;
        // The outline of a rectangle goes as XOR pieces, in this colour.
        bool xor_outline = false;
        vec4 xor_colour;
    };
    struct resolved_fill {
        bool usable = false;
        u32 type = 0;
        vec4 colour;
    };
    struct shape_run {
        bool active = false; // shape commands are running
        int code = 0;        // the last shape's, to complete with
        bool pen_known = false;
        bool fill_known = false;
        bool alpha_known = false;
        bool display_alpha = false;
        resolved_pen pen;
        resolved_fill fill;
        canvas_base::draw_run target; // the window's records, written in place
    };

    polygon_scratch scratch_;
    // Renewed for each command.
    fill_budget budget_;
    u64 edge_tests_ = 0;
    // The numbering of the last protocol seen, found once rather than per
    // command.
    u64 table_protocol_ = 0;
    const opcode_table *table_ = nullptr;
    bool table_known_ = false;
    shape_run run_;
    gdi_store_command spare_;

    // The old one-command path: the command on its own, completing itself.
    bool run_command(service::ipc_context &ctx, ws_cmd &cmd, const opcode_table *table);
    const opcode_table *current_table();
    int run_shape(shape_handler shape, const ws_cmd &cmd);
    // Completes the run's commands and lets the window's records go.
    void end_run(service::ipc_context &ctx);
    void end_window_run();
    const resolved_pen &run_pen();
    const resolved_fill &run_fill();
    void resolve_pen();
    void resolve_fill();
    bool run_display_has_alpha();
    bool fill_for_brush(vec4 &c, u32 &type) const;
    u32 rect_type_for(u32 type, s32 alpha) const;
    // A record of a plain kind (rectangles, lines, outlines of up to five
    // points): in place in the window while a run has room, else a spare
    // one that run_recorded hands over as add_draw_command does.
    gdi_store_command &run_record();
    gdi_store_command &run_record_slow();
    // Moves an in-place record by the origin, as add_draw_command would.
    void run_recorded(gdi_store_command &record);
    // A rectangle record of the run, r in the guest's coordinates.
    void put_rect(u32 type, const vec4 &c, const rect &r);
    // The brush fill of r, as draw_rect records it.
    void record_brush_fill(const rect &r);
    void record_pattern_fill(const rect &r);
    // A clear of r in the brush colour, whatever the brush.
    void record_clear(const rect &r);
    int draw_poly_line_impl(const ws_cmd &cmd, bool continued);
    void do_command_draw_text(service::ipc_context &ctx, const vec2 &top_left, const vec2 &bottom_right,
                              std::u16string_view text, u32 alignment, s32 baseline_offset, s32 margin,
                              bool fill_box);
    // Text of the s32 length at len_at, its UTF-16 units from text_at;
    // false (after completing -6) when it does not fit the data.
    bool read_text(service::ipc_context &ctx, ws_cmd &cmd, u32 len_at, u32 text_at, std::u16string &out);
    int os_version() const;
    // Asked by every fill and stroke.
    bool display_has_alpha() const { return attached && is_display_mode_alpha(attached->display_mode()); }
    bool screen_honours_alpha() const;
};

} // namespace tavrin::epoc
