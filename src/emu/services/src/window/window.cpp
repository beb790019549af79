/*
 * Serves the window sessions of the guest and redraws the screens at a fixed interval. Connecting
 * makes a client object, command buffers are passed to that object, and disconnecting destroys it.
 * The screens and shared memory are built at first need, by whichever call asks first. A timer
 * event composes each screen and schedules itself again; it takes the kernel lock, then the lock
 * of its shared state, then a screen's mutex. Teardown stops that event and the input before any
 * client or screen goes.
 */
#include <services/window/window.h>

#include <services/fbs/fbs.h>
#include <services/window/bitmap_cache.h>

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <system/system.h>
#include <kernel/svc/call_support.h>
#include <kernel/session.h>
#include <system/neighbours.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tavrin {

// What the timing thread's event reaches the server through: the server
// clears `owner` when it goes, under `lock`, so an event already running
// finds nothing to do.
struct window_server::tick_state {
    // Held through the composing of a redraw, so whoever gets it knows that no redraw is using the
    // server.
    std::mutex lock;
    window_server *owner = nullptr;
    kernel_system *kern = nullptr;
    ntimer *timing = nullptr;
    int event = -1;
};

namespace {
std::string server_name(kernel_system *kern) {
    const char *name = get_winserv_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
    return name ? name : "";
}

// One at a time, each out of the table before it dies: a dying group hands
// focus on and tells the other sessions, which must all be whole.
template <typename table>
void drop_clients(table &clients) {
    // The first entry is looked up afresh each round, so no iterator is held across a destructor
    // that may itself change the table.
    while (!clients.empty()) {
        auto node = clients.extract(clients.begin());
        node.mapped().reset();
    }
}
} // namespace

window_server::window_server(kernel_system *kern, system *sys, driver_source drivers)
    : service::server(kern, sys, nullptr, server_name(kern), true, true, service::share_mode::share_global),
      drivers_(std::move(drivers)) {
    service::install_framework();
    register_ipc_func(function_init, {[this](service::ipc_context &ctx) { init(ctx); }, "Ws::Init"});
    register_ipc_func(function_command_buffer,
                      {[this](service::ipc_context &ctx) { send_to_command_buffer(ctx); }, "Ws::CommandBuffer"});
    // Both functions carry a command buffer and share one handler.
    register_ipc_func(function_mess_sync_buf,
                      {[this](service::ipc_context &ctx) { send_to_command_buffer(ctx); }, "Ws::MessSyncBuf"});

    tick_ = std::make_shared<tick_state>();
    tick_->owner = this;
    tick_->kern = kern;
    tick_->timing = kern->get_ntimer();
    if (tick_->timing) {
        // The event holds just a weak reference. Once stop_redraws lets the state go, a late event
        // finds nothing to lock and ends there.
        std::weak_ptr<tick_state> weak = tick_;
        redraw_event_ = tick_->timing->register_event("WsScreenRedrawEvent", [weak](u64, s32 late) {
            if (auto state = weak.lock()) {
                on_redraw_event(state, late);
            }
        });
        // The handler works from the state alone, so it needs the event's number there to schedule
        // the next redraw.
        tick_->event = redraw_event_;
        // Starts the chain: each later redraw is scheduled by the one before it.
        tick_->timing->schedule_event(redraw_interval_us, redraw_event_, 0);
    }
    key_shipper = std::make_unique<epoc::window_key_shipper>(this);
    init_key_mappings();
}

window_server::~window_server() {
    // A redraw or an input event could reach a client that is half destroyed, so both stop first.
    // After destroy() this finds no state left and the client table empty.
    stop_redraws();
    stop_input();
    // Before the screens go: a client locks them while its objects die.
    drop_clients(clients);
}

