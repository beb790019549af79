// The graphics context's state, activation, opcode tables and drawing
// commands. Runs on the OS thread under the kernel lock (see the header).

#include <services/window/classes/gctx.h>

#include <services/context.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/fbs/font.h>
#include <services/window/client.h>
#include <services/window/classes/bitmap.h>
#include <services/window/classes/canvases.h>
#include <services/window/classes/wingroup.h>
#include <services/window/common.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/log.h>
#include <kernel/call_lock.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace tavrin::epoc {

namespace {

// Out of the command path, whose every call would otherwise set up their
// formatting's frame.
[[gnu::cold, gnu::noinline]] void log_unknown_opcode(u16 op) {
    LOG_WARN(service_window, "Unimplemented graphics context opcode {}", op);
}

[[gnu::cold, gnu::noinline]] void log_cut_shape(u16 op, u64 spans) {
    LOG_WARN(service_window, "A shape of drawing command {} was cut at {} spans", op, spans);
}

// A guest box: left, top, right, bottom, right and bottom exclusive.
struct box {
    // The edges are kept as the guest sent them, so right may lie left of left and the differences
    // may exceed an int. Code that needs a real extent tests width() and height() first.
    s32 left, top, right, bottom;

    // Widened before the subtraction: left -2147483648 with right 2147483647 gives 4294967295,
    // which an int subtraction could not hold. Callers compare this wide value with the int limits
    // before narrowing it.
    s64 width() const { return s64(right) - left; }
    s64 height() const { return s64(bottom) - top; }
    // Sizes that do not fit an int wrap, as the guest's own arithmetic does.
    rect to_rect() const {
        // The second argument of a rect is a size, not a corner: the box 10, 20, 110, 60 becomes
        // top (10, 20) and size (100, 40).
        return rect(vec2(left, top), vec2(static_cast<s32>(width()), static_cast<s32>(height())));
    }
    // Both sides must be zero. A box of width 0 and height 5 does not count as empty here and goes
    // on into a record.
    bool size_zero() const { return width() == 0 && height() == 0; }
};
// ws_cmd_read<box> takes a box straight from the command's bytes, and the offsets that follow a
// box in the commands are counted with 16 bytes for it. Padding or another field would shift every
// one of them.
static_assert(sizeof(box) == 16);

// A box word by word: copied whole into a local it would be read back in
// pieces that the one wide store cannot forward to.
[[gnu::always_inline]] inline bool read_box(const ws_cmd &cmd, box &b) {
    const auto left = ws_cmd_read<s32>(cmd, 0);
    const auto top = ws_cmd_read<s32>(cmd, 4);
    const auto right = ws_cmd_read<s32>(cmd, 8);
    const auto bottom = ws_cmd_read<s32>(cmd, 12);
    // The box is written only when all four words were there, so on false the caller's variable is
    // still unset and must not be read.
    if (!left || !top || !right || !bottom) {
        return false;
    }
    b = box{*left, *top, *right, *bottom};
    return true;
}

// The lowest byte goes to x and the highest, the alpha, to w: 0x80FF0010 gives x 16, y 0, z 255, w
// 128. The colour setters bring the guest's word into this byte order before it is stored.
vec4 expand_color(u32 word) {
    return vec4(static_cast<s32>(word & 0xFF), static_cast<s32>((word >> 8) & 0xFF),
                static_cast<s32>((word >> 16) & 0xFF), static_cast<s32>(word >> 24));
}

// Each colour channel is tested on its own and alpha is not looked at, so 255, 0, 0 passes as well
// as plain black and white, while 255, 128, 0 does not.
bool is_black_or_white(const vec4 &c) {
    const auto extreme = [](s32 v) { return v == 0 || v == 255; };
    return extreme(c.x) && extreme(c.y) && extreme(c.z);
}

// Green and alpha stay where they are while the lowest and the third byte change places:
// 0x11223344 becomes 0x11443322. Applying it twice gives the first word back.
u32 swap_red_blue(u32 word) { return (word & 0xFF00FF00u) | ((word & 0xFF) << 16) | ((word >> 16) & 0xFF); }

// Fills in the type as given. Turning a translucent plain fill into a blended one and moving it by
// the origin are left to the caller or to add_draw_command.
void record_rect(gdi_store_command &record, u32 type, const vec4 &color, const rect &r) {
    record.type = type;
    record.payload.draw_rect.color = color;
    record.payload.draw_rect.rect_ = r;
}

// Field by field: a braced temporary is built with narrow stores and copied
// with wide loads, which cannot be forwarded from them. The points were
// placed by allocate_polygon_points.
void record_polygon(gdi_store_command &record, const vec4 &color, u32 style) {
    record.type = gdi_store_command_draw_polygon;
    gdi_store_command_draw_polygon_data &d = record.payload.draw_polygon;
    d.color = color;
    d.pen_style = static_cast<u8>(style);
}

// The opcode of each operation in the four numberings (-1: absent), and its
// two flags.
struct opcode_row {
    // A row has either op or shape. An op gets the context and answers the guest itself; a shape
    // only returns its code, and end_run answers once for the whole run. With both null,
    // run_command answers success and does nothing.
    graphic_context::handler op;
    graphic_context::shape_handler shape;
    // Indexed by the numbering that numbering_for chooses, so the four columns must keep that
    // order.
    std::array<int, 4> numbers;
    // Set for commands that can change the window's picture. run_command clears flushed for them,
    // so that the next submit updates the window, and answers them with success when no window is
    // attached.
    bool pending;
    // Tells run_command and execute_run that the context may be gone once the handler returns, so
    // that no member is touched after it.
    bool destroys;
};

using gc = graphic_context;

// One number can mean different operations: 33 is draw_text in the first numbering and
// draw_bitmap_masked in the third and fourth. Within a column a number must appear once, since a
// later row would overwrite the earlier one. A row with a shape must also be pending, because
// run_command relies on that to answer it when no window is attached.
const opcode_row opcode_rows[] = {
    {&gc::destroy, nullptr, {0, 0, 0, 0}, true, true},
    {&gc::active, nullptr, {1, 1, 1, 1}, false, false},
    {&gc::deactive, nullptr, {2, 2, 2, 2}, false, false},
    {&gc::set_clipping_region, nullptr, {3, 3, 3, 3}, false, false},
    {&gc::set_clipping_rect, nullptr, {4, 4, 4, 4}, false, false},
    {&gc::cancel_clipping_region, nullptr, {5, 5, 5, 5}, false, false},
    {&gc::cancel_clipping_rect, nullptr, {6, 6, 6, 6}, false, false},
    {&gc::set_pen_color, nullptr, {9, 9, 9, 9}, false, false},
    {&gc::set_pen_style, nullptr, {10, 10, 10, 10}, false, false},
    {&gc::set_pen_size, nullptr, {11, 11, 11, 11}, false, false},
    {&gc::set_brush_color, nullptr, {12, 12, 12, 12}, false, false},
    {&gc::set_brush_style, nullptr, {13, 13, 13, 13}, false, false},
    {&gc::set_brush_origin, nullptr, {14, 14, 14, 14}, false, false},
    {&gc::use_brush_pattern, nullptr, {15, 15, 15, 15}, false, false},
    {&gc::discard_brush_pattern, nullptr, {16, 16, 16, 16}, false, false},
    {nullptr, &gc::draw_line, {18, 18, 18, 18}, true, false},
    {nullptr, &gc::plot, {19, 19, 19, 19}, true, false},
    {nullptr, &gc::draw_poly_line, {-1, -1, 22, 22}, true, false},
    {nullptr, &gc::draw_poly_line_continued, {-1, -1, 23, 23}, true, false},
    {nullptr, &gc::draw_polygon, {-1, -1, 26, 26}, true, false},
    {&gc::draw_bitmap, nullptr, {30, 30, 30, 30}, true, false},
    {&gc::draw_bitmap_2, nullptr, {31, 31, 31, 31}, true, false},
    {&gc::draw_bitmap_3, nullptr, {32, 32, 32, 32}, true, false},
    {&gc::draw_bitmap_masked, nullptr, {-1, -1, 33, 33}, true, false},
    {&gc::ws_draw_bitmap_masked, nullptr, {-1, -1, 34, 34}, true, false},
    {&gc::draw_text, nullptr, {33, 34, 35, 35}, true, false},
    {&gc::draw_box_text_optimised1, nullptr, {37, 38, 39, 43}, true, false},
    {&gc::draw_box_text_optimised2, nullptr, {38, 39, 40, 44}, true, false},
    {&gc::set_origin, nullptr, {44, -1, 47, 57}, false, false},
    {nullptr, &gc::draw_rect, {46, 48, 49, 59}, true, false},
    {&gc::gdi_blt2, nullptr, {48, 50, 51, 61}, true, false},
    {&gc::gdi_blt3, nullptr, {49, 51, 52, 62}, true, false},
    {&gc::gdi_blt_masked, nullptr, {50, 52, 53, 63}, true, false},
    {&gc::gdi_ws_blt2, nullptr, {51, 53, 54, 64}, true, false},
    {&gc::gdi_ws_blt3, nullptr, {52, 54, 55, 65}, true, false},
    {&gc::gdi_ws_blt_masked, nullptr, {53, 55, 56, 66}, true, false},
    {nullptr, &gc::draw_ellipse, {-1, -1, 50, 60}, true, false},
    {&gc::use_font, nullptr, {55, 57, 58, 68}, false, false},
    {&gc::discard_font, nullptr, {58, 60, 61, 71}, false, false},
    {&gc::ignored_style, nullptr, {59, -1, 62, 72}, false, false}, // underline
    {&gc::ignored_style, nullptr, {60, -1, 63, 73}, false, false}, // strikethrough
    {&gc::set_draw_mode, nullptr, {61, -1, 64, 74}, false, false},
    {nullptr, &gc::clear_rect, {63, 65, 66, 76}, true, false},
    {nullptr, &gc::clear, {64, 66, 67, 77}, true, false},
    {&gc::reset, nullptr, {65, 67, 68, 78}, false, false},
    {nullptr, nullptr, {200, 200, 200, 200}, true, false},
    {nullptr, nullptr, {201, 201, 201, 201}, true, false},
    {&gc::ignored_style, nullptr, {-1, -1, 204, 204}, true, false}, // set_opaque
};

const std::array<graphic_context::opcode_table, 4> &numberings() {
    // Built on the first call and then shared by all contexts. The tables do not change
    // afterwards, so the pointers numbering_for hands out stay good for the life of the program.
    static const std::array<graphic_context::opcode_table, 4> tables = [] {
        std::array<graphic_context::opcode_table, 4> t;
        for (const opcode_row &row : opcode_rows) {
            for (std::size_t i = 0; i < 4; ++i) {
                const int n = row.numbers[i];
                // Drops the -1 of an operation that a numbering lacks, which would otherwise index
                // before the table.
                if (n >= 0 && static_cast<std::size_t>(n) < graphic_context::opcode_table::size) {
                    t[i].entries[n] = {row.op, row.shape, row.pending, row.destroys};
                    t[i].present[n] = true;
                }
            }
        }
        return t;
    }();
    return tables;
}

} // namespace

