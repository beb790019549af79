/*
 * Routes pointer and key events to the windows and window groups that should receive them. For a
 * pointer, the tree is searched for the window under the point, then a grab or a capture may name
 * another target, and the event is queued there with positions relative to that window. For keys,
 * a pending batch is shipped one event at a time: each is rotated, translated with the modifier
 * state kept between keys, sent to the focus group and then to groups that captured it. Both
 * routes have a locked variant, for which the plain one first takes the kernel lock.
 */
#include <services/window/input.h>

#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/kernel.h>
#include <kernel/ntimer.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace tavrin::epoc {

namespace {

// A set bit suppresses the matching pointer events: deliver_locked drops them instead of queueing
// them for that window.
constexpr u32 filter_enter_exit = 0x1;
constexpr u32 filter_move = 0x2;
constexpr u32 filter_drag = 0x4;

bool is_shift(u32 scan) { return scan == std_key_left_shift || scan == std_key_right_shift; }
bool is_soft_key(u32 scan) { return scan == std_key_device_0 || scan == std_key_device_1; }
bool is_letter(u32 scan) { return scan >= std_key_a && scan <= std_key_z; }

vec2 position_of(const event &ev) { return vec2(ev.adv_pointer_evt.pos_x, ev.adv_pointer_evt.pos_y); }

// Right and bottom edges count as inside; in 64 bits, since the guest places
// and sizes its windows freely.
bool within(const rect &r, const vec2 &p) {
    // With top.x 10 and size.x 100, x 110 is inside and 111 is not. Two windows side by side
    // therefore share an edge, and the one in front gets it.
    return p.x >= r.top.x && p.y >= r.top.y && s64(p.x) <= s64(r.top.x) + r.size.x &&
           s64(p.y) <= s64(r.top.y) + r.size.y;
}

bool contains(canvas_base *c, const vec2 &p) {
    if (!c->is_visible()) {
        return false;
    }
    if (!within(c->absolute_rect(), p)) {
        return false;
    }
    // The region can only narrow the rectangle already tested, and it is asked with the same
    // unconverted point.
    return !(c->flags & window::flag_shape_region) || c->shape_region.contains(p);
}

using canvas_test = std::function<bool(canvas_base *)>;

// Front to back; a match with children is searched further, and its deepest
// matching descendant wins.
canvas_base *search(window *first, const canvas_test &matches) {
    for (window *w = first; w; w = w->sibling) {
        // A top canvas is never a result itself, only a way to its children. When none of them
        // match, the search goes on with its next sibling.
        if (w->kind == window_kind::top_canvas) {
            if (canvas_base *found = search(w->child, matches)) {
                return found;
            }
            continue;
        }
        auto *c = w->kind == window_kind::client ? dynamic_cast<canvas_base *>(w) : nullptr;
        // A window that fails the test hides its whole subtree, so a child reaching beyond its
        // parent is not found out there.
        if (!c || !matches(c)) {
            continue;
        }
        canvas_base *deeper = c->child ? search(c->child, matches) : nullptr;
        return deeper ? deeper : c;
    }
    return nullptr;
}

// Positions relative to the window and to its parent, as its events carry them.
void place_for(event &ev, canvas_base *win, const vec2 &p) {
    // With p (50, 60), the window at (40, 40) and its parent at (10, 20), own becomes (10, 20) and
    // parent (40, 40). Without a canvas parent, or under a top canvas, the parent position stays
    // equal to p.
    const vec2 own = wrap_sub(p, win->absolute_position());
    vec2 parent = p;
    if (win->parent && win->parent->kind != window_kind::top_canvas) {
        if (auto *pc = dynamic_cast<canvas_interface *>(win->parent)) {
            parent = wrap_sub(p, pc->absolute_position());
        }
    }
    ev.adv_pointer_evt.pos_x = own.x;
    ev.adv_pointer_evt.pos_y = own.y;
    ev.adv_pointer_evt.parent_pos_x = parent.x;
    ev.adv_pointer_evt.parent_pos_y = parent.y;
    ev.handle = win->client_handle;
}

} // namespace