// Hands back what the server holds in the kernel and the driver while both are still there. Events
// stop first, clients go before the screens they use, and the base class comes last.
void window_server::destroy() {
    stop_redraws();
    stop_input();
    // Counts do not move while the kernel wipes out; otherwise the handle
    // kept on the buffer goes with the server.
    for (const u32 handle : buffer_handles_) {
        if (handle && handle != kernel::invalid_handle && !kern->is_wiping_out()) {
            kern->close(handle);
        }
    }
    buffer_handles_.clear();
    allocator_.reset();
    global_mem_chunk_ = nullptr;
    code_chunk_ = nullptr;
    // While the kernel wipes out, its sessions go with it; the core may by
    // then be unloading with its logger already gone.
    if (!clients.empty()) {
        if (!kern->is_wiping_out()) {
            LOG_WARN(service_window, "Kernel is having a leakage with window server!");
        }
        drop_clients(clients);
    }
    // The driver outlives the kernel across a reset or a device change: the
    // screens' bitmaps and the cached textures go back to it now.
    drivers::graphics_driver *driver = get_graphics_driver();
    // Uses first_screen, as get_screens would run the initialisation and build the screens in the
    // middle of teardown.
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        // The chunk may have gone with the handle closed above, so the pointer is not kept.
        scr->screen_buffer_chunk = nullptr;
        const std::lock_guard<std::mutex> guard(scr->screen_mutex);
        scr->deinit(driver);
    }
    if (bmp_cache) {
        bmp_cache->clean(driver);
    }
    service::server::destroy();
}

// Must be called without the state's lock, which it takes itself. A second call is harmless, as
// the state is gone by then.
void window_server::stop_redraws() {
    stop_direct_framebuffer_refresh();
    if (!tick_) {
        return;
    }
    {
        // Waits for a redraw in progress to finish.
        const std::lock_guard<std::mutex> guard(tick_->lock);
        tick_->owner = nullptr;
    }
    // An event that still fires between the unlock and this removal sees no owner and returns
    // without scheduling another.
    if (tick_->timing && redraw_event_ >= 0) {
        tick_->timing->remove_event(redraw_event_);
    }
    redraw_event_ = -1;
    tick_.reset();
}

void window_server::create_screen_buffer(epoc::screen &scr) {
    const vec2 s = scr.size();
    // In 64 bits: the size comes from the settings file.
    const u64 pixels = s.x > 0 && s.y > 0 ? (static_cast<u64>(s.x) + 100) * static_cast<u64>(s.y) : 0;
    // A screen of 176x208 gets (176 + 100) * 208 = 57408 pixels, that is 229632 bytes.
    const u64 size = pixels * 4;
    // Keeps the byte size within 31 bits, so the cast to u32 for the chunk loses nothing.
    if (pixels == 0 || pixels > 0x7FFFFFFF / 4) {
        LOG_ERROR(service_window, "No screen buffer for a screen of {}x{}", s.x, s.y);
        return;
    }
    const std::string name = "ScreenBuffer" + std::to_string(scr.number);
    auto *c = kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, name, 0, static_cast<u32>(size),
                                          static_cast<u64>(size), prot::read_write, kernel::chunk_type::normal,
                                          kernel::chunk_access::io_mapping, kernel::chunk_attrib::none, 0xFF);
    // A chunk without host memory cannot be drawn from, so it is destroyed again and the screen
    // stays without a buffer.
    if (!c || !c->host_base()) {
        LOG_ERROR(service_window, "Unable to create the screen buffer {}", name);
        if (c) {
            kern->destroy(c);
        }
        return;
    }
    // The server keeps the buffer for as long as it lives: a guest that
    // closes its last handle to it must not take it away.
    buffer_handles_.push_back(kern->open_handle(c, kernel::owner_type::kernel));
    scr.screen_buffer_chunk = c;
    // Read after the server's own handle is open, so that handle is part of the number.
    scr.buffer_server_refs = c->get_access_count();
}

namespace {
// Clears the handles without building destroy commands, since the driver they belong to may no
// longer exist. The caller holds the screen's mutex.
void forget_bitmaps(epoc::screen &scr) {
    scr.use_bitmap(nullptr, 0, vec2());
    scr.dsa_bitmap = 0;
    scr.dsa_bitmap_mode = epoc::display_mode_none;
}
} // namespace

