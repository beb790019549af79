// Saved states of the window server: one routine per object walks its fields
// in a fixed order for both directions. The server's part travels sealed in
// one archive value with the shape it was taken in, so a state that is cut
// short, comes from something else or no longer fits the objects is refused
// before anything is read back.

#include <services/window/window.h>

#include <services/window/classes/winuser.h>
#include <services/window/classes/wingroup.h>
#include <services/window/client.h>
#include <services/window/fifo.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/state_archive.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin {

namespace {

// A default-made sealed_state has magic 0, so a value that was never filled in cannot pass for a
// saved one.
constexpr u64 sealed_state_magic = 0x5753'5354'4154'4531ull; // "WSSTATE1"

// The server's part of a saved state: what it was taken against, and the
// state itself. The body is shared so that reading a state back twice does
// not copy it.
struct sealed_state {
    u64 magic = 0;
    // Holds addresses of live objects, so it matches only while the very same clients and windows
    // still exist.
    std::vector<u64> shape;
    // Both counts are taken after the body is written. They are checked before loading to find a
    // shortened body, and again afterwards to see that the load consumed all of it.
    u64 byte_count = 0;
    u64 value_count = 0;
    std::shared_ptr<kernel::state_archive> body;
};

} // namespace

namespace epoc {

// The request is packed into one flat value, so an empty msg_ and a filled one take the same room
// in the archive. On loading, the live request is dropped without completing it and rebuilt from
// the saved pointers; a null saved msg leaves msg_ empty.
void pending_request::snapshot_state(kernel::state_archive &archive) {
    struct plain {
        kernel::notify_info info;
        system *sys = nullptr;
        ipc_msg *msg = nullptr;
        bool signalled = false;
    } saved;
    if (!archive.is_loading()) {
        saved.info = info_;
        if (msg_) {
            saved.sys = msg_->sys;
            saved.msg = msg_->msg;
            saved.signalled = msg_->signalled;
        }
    }
    archive(saved);
    if (!archive.is_loading()) {
        return;
    }
    if (msg_) {
        // Must come before the reset, so that dropping the wrapper does not release the message it
        // refers to.
        msg_->auto_release = false;
        msg_.reset();
    }
    info_ = saved.info;
    if (saved.msg) {
        msg_.emplace(saved.sys, saved.msg);
        msg_->signalled = saved.signalled;
    }
}

// The lock spans the queue and its pending request, so the two are saved or replaced as a pair and
// no event slips in between them.
void event_fifo::snapshot_state(kernel::state_archive &archive) {
    const std::lock_guard<std::mutex> guard(lock_);
    archive.visit(elements_);
    notify_.snapshot_state(archive);
}

void redraw_fifo::snapshot_state(kernel::state_archive &archive) {
    const std::lock_guard<std::mutex> guard(lock_);
    archive.visit(elements_);
    notify_.snapshot_state(archive);
}

void surface_registry::snapshot_state(kernel::state_archive &archive) {
    archive.visit(surfaces_);
    archive(counter_);
}

// The order of these calls is the format: saving and loading run the same lines, so a field added
// or moved here shifts everything read after it.
void screen::snapshot_state(kernel::state_archive &archive) {
    archive(display_mode, fb_mode, fb_default_mode);
    archive.visit(depth_tracker);
    archive(crr_mode, physical_mode, rotation, software_rotation, focus, default_owning_group);
    archive.visit(pointer_areas);
    archive(pointer_cursor_pos, min_buffer_width, dsa_usage, sync_screen_buffer);
    archive.visit(observer);
    archive.visit(damage);
    // Only the bits that say what must be recomputed travel.
    constexpr u32 saved_flags = 0x1D;
    // Bits outside the mask keep their live value on loading. With live flags 0x02 and a saved
    // 0x11, the result is (0x02 & ~0x1D) | 0x11 = 0x13.
    u32 kept = flags & saved_flags;
    archive(kept);
    if (archive.is_loading()) {
        flags = (flags & ~saved_flags) | (kept & saved_flags);
    }
    if (root) {
        root->snapshot_state(archive);
    }
    if (builtin_group) {
        builtin_group->snapshot_state(archive);
    }
}

// Runs after crr_mode has already been loaded; previous_mode is the mode the screen had before the
// load, which the callbacks need to tell what changed.
void screen::apply_restored_mode(drivers::graphics_driver *driver, int previous_mode) {
    discard_dsa_texture(driver);
    resize(driver);
    fire_screen_mode_change_callbacks(previous_mode);
}

// Loads into the client's existing objects and creates none. Empty slots write nothing, which
// works because snapshot_shape has already shown that the same slots are filled.
void window_server_client::snapshot_state(kernel::state_archive &archive) {
    archive(primary_device, last_obj);
    {
        // Held for the notifier lists only and released before the queues below, which take locks
        // of their own.
        const std::lock_guard<std::mutex> guard(notifier_lock);
        archive.visit(mod_notifiers);
        archive.visit(screen_change_notifiers);
        archive.visit(error_msg_notifiers);
        archive.visit(focus_group_change_notifiers);
    }
    redraws.snapshot_state(archive);
    events.snapshot_state(archive);
    priority_keys.snapshot_state(archive);
    // The handles made after a restore follow on from the saved ones.
    archive(next_instance);
    archive.visit(instances_);
    for (auto &obj : objects) {
        if (obj) {
            obj->snapshot_state(archive);
        }
    }
}

// The slot index goes in ahead of each object, so gaps count too: objects in slots 0 and 2 give
// this, 0, the first object's shape, 2, the second object's shape. The same objects in slots 0 and
// 1 would not match.
void window_server_client::snapshot_shape(std::vector<u64> &shape) const {
    shape.push_back(reinterpret_cast<std::uintptr_t>(this));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]) {
            shape.push_back(i);
            objects[i]->snapshot_shape(shape);
        }
    }
}