graphic_context::graphic_context(window_server_client *owner, canvas_base *win)
    : window_client_obj(owner, nullptr)
    , attached(win) {}

// The window is told first, so that it does not keep a pointer to a dead context; then the
// references on the pattern and the font are given back. If the window went first,
// detach_from_window has already cleared attached and the call is skipped.
graphic_context::~graphic_context() {
    if (attached) {
        attached->detach_context(this);
    }
    set_brush_pattern(nullptr);
    set_text_font(nullptr);
}

// The word holds the major version in its lowest byte, the minor in the next and the build in the
// upper half. Builds below 140 and from 152 on decide alone; between them the system version does.
// 0x00910001 is version 1.0 build 145, so system version 9 picks index 2. Anything but 1.0 has no
// table, and run_command then answers not_supported.
const graphic_context::opcode_table *graphic_context::numbering_for(u32 version_word, int os_version) {
    const u32 major = version_word & 0xFF;
    const u32 minor = (version_word >> 8) & 0xFF;
    if (major != 1 || minor != 0) {
        return nullptr;
    }
    const u32 build = version_word >> 16;
    std::size_t index = 0;
    if (build < 140) {
        index = 0;
    } else if (build >= 152) {
        index = 3;
    } else if (os_version <= 5) {
        index = 0;
    } else if (os_version <= 8) {
        index = 1;
    } else if (os_version <= 12) {
        index = 2;
    } else {
        index = 3;
    }
    return &numberings()[index];
}

// The client's protocol packs two values: the low half is the system version, the high half the
// version word that numbering_for takes apart. Without a client the version counts as 0.
int graphic_context::os_version() const { return client ? static_cast<int>(client->protocol() & 0xFFFFFFFF) : 0; }

// Screens honour alpha from epoc95 on.
bool graphic_context::screen_honours_alpha() const { return os_version() >= 13; }

const graphic_context::opcode_table *graphic_context::current_table() {
    const u64 proto = client ? client->protocol() : 0;
    // The result may be a null table, so a separate flag says whether it was looked up at all.
    // Comparing the protocol makes the cache follow a client whose protocol changes between runs.
    if (!table_known_ || proto != table_protocol_) {
        table_ = numbering_for(static_cast<u32>(proto >> 32), static_cast<int>(proto & 0xFFFFFFFF));
        table_protocol_ = proto;
        table_known_ = true;
    }
    return table_;
}

// A run of one command: it closes its run before returning, so the command is answered and nothing
// stays open for the next one.
bool graphic_context::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    bool destroyed = false;
    execute_run(ctx, std::span<const ws_cmd>(&cmd, 1), destroyed);
    return destroyed;
}

std::size_t graphic_context::execute_run(service::ipc_context &ctx, std::span<const ws_cmd> cmds, bool &destroyed) {
    destroyed = false;
    const opcode_table *table = current_table();
    // The span must not be empty. Its first command fixes the context that the run belongs to.
    const u32 handle = cmds.front().obj_handle;
    std::size_t i = 0;
    // Stops at the first command for another object. The count returned tells the caller where to
    // go on: with handles 7, 7, 9 it is 2.
    while (i < cmds.size() && cmds[i].obj_handle == handle) {
        // Shapes only read their command: they take it where it lies.
        const ws_cmd &next = cmds[i++];
        const opcode_entry *entry = table ? table->find(next.type) : nullptr;
        // Drawing with nowhere to record goes the one-command way.
        if (entry && entry->shape && attached) [[likely]] {
            // Only the code of the last shape is kept; end_run gives it to the guest when the run
            // closes.
            run_.code = run_shape(entry->shape, next);
            continue;
        }
        // Any other command may change the pen, the brush or the window, or record by itself. The
        // shapes before it must therefore be closed and answered first, and what was resolved for
        // them forgotten.
        end_run(ctx);
        // Handlers take a command they may change, while the span is read-only, so they get a
        // copy.
        ws_cmd cmd = next;
        if (run_command(ctx, cmd, table)) {
            destroyed = true;
            // The context may be deleted by now. Only locals and the caller's reference are used
            // from here, and end_run, which reads members, is left out; the run was already closed
            // above.
            return i;
        }
    }
    end_run(ctx);
    return i;
}

[[gnu::always_inline]] inline int graphic_context::run_shape(shape_handler shape, const ws_cmd &cmd) {
    // Set before the shape runs, because the pen, the fill and the alpha answer are cached only
    // while a run is active, and records go straight into the window's segment only then.
    run_.active = true;
    flushed = false;
    // Each command starts with its full share of rows and spans, so a costly shape does not starve
    // the next one. The client's ledger, which fill_polygon_impl also charges, is not renewed
    // here.
    budget_ = fill_budget{};
    const int code = (this->*shape)(cmd);
    if (budget_.cut) [[unlikely]] {
        log_cut_shape(cmd.type, fill_budget::max_spans - budget_.spans);
    }
    return code;
}

void graphic_context::end_run(service::ipc_context &ctx) {
    // No shape ran since the last close, so there is no answer to give. Without this test a run
    // made only of state commands would be answered once more with an old code.
    if (!run_.active) {
        return;
    }
    // Closed before the cached values are dropped and before the answer. The known flags must go
    // because a state command that follows may change the colour, the style or the mode they were
    // made from.
    end_window_run();
    run_.active = false;
    run_.pen_known = false;
    run_.fill_known = false;
    run_.alpha_known = false;
    // Every shape answers; the guest reads the last answer.
    ctx.complete(run_.code);
}

[[gnu::always_inline]] inline void graphic_context::end_window_run() {
    // A segment is set only while records are being written in place; at other times there is
    // nothing to hand back to the window.
    if (run_.target.segment) {
        attached->end_draw_run(run_.target);
    }
}

bool graphic_context::run_command(service::ipc_context &ctx, ws_cmd &cmd, const opcode_table *table) {
    if (!table) {
        ctx.complete(epoc::error::not_supported);
        return false;
    }
    // The table was taken by execute_run at the start of the run, so all commands of the run are
    // read in one numbering.
    const opcode_entry *found = table->find(cmd.type);
    if (!found) [[unlikely]] {
        log_unknown_opcode(cmd.type);
        ctx.complete(epoc::error::not_supported);
        return false;
    }
    const opcode_entry &entry = *found;
    if (!entry.op && !entry.shape) {
        // A known number without a handler: success, unlike the unknown numbers above, which are
        // logged and refused.
        ctx.complete(epoc::error::none);
        return false;
    }
    // Drawing with nowhere to record answers as if it had been drawn.
    if (entry.pending && !entry.destroys && !attached) {
        ctx.complete(epoc::error::none);
        return false;
    }
    if (entry.pending) {
        // New drawing is coming, so the mark left by an earlier submit must go, or
        // submit_queue_commands would take the window for up to date.
        flushed = false;
    }
    // The handler called below is not null: execute_run sends a shape here only when no window is
    // attached, and such a row, being pending, was answered above.
    budget_ = fill_budget{};
    (this->*entry.op)(ctx, cmd);
    // A command that destroys the context leaves nothing to look at.
    if (!entry.destroys && budget_.cut) [[unlikely]] {
        log_cut_shape(cmd.type, fill_budget::max_spans - budget_.spans);
    }
    return entry.destroys;
}

void graphic_context::submit_queue_commands(kernel::thread *requester) {
    // With no drawing since the last submit there is nothing to show. The flag is cleared only by
    // drawing commands, so a batch of state changes does not update the window.
    if (!attached || flushed) {
        return;
    }
    // While the window is in its redraw no update is asked for here, yet the context still counts
    // as flushed; the next drawing command clears the mark again.
    if (!attached->is_in_redraw()) {
        attached->try_update(requester);
    }
    flushed = true;
}

void graphic_context::on_command_batch_done(service::ipc_context &ctx) {
    // A context without a message has no requesting thread, and null is passed on in its place.
    submit_queue_commands(ctx.msg ? ctx.msg->own_thr : nullptr);
}

// The run, the budget and the cached opcode table are left out: a run does not outlive
// execute_run, the budget is renewed for each command, and current_table compares the protocol
// again before it uses its table.
void graphic_context::snapshot_state(kernel::state_archive &archive) {
    // Pointers as they are: the archive lives in memory beside the objects.
    archive(scr, attached, text_font, recording, flushed, brush_style, pen_style, draw_mode, brush_color, pen_color,
            brush_pattern, brush_origin, pen_size, origin, clipping_rect);
    archive.visit(clipping_region);
}

// Forgets the window without calling back into it and without an update. The pen, brush, font and
// clipping stay; drawing commands are from now on answered as done and leave no record.
void graphic_context::detach_from_window() {
    attached = nullptr;
    recording = false;
}

// State and lifecycle