// Works in three steps: under the locks it notes which bitmaps are missing, without them it has
// the driver make these, and under them again it hands the bitmaps over and composes. Anything
// seen in the first step may have changed by the third, so owner, driver and screens are looked at
// again.
void window_server::on_redraw_event(const std::shared_ptr<tick_state> &state, s32 late_us) {
    struct wanted_bitmap {
        epoc::screen *scr;
        vec2 size;
        // Stays 0 until the driver has made the bitmap, and goes back to 0 when a screen takes it.
        // What is not 0 at the end has no user.
        u64 handle = 0;
        u32 bpp = 32;
        // A bitmap for the guest buffer at this depth, not the composed one.
        epoc::display_mode buffer_mode = epoc::display_mode_none;
    };
    drivers::graphics_driver *driver = nullptr;
    std::vector<wanted_bitmap> wanted;
    {
        // The screens are made under the kernel lock by the base initialisation.
        const std::lock_guard<std::mutex> kernel_guard(state->kern->kern_lock);
        // The same order as in the last step: kernel, state, screen. Taking them differently
        // elsewhere could leave two threads waiting for each other.
        const std::lock_guard<std::mutex> guard(state->lock);
        // Returning without scheduling is what ends the chain of redraws.
        if (!state->owner) {
            return;
        }
        driver = state->owner->get_graphics_driver();
        // Without a driver no screen is visited, yet the event goes on being scheduled, so drawing
        // begins once a driver appears.
        for (epoc::screen *scr = state->owner->first_screen(); driver && scr; scr = scr->next) {
            const std::lock_guard<std::mutex> screen_guard(scr->screen_mutex);
            if (scr->texture_driver != driver) {
                // The old bitmaps went with their driver, or belong to one that may be gone.
                forget_bitmaps(*scr);
            }
            if (!scr->screen_texture) {
                // One a redraw asked for, when the driver has made it.
                scr->collect_screen_bitmap(driver);
            }
            // A bitmap already asked for by a redraw is on its way; asking here as well would make
            // two.
            if (!scr->screen_texture && !scr->screen_bitmap_requested()) {
                wanted.push_back({scr, scr->bitmap_size()});
            }
            // From the guest's first opening on, the buffer counts as a source of the picture. All
            // rows are marked dirty so that what it already holds is shown too.
            if (!scr->direct_mapped && scr->buffer_opened_by_guest()) {
                scr->mark_direct_framebuffer_mapped();
                std::fill(scr->observer.dirty_rows.begin(), scr->observer.dirty_rows.end(), true);
            }
            wanted_bitmap buffer{scr, vec2()};
            if (scr->wants_dsa_bitmap(buffer.size, buffer.bpp)) {
                // The mode is remembered with the request, because the screen's own may change
                // while the locks are free.
                buffer.buffer_mode = scr->fb_mode;
                wanted.push_back(buffer);
            }
        }
    }
    // Making a bitmap waits for the driver's thread: no lock is held meanwhile.
    for (auto &w : wanted) {
        if (w.size.x > 0 && w.size.y > 0) {
            w.handle = drivers::create_bitmap(driver, w.size, w.bpp, 24);
        }
    }

    const std::lock_guard<std::mutex> kernel_guard(state->kern->kern_lock);
    const std::lock_guard<std::mutex> guard(state->lock);
    window_server *ws = state->owner;
    if (!ws) {
        return;
    }
    // The driver may have been replaced while the bitmaps were made. A handle means something only
    // to the driver that made it, so those of the old one are not used.
    drivers::graphics_driver *now = ws->get_graphics_driver();
    for (epoc::screen *scr = ws->first_screen(); scr; scr = scr->next) {
        const std::lock_guard<std::mutex> screen_guard(scr->screen_mutex);
        if (scr->texture_driver != now) {
            forget_bitmaps(*scr);
        }
        for (auto &w : wanted) {
            // The noted screen pointer is only compared; the screen that is used comes from the
            // current list.
            if (w.scr != scr || !w.handle || now != driver) {
                continue;
            }
            if (w.buffer_mode != epoc::display_mode_none) {
                if (scr->adopt_dsa_bitmap(w.handle, w.buffer_mode, w.size)) {
                    w.handle = 0;
                }
            } else if (!scr->screen_texture) {
                scr->use_bitmap(driver, w.handle, w.size);
                // The new bitmap has no content yet, so the screen is marked for drawing.
                scr->flags |= epoc::screen::flag_dirty;
                w.handle = 0;
            }
        }
        if (!now || !scr->screen_texture) {
            continue;
        }
        scr->compose_frame(now, state->kern);
    }
    // What the screens did not take meanwhile.
    drivers::graphics_command_builder unused;
    bool any_unused = false;
    for (const auto &w : wanted) {
        if (w.handle && driver == ws->get_graphics_driver()) {
            unused.destroy_bitmap(w.handle);
            any_unused = true;
        }
    }
    if (any_unused) {
        drivers::command_list list = unused.take_command_list();
        driver->submit_command_list(list);
    }
    if (state->timing && state->event >= 0) {
        // Lateness is taken off the next wait so that delays do not add up: an event 3 ms late
        // runs its successor 3 ms sooner. One late by a whole interval or more schedules with no
        // wait, and a negative value counts as on time.
        const s64 late = std::clamp<s64>(late_us, 0, redraw_interval_us);
        state->timing->schedule_event(redraw_interval_us - late, state->event, 0);
    }
}

