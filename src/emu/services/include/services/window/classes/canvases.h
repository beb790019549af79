#pragma once

// The kinds of drawable window the guest creates: redraw windows, which the
// guest paints on request and whose drawing is kept as a redraw store, and
// blank windows, which show only their background colour and surfaces.
//
// Threads: as canvas_base (winuser.h).

#include <services/window/classes/store.h>
#include <services/window/classes/winuser.h>

#include <common/host_memory_ledger.h>
#include <common/region.h>
#include <common/vecx.h>

#include <optional>

namespace tavrin::epoc {

struct blank_canvas : public canvas_base {
    blank_canvas(window_server_client *client, screen *scr, window *parent, epoc::display_mode dmode,
                 u32 client_handle);

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    bool draw(drivers::graphics_command_builder &builder) override;
    void add_draw_command(gdi_store_command &) override {}
    bool begin_draw_run(draw_run &) override { return false; }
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
    // The layer holds drawing of before the restore: it goes, and the next
    // composition makes it again from the restored store.
    void on_snapshot_restored() override;

    void on_activate() override;
    void requeue_pending_redraw() override;
    void handle_extent_changed(const vec2 &new_size, const vec2 &new_pos) override;
    bool draw(drivers::graphics_command_builder &builder) override;
    void add_draw_command(gdi_store_command &cmd) override;
    // The run is written into the pending segment and copied into the store
    // when it ends, the screen's mutex held in between.
    bool begin_draw_run(draw_run &run) override;
    void end_draw_run(draw_run &run) override;
    bool scroll(const rect &clip, const vec2 &offset, const rect &source) override;
    u64 stored_bytes() const override;

    // Joins the invalid region and asks the guest to redraw it.
    void invalidate(const rect &r);
    // Old segments drawn once into a texture, as one finished redraw.
    std::unique_ptr<gdi_store_command_segment> flatten_segments(
        const std::unique_ptr<gdi_store_command_segment> *first, std::size_t count);
    // The guest's store is kept: nothing to do.
    bool clear_redraw_store() { return true; }
    // Brings the layer up to date (made, or rescaled, on demand) and binds
    // the screen bitmap again; false when no layer can be had.
    bool update_surface_ui(drivers::graphics_command_builder &builder);
    // The store, the pending segment and the layer go; the whole window is
    // asked for again.
    void drop_stored_drawing() override;
    // Background, background surface, the layer over it, then the overlay;
    // false when nothing changed since the last composition.
    bool draw_surface_window(drivers::graphics_command_builder &builder);

private:
    // Before drawing outside a redraw: old segments pruned (the guest
    // repaints them) or flattened, and a non-redraw segment to record into;
    // true when one was made. Under the screen's mutex.
    bool prepare_store_for_drawing(bool no_storing);
    void paint_exposed_region(drivers::graphics_command_builder &builder);
    void queue_invalid_region();
    void begin_redraw(service::ipc_context &ctx, ws_cmd &cmd);
    void end_redraw(service::ipc_context &ctx);
    void invalidate_command(service::ipc_context &ctx, const rect &r);
    void invalid_rects(service::ipc_context &ctx, ws_cmd &cmd);
    void clear_store(service::ipc_context &ctx);
};

// A window whose content persists in a texture of its size: drawing is
// replayed into it once per update and composition draws the texture. A
// guest bitmap of the font and bitmap server mirrors the texture: each
// update reads the texture back into it, and the guest's own writes reach
// the texture when it asks for a screen update (ops 57, 58).
struct bitmap_backed_canvas : public canvas_base {
    u64 backing_texture = 0;
    u64 scroll_scratch = 0;
    // Made when the guest first asks for its handle; holds one reference.
    fbsbitmap *guest_bitmap = nullptr;

    bitmap_backed_canvas(window_server_client *client, screen *scr, window *parent, epoc::display_mode dmode,
                         u32 client_handle);
    ~bitmap_backed_canvas() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    bool draw(drivers::graphics_command_builder &builder) override;
    void handle_extent_changed(const vec2 &new_size, const vec2 &new_pos) override;
    void add_draw_command(gdi_store_command &cmd) override;
    void end_draw_run(draw_run &run) override;
    void prepare_for_draw() override;
    void prepare_for_draw_releasing(std::mutex &kernel_lock) override;
    bool scroll(const rect &clip, const vec2 &offset, const rect &source) override;
    void try_update(kernel::thread *requester) override;
    void snapshot_state(kernel::state_archive &archive) override;
    void on_snapshot_restored() override;

    // The mirror, at the window's size in the screen's mode, filled from the
    // texture when there is one; false (logged) when the server refuses.
    bool create_backed_bitmap();
    // The guest bitmap's pixels into the texture, within clip (window
    // coordinates) when given. A bitmap that fails the server's check is
    // left out (logged).
    void sync_from_bitmap(std::optional<common::region> clip);

private:
    drivers::graphics_driver *driver() const;
    // The texture's pixels into the guest bitmap, the smaller of the two
    // sizes, in the layout of `mode` (nothing for a palette mode).
    void read_back_into_bitmap(epoc::display_mode mode);
    // A fresh list for the canvas that starts by binding the texture.
    void restart_list();
    // Takes a texture just made at the window's size, cleared to white.
    void adopt_backing_texture(drivers::graphics_driver *drv, u64 made);
    // Holds what the backing texture, and with `scratch` the scroll scratch,
    // take at `size` on the client's account; false (logged) past its budget.
    bool charge_textures(const vec2 &size, bool scratch);

    // What the textures hold of the client's budget.
    common::host_memory_charge texture_charge_;
    bool texture_refusal_logged_ = false;
};

} // namespace tavrin::epoc