void graphic_context::reset_internal_status() {
    set_text_font(nullptr);
    origin = vec2();
    brush_origin = vec2();
    draw_mode = draw_mode_pen;
    set_brush_pattern(nullptr);
    brush_style = brush_style_null;
    pen_style = pen_style_solid;
    pen_size = vec2(1, 1);
    brush_color = 0xFFFFFFFF;
    pen_color = 0;
    clipping_rect = rect();
    // An empty region means no region clipping, just as a rectangle of size zero means no
    // rectangle clipping. do_submit_clipping tells them apart from real clips in this way.
    clipping_region.rects_.clear();
}

void graphic_context::reset_context() {
    reset_internal_status();
    // The window has stored the old clip among its records, so clearing the members is not enough:
    // the change must be recorded for the drawing that follows.
    do_submit_clipping();
}

namespace {

// The new object referenced before the old one is let go: they may be one.
template <typename T>
void hold(T *&slot, T *object) {
    if (object) {
        // With the same object in the slot and a count of one, letting go first would bring the
        // count to zero and could free the object that is about to be stored.
        object->ref();
    }
    if (slot) {
        slot->deref();
    }
    slot = object;
}

} // namespace

// The context holds one reference on its pattern, and one on its font: the
// guest may release either at the bitmap server while the context uses it.
void graphic_context::set_brush_pattern(fbsbitmap *bmp) { hold(brush_pattern, bmp); }

// Passing null gives the reference back. A slot must be changed only through these setters, or the
// counts no longer match.
void graphic_context::set_text_font(fbsfont *font) { hold(text_font, font); }

// Both sides must be zero for a window to count as having nothing to build; a window of 0 by 5
// does not.
bool graphic_context::no_building() const { return !attached || (attached->size().x == 0 && attached->size().y == 0); }

void graphic_context::destroy(service::ipc_context &ctx, ws_cmd &cmd) {
    // The answer goes out before the deletion, which may end this object. After delete_object
    // neither a member nor the context's window may be used.
    ctx.complete(epoc::error::none);
    client->delete_object(cmd.obj_handle);
}

void graphic_context::active(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    window_client_obj *obj = handle ? client->get_object(*handle) : nullptr;
    // The cast gives null for a handle that names another kind of object, and for a null object,
    // so one test covers a short command, an unknown handle and a wrong type. A refused activation
    // leaves the old window attached.
    auto *win = dynamic_cast<canvas_base *>(obj);
    if (!win) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // Activating on the window already attached skips the exchange, but the origin, the clipping
    // and the brush colour below are reset all the same.
    if (attached != win) {
        if (attached) {
            // Leave the old window as deactivation would, keeping our state.
            submit_queue_commands(ctx.msg ? ctx.msg->own_thr : nullptr);
            attached->detach_context(this);
        }
        win->attach_context(this);
        attached = win;
    }
    origin = vec2();
    clipping_rect = rect();
    clipping_region.rects_.clear();
    // A clear paints in the brush colour, so from activation on it uses the window's own
    // background until the guest sets another brush colour.
    brush_color = win->clear_color;

    window_group *group = win->get_group();
    // The answer is the screen device's handle, not an error code, and 0 when the window has no
    // group. It is given before the window is prepared, which may have to wait.
    ctx.complete(group ? static_cast<int>(group->screen_device_handle) : 0);

    if (!no_building()) {
        window_server *ws = client ? client->get_ws() : nullptr;
        kernel_system *kern = ws ? ws->get_kernel_system() : nullptr;
        if (kern) {
            // A backing bitmap waits for the driver's thread: input and
            // timers go on meanwhile.
            win->prepare_for_draw_releasing(kern->kern_lock);
        } else {
            win->prepare_for_draw();
        }
        // Set only for a window that has an extent, and after its preparation.
        recording = true;
        if (win->win_type == window_type_backed_up) {
            // What the guest drew into the window's bitmap meanwhile.
            if (auto *backed = dynamic_cast<bitmap_backed_canvas *>(win)) {
                backed->sync_from_bitmap(std::nullopt);
            }
        }
        // The window may still hold the clip of earlier drawing in its record order, so the now
        // empty clip is recorded before the first shape.
        do_submit_clipping();
    }
}

void graphic_context::deactive(service::ipc_context &ctx, ws_cmd &) {
    if (attached) {
        // Detached first, while attached still points to the window, because the update below
        // needs it. The pointer is cleared only after that.
        attached->detach_context(this);
        // The same rule as submit_queue_commands, which is to say: an update only if something was
        // drawn since the last one and the window is not in its redraw.
        if (!flushed) {
            if (!attached->is_in_redraw()) {
                attached->try_update(ctx.msg ? ctx.msg->own_thr : nullptr);
            }
            flushed = true;
        }
    }
    attached = nullptr;
    recording = false;
    // Gives back the font and the pattern too, so an inactive context holds neither. The clip is
    // not recorded, since no window is attached to take it.
    reset_internal_status();
    ctx.complete(epoc::error::none);
}

void graphic_context::reset(service::ipc_context &ctx, ws_cmd &) {
    reset_context();
    ctx.complete(epoc::error::none);
}

// Records and their conversions

void graphic_context::apply_origin(gdi_store_command &record) const {
    // The common case costs one test. Otherwise the record is changed in place, so applying this
    // twice to one record would move it by twice the origin.
    if (origin.x == 0 && origin.y == 0) {
        return;
    }
    switch (record.type) {
    case gdi_store_command_draw_rect:
    case gdi_store_command_draw_rect_xor:
    case gdi_store_command_draw_rect_blended:
        // Only the corner moves; the size stays. The sum wraps: the guest chooses both values, and
        // an overflowing signed sum would be undefined.
        record.payload.draw_rect.rect_.top = wrap_add(record.payload.draw_rect.rect_.top, origin);
        break;
    case gdi_store_command_draw_bitmap:
        // The destination alone is moved. The source rectangle is counted in the bitmap's own
        // pixels and does not depend on the origin.
        record.payload.draw_bitmap.dest_rect.top = wrap_add(record.payload.draw_bitmap.dest_rect.top, origin);
        break;
    case gdi_store_command_draw_line:
        record.payload.draw_line.start = wrap_add(record.payload.draw_line.start, origin);
        record.payload.draw_line.end = wrap_add(record.payload.draw_line.end, origin);
        break;
    case gdi_store_command_draw_polygon:
        // The points lie inline or in the record's dynamic data; point_list finds them in either
        // place, and without a list there is nothing to move.
        if (vec2 *points = record.payload.draw_polygon.point_list()) {
            for (u32 i = 0; i < record.payload.draw_polygon.count; ++i) {
                points[i] = wrap_add(points[i], origin);
            }
        }
        break;
    case gdi_store_command_draw_text:
        record.payload.draw_text.text_box.top = wrap_add(record.payload.draw_text.text_box.top, origin);
        break;
    default:
        // Clip records come here unmoved if they come at all: the clipping setters already added
        // the origin that held when the clip was set.
        break;
    }
}

// The way for records built on their own. It sets the blended type and adds the origin itself, so
// callers pass guest coordinates and must not submit the same record again.
void graphic_context::add_draw_command(gdi_store_command &record) {
    if (!attached) {
        return;
    }
    // After what the run wrote in place, in the window's order.
    end_window_run();
    if (record.type == gdi_store_command_draw_rect) {
        record.type = rect_type_for(record.type, record.payload.draw_rect.color.w);
    }
    if (origin.x != 0 || origin.y != 0) {
        apply_origin(record);
    }
    attached->add_draw_command(record);
}

void graphic_context::do_submit_clipping() {
    if (!attached) {
        return;
    }
    gdi_store_command record;
    const bool has_rect = clipping_rect.size.x != 0 || clipping_rect.size.y != 0;
    if (has_rect || !clipping_region.rects_.empty()) {
        common::region area;
        // The client's clip is cut to what may be painted now: the part under redraw while the
        // window is in a redraw, otherwise its whole bounds.
        area.add_rect(attached->is_in_redraw() ? attached->redraw_rect : attached->bounding_rect());
        common::region client_clip;
        if (has_rect) {
            client_clip.rects_.push_back(clipping_rect);
        }
        if (!clipping_region.rects_.empty()) {
            // With both a rectangle and a region set, only what lies in both remains; with one of
            // them, that one counts alone.
            client_clip = client_clip.rects_.empty() ? clipping_region : client_clip.intersect(clipping_region);
        }
        const common::region clip = area.intersect(client_clip);
        if (clip.rects_.size() <= 1) {
            record.type = gdi_store_command_set_clip_rect_single;
            // An empty intersection is recorded as a clip of size zero. It must not fall through
            // to the record that disables clipping, which would let everything be drawn instead of
            // nothing.
            record.payload.clip_single.clip_rect = clip.rects_.empty() ? rect() : clip.rects_.front();
        } else {
            record.type = gdi_store_command_set_clip_rect_multiple;
            const std::size_t bytes = clip.rects_.size() * sizeof(rect);
            auto *rects = reinterpret_cast<rect *>(record.allocate_dynamic_data(bytes));
            // The region is a local that ends with this block, so its rectangles are copied into
            // memory that belongs to the record.
            std::memcpy(rects, clip.rects_.data(), bytes);
            record.payload.clip_multiple = {rects, static_cast<u32>(clip.rects_.size())};
        }
    } else if (attached->is_in_redraw()) {
        record.type = gdi_store_command_set_clip_rect_single;
        // The guest set no clip, but drawing inside a redraw is still held to the part being
        // redrawn.
        record.payload.clip_single.clip_rect = attached->redraw_rect;
    } else {
        record.type = gdi_store_command_disable_clip;
    }
    // Goes to the window directly, as the clip already has the origin in it. No open run has to be
    // closed first: the commands that lead here are not shapes, and execute_run ends the run
    // before them.
    attached->add_draw_command(record);
}

// Colours and draw modes

bool graphic_context::get_brush_color(vec4 &c) const {
    // The colour is written even when false is returned; callers use it only on true.
    c = expand_color(brush_color);
    switch (brush_style) {
    case brush_style_null:
    case brush_style_patterned:
        return false;
    case brush_style_solid:
        // Where alpha counts, a colour of alpha 0 paints nothing and is reported as unusable.
        // Elsewhere alpha is forced to 255, so 0x00FFFFFF fills in solid white there and not at
        // all here.
        if (display_has_alpha() || screen_honours_alpha()) {
            return c.w != 0;
        }
        c.w = 255;
        return true;
    default:
        LOG_WARN(service_window, "Unhandled brush style {}", brush_style);
        return false;
    }
}