// Asks the source each time instead of keeping the pointer, so a change of driver is noticed by
// the next caller.
drivers::graphics_driver *window_server::get_graphics_driver() { return drivers_ ? drivers_() : nullptr; }

// -1 stands for the first screen; a number that no screen has gives null. The first call may build
// the screens.
epoc::screen *window_server::get_screen(int n) {
    do_base_init();
    for (epoc::screen *scr = first_screen(); scr; scr = scr->next) {
        if (n == -1 || scr->number == n) {
            return scr;
        }
    }
    return nullptr;
}

epoc::screen *window_server::get_screens() {
    do_base_init();
    return first_screen();
}

// Does not start the initialisation, which makes it the one to use in redraws and teardown. Null
// until the screens exist.
epoc::screen *window_server::first_screen() { return screens_.empty() ? nullptr : screens_.front().get(); }

// Fills the caller's struct and returns true, or leaves it untouched and returns false when there
// is no such screen.
bool window_server::describe_screen(int n, epoc::screen_facts &out) {
    epoc::screen *scr = get_screen(n);
    if (!scr) {
        return false;
    }
    const epoc::screen_mode &mode = scr->current_mode();
    out.size = scr->size();
    out.mode_size = mode.size;
    out.mode_rotation = mode.rotation;
    out.display_mode = scr->display_mode;
    out.buffer_byte_width = scr->screen_buffer_byte_width();
    const int bpp = epoc::get_bpp_from_display_mode(scr->display_mode);
    out.width_line_bytes = epoc::get_byte_width(mode.size.x, bpp);
    // The length of a row as long as the mode is high, beside the one for its width.
    out.height_line_bytes = epoc::get_byte_width(mode.size.y, bpp);
    out.twips_per_pixel = epoc::get_approximate_pixel_to_twips_mul(static_cast<epocver>(kern->get_epoc_version()));
    out.buffer = scr->screen_buffer_chunk;
    out.display_scale = scr->display_scale_factor;
    out.bitmap = scr->screen_texture;
    return true;
}

epoc::display_mode_facts window_server::describe_display_mode(s32 mode) {
    const auto m = static_cast<epoc::display_mode>(mode);
    return {epoc::get_bpp_from_display_mode(m), epoc::get_num_colors_from_display_mode(m),
            epoc::is_display_mode_mono(m)};
}

void window_server::map_screen_buffer(int n) { map_direct_framebuffer(get_screen(n)); }