// Writes the modifiers into ev and returns an additional key event only for the press of a key
// other than shift. The caller still has to send ev itself.
std::optional<event> key_event_translator::translate(event &ev) {
    const u32 scan = ev.key_evt.scancode;
    if (is_shift(scan)) {
        const u32 bit = scan == std_key_left_shift ? modifier_left_shift : modifier_right_shift;
        if (ev.type == event_code_key_up) {
            modifiers &= ~bit;
        } else {
            modifiers |= bit;
        }
        // The common bit is derived from the two sides, so it lasts until both are up: left down,
        // right down, left up still leaves modifier_shift set.
        if (modifiers & (modifier_left_shift | modifier_right_shift)) {
            modifiers |= modifier_shift;
        } else {
            modifiers &= ~modifier_shift;
        }
        ev.key_evt.modifiers = modifiers;
        return std::nullopt;
    }
    ev.key_evt.modifiers = modifiers;
    if (ev.type != event_code_key_down) {
        return std::nullopt;
    }
    event key = ev;
    key.type = event_code_key;
    u32 code = map_scancode_to_keycode(static_cast<std_scan_code>(scan));
    // In ASCII a small letter lies 32 above its capital, so a mapped code of 65 becomes 97 unless
    // shift is held.
    if (is_letter(scan) && !(modifiers & modifier_shift)) {
        code += 32;
    }
    key.key_evt.code = code;
    key.key_evt.modifiers = modifiers | (is_soft_key(scan) ? 0u : static_cast<u32>(modifier_auto_repeatable));
    return key;
}

void window_pointer_focus_walker::deliver(kernel_system *kern, window *first_group, window *focus_group, event &ev) {
    const std::lock_guard<std::mutex> guard(kern->kern_lock);
    deliver_locked(first_group, focus_group, ev);
}

void window_pointer_focus_walker::deliver_locked(window *first_group, window *focus_group, event &ev) {
    const vec2 p = position_of(ev);
    canvas_base *hit = nullptr;
    window *hit_group = nullptr;
    const canvas_test contained = [&p](canvas_base *c) { return contains(c, p); };
    // The hit and its group must be known before captures are judged, because a capture is weighed
    // against both. Both stay null when the point is over no window.
    for (window *g = first_group; g && !hit; g = g->sibling) {
        hit = search(g->child, contained);
        hit_group = hit ? g : nullptr;
    }

    // A grabbed pointer skips the capture search and the pointer area test, so its release arrives
    // even from outside the area. The filters further down still apply.
    canvas_base *target = take_grab_window(ev);
    if (!target) {
        const s32 cp = hit ? hit->pointer_capture_priority : 0;
        for (window *g = first_group; g && !target; g = g->sibling) {
            const bool in_hit_group = g == hit_group;
            const bool no_hit_focus = !hit && g == focus_group;
            target = search(g->child, [&](canvas_base *c) {
                if (contains(c, p)) {
                    return true;
                }
                // A window away from the point needs the capture flag. In the hit's group its
                // priority must also reach that of the hit: against 5, a 5 captures and a 4 does
                // not. In other groups priority is not compared; the window must capture from all
                // groups, or nothing was hit and its group has the focus.
                if (!(c->flags & window::flag_pointer_capture)) {
                    return false;
                }
                if (in_hit_group) {
                    return c->pointer_capture_priority >= cp;
                }
                return (c->flags & window::flag_pointer_capture_all_groups) || no_hit_focus;
            });
        }
        if (!target) {
            return;
        }
        // Only a mode with an entry restricts the pointer. Outside that area nothing is queued and
        // no grab begins.
        if (target->scr) {
            const auto area = target->scr->pointer_areas.find(target->scr->crr_mode);
            if (area != target->scr->pointer_areas.end()) {
                if (!within(area->second, p)) {
                    return;
                }
            }
        }
        // Grabs are kept by pointer number, so several pointers can be grabbed by different
        // windows at once.
        if (ev.adv_pointer_evt.evtype == pointer_button1_down && (target->flags & window::flag_pointer_grab)) {
            grabs[ev.adv_pointer_evt.pointer_number] = target;
        }
    }

    if ((ev.type == event_code_touch_enter || ev.type == event_code_touch_exit) && (target->filter & filter_enter_exit)) {
        return;
    }
    if (ev.type == event_code_touch) {
        if (ev.adv_pointer_evt.evtype == pointer_move && (target->filter & filter_move)) {
            return;
        }
        if (ev.adv_pointer_evt.evtype == pointer_drag && (target->filter & filter_drag)) {
            return;
        }
    }

    // Copied before place_for overwrites the positions and the handle, which a drag-drop event
    // needs worked out for another window.
    const event kept = ev;
    place_for(ev, target, p);
    target->queue_event(ev);

    // The hit may be the target itself, which then gets both events.
    if (hit && (target->flags & window::flag_pointer_capture_drag_drop)) {
        event dropped = kept;
        dropped.type = event_code_drag_drop;
        place_for(dropped, hit, p);
        hit->queue_event(dropped);
    }
}

// The up event still goes to the grabbing window and ends the grab, while moves and drags leave it
// in place. A press that finds an older grab discards it.
canvas_base *window_pointer_focus_walker::take_grab_window(const event &ev) {
    const auto it = grabs.find(ev.adv_pointer_evt.pointer_number);
    if (it == grabs.end()) {
        return nullptr;
    }
    canvas_base *grab = it->second;
    switch (ev.adv_pointer_evt.evtype) {
    case pointer_button1_up:
        grabs.erase(it);
        return grab;
    case pointer_button1_down:
        // The press is hit-tested anew.
        grabs.erase(it);
        return nullptr;
    default:
        return grab;
    }
}