bool graphic_context::get_pen_color_and_style(vec4 &c, u32 &style) const {
    c = expand_color(pen_color);
    // The style is written only on success, so a caller must test the result before reading it. A
    // null pen is a quiet false; other values outside 1 to 5 are logged too.
    if (pen_style >= 1 && pen_style <= 5) {
        if (display_has_alpha()) {
            if (c.w == 0) {
                return false;
            }
        } else {
            c.w = 255;
        }
        style = pen_style;
        return true;
    }
    if (pen_style != pen_style_null) {
        LOG_WARN(service_window, "Unhandled pen style {}", pen_style);
    }
    return false;
}

// Tells whether drawing in this colour can be done by inverting. Invert mode replaces the colour
// by white, so every channel flips; xor mode keeps it and takes only channels of 0 or 255. In the
// other modes the answer is false.
bool graphic_context::resolve_xor_color(vec4 &c) const {
    if (draw_mode == draw_mode_xor) {
        return is_black_or_white(c);
    }
    if (draw_mode == draw_mode_invert) {
        c = vec4(255, 255, 255, 255);
        return true;
    }
    return false;
}

// False means that there is nothing to paint, and the record must then be thrown away, not
// submitted.
bool graphic_context::make_brush_fill_command(const rect &r, gdi_store_command &record) const {
    if (r.size.x == 0 && r.size.y == 0) {
        return false;
    }
    if (brush_style == brush_style_patterned) {
        // Tiled from the brush origin, the pattern's current bitmap.
        fbsbitmap *pattern = brush_pattern ? brush_pattern->final_clean() : nullptr;
        const auto memory = pattern && pattern->serv ? pattern->serv->bitmap_memory(*pattern) : std::nullopt;
        // Covers a missing pattern, one without its server and one whose memory cannot be had. The
        // fill is skipped, and the command that asked for it is still answered as usual.
        if (!memory) {
            return false;
        }
        const s64 width = memory->fields.header.width;
        const s64 height = memory->fields.header.height;
        // The sides are divisors in the phase below, so a zero would be a division by zero.
        if (width < 1 || height < 1) {
            return false;
        }
        // Finds which column or row of the pattern falls on the first pixel. The remainder is
        // negative left of the brush origin, hence the added side: at 3, from 10 and side 8, -7 %
        // 8 is -7, plus 8 is 1, so the fill starts in column 1.
        const auto phase = [](s64 at, s64 from, s64 side) { return static_cast<int>(((at - from) % side + side) % side); };
        record.type = gdi_store_command_draw_bitmap;
        record.payload.draw_bitmap = {pattern, nullptr, r,
            rect(vec2(phase(r.top.x, brush_origin.x, width), phase(r.top.y, brush_origin.y, height)), r.size), 0, 0,
            gdi_store_bitmap_tiled};
        return true;
    }
    vec4 c;
    u32 type = 0;
    if (!fill_for_brush(c, type)) {
        return false;
    }
    record_rect(record, type, c, r);
    return true;
}

bool graphic_context::fill_for_brush(vec4 &c, u32 &type) const {
    if (!get_brush_color(c)) {
        return false;
    }
    type = gdi_store_command_draw_rect;
    // Invert ignores the brush's own colour and flips with white, while xor uses it. An xor brush
    // with any channel between 0 and 255 is recorded as a plain fill.
    if (draw_mode == draw_mode_invert) {
        type = gdi_store_command_draw_rect_xor;
        c = vec4(255, 255, 255, 255);
    } else if (draw_mode == draw_mode_xor && is_black_or_white(c)) {
        type = gdi_store_command_draw_rect_xor;
    }
    return true;
}

// Resolved once in a run; styles that are not handled stay unknown, so that
// each use logs as it did alone.
[[gnu::always_inline]] inline const graphic_context::resolved_pen &graphic_context::run_pen() {
    // Shapes in one run share the resolved pen, which is valid because no state command can run
    // before end_run drops it.
    if (!run_.pen_known) [[unlikely]] {
        resolve_pen();
    }
    return run_.pen;
}

// xor_outline holds only for a solid pen of one pixel, which draw_rect can take apart into
// rectangles. The colour is copied first because resolve_xor_color may replace it, and the plain
// colour is still needed by the other shapes.
void graphic_context::resolve_pen() {
    resolved_pen &p = run_.pen;
    p.usable = get_pen_color_and_style(p.colour, p.style);
    p.xor_colour = p.colour;
    p.xor_outline =
        p.usable && p.style == pen_style_solid && pen_size == vec2(1, 1) && resolve_xor_color(p.xor_colour);
    run_.pen_known = run_.active && pen_style <= 5;
}

[[gnu::always_inline]] inline const graphic_context::resolved_fill &graphic_context::run_fill() {
    if (!run_.fill_known) [[unlikely]] {
        resolve_fill();
    }
    return run_.fill;
}

// A patterned brush is sent another way by record_brush_fill before this is asked, so the fill
// here is one colour and one record type.
void graphic_context::resolve_fill() {
    resolved_fill &f = run_.fill;
    f.usable = fill_for_brush(f.colour, f.type);
    run_.fill_known = run_.active && brush_style <= brush_style_patterned;
}

[[gnu::always_inline]] inline bool graphic_context::run_display_has_alpha() {
    if (!run_.alpha_known) [[unlikely]] {
        run_.display_alpha = display_has_alpha();
        // Outside a run the answer is asked for each time, since nothing would come later to drop
        // a cached one.
        run_.alpha_known = run_.active;
    }
    return run_.display_alpha;
}

// Translucent plain fills blend in the pen mode.
[[gnu::always_inline]] inline u32 graphic_context::rect_type_for(u32 type, s32 alpha) const {
    // Only the plain type changes, and only below full alpha: 128 in pen mode becomes a blended
    // fill, 255 stays plain, and the xor type is returned as it came. Applying it twice does no
    // harm.
    return type == gdi_store_command_draw_rect && draw_mode == draw_mode_pen && alpha <= 254
        ? gdi_store_command_draw_rect_blended
        : type;
}

gdi_store_command &graphic_context::run_record_slow() {
    // Reached both at the first record of a run, when no room was given yet, and when a segment is
    // full. The full one is handed back before another is asked for.
    end_window_run();
    if (run_.active && attached->begin_draw_run(run_.target)) {
        // The first record of the new room is taken at once, so a successful begin_draw_run must
        // leave room for at least one.
        --run_.target.room;
        return run_.target.segment->append_plain();
    }
    // The window gave no place to write, so the caller fills this record and submits it. There is
    // one spare only, cleared here at each use: it must be submitted before another record is
    // asked for.
    spare_ = gdi_store_command();
    return spare_;
}

// The record returned is already part of the window's segment unless it is spare_. The caller must
// therefore fill it completely, and must settle beforehand that it has something to draw, as it
// cannot be taken back.
[[gnu::always_inline]] inline gdi_store_command &graphic_context::run_record() {
    canvas_base::draw_run &target = run_.target;
    if (target.room == 0) [[unlikely]] {
        return run_record_slow();
    }
    --target.room;
    return target.segment->append_plain();
}

[[gnu::always_inline]] inline void graphic_context::run_recorded(gdi_store_command &record) {
    // The address tells the two cases apart. A spare goes through add_draw_command, which sets the
    // type and adds the origin, so doing either here as well would move it twice.
    if (&record == &spare_) [[unlikely]] {
        add_draw_command(record);
        return;
    }
    if (record.type == gdi_store_command_draw_rect) {
        record.type = rect_type_for(record.type, record.payload.draw_rect.color.w);
    }
    if (origin.x != 0 || origin.y != 0) {
        apply_origin(record);
    }
}

[[gnu::always_inline]] inline void graphic_context::put_rect(u32 type, const vec4 &c, const rect &r) {
    gdi_store_command &record = run_record();
    if (&record == &spare_) [[unlikely]] {
        // Left in guest coordinates with the type as given, because add_draw_command does the
        // rest.
        record_rect(record, type, c, r);
        add_draw_command(record);
        return;
    }
    // In place the blended type and the origin are settled while writing, which spares a second
    // pass over the record.
    record_rect(record, rect_type_for(type, c.w), c, rect(wrap_add(r.top, origin), r.size));
}

void graphic_context::record_pattern_fill(const rect &r) {
    // A bitmap record: its bitmaps are pinned one by one.
    gdi_store_command record;
    if (make_brush_fill_command(r, record)) {
        add_draw_command(record);
    }
}

// Takes guest coordinates. A rectangle with both sides zero is the callers' way of saying that no
// inside is left, as draw_rect does for small xor frames.
[[gnu::always_inline]] inline void graphic_context::record_brush_fill(const rect &r) {
    if (r.size.x == 0 && r.size.y == 0) {
        return;
    }
    if (brush_style == brush_style_patterned) [[unlikely]] {
        record_pattern_fill(r);
        return;
    }
    const resolved_fill &fill = run_fill();
    if (fill.usable) {
        put_rect(fill.type, fill.colour, r);
    }
}

// State commands

void graphic_context::set_origin(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto v = ws_cmd_read<vec2>(cmd, 0);
    if (!v) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // Replaces the old origin and does not add to it. Later shapes are moved by it, but a clip
    // already set keeps the place it was given with the former origin.
    origin = *v;
    ctx.complete(epoc::error::none);
}

void graphic_context::set_brush_color(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto v = ws_cmd_read<u32>(cmd, 0);
    if (!v) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // Later systems send the word with red and blue the other way round from what expand_color
    // takes apart. There 0x00FF0000 is stored as 0x000000FF and comes out with x at 255.
    // set_pen_color does the same.
    brush_color = os_version() > 6 ? swap_red_blue(*v) : *v;
    ctx.complete(epoc::error::none);
}