void window_server_client::settle_restored_stores(bool grow) {
    for (auto &obj : objects) {
        // An empty slot gives a null pointer, which the cast passes on as null, so it is skipped
        // like an object that is not a canvas.
        if (auto *canvas = dynamic_cast<canvas_base *>(obj.get())) {
            canvas->settle_restored_store(grow);
        }
    }
}

void window_server_client::on_snapshot_restored() {
    for (auto &obj : objects) {
        if (auto *canvas = dynamic_cast<canvas_base *>(obj.get())) {
            canvas->on_snapshot_restored();
        }
    }
}

} // namespace epoc

// Orders the clients by id, whatever order the container yields. The shape and the body both
// depend on this, since neither records which client a stretch of data belongs to.
std::vector<epoc::window_server_client *> window_server::sorted_clients() const {
    std::vector<std::pair<u64, epoc::window_server_client *>> keyed;
    keyed.reserve(clients.size());
    for (const auto &[id, client] : clients) {
        keyed.emplace_back(id, client.get());
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<epoc::window_server_client *> out;
    out.reserve(keyed.size());
    for (const auto &entry : keyed) {
        out.push_back(entry.second);
    }
    return out;
}

// The allocator's presence is part of the shape because snapshot_body writes its blocks only when
// there is one.
void window_server::snapshot_shape(std::vector<u64> &shape) {
    shape.push_back(reinterpret_cast<std::uintptr_t>(first_screen()));
    shape.push_back(allocator_ ? 1 : 0);
    for (const epoc::window_server_client *client : sorted_clients()) {
        client->snapshot_shape(shape);
    }
}

// One sequence for both directions. It expects the shape to have been compared before a load, as
// it walks the live screens, clients and objects and trusts them to line up with the saved data.
void window_server::snapshot_body(kernel::state_archive &archive) {
    service::server::snapshot_state(archive);
    // Composition on the timing thread waits until the whole state is done.
    std::vector<std::unique_lock<std::mutex>> held;
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        held.emplace_back(scr->screen_mutex);
    }
    archive.visit(key_capture_notifiers);
    archive(focus_screen, pointer_cursor_mode, key_block_mode, repeat_initial_delay_us, repeat_interval_us);
    archive.visit(pointer_walker.grabs);
    // The shipper exists once input has been set up; a state says whether
    // it had one, so both sides read the same sequence.
    u8 has_shipper = key_shipper ? 1 : 0;
    archive(has_shipper);
    if (has_shipper) {
        // Goes through locals so that a state with a shipper is read in full even if none exists
        // now; the values are then dropped and the reads that follow stay in step.
        std::vector<epoc::event> pending = key_shipper ? key_shipper->pending : std::vector<epoc::event>{};
        u32 modifiers = key_shipper ? key_shipper->translator.modifiers : 0;
        archive.visit(pending);
        archive(modifiers);
        if (archive.is_loading() && key_shipper) {
            key_shipper->pending = std::move(pending);
            key_shipper->translator.modifiers = modifiers;
        }
    }
    archive(last_pointer_positions, flags, next_capture_notifier_id, next_window_object_id);
    surfaces.snapshot_state(archive);
    if (allocator_) {
        // Filled from the live allocator in both directions; on loading the archive overwrites
        // both locals before they are handed back.
        std::vector<common::block_allocator::block_info> blocks = allocator_->blocks();
        u64 size = allocator_->size();
        archive.visit(blocks);
        archive(size);
        if (archive.is_loading()) {
            allocator_->restore_blocks(std::move(blocks), size);
        }
    }
    if (archive.is_loading()) {
        restore_screen_states.clear();
    }
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        if (archive.is_loading()) {
            // Has to precede the screen's own load, which overwrites both fields. The entries
            // follow the screen list, and on_snapshot_restored matches them by position.
            restore_screen_states.emplace_back(scr->crr_mode, scr->focus);
        }
        scr->snapshot_state(archive);
    }
    for (epoc::window_server_client *client : sorted_clients()) {
        client->snapshot_state(archive);
    }
}

