// Host input into the window server: key bindings, the scan-code changes of
// UIQ and S80 devices, pointer coordinates from the front end's frame to the
// screen, the duplicate-move filter and key auto-repeat.
//
// Threads: the front end's input thread holds the kernel lock for a whole
// record and takes a screen mutex inside it to read that screen; the repeat
// tick runs on the timing thread under the kernel lock, then the guard's lock.
// The key maps are built at construction and read under the kernel lock.

#include <services/window/window.h>

#include <services/window/classes/wingroup.h>
#include <services/window/input.h>
#include <services/window/screen.h>

#include <common/log.h>
#include <config/config.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <system/system.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>

namespace tavrin {

// What the timing thread's repeat event reaches the server through; cleared
// when the server goes, under `lock`, which is taken after the kernel lock.
struct window_server::input_guard {
    std::mutex lock;
    // Null once stop_input has run; both timer callbacks test it under the lock before they use
    // the server.
    window_server *owner = nullptr;
    kernel_system *kern = nullptr;
    // Kept here so that stop_input removes the events from the same timer they were registered
    // with.
    ntimer *timing = nullptr;
};

namespace {

// Lets mouse buttons share key_input_map with keys: button 1 is stored as 0x10000001.
// pointer_modifier has the same value but goes into the modifiers of touch events.
constexpr u32 mouse_binding_bit = 0x10000000;
constexpr u32 pointer_modifier = 0x10000000;

// Fills in only the type, the time and the scan code; the key code, modifiers and repeat count
// stay 0.
epoc::event key_updown(kernel_system *kern, u32 scancode, bool released) {
    epoc::event ev;
    ev.type = released ? epoc::event_code_key_up : epoc::event_code_key_down;
    ev.time = kern->universal_time();
    ev.key_evt = {0, scancode, 0, 0};
    return ev;
}

} // namespace

int window_server::uiq_scancode(int scancode) {
    const int kind = get_uiq_kind();
    // Scan codes change only for kinds 2 and 3. For example 14 becomes 170 on kind 3 and 178 on
    // kind 2, while 167 becomes 172 on both.
    if (kind != 2 && kind != 3) {
        return scancode;
    }
    switch (scancode) {
    case 14:
        return kind == 3 ? 170 : 178;
    case 15:
        return kind == 3 ? 171 : 177;
    case 16:
        return kind == 3 ? 168 : 165;
    case 17:
        return kind == 3 ? 169 : 166;
    case 167:
        return 172;
    default:
        return scancode;
    }
}

bool window_server::is_s80_device() {
    // The returned kind is not used. s80_ is read after the call because set_device_kind fills in
    // both values together.
    get_uiq_kind();
    return s80_;
}

void window_server::set_device_kind(int uiq_kind, bool s80) {
    uiq_kind_ = uiq_kind;
    s80_ = s80;
    uiq_kind_known_ = true;
}

int window_server::device_scancode(int scancode) {
    // The S80 table is tried first and excludes the UIQ one: 167 becomes 3, 53 becomes 5 and other
    // codes pass unchanged.
    if (is_s80_device()) {
        return scancode == 167 ? 3 : scancode == 53 ? 5 : scancode;
    }
    return uiq_scancode(scancode);
}

// Rebuilds both maps from nothing, so bindings removed from the settings disappear. If two
// bindings name the same key, the later one wins.
void window_server::init_key_mappings() {
    key_input_map.clear();
    button_input_map.clear();
    system *s = get_system();
    // The system's configuration comes first and the kernel's settings stand in for it. With
    // neither, both maps stay empty.
    const config::state *conf = s && s->get_config() ? s->get_config() : kern->get_settings();
    if (!conf) {
        return;
    }
    for (const config::keybind &bind : conf->keybinds.keybinds) {
        if (bind.type == "key") {
            key_input_map[bind.keycode] = bind.target;
        } else if (bind.type == "mouse") {
            // The touch branch of handle_input_from_driver builds its lookup key the same way; the
            // two must stay in step.
            key_input_map[mouse_binding_bit + bind.keycode] = bind.target;
        } else if (bind.type == "controller") {
            button_input_map[{bind.controller_id, bind.button_id}] = bind.target;
        }
    }
}

// Removes one binding per call, trying keys and mouse buttons before controller buttons. If two
// keys lead to target, the one with the lower code goes and the other stays.
void window_server::delete_key_mapping(u32 target) {
    const auto key = std::find_if(key_input_map.begin(), key_input_map.end(),
                                  [target](const auto &entry) { return entry.second == target; });
    if (key != key_input_map.end()) {
        key_input_map.erase(key);
        return;
    }
    const auto button = std::find_if(button_input_map.begin(), button_input_map.end(),
                                     [target](const auto &entry) { return entry.second == target; });
    if (button != button_input_map.end()) {
        button_input_map.erase(button);
    }
}

void window_server::init_repeatable() {
    repeat_initial_delay_us = 300000;
    repeat_interval_us = 100000;
    ntimer *timing = kern->get_ntimer();
    // The delays are set on each call, but the events are registered just once: an id of 0 or more
    // means they already exist.
    if (!timing || repeatable_key_event >= 0) {
        return;
    }
    input_guard_ = std::make_shared<input_guard>();
    input_guard_->owner = this;
    input_guard_->kern = kern;
    input_guard_->timing = timing;
    // The callbacks hold the guard weakly, so they don't keep it alive, and after stop_input they
    // find nothing to lock.
    std::weak_ptr<input_guard> weak = input_guard_;
    repeatable_key_event = timing->register_event("WsRepeatableKeyEvent", [weak](u64 key, s32) {
        // This shared copy keeps the mutex alive until the callback ends, even if stop_input drops
        // its own meanwhile. It is declared before the lock guards so that it is destroyed after
        // them.
        const auto guard = weak.lock();
        if (!guard) {
            return;
        }
        const std::lock_guard<std::mutex> kernel_guard(guard->kern->kern_lock);
        const std::lock_guard<std::mutex> owner_guard(guard->lock);
        if (guard->owner) {
            guard->owner->on_repeat_event(key);
        }
    });
    visibility_report_event = timing->register_event("WsDeliverReportVisiblityEvent", [weak](u64 id, s32) {
        const auto guard = weak.lock();
        if (!guard) {
            return;
        }
        const std::lock_guard<std::mutex> kernel_guard(guard->kern->kern_lock);
        // Uses the same guard and lock order as the repeat event, so clearing owner once silences
        // both.
        const std::lock_guard<std::mutex> owner_guard(guard->lock);
        if (guard->owner) {
            guard->owner->deliver_visibility_report(id);
        }
    });
}

void window_server::stop_input() {
    if (!input_guard_) {
        return;
    }
    {
        // The owner is cleared first, which waits for a callback that holds the lock and turns
        // later ones away. The events are removed after the lock is released, so a callback
        // waiting for it can finish.
        const std::lock_guard<std::mutex> guard(input_guard_->lock);
        input_guard_->owner = nullptr;
    }
    if (ntimer *timing = input_guard_->timing) {
        for (int *id : {&repeatable_key_event, &visibility_report_event}) {
            if (*id >= 0) {
                timing->remove_event(*id);
            }
            *id = -1;
        }
    }
    input_guard_.reset();
}

void window_server::on_repeat_event(u64 key) {
    // The low 32 bits of key hold the scan code. The whole value identifies the repeat in
    // cancelled_repeats and when it is scheduled again.
    const u32 scan = static_cast<u32>(key & 0xFFFFFFFF);
    const u32 modifiers = key_shipper->translator.modifiers;
    u32 code = epoc::map_scancode_to_keycode(static_cast<epoc::std_scan_code>(scan));
    // Letters without shift move to lower case: 65 becomes 97.
    if (scan >= epoc::std_key_a && scan <= epoc::std_key_z && !(modifiers & epoc::modifier_shift)) {
        code += 32;
    }
    epoc::window_group *group = focus_screen ? focus_screen->focus : nullptr;
    // Without a focused group no event is queued, but the repeat goes on and can reach a group
    // that gains focus later.
    if (group) {
        kern->reset_inactivity_time();
        epoc::event ev;
        ev.type = epoc::event_code_key;
        ev.handle = group->client_handle;
        ev.time = kern->universal_time();
        ev.key_evt = {code, scan, modifiers | epoc::modifier_auto_repeatable, 1};
        group->queue_event(ev);
    }
    // Erasing tests the mark and clears it in one step, so it stops this repeat and not a later
    // one of the same key.
    if (cancelled_repeats.erase(key)) {
        return;
    }
    if (ntimer *timing = kern->get_ntimer()) {
        // Each tick schedules the next one itself, so a repeat ends as soon as one tick doesn't.
        timing->schedule_event(static_cast<s64>(repeat_interval_us), repeatable_key_event, key);
    }
}

bool window_server::make_key_event(std::map<u32, u32> &map, drivers::input_event &driver_evt,
                                   epoc::event &guest_evt) {
    u32 scan = driver_evt.key_.code;
    // Only the key type goes through the bindings; a raw key's code is already the scan code. On
    // false guest_evt is left untouched.
    if (driver_evt.type == drivers::input_event_type::key) {
        const std::optional<u32> bound = epoc::map_key_to_inputcode(map, driver_evt.key_.code);
        if (!bound) {
            return false;
        }
        scan = *bound;
    }
    // For keys a state of 1 means released, whereas make_button_event takes any state but 0 as
    // released.
    guest_evt = key_updown(kern, scan, driver_evt.key_.state == 1);
    return true;
}

bool window_server::make_button_event(std::map<std::pair<int, int>, u32> &map, drivers::input_event &driver_evt,
                                      epoc::event &guest_evt) {
    const std::optional<u32> bound =
        epoc::map_button_to_inputcode(map, driver_evt.button_.controller, driver_evt.button_.button);
    if (!bound) {
        return false;
    }
    guest_evt = key_updown(kern, *bound, driver_evt.button_.state != 0);
    return true;
}

// Needs a non-null scr and must be called without its screen_mutex, which is taken below.
void window_server::make_mouse_event(drivers::input_event &driver_evt, epoc::event &guest_evt, epoc::screen *scr) {
    const auto &m = driver_evt.mouse_;
    guest_evt = epoc::event();
    guest_evt.type = epoc::event_code_touch;
    guest_evt.time = kern->universal_time();
    epoc::pointer_event &p = guest_evt.adv_pointer_evt;
    p.pointer_number = m.mouse_id;
    p.extra = m.pos_z;
    p.modifier = key_shipper->translator.modifiers | pointer_modifier;
    switch (m.button) {
    // Button -1 means that no button is held, so the pointer just moves; a drag comes from button
    // 0 with the repeat action.
    case -1:
        p.evtype = epoc::pointer_move;
        break;
    case 0:
        p.evtype = m.action == drivers::mouse_action_repeat    ? epoc::pointer_drag
                   : m.action == drivers::mouse_action_press ? epoc::pointer_button1_down
                                                              : epoc::pointer_button1_up;
        break;
    case 1:
        p.evtype = m.action == drivers::mouse_action_press ? 4 : 5;
        break;
    case 2:
        p.evtype = m.action == drivers::mouse_action_press ? 2 : 3;
        break;
    default:
        p.evtype = 0;
        break;
    }

    // Held to the end so that the position, scale, size and rotation all belong to the same state
    // of the screen.
    const std::lock_guard<std::mutex> guard(scr->screen_mutex);
    s32 x = m.pos_x;
    s32 y = m.pos_y;
    if (!m.raw) {
        // With the picture starting at 10 and a scale of 2, host position 210 becomes 100. Raw
        // positions skip this step but are still rotated below.
        x = static_cast<s32>(static_cast<double>(m.pos_x - scr->absolute_pos.x) / scr->native_scale_x);
        y = static_cast<s32>(static_cast<double>(m.pos_y - scr->absolute_pos.y) / scr->native_scale_y);
    }
    const vec2 size = scr->current_mode().size;
    switch (scr->software_rotation) {
    case 90:
        // std::pair copies both values before tie assigns them, so x is not overwritten too early.
        // In a 240x320 mode (10, 20) becomes (20, 309) here and (219, 10) at 270.
        std::tie(x, y) = std::pair(y, size.y - 1 - x);
        break;
    case 180:
        std::tie(x, y) = std::pair(size.x - 1 - x, size.y - 1 - y);
        break;
    case 270:
        std::tie(x, y) = std::pair(size.x - 1 - y, x);
        break;
    default:
        break;
    }
    p.pos_x = x;
    p.pos_y = y;
}

bool window_server::update_pointer_position(const epoc::event &evt) {
    const auto &p = evt.adv_pointer_evt;
    // Pointers with a number beyond the array are not tracked, so their events all pass.
    if (p.pointer_number >= last_pointer_positions.size()) {
        return true;
    }
    std::optional<vec2> &last = last_pointer_positions[p.pointer_number];
    const vec2 at(p.pos_x, p.pos_y);
    // Only motion is filtered. A press at (5, 5) is stored and passes, a drag to (5, 5) after it
    // is dropped, and the release there passes again.
    if ((p.evtype == epoc::pointer_drag || p.evtype == epoc::pointer_move) && last && *last == at) {
        return false;
    }
    last = at;
    return true;
}

void window_server::queue_input_from_driver(const drivers::input_event &evt) {
    // Input that arrives before the server has loaded is dropped without taking the kernel lock.
    // The acquire load makes what was written before a release store of true visible here.
    if (!loaded.load(std::memory_order_acquire)) {
        return;
    }
    // Held for the whole record; the calls ending in _locked further down run under it.
    const std::lock_guard<std::mutex> guard(kern->kern_lock);
    drivers::input_event copy = evt;
    // The host's time stamp gives way to the guest kernel's clock.
    copy.time = kern->universal_time();
    handle_input_from_driver(copy);
}

void window_server::handle_input_from_driver(drivers::input_event evt) {
    epoc::screen *scr = focus_screen ? focus_screen : first_screen();
    // The first child of the root window, or null without a screen. Testing front therefore also
    // covers a null scr.
    epoc::window *front = scr && scr->root ? scr->root->child : nullptr;
    epoc::event ev;

    switch (evt.type) {
    case drivers::input_event_type::key:
    case drivers::input_event_type::key_raw:
        if (!make_key_event(key_input_map, evt, ev)) {
            // A key without a binding ends here, before the inactivity time is reset.
            return;
        }
        // The device's change comes after the binding, so bindings name the unchanged scan codes.
        ev.key_evt.scancode = static_cast<u32>(device_scancode(static_cast<int>(ev.key_evt.scancode)));
        break;
    case drivers::input_event_type::button:
        if (!make_button_event(button_input_map, evt, ev)) {
            return;
        }
        ev.key_evt.scancode = static_cast<u32>(uiq_scancode(static_cast<int>(ev.key_evt.scancode)));
        break;
    case drivers::input_event_type::touch: {
        if (!front) {
            return;
        }
        auto &m = evt.mouse_;
        if (!m.raw) {
            // Released at the end of this block: make_mouse_event locks the same mutex, and
            // std::mutex can't be taken twice by one thread.
            const std::lock_guard<std::mutex> guard(scr->screen_mutex);
            const vec2 origin = scr->absolute_pos;
            const vec2 mode = scr->current_mode().size;
            s64 w = std::lround(scr->native_scale_x * static_cast<float>(mode.x));
            s64 h = std::lround(scr->native_scale_y * static_cast<float>(mode.y));
            // A quarter turn swaps the sides of the picture on the host: 240x320 at scale 2 covers
            // 480x640 upright and 640x480 when turned.
            if (scr->software_rotation == 90 || scr->software_rotation == 270) {
                std::swap(w, h);
            }
            const s64 right = origin.x + w;
            const s64 bottom = origin.y + h;
            // A release outside the picture is moved to its edge so that the guest sees the
            // pointer go up; with right at 650, x = 700 becomes 650. Presses and moves outside are
            // dropped below.
            if (m.action == drivers::mouse_action_release) {
                m.pos_x = static_cast<s32>(std::clamp<s64>(m.pos_x, origin.x, right));
                m.pos_y = static_cast<s32>(std::clamp<s64>(m.pos_y, origin.y, bottom));
            }
            // Both edges count as inside, which a clamped release relies on to pass.
            if (m.pos_x < origin.x || m.pos_y < origin.y || m.pos_x > right || m.pos_y > bottom) {
                return;
            }
        }
        const auto bound = key_input_map.find(mouse_binding_bit + static_cast<u32>(m.button));
        if (bound != key_input_map.end()) {
            // The touch acts as that key; moving it says nothing.
            if (m.action != drivers::mouse_action_repeat) {
                key_shipper->add_new_event(key_updown(kern, bound->second, m.action == drivers::mouse_action_release));
                key_shipper->start_shipping_locked();
            }
            // Also runs for moves that send no key, so touching the screen keeps the device
            // active.
            kern->reset_inactivity_time();
            return;
        }
        make_mouse_event(evt, ev, scr);
        // A repeated position is not delivered but still counts as activity below.
        if (update_pointer_position(ev)) {
            pointer_walker.deliver_locked(front, scr->focus, ev);
        }
        kern->reset_inactivity_time();
        return;
    }
    default:
        // Without a window in front an unknown type is dropped silently.
        if (front) {
            LOG_ERROR(service_window, "Unknown driver event type {}", static_cast<u32>(evt.type));
        }
        return;
    }

    // Shared end of the key and button cases. The event is added first, since shipping sends what
    // has been added.
    key_shipper->add_new_event(ev);
    key_shipper->start_shipping_locked();
    kern->reset_inactivity_time();
}

} // namespace tavrin