void graphic_context::set_pen_color(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto v = ws_cmd_read<u32>(cmd, 0);
    if (!v) {
        ctx.complete(epoc::error::argument);
        return;
    }
    pen_color = os_version() > 6 ? swap_red_blue(*v) : *v;
    ctx.complete(epoc::error::none);
}

namespace {

// One word or point of state, stored as it comes.
template <typename T>
void set_field(service::ipc_context &ctx, const ws_cmd &cmd, T &field) {
    // On a short command the field keeps its old value.
    const auto v = ws_cmd_read<T>(cmd, 0);
    if (!v) {
        ctx.complete(epoc::error::argument);
        return;
    }
    field = *v;
    ctx.complete(epoc::error::none);
}

} // namespace

void graphic_context::set_draw_mode(service::ipc_context &ctx, ws_cmd &cmd) { set_field(ctx, cmd, draw_mode); }
// Values are stored without a check; a style that is not handled is logged when something is drawn
// with it, and paints nothing.
void graphic_context::set_brush_style(service::ipc_context &ctx, ws_cmd &cmd) { set_field(ctx, cmd, brush_style); }
void graphic_context::set_pen_style(service::ipc_context &ctx, ws_cmd &cmd) { set_field(ctx, cmd, pen_style); }
void graphic_context::set_pen_size(service::ipc_context &ctx, ws_cmd &cmd) { set_field(ctx, cmd, pen_size); }
void graphic_context::set_brush_origin(service::ipc_context &ctx, ws_cmd &cmd) { set_field(ctx, cmd, brush_origin); }


void graphic_context::discard_brush_pattern(service::ipc_context &ctx, ws_cmd &) {
    set_brush_pattern(nullptr);
    ctx.complete(epoc::error::none);
}

// The guest names a server font by its id; the context holds a reference
// until the font is discarded, and stored text commands take their own.
void graphic_context::use_font(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto id = ws_cmd_read<u32>(cmd, 0);
    window_server *ws = get_ws();
    auto *fbs = ws ? dynamic_cast<fbs_server *>(ws->get_fbs_server()) : nullptr;
    fbsfont *font = id && fbs ? fbs->get_font(*id) : nullptr;
    // A short command, a missing server and an unknown id all end here, and the font in use before
    // stays in use.
    if (!font) {
        ctx.complete(epoc::error::argument);
        return;
    }
    set_text_font(font);
    ctx.complete(epoc::error::none);
}

void graphic_context::discard_font(service::ipc_context &ctx, ws_cmd &) {
    set_text_font(nullptr);
    ctx.complete(epoc::error::none);
}

void graphic_context::ignored_style(service::ipc_context &ctx, ws_cmd &) { ctx.complete(epoc::error::none); }

// Clipping

void graphic_context::set_clipping_rect(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto b = ws_cmd_read<box>(cmd, 0);
    if (!b) {
        ctx.complete(epoc::error::argument);
        return;
    }
    clipping_rect = b->to_rect();
    // The origin is added now, so the stored rectangle is in window coordinates and a later
    // set_origin does not move it.
    clipping_rect.top = wrap_add(clipping_rect.top, origin);
    do_submit_clipping();
    ctx.complete(epoc::error::none);
}

void graphic_context::set_clipping_region(service::ipc_context &ctx, ws_cmd &cmd) {
    std::optional<common::region> reg = client->get_region_from_context(ctx, cmd);
    if (!reg) {
        ctx.complete(epoc::error::argument);
        return;
    }
    clipping_region = std::move(*reg);
    // Every rectangle is moved by the present origin before the clip is recorded, so that region
    // and rectangle are in the same coordinates when do_submit_clipping intersects them.
    clipping_region.advance(origin);
    do_submit_clipping();
    ctx.complete(epoc::error::none);
}

void graphic_context::cancel_clipping_rect(service::ipc_context &ctx, ws_cmd &) {
    // A region set by the guest stays in force; the next line records the clip that is left.
    clipping_rect = rect();
    do_submit_clipping();
    ctx.complete(epoc::error::none);
}

void graphic_context::cancel_clipping_region(service::ipc_context &ctx, ws_cmd &) {
    clipping_region.rects_.clear();
    do_submit_clipping();
    ctx.complete(epoc::error::none);
}

// Points, lines, rectangles and clears

int graphic_context::plot(const ws_cmd &cmd) {
    const auto p = ws_cmd_read<vec2>(cmd, 0);
    if (!p) {
        return epoc::error::argument;
    }
    vec4 c = expand_color(pen_color);
    if (!run_display_has_alpha()) {
        c.w = 255;
    }
    // A point is a filled rectangle of one pixel in the pen's colour; the pen's style and size
    // play no part.
    put_rect(gdi_store_command_draw_rect, c, rect(*p, vec2(1, 1)));
    return epoc::error::none;
}

int graphic_context::draw_line(const ws_cmd &cmd) {
    const auto from = ws_cmd_read<vec2>(cmd, 0);
    const auto to = ws_cmd_read<vec2>(cmd, 8);
    if (!from || !to) {
        return epoc::error::argument;
    }
    const resolved_pen &pen = run_pen();
    // Tested before a record is taken, since a record in the segment cannot be given back. A pen
    // that draws nothing still answers success.
    if (pen.usable) {
        gdi_store_command &record = run_record();
        record.type = gdi_store_command_draw_line;
        gdi_store_command_draw_line_data &d = record.payload.draw_line;
        d.color = pen.colour;
        d.pen_style = static_cast<u8>(pen.style);
        d.start = *from;
        d.end = *to;
        d.pen_size = pen_size;
        run_recorded(record);
    }
    return epoc::error::none;
}

int graphic_context::draw_rect(const ws_cmd &cmd) {
    box b;
    if (!read_box(cmd, b)) {
        return epoc::error::argument;
    }
    // Boxes that begin left of or above zero, are empty or turned round, or are too large for an
    // int draw nothing and answer success. Only a command too short for its box is an error.
    if (b.left < 0 || b.top < 0 || b.width() <= 0 || b.height() <= 0 ||
        b.width() > std::numeric_limits<s32>::max() || b.height() > std::numeric_limits<s32>::max()) {
        return epoc::error::none;
    }
    // From here x + w is the box's right edge and y + h its bottom, both ints the guest sent, so
    // the sums below cannot overflow.
    const s32 x = b.left;
    const s32 y = b.top;
    const s32 w = static_cast<s32>(b.width());
    const s32 h = static_cast<s32>(b.height());
    rect fill(vec2(x, y), vec2(w, h));

    const resolved_pen &pen = run_pen();
    if (pen.xor_outline) {
        // Pieces that never overlap, so that no pixel is inverted twice.
        put_rect(gdi_store_command_draw_rect_xor, pen.xor_colour, rect(vec2(x, y), vec2(w, 1)));
        // The first and last rows belong to the horizontal pieces, so the sides are h - 2 high.
        // For 5 by 4 the pieces hold 5, 2, 5 and 2 pixels, 14 in all, and the inside has 3 by 2:
        // together the 20 of the box. A width of 1 has no separate right side, which the left one
        // already covers.
        if (w >= 2 && h >= 3) {
            put_rect(gdi_store_command_draw_rect_xor, pen.xor_colour, rect(vec2(x + w - 1, y + 1), vec2(1, h - 2)));
        }
        if (h >= 2) {
            put_rect(gdi_store_command_draw_rect_xor, pen.xor_colour, rect(vec2(x, y + h - 1), vec2(w, 1)));
        }
        if (h >= 3) {
            put_rect(gdi_store_command_draw_rect_xor, pen.xor_colour, rect(vec2(x, y + 1), vec2(1, h - 2)));
        }
        // The frame has used up the outer pixels, so only what lies inside is filled; below 3 by 3
        // nothing is left, and the empty rectangle makes record_brush_fill return.
        fill = (w >= 3 && h >= 3) ? rect(vec2(x + 1, y + 1), vec2(w - 2, h - 2)) : rect();
    } else if (pen.usable) {
        gdi_store_command &record = run_record();
        // In place the corners are moved by the origin here; a spare record
        // is moved as it goes to the window.
        const bool in_place = &record != &spare_;
        const s32 left = in_place ? wrap_add(x, origin.x) : x;
        const s32 top = in_place ? wrap_add(y, origin.y) : y;
        const s32 right = wrap_add(left, w);
        const s32 bottom = wrap_add(top, h);
        // Written in place (inline in the record): a local array copied
        // over would be read back with wide loads its narrow stores cannot
        // forward to.
        vec2 *points = record.allocate_polygon_points(5);
        // The first corner is repeated as the fifth point, which closes the outline.
        points[0] = vec2(left, top);
        points[1] = vec2(right, top);
        points[2] = vec2(right, bottom);
        points[3] = vec2(left, bottom);
        points[4] = vec2(left, top);
        record_polygon(record, pen.colour, pen.style);
        if (!in_place) {
            add_draw_command(record);
        }
    }
    record_brush_fill(fill);
    return epoc::error::none;
}

namespace {

// The same limits as in draw_rect. A box that passes can be narrowed by to_rect without wrapping.
bool fits_clear(const box &b) {
    return b.left >= 0 && b.top >= 0 && b.width() >= 1 && b.height() >= 1 &&
           b.width() <= std::numeric_limits<s32>::max() && b.height() <= std::numeric_limits<s32>::max();
}

} // namespace

void graphic_context::record_clear(const rect &r) {
    // A clear takes the brush's colour whatever the brush style is, so it paints even with a null
    // brush or a patterned one.
    vec4 c = expand_color(brush_color);
    if (!run_display_has_alpha() && !screen_honours_alpha()) {
        c.w = 255;
    }
    put_rect(gdi_store_command_draw_rect, c, r);
}

int graphic_context::clear(const ws_cmd &) {
    // The window is there: execute_run calls a shape only while one is attached.
    const vec2 size = attached->size();
    if (size.x >= 1 && size.y >= 1) {
        record_clear(rect(vec2(0, 0), size));
    }
    return epoc::error::none;
}

