#pragma once

// The kinds of drawable window the guest creates: redraw windows, which the
// guest paints on request and whose drawing is kept as a redraw store, and
// blank windows, which show only their background colour and surfaces.
//
// Threads: as canvas_base (winuser.h).

#include <services/window/classes/store.h>
#include <services/window/classes/winuser.h>

#include <common/region.h>
#include <common/vecx.h>

namespace tavrin::epoc {

struct blank_canvas : public canvas_base {
    blank_canvas(window_server_client *client, screen *scr, window *parent, epoc::display_mode dmode,
                 u32 client_handle);

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    bool draw(drivers::graphics_command_builder &builder) override;
    void add_draw_command(gdi_store_command &) override {}
    bool scroll(const rect &, const vec2 &, const rect &) override { return true; }
};

struct redraw_msg_canvas : public canvas_base {
    u64 layer = 0;
    vec2 layer_size;
    float layer_scale = 1.0f;
    common::region invalid_region; // window coordinates
    common::region exposed_region; // window coordinates, painted before the store
    gdi_store_command_collection redraw_store;
    // Commands the pending segment held when the redraw began.
    u64 pending_count = 0;

    redraw_msg_canvas(window_server_client *client, screen *scr, window *parent, epoc::display_mode dmode,
                      u32 client_handle);
    ~redraw_msg_canvas() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;

    void on_activate() override;
    void requeue_pending_redraw() override;
    void handle_extent_changed(const vec2 &new_size, const vec2 &new_pos) override;
    bool draw(drivers::graphics_command_builder &builder) override;
    void add_draw_command(gdi_store_command &cmd) override;
    bool scroll(const rect &clip, const vec2 &offset, const rect &source) override;

    // Joins the invalid region and asks the guest to redraw it.
    void invalidate(const rect &r);
    // Old segments drawn once into a texture, as one finished redraw.
    std::unique_ptr<gdi_store_command_segment> flatten_segments(
        const std::unique_ptr<gdi_store_command_segment> *first, std::size_t count);
    // The guest's store is kept: nothing to do.
    bool clear_redraw_store() { return true; }

private:
    void paint_exposed_region(drivers::graphics_command_builder &builder);
    void queue_invalid_region();
    void begin_redraw(service::ipc_context &ctx, ws_cmd &cmd);
    void end_redraw(service::ipc_context &ctx);
    void invalidate_command(service::ipc_context &ctx, const rect &r);
    void invalid_rects(service::ipc_context &ctx, ws_cmd &cmd);
    void clear_store(service::ipc_context &ctx);
};

// A window whose content persists in a texture of its size: drawing is
// replayed into it once per update and composition draws the texture. The
// guest bitmap mirror waits for the server's bitmap creation; until then
// op 56 answers -4 and the guest's own pixels never reach the window.
struct bitmap_backed_canvas : public canvas_base {
    u64 backing_texture = 0;
    u64 scroll_scratch = 0;

    bitmap_backed_canvas(window_server_client *client, screen *scr, window *parent, epoc::display_mode dmode,
                         u32 client_handle);
    ~bitmap_backed_canvas() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    bool draw(drivers::graphics_command_builder &builder) override;
    void handle_extent_changed(const vec2 &new_size, const vec2 &new_pos) override;
    void add_draw_command(gdi_store_command &cmd) override;
    void prepare_for_draw() override;
    bool scroll(const rect &clip, const vec2 &offset, const rect &source) override;
    void try_update(kernel::thread *requester) override;

private:
    drivers::graphics_driver *driver() const;
    // A fresh list for the canvas that starts by binding the texture.
    void restart_list();
};

} // namespace tavrin::epoc