void window_server::snapshot_state(kernel::state_archive &archive) {
    if (!archive.is_loading()) {
        sealed_state sealed;
        sealed.magic = sealed_state_magic;
        snapshot_shape(sealed.shape);
        sealed.body = std::make_shared<kernel::state_archive>();
        snapshot_body(*sealed.body);
        sealed.byte_count = sealed.body->byte_size();
        sealed.value_count = sealed.body->value_count();
        // The body hangs off a shared pointer, so its memory is reported to the outer archive
        // separately.
        archive.note_held(sealed.body->memory_size());
        archive.visit(sealed);
        return;
    }
    // A refused state thus leaves no entries behind, and on_snapshot_restored then fires no mode
    // or focus callbacks.
    restore_screen_states.clear();
    sealed_state sealed;
    try {
        archive.visit(sealed);
    } catch (const std::bad_any_cast &) {
        LOG_ERROR(service_window, "Window server state refused: the saved value is not a window server's");
        return;
    }
    // The null test stands before the size calls, which go through the body pointer.
    if (sealed.magic != sealed_state_magic || !sealed.body || sealed.body->byte_size() != sealed.byte_count ||
        sealed.body->value_count() != sealed.value_count) {
        LOG_ERROR(service_window, "Window server state refused: it is missing or cut short");
        return;
    }
    std::vector<u64> now;
    snapshot_shape(now);
    if (now != sealed.shape) {
        LOG_ERROR(service_window, "Window server state refused: the windows and clients differ from the saved ones");
        return;
    }
    kernel::state_archive &body = *sealed.body;
    body.set_loading(true);
    body.rewind();
    try {
        // From here on live objects are overwritten, so trouble is logged and the steps below
        // still run.
        snapshot_body(body);
    } catch (const std::bad_any_cast &) {
        LOG_ERROR(service_window, "Window server state read back out of order");
    }
    // Catches a load that ended early without a type mismatch: 392 of 400 bytes read, say, means
    // that the two directions did not walk the same fields.
    if (body.byte_cursor() != sealed.byte_count || body.value_cursor() != sealed.value_count) {
        LOG_ERROR(service_window, "Window server state read back {} of {} bytes and {} of {} values",
                  body.byte_cursor(), sealed.byte_count, body.value_cursor(), sealed.value_count);
    }
    // The body is shared with the outer archive's value, so it is put back as it was found for the
    // next load.
    body.set_loading(false);
    body.rewind();
    // The loaded stores replace what the accounts were charged for: every
    // window gives back first, so that one window's growth is not refused
    // for what another still holds of before the load.
    for (const bool grow : {false, true}) {
        for (epoc::window_server_client *client : sorted_clients()) {
            client->settle_restored_stores(grow);
        }
    }
}

// Runs after the load, bringing what is derived from the state back in line with it. Old due times
// are forgotten first, and new ones are set only at the end, once screens and canvases are
// settled.
void window_server::on_snapshot_restored() {
    if (anim_scheduler) {
        anim_scheduler->forget_due_times();
    }
    drivers::graphics_driver *driver = get_graphics_driver();
    std::size_t index = 0;
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next, ++index) {
        // The whole screen is drawn again, and nothing of the time before
        // the restore reaches the guest buffer.
        scr->flags |= epoc::screen::flag_visible_regions_stale | epoc::screen::flag_dirty;
        // Also drops the damage that the load has just brought in; the dirty flag covers the whole
        // screen instead.
        scr->damage = common::region();
        scr->damage_pending = 0;
        scr->abandon_copy_back();
        if (index >= restore_screen_states.size()) {
            continue;
        }
        // These are the values from before the load. If the mode was 0 and the state brought 2,
        // the screen is resized for 2 and the callbacks are told 0.
        const auto [mode, group] = restore_screen_states[index];
        if (mode != scr->crr_mode) {
            scr->apply_restored_mode(driver, mode);
        }
        if (group != scr->focus) {
            scr->fire_focus_change_callbacks(epoc::focus_change_target);
        }
    }
    if (!driver) {
        return;
    }
    for (epoc::window_server_client *client : sorted_clients()) {
        client->on_snapshot_restored();
    }
    ntimer *timing = get_ntimer();
    if (!anim_scheduler || !timing) {
        return;
    }
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        // Scheduled for the current time, so each screen is redrawn without waiting for another
        // change.
        anim_scheduler->schedule(driver, scr, timing->microseconds());
    }
}

} // namespace tavrin