int graphic_context::clear_rect(const ws_cmd &cmd) {
    box b;
    if (!read_box(cmd, b)) {
        return epoc::error::argument;
    }
    if (fits_clear(b)) {
        record_clear(b.to_rect());
    }
    return epoc::error::none;
}

// Bitmaps. A font-and-bitmap-server handle names the server's bitmap object
// of that id, else its bitmap made for that ROM address; a window-server
// bitmap handle names a ws-bitmap. The stored record references what it
// names: the segment takes a reference on a server bitmap, and a guest
// object seen only by address travels as a host copy, so nothing the guest
// frees is read by a later replay.

namespace {

// What a record names: a server bitmap, or a copy of a guest object.
struct bitmap_ref {
    // Does not own what it names. For a server bitmap the pointer is borrowed; for a guest object
    // it points into copy, which must live as long as the pointer is used.
    void *pointer = nullptr;
    bool bitwise = false;
    std::shared_ptr<bitwise_bitmap> copy;
};

std::optional<bitmap_ref> fbs_ref(window_server *ws, u32 handle) {
    fbsbitmap *bmp = find_fbs_bitmap(ws, handle);
    if (!bmp) {
        return std::nullopt;
    }
    return bitmap_ref{bmp, false, nullptr};
}

std::optional<bitmap_ref> ws_ref(window_server_client &client, u32 handle) {
    // The two kinds of handle are separate: this one is looked up in the client, whereas fbs_ref
    // asks the bitmap server.
    wsbitmap *bmp = find_wsbitmap(client, handle);
    if (!bmp) {
        return std::nullopt;
    }
    // A bitmap that the server knows is preferred to a copy, as the record can then refer to the
    // server's own object.
    if (fbsbitmap *parent = bmp->get_and_update_parent()) {
        return bitmap_ref{parent, false, nullptr};
    }
    const bitwise_bitmap *object = bmp->bitmap();
    if (!object) {
        return std::nullopt;
    }
    auto copy = std::make_shared<bitwise_bitmap>();
    std::memcpy(static_cast<void *>(copy.get()), object, sizeof(bitwise_bitmap));
    // The pointer and the owner go together, so that bitmap_record can hand the ownership on to
    // the record.
    return bitmap_ref{copy.get(), true, copy};
}

u32 invert_flag(u32 invert) { return invert ? u32{gdi_store_bitmap_invert_mask} : 0u; }

gdi_store_command bitmap_record(const bitmap_ref &source, const bitmap_ref *mask, const rect &dest,
                                const rect &source_rect, u32 flags) {
    gdi_store_command record;
    record.type = gdi_store_command_draw_bitmap;
    if (source.bitwise) {
        flags |= gdi_store_bitmap_source_bitwise;
        // From here the record shares the copy, so it outlives the bitmap_ref, which ends with the
        // command. The flag tells the reader of the record which kind of object the pointer names.
        record.keep_alive(source.copy);
    }
    if (mask && mask->bitwise) {
        flags |= gdi_store_bitmap_mask_bitwise;
        record.keep_alive(mask->copy);
    }
    record.payload.draw_bitmap = {source.pointer, mask ? mask->pointer : nullptr, dest, source_rect, 0, 0, flags};
    return record;
}

// The handles and boxes of the commands, read before anything is looked up;
// a command too short for them answers -6.
struct masked_args {
    u32 source, mask;
    box dest, source_box;
    u32 invert;
};

// The fields lie at 0, 4, 8, 24 and 40, so the command needs 44 bytes. All are read before any is
// used, which makes a short command fail before a handle is looked up.
std::optional<masked_args> read_masked(const ws_cmd &cmd) {
    const auto source = ws_cmd_read<u32>(cmd, 0);
    const auto mask = ws_cmd_read<u32>(cmd, 4);
    const auto dest = ws_cmd_read<box>(cmd, 8);
    const auto source_box = ws_cmd_read<box>(cmd, 24);
    const auto invert = ws_cmd_read<u32>(cmd, 40);
    if (!source || !mask || !dest || !source_box || !invert) {
        return std::nullopt;
    }
    return masked_args{*source, *mask, *dest, *source_box, *invert};
}

struct blt_masked_args {
    vec2 at;
    u32 source;
    box source_box;
    u32 mask, invert;
};

// Here the place comes first and is a point, not a box: the fields lie at 0, 8, 12, 28 and 32, and
// 36 bytes are needed.
std::optional<blt_masked_args> read_blt_masked(const ws_cmd &cmd) {
    const auto at = ws_cmd_read<vec2>(cmd, 0);
    const auto source = ws_cmd_read<u32>(cmd, 8);
    const auto source_box = ws_cmd_read<box>(cmd, 12);
    const auto mask = ws_cmd_read<u32>(cmd, 28);
    const auto invert = ws_cmd_read<u32>(cmd, 32);
    if (!at || !source || !source_box || !mask || !invert) {
        return std::nullopt;
    }
    return blt_masked_args{*at, *source, *source_box, *mask, *invert};
}

} // namespace

void graphic_context::use_brush_pattern(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    if (!handle) {
        ctx.complete(epoc::error::argument);
        return;
    }
    fbsbitmap *bmp = find_fbs_bitmap(get_ws(), *handle);
    if (!bmp) {
        ctx.complete(epoc::error::bad_handle);
        return;
    }
    // Takes the new reference and gives back the old one. The brush style does not change with it:
    // fills use the pattern only while the style is patterned.
    set_brush_pattern(bmp);
    ctx.complete(epoc::error::none);
}

void graphic_context::draw_bitmap(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    const auto at = ws_cmd_read<vec2>(cmd, 4);
    const auto source = handle && at ? fbs_ref(get_ws(), *handle) : std::nullopt;
    // A short command and an unknown handle give the same answer here, while the masked commands
    // answer an unknown handle with bad_handle.
    if (!source) {
        ctx.complete(epoc::error::argument);
        return;
    }
    gdi_store_command record = bitmap_record(*source, nullptr, rect(*at, vec2()), rect(), 0);
    add_draw_command(record);
    ctx.complete(epoc::error::none);
}

void graphic_context::draw_bitmap_2(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    const auto dest = ws_cmd_read<box>(cmd, 4);
    const auto source = handle && dest ? fbs_ref(get_ws(), *handle) : std::nullopt;
    if (!source) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // With both sides of the box zero there is nothing to draw, but the handle has been checked by
    // then, so a bad one is still refused.
    if (!dest->size_zero()) {
        gdi_store_command record = bitmap_record(*source, nullptr, dest->to_rect(), rect(), 0);
        add_draw_command(record);
    }
    ctx.complete(epoc::error::none);
}

void graphic_context::draw_bitmap_3(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    const auto dest = ws_cmd_read<box>(cmd, 4);
    const auto source_box = ws_cmd_read<box>(cmd, 20);
    const auto source = handle && dest && source_box ? fbs_ref(get_ws(), *handle) : std::nullopt;
    if (!source) {
        ctx.complete(epoc::error::argument);
        return;
    }
    if (!dest->size_zero() && !source_box->size_zero()) {
        gdi_store_command record = bitmap_record(*source, nullptr, dest->to_rect(), source_box->to_rect(), 0);
        add_draw_command(record);
    }
    ctx.complete(epoc::error::none);
}

void graphic_context::draw_bitmap_masked(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto args = read_masked(cmd);
    if (!args) {
        ctx.complete(epoc::error::argument);
        return;
    }
    const auto source = fbs_ref(get_ws(), args->source);
    const auto mask = fbs_ref(get_ws(), args->mask);
    // Both are looked up before either is tested; a missing mask refuses the command just as a
    // missing source does, and no record is made.
    if (!source || !mask) {
        ctx.complete(epoc::error::bad_handle);
        return;
    }
    if (!args->dest.size_zero() && !args->source_box.size_zero()) {
        gdi_store_command record = bitmap_record(*source, &*mask, args->dest.to_rect(), args->source_box.to_rect(),
                                                 invert_flag(args->invert));
        add_draw_command(record);
    }
    ctx.complete(epoc::error::none);
}

void graphic_context::ws_draw_bitmap_masked(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto args = read_masked(cmd);
    if (!args) {
        ctx.complete(epoc::error::argument);
        return;
    }
    const auto source = ws_ref(*client, args->source);
    const auto mask = ws_ref(*client, args->mask);
    if (!source || !mask) {
        ctx.complete(epoc::error::bad_handle);
        return;
    }
    gdi_store_command record = bitmap_record(*source, &*mask, args->dest.to_rect(), args->source_box.to_rect(),
                                             invert_flag(args->invert));
    add_draw_command(record);
    ctx.complete(epoc::error::none);
}

// Serves four commands: ws_handle chooses where the handle is looked up, with_source_box whether a
// box follows at offset 12. Without one, a box of zeros stands in, so the test for missing fields
// is the same for both forms.
void graphic_context::blit(service::ipc_context &ctx, ws_cmd &cmd, bool ws_handle, bool with_source_box) {
    const auto handle = ws_cmd_read<u32>(cmd, 0);
    const auto at = ws_cmd_read<vec2>(cmd, 4);
    const auto source_box = with_source_box ? ws_cmd_read<box>(cmd, 12) : std::optional<box>(box{});
    if (!handle || !at || !source_box) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // An empty source answers before the handle is looked up.
    if (with_source_box && source_box->size_zero()) {
        ctx.complete(epoc::error::none);
        return;
    }
    const auto source = ws_handle ? ws_ref(*client, *handle) : fbs_ref(get_ws(), *handle);
    if (!source) {
        ctx.complete(epoc::error::bad_handle);
        return;
    }
    // The destination carries a place and no size; the blit flag marks such a record for whoever
    // draws it.
    gdi_store_command record = bitmap_record(*source, nullptr, rect(*at, vec2()), source_box->to_rect(),
                                             gdi_store_bitmap_blit);
    add_draw_command(record);
    ctx.complete(epoc::error::none);
}