// The map holds plain pointers, and one window may hold several of them. An entry outliving its
// window would be handed out by take_grab_window.
void window_pointer_focus_walker::release_grab(window *win) {
    std::erase_if(grabs, [win](const auto &entry) { return entry.second == win; });
}

window_key_shipper::window_key_shipper(window_server *server)
    : server(server) {}

void window_key_shipper::add_new_event(const event &ev) { pending.push_back(ev); }

void window_key_shipper::start_shipping() {
    if (pending.empty()) {
        return;
    }
    const std::lock_guard<std::mutex> guard(server->get_kernel_system()->kern_lock);
    start_shipping_locked();
}

void window_key_shipper::start_shipping_locked() {
    // Moving the batch out first means that events added during shipping wait for the next round
    // and cannot disturb the loop.
    const std::vector<event> batch = std::move(pending);
    pending.clear();
    for (const event &ev : batch) {
        ship(ev);
    }
}

// Takes its own copy, since rotation changes the scancode and translation writes the modifiers.
void window_key_shipper::ship(event ev) {
    window_group *group = server->focus_screen ? server->focus_screen->focus : nullptr;
    // A key's repeat is found again by the key pressed, whatever the
    // rotation has become by its release.
    const u32 pressed = ev.key_evt.scancode;
    if (group && group->scr) {
        ev.key_evt.scancode = post_processing_scancode(static_cast<std_scan_code>(ev.key_evt.scancode),
                                                       group->scr->software_rotation);
    }

    const u32 before = translator.modifiers;
    const std::optional<event> key = translator.translate(ev);
    // Comes before the focus test, so clients hear of a modifier change even when no group has the
    // focus. The exclusive or leaves just the bits that changed.
    if (translator.modifiers != before) {
        for (auto &[id, client] : server->clients) {
            client->send_modifier_changed_events(before ^ translator.modifiers, translator.modifiers);
        }
    }

    const u32 scan = ev.key_evt.scancode;
    // Key code in the upper half, scancode in the lower: 0x41 and 0x41 give 0x4100000041. The
    // timer gets this value as its user data, and the same value is needed to unschedule the
    // repeat.
    const u64 repeat_key = (static_cast<u64>(map_scancode_to_keycode(static_cast<std_scan_code>(scan))) << 32) | scan;
    const bool repeatable = !is_shift(scan) && !is_soft_key(scan);
    ntimer *timing = server->get_ntimer();
    // Also done before the focus test, so a held key stops repeating when the focus group has gone
    // since the press.
    if (ev.type == event_code_key_up && repeatable) {
        if (const auto held = server->repeating_keys.find(pressed); held != server->repeating_keys.end()) {
            const u64 started = held->second;
            server->repeating_keys.erase(held);
            // A tick already taken off the timer sees this and stops.
            if (!timing || !timing->unschedule_event(server->repeatable_key_event, started)) {
                server->cancelled_repeats.insert(started);
            }
        }
    }

    if (!group) {
        return;
    }
    server->send_event_to_window_group(group, ev);
    if (key) {
        server->send_event_to_window_group(group, *key);
        // The emplace fails for a key already held, so a second press without a release starts no
        // second timer.
        if (ev.type == event_code_key_down && repeatable && timing && server->repeatable_key_event >= 0 &&
            server->repeating_keys.emplace(pressed, repeat_key).second) {
            timing->schedule_event(static_cast<s64>(server->repeat_initial_delay_us), server->repeatable_key_event,
                                   repeat_key);
        }
    }

    // Key captures name key codes, up-and-down captures scan codes. The
    // highest-ranked capture comes first; the focus group's own capture ends
    // the list.
    const auto send_to_captures = [&](u32 code, u32 type, const event &evt) {
        const auto queue = server->key_capture_notifiers.find(code);
        if (queue == server->key_capture_notifiers.end()) {
            return;
        }
        // Newer captures rank higher: the heap's own order is not that.
        std::vector<event_capture_key_notifier> entries = queue->second.raw();
        std::sort(entries.begin(), entries.end(), [](const auto &x, const auto &y) {
            return x.priority != y.priority ? x.priority > y.priority : x.id > y.id;
        });
        for (const auto &entry : entries) {
            // Tested before the type, so the focus group's capture cuts off lower-ranked groups
            // even when it is of the other type.
            if (entry.group == group) {
                break;
            }
            if (entry.type == type) {
                server->send_event_to_window_group(entry.group, evt);
            }
        }
    };
    send_to_captures(scan, 1, ev);
    if (key) {
        send_to_captures(key->key_evt.code, 0, *key);
    }
}

} // namespace tavrin::epoc