void window_server::present_screen_buffer(int n, const rect *rects, std::size_t count) {
    epoc::screen *scr = get_screen(n);
    if (!scr || !rects || count == 0) {
        return;
    }
    drivers::graphics_driver *driver = get_graphics_driver();
    // The corners are worked out before the mutex is taken, as this needs nothing from the screen.
    const std::vector<rect> edges = epoc::screen::update_corners(rects, count);
    const std::lock_guard<std::mutex> guard(scr->screen_mutex);
    scr->update_direct_framebuffer(epoc::framebuffer_update_source_lcd);
    // The bitmap is made by the redraw tick: the caller may hold the kernel
    // lock while the driver's thread waits for it.
    scr->present_framebuffer(driver, kern, edges.data(), static_cast<u32>(edges.size()), false);
}

// The answer to the guest is its session id, cut to 32 bits.
void window_server::init(service::ipc_context &ctx) {
    do_base_init();
    ctx.complete(static_cast<int>(static_cast<u32>(ctx.client_session_id())));
}

void window_server::send_to_command_buffer(service::ipc_context &ctx) {
    // The client must exist from connect; a session without one is answered with an error and does
    // not cause the screens to be built.
    epoc::window_server_client *client = get_client(ctx.client_session_id());
    if (!client) {
        LOG_ERROR(service_window, "Command buffer from a session that never connected");
        ctx.complete(epoc::error::bad_handle);
        return;
    }
    do_base_init();
    client->parse_command_buffer(ctx);
}

void window_server::connect(service::ipc_context &ctx) {
    const u64 id = ctx.client_session_id();
    // A session that connects again keeps its client and whatever that holds. The client is in the
    // table before the base class completes the connection.
    if (clients.find(id) == clients.end()) {
        const epoc::version version = service::get_server_version(kern, &ctx).value_or(epoc::version{});
        service::session *ss = ctx.msg ? ctx.msg->msg_session : nullptr;
        kernel::thread *thr = ctx.msg ? ctx.msg->own_thr : nullptr;
        clients.emplace(id, std::make_unique<epoc::window_server_client>(this, ss, thr, version));
    }
    service::server::connect(ctx);
}

void window_server::disconnect(service::ipc_context &ctx) {
    // Destroys the client and its objects while the base class still knows the session.
    clients.erase(ctx.client_session_id());
    service::server::disconnect(ctx);
}

// The pointer is borrowed from the table and is good until the session disconnects.
epoc::window_server_client *window_server::get_client(u64 session_id) {
    auto it = clients.find(session_id);
    return it == clients.end() ? nullptr : it->second.get();
}

void window_server::on_unhandled_opcode(service::ipc_context &ctx) {
    const u32 function = ctx.msg ? static_cast<u32>(ctx.msg->function) : 0;
    // Calls without the async bit that have no handler are answered as done, so the guest does not
    // wait for them.
    if (!(function & async_function_bit)) {
        ctx.complete(epoc::error::none);
        return;
    }
    if (function == async_event_ready || function == async_redraw_ready) {
        epoc::window_server_client *client = get_client(ctx.client_session_id());
        if (!client) {
            ctx.complete(epoc::error::bad_handle);
            return;
        }
        // Kept as the message itself while the queue is empty: the copy
        // answers it once something is queued, and only the copy releases it.
        const bool kept = function == async_event_ready ? client->events.set_notify_when_empty(ctx)
                                                        : client->redraws.set_notify_when_empty(ctx);
        if (kept) {
            // The queue now holds the message for its later answer, so the end of this call must
            // not release it.
            ctx.auto_release = false;
        } else {
            // Something is queued already, so the guest is told at once.
            ctx.complete(epoc::error::none);
        }
        return;
    }
    LOG_TRACE(service_window, "Unhandle async code: {}", function & ~async_function_bit);
    ctx.complete(epoc::error::not_supported);
}