void graphic_context::blit_masked(service::ipc_context &ctx, ws_cmd &cmd, bool ws_handle) {
    const auto args = read_blt_masked(cmd);
    if (!args) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // Source and mask are named by the same kind of handle; the command cannot mix a server bitmap
    // with a window-server one.
    const auto source = ws_handle ? ws_ref(*client, args->source) : fbs_ref(get_ws(), args->source);
    const auto mask = ws_handle ? ws_ref(*client, args->mask) : fbs_ref(get_ws(), args->mask);
    if (!source || !mask) {
        ctx.complete(epoc::error::bad_handle);
        return;
    }
    const u32 flags = gdi_store_bitmap_blit | (invert_flag(args->invert));
    gdi_store_command record = bitmap_record(*source, &*mask, rect(args->at, vec2()), args->source_box.to_rect(),
                                             flags);
    add_draw_command(record);
    ctx.complete(epoc::error::none);
}

// The two flags are ws_handle and with_source_box, in that order, for this and the blits below.
void graphic_context::gdi_blt2(service::ipc_context &ctx, ws_cmd &cmd) { blit(ctx, cmd, false, false); }
void graphic_context::gdi_blt3(service::ipc_context &ctx, ws_cmd &cmd) { blit(ctx, cmd, false, true); }
void graphic_context::gdi_blt_masked(service::ipc_context &ctx, ws_cmd &cmd) { blit_masked(ctx, cmd, false); }
void graphic_context::gdi_ws_blt2(service::ipc_context &ctx, ws_cmd &cmd) { blit(ctx, cmd, true, false); }
void graphic_context::gdi_ws_blt3(service::ipc_context &ctx, ws_cmd &cmd) { blit(ctx, cmd, true, true); }
void graphic_context::gdi_ws_blt_masked(service::ipc_context &ctx, ws_cmd &cmd) { blit_masked(ctx, cmd, true); }

// Text

bool graphic_context::read_text(service::ipc_context &ctx, ws_cmd &cmd, u32 len_at, u32 text_at,
                                std::u16string &out) {
    const auto len = ws_cmd_read<s32>(cmd, len_at);
    // The sum is made in 64 bits, so a huge length cannot wrap past the test. Two bytes go to a
    // character: with text at 12 and a length of 5 the command must hold 22 bytes. On failure the
    // answer is given here, and the caller must not give another.
    if (!len || *len < 0 || u64(text_at) + u64(*len) * 2 > cmd.cmd_len) {
        ctx.complete(epoc::error::argument);
        return false;
    }
    out.resize(static_cast<std::size_t>(*len));
    // Copied byte by byte, so the text may start at an odd address, and the string stays good on
    // its own once the command is gone.
    std::memcpy(out.data(), static_cast<const u8 *>(cmd.data_ptr) + text_at, out.size() * 2);
    return true;
}