// Builds the screens and shared memory once. Callers may come from several threads; after the
// first pass they leave at the atomic test without taking a lock.
void window_server::do_base_init() {
    if (loaded.load(std::memory_order_acquire)) {
        return;
    }
    // What the initialisation itself calls may ask for the screens again.
    if (init_thread_.load() == std::this_thread::get_id()) {
        return;
    }
    const std::lock_guard<std::mutex> guard(init_lock);
    // Another thread may have finished the work while this one waited for the lock.
    if (loaded.load(std::memory_order_acquire)) {
        return;
    }
    init_thread_.store(std::this_thread::get_id());
    // The screens come first, as the scheduler below is sized by their number.
    init_screens();
    // One slot per screen: the scheduler ignores screens past its count.
    if (ntimer *timing = kern->get_ntimer()) {
        anim_scheduler = std::make_unique<epoc::animation_scheduler>(kern, timing, static_cast<int>(screens_.size()));
    }
    init_ws_mem();
    init_repeatable();
    // An empty id matches no running thread, so from here on nobody is taken for the initialising
    // one.
    init_thread_.store(std::thread::id{});
    // Set last, with release order: a thread that reads true with acquire also sees everything
    // built above.
    loaded.store(true, std::memory_order_release);
}

void window_server::do_base_init_from_host_thread() {
    if (loaded.load(std::memory_order_acquire)) {
        return;
    }
    // For threads that do not hold the kernel lock. A caller that has it uses do_base_init
    // directly, since the lock cannot be taken twice by one thread.
    const std::lock_guard<std::mutex> kernel_guard(kern->kern_lock);
    do_base_init();
}

ntimer *window_server::get_ntimer() { return kern->get_ntimer(); }

const epoc::config::screen *window_server::get_current_focus_screen_config() {
    do_base_init();
    return focus_screen ? &focus_screen->config : nullptr;
}

epoc::bitmap_cache *window_server::get_bitmap_cache() {
    // Made at the first request and owned by the server; destroy() cleans it only if it was made.
    if (!bmp_cache) {
        bmp_cache = std::make_unique<epoc::bitmap_cache>(kern);
    }
    return bmp_cache.get();
}

service::server *window_server::get_fbs_server() {
    if (fbs_looked_up_) {
        return fbs_;
    }
    // Set before the search, and a null result is remembered too, so the search runs just once.
    fbs_looked_up_ = true;
    fbs_ = find_fbs_server(kern);
    return fbs_;
}

// Gives 3, 2 or 0 for neither. The answer is kept, so the device is asked once; s80_ is filled in
// the same step and holds its value only after this has run.
int window_server::get_uiq_kind() {
    if (!uiq_kind_known_) {
        system *s = get_system();
        uiq_kind_ = !s ? 0 : s->is_uiq_3_device_active() ? 3 : s->is_uiq_2_device_active() ? 2 : 0;
        s80_ = s && s->is_s80_device_active();
        uiq_kind_known_ = true;
    }
    return uiq_kind_;
}

void window_server::send_screen_change_events(epoc::screen *scr) {
    for (auto &[id, client] : clients) {
        client->send_screen_change_events(scr);
    }
}

void window_server::send_focus_group_change_events(epoc::screen *scr) {
    for (auto &[id, client] : clients) {
        client->send_focus_group_change_events(scr);
    }
}

void window_server::set_keyboard_repeat_rate(u64 initial_us, u64 interval_us) {
    repeat_initial_delay_us = initial_us;
    repeat_interval_us = interval_us;
}

void window_server::get_keyboard_repeat_rate(u64 &initial_us, u64 &interval_us) const {
    initial_us = repeat_initial_delay_us;
    interval_us = repeat_interval_us;
}

// For callers that know just the base class. A null pointer or a server of another kind fails the
// cast and gives {0, 0}, as does a screen number that does not exist.
std::pair<int, int> window_server_screen_size(service::server *winserv, int screen) {
    auto *ws = dynamic_cast<window_server *>(winserv);
    epoc::screen *scr = ws ? ws->get_screen(screen) : nullptr;
    if (!scr) {
        return {0, 0};
    }
    const vec2 s = scr->size();
    return {s.x, s.y};
}

} // namespace tavrin