void graphic_context::do_command_draw_text(service::ipc_context &ctx, const vec2 &top_left, const vec2 &bottom_right,
                                           std::u16string_view text, u32 alignment, s32 baseline_offset, s32 margin,
                                           bool fill_box) {
    // The box, the margin and the baseline are the guest's: a size or a
    // position that does not fit an int is refused.
    const s64 width = s64(bottom_right.x) - top_left.x;
    const s64 height = s64(bottom_right.y) - top_left.y;
    // The margin moves the text inwards: for a box from x 10 and a margin of 4 the text's box
    // starts at 14, or at 6 with alignment 2. The baseline offset is added to the top in the same
    // way, so top 20 and offset 15 give y 35.
    const s64 x_at = alignment == 2 ? s64(top_left.x) - margin : s64(top_left.x) + margin;
    const s64 y_at = s64(top_left.y) + baseline_offset;
    const auto fits = [](s64 v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (!fits(width) || !fits(height) || !fits(x_at) || !fits(y_at)) {
        ctx.complete(epoc::error::argument);
        return;
    }
    ctx.complete(epoc::error::none);
    // A text record must name its font; without one there is nothing to draw.
    if (!text_font) {
        return;
    }
    const rect area(top_left, vec2(static_cast<s32>(width), static_cast<s32>(height)));
    gdi_store_command fill;
    // The box is filled before the text is recorded, so the characters lie over it. A brush that
    // paints nothing just leaves the fill out.
    if (fill_box && make_brush_fill_command(area, fill)) {
        add_draw_command(fill);
    }
    const s32 x = static_cast<s32>(x_at);
    const s32 y = static_cast<s32>(y_at);

    gdi_store_command record;
    record.type = gdi_store_command_draw_text;
    const vec4 pen = expand_color(pen_color);
    auto *chars = reinterpret_cast<char16_t *>(record.allocate_dynamic_data((text.size() + 1) * 2));
    std::memcpy(chars, text.data(), text.size() * 2);
    // Text is recorded opaque, whatever alpha the pen colour has. The box keeps the size of the
    // guest's box but starts at the moved corner, and the characters are in the record's own
    // memory.
    record.payload.draw_text = {vec4(pen.x, pen.y, pen.z, 255), chars, rect(vec2(x, y), area.size), alignment,
                                text_font};
    add_draw_command(record);
}

void graphic_context::draw_text(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto at = ws_cmd_read<vec2>(cmd, 0);
    std::u16string text;
    if (!at) {
        ctx.complete(epoc::error::argument);
        return;
    }
    if (read_text(ctx, cmd, 8, 12, text)) {
        // Plain text has no box: both corners are the same point, so the size is zero, and no fill
        // is asked for.
        do_command_draw_text(ctx, *at, *at, text, 0, 0, 0, false);
    }
}

void graphic_context::draw_box_text_optimised1(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto b = ws_cmd_read<box>(cmd, 0);
    const auto baseline = ws_cmd_read<s32>(cmd, 16);
    std::u16string text;
    if (!b || !baseline) {
        ctx.complete(epoc::error::argument);
        return;
    }
    // Completion passes to read_text on failure and to do_command_draw_text otherwise, so the
    // guest gets one answer on either path.
    if (read_text(ctx, cmd, 20, 24, text)) {
        do_command_draw_text(ctx, vec2(b->left, b->top), vec2(b->right, b->bottom), text, 0, *baseline, 0, true);
    }
}

void graphic_context::draw_box_text_optimised2(service::ipc_context &ctx, ws_cmd &cmd) {
    const auto b = ws_cmd_read<box>(cmd, 0);
    const auto baseline = ws_cmd_read<s32>(cmd, 16);
    const auto alignment = ws_cmd_read<u32>(cmd, 20);
    const auto margin = ws_cmd_read<s32>(cmd, 24);
    std::u16string text;
    if (!b || !baseline || !alignment || !margin) {
        ctx.complete(epoc::error::argument);
        return;
    }
    if (read_text(ctx, cmd, 28, 32, text)) {
        do_command_draw_text(ctx, vec2(b->left, b->top), vec2(b->right, b->bottom), text, *alignment, *baseline,
                             *margin, true);
    }
}

// Shapes

namespace {

// n points of 8 bytes each from offset `at`, when n is a count the data
// holds; none otherwise.
std::optional<std::vector<vec2>> read_points(const ws_cmd &cmd, s32 n, u32 at, u32 extra_at = 0,
                                             bool with_extra = false) {
    // Counts the whole points left after the header: 40 bytes with points from 16 on hold 3. A
    // command shorter than its header holds none, and the test before the subtraction keeps an
    // unsigned length from wrapping.
    const u64 room = cmd.cmd_len > at ? (cmd.cmd_len - at) / 8 : 0;
    if (n < 0 || static_cast<u64>(n) > room) {
        return std::nullopt;
    }
    std::vector<vec2> points;
    points.reserve(static_cast<std::size_t>(n) + (with_extra ? 1 : 0));
    if (with_extra) {
        const auto previous = ws_cmd_read<vec2>(cmd, extra_at);
        if (!previous) {
            return std::nullopt;
        }
        // The last point of the line before goes in front, so the new line joins on to it. One
        // further point is then enough for a segment.
        points.push_back(*previous);
    }
    // For a count of 0 an empty vector may have no memory at all, and copying to a null pointer is
    // undefined even for no bytes.
    if (n > 0) {
        const std::size_t first = points.size();
        points.resize(first + static_cast<std::size_t>(n));
        std::memcpy(points.data() + first, static_cast<const u8 *>(cmd.data_ptr) + at,
                    static_cast<std::size_t>(n) * 8);
    }
    return points;
}

} // namespace

int graphic_context::draw_poly_line_impl(const ws_cmd &cmd, bool continued) {
    const auto n = ws_cmd_read<s32>(cmd, 0);
    // Both forms keep their points from offset 16 on; the continued one also reads the previous
    // point at 8.
    const auto points = n ? read_points(cmd, *n, 16, 8, continued) : std::nullopt;
    if (!points) {
        return epoc::error::argument;
    }
    stroke_polyline_impl(points->data(), static_cast<u32>(points->size()));
    return epoc::error::none;
}

int graphic_context::draw_poly_line(const ws_cmd &cmd) { return draw_poly_line_impl(cmd, false); }

int graphic_context::draw_poly_line_continued(const ws_cmd &cmd) { return draw_poly_line_impl(cmd, true); }

// The inside is filled first and the outline stroked over it. Rule 1 selects the winding fill; any
// other value is passed on as not winding.
int graphic_context::draw_polygon(const ws_cmd &cmd) {
    const auto n = ws_cmd_read<s32>(cmd, 0);
    const auto rule = ws_cmd_read<u32>(cmd, 4);
    auto points = (n && rule) ? read_points(cmd, *n, 8) : std::nullopt;
    if (!points) {
        return epoc::error::argument;
    }
    const u32 count = static_cast<u32>(points->size());
    vec4 c;
    if (get_brush_color(c)) {
        fill_polygon_impl(points->data(), count, *rule == 1, c, nullptr);
    }
    if (count >= 2) {
        // The outline needs the first point again at its end, while the filler closes the shape by
        // itself and so was given the count without it.
        points->push_back(points->front());
        stroke_polyline_impl(points->data(), count + 1);
    }
    return epoc::error::none;
}

int graphic_context::draw_ellipse(const ws_cmd &cmd) {
    const auto b = ws_cmd_read<box>(cmd, 0);
    if (!b) {
        return epoc::error::argument;
    }
    if (b->left < 0 || b->top < 0 || b->width() < 1 || b->height() < 1) {
        return epoc::error::none;
    }
    // Half the distance between the first and the last pixel, hence the minus one: a width of 21
    // from x 0 gives radius 10 and centre 10, and the points run from 0 to 20, inside the box.
    const float rx = static_cast<float>(b->width() - 1) * 0.5f;
    const float ry = static_cast<float>(b->height() - 1) * 0.5f;
    const float g = rx + ry;
    // The curve becomes a polygon whose corners grow with its size: 8 for the smallest, 128 for
    // the largest. A box of 21 by 11 has radii 10 and 5, so g is 15 and n is 30; at g 4 the
    // formula gives 8, which joins on to the smallest case.
    u32 n = 128;
    if (g < 4.0f) {
        n = 8;
    } else if (g < 64.0f) {
        n = std::min<u32>(2 * static_cast<u32>(g), 128);
    }
    std::vector<vec2> points(n + 1);
    const float cx = rx + static_cast<float>(b->left);
    const float cy = ry + static_cast<float>(b->top);
    for (u32 i = 0; i < n; ++i) {
        const float theta = static_cast<float>(i) * 6.2831855f / static_cast<float>(n);
        points[i] = vec2(round_half_away(rx * std::cos(theta) + cx), round_half_away(ry * std::sin(theta) + cy));
    }
    // Copied, not computed for a full turn, so rounding cannot leave a gap at the seam. The fill
    // takes n points, the stroke n + 1.
    points[n] = points[0];
    vec4 c;
    if (get_brush_color(c)) {
        fill_polygon_impl(points.data(), n, true, c, nullptr);
    }
    stroke_polyline_impl(points.data(), n + 1);
    return epoc::error::none;
}

// Filling and stroking

void graphic_context::fill_polygon_impl(const vec2 *points, u32 n, bool winding, const vec4 &colour,
                                        span_map *spans) {
    // Fewer than three points enclose nothing.
    if (n <= 2 || !attached) {
        return;
    }
    s32 min_y = points[0].y;
    s32 max_y = points[0].y;
    for (u32 i = 1; i < n; ++i) {
        min_y = std::min(min_y, points[i].y);
        max_y = std::max(max_y, points[i].y);
    }
    // Rows are limited to the window's own extent, wherever it lies on the
    // screen now (it may move later); columns are not. The command's and the
    // buffer's shares bound the rest, the guest sizing its windows freely.
    const s64 height = attached->size().y;
    // The points are still in guest coordinates, so the window's rows are moved back by the
    // origin: height 100 and origin 20 make the visible rows run from -20 up to 80.
    const s64 first_visible = -s64(origin.y);
    const s64 end_visible = height - origin.y;
    if (max_y < first_visible || end_visible < min_y) {
        return;
    }
    const s64 y_from = std::max<s64>(min_y, first_visible);
    s64 y_to = std::min<s64>(max_y, end_visible);
    if (y_from >= y_to) {
        return;
    }
    u64 edges = 0;
    for (u32 j = 0; j < n; ++j) {
        // Level edges cost nothing, as they cross no row. The last point is joined to the first
        // here, so callers need not close the shape.
        edges += points[j].y != points[(j + 1) % n].y ? 1 : 0;
    }
    batch_fill_ledger *batch = client ? &client->fill_ledger : nullptr;
    const u64 wanted = static_cast<u64>(y_to - y_from);
    // The share counts pairs of an edge and a row. With 1000 pairs left and 2 edges, 500 rows can
    // be scanned.
    const u64 command_rows = budget_.edge_rows / std::max<u64>(edges, 1);
    const u64 batch_rows = batch ? batch->edge_rows / std::max<u64>(edges, 1) : command_rows;
    const u64 rows = std::min({wanted, command_rows, batch_rows});
    if (rows < wanted) {
        // The buffer's share is told once, at the buffer's end.
        if (batch && rows < command_rows) {
            batch->cut = true;
        } else {
            budget_.cut = true;
        }
        y_to = y_from + static_cast<s64>(rows);
    }
    // The rows were rounded down from each share, so rows times edges does not exceed either and
    // the unsigned counters cannot go below zero.
    budget_.edge_rows -= rows * edges;
    if (batch) {
        batch->edge_rows -= rows * edges;
    }
    if (rows == 0) {
        return;
    }
    // Every span is charged to the command and to the client's ledger together. The command's
    // share is asked first, and a refused span is charged to neither.
    const auto take_span = [this, batch]() {
        if (budget_.spans == 0) {
            budget_.cut = true;
            return false;
        }
        if (batch && batch->spans == 0) {
            batch->cut = true;
            return false;
        }
        --budget_.spans;
        if (batch) {
            --batch->spans;
        }
        return true;
    };
    // With a map given, the spans are only collected, for a stroke that has to join them before it
    // draws. Without one each span becomes a record at once.
    if (spans) {
        edge_tests_ += scan_polygon(points, n, winding, static_cast<s32>(y_from), static_cast<s32>(y_to), scratch_,
                                    [&](s32 y, s32 xa, s32 xb) {
                                        if (!take_span()) {
                                            return false;
                                        }
                                        (*spans)[y].emplace_back(xa, xb);
                                        return true;
                                    });
        return;
    }
    edge_tests_ += scan_polygon(points, n, winding, static_cast<s32>(y_from), static_cast<s32>(y_to), scratch_,
                                [&](s32 y, s32 xa, s32 xb) {
                                    if (!take_span()) {
                                        return false;
                                    }
                                    // A span runs from xa up to but not including xb, one row
                                    // high. Columns are not limited to the window, so the
                                    // difference is taken in 64 bits.
                                    put_rect(gdi_store_command_draw_rect, colour,
                                             rect(vec2(xa, y), vec2(static_cast<s32>(s64(xb) - xa), 1)));
                                    return true;
                                });
}

void graphic_context::stroke_polyline_impl(const vec2 *points, u32 count) {
    if (count <= 1) {
        return;
    }
    const resolved_pen &pen = run_pen();
    if (!pen.usable) {
        return;
    }
    const vec4 c = pen.colour;
    const u32 style = pen.style;
    // The pen counts as a round number of its larger side: a pen of 1 by 3 strokes 3 wide.
    const s32 t = std::max(pen_size.x, pen_size.y);
    if (t >= 2 && style == pen_style_solid) {
        // All segments go into one map first. Drawn one by one they would overlap at the joints,
        // and a translucent pen would blend there twice.
        span_map rows;
        const float h = static_cast<float>(t) * 0.5f;
        for (u32 i = 0; i + 1 < count; ++i) {
            const vec2 &p0 = points[i];
            const vec2 &p1 = points[i + 1];
            const float dx = static_cast<float>(s64(p1.x) - p0.x);
            const float dy = static_cast<float>(s64(p1.y) - p0.y);
            const float len = std::sqrt(std::fmaf(dx, dx, dy * dy));
            // Such a segment has no direction, and dividing by its length would give values that
            // are not numbers.
            if (len == 0.0f) {
                continue;
            }
            // The offset across the line is (px, ax) and the one along it (ax, ay), each half the
            // pen long. From (10, 10) to (20, 10) with a pen of 4, px and ay are 0 and ax is 2, so
            // the quad spans x 8 to 22 and y 8 to 12: the line is lengthened by half the pen at
            // both ends.
            const float px = h * (-dy / len);
            const float ax = h * (dx / len);
            const float ay = h * (dy / len);
            const float x0 = static_cast<float>(p0.x);
            const float y0 = static_cast<float>(p0.y);
            const float x1 = static_cast<float>(p1.x);
            const float y1 = static_cast<float>(p1.y);
            const vec2 quad[4] = {
                vec2(round_half_away(px + (x0 - ax)), round_half_away(ax + (y0 - ay))),
                vec2(round_half_away(px + (x1 + ax)), round_half_away(ax + (y1 + ay))),
                vec2(round_half_away((x1 + ax) - px), round_half_away((y1 + ay) - ax)),
                vec2(round_half_away((x0 - ax) - px), round_half_away((y0 - ay) - ax)),
            };
            fill_polygon_impl(quad, 4, true, c, &rows);
        }
        const auto emit = [&](s32 y, s32 first, s32 end) {
            put_rect(gdi_store_command_draw_rect, c, rect(vec2(first, y), vec2(static_cast<s32>(s64(end) - first), 1)));
        };
        for (auto &[y, spans] : rows) {
            std::sort(spans.begin(), spans.end());
            // A row enters the map only together with a span, so there is a first one. The row
            // budget was charged while collecting; joining can only lower the number of records.
            std::pair<s32, s32> current = spans.front();
            for (std::size_t k = 1; k < spans.size(); ++k) {
                // Ends are exclusive, so touching spans join as well: (2, 6) and (6, 9) become (2,
                // 9), while (2, 6) and (8, 9) stay two. The larger end is kept because a span may
                // lie wholly within the one before. This works only on sorted spans.
                if (spans[k].first <= current.second) {
                    current.second = std::max(current.second, spans[k].second);
                } else {
                    emit(y, current.first, current.second);
                    current = spans[k];
                }
            }
            emit(y, current.first, current.second);
        }
        return;
    }
    // Thin pens of any handled style and wide pens that are not solid come here and are recorded
    // as an outline. The points are copied, since the caller's vector ends with the command.
    const auto outline = [&](gdi_store_command &record) {
        vec2 *copied = record.allocate_polygon_points(count);
        std::memcpy(copied, points, std::size_t(count) * sizeof(vec2));
        record_polygon(record, c, style);
    };
    // Points past what a record holds inline go into its dynamic data, and
    // such a record goes on its own.
    if (count <= gdi_store_command_draw_polygon_data::max_inline_points) {
        gdi_store_command &record = run_record();
        outline(record);
        run_recorded(record);
    } else {
        gdi_store_command record;
        outline(record);
        add_draw_command(record);
    }
}

} // namespace tavrin::epoc
