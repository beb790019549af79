#pragma once

// Input delivery: the pointer walker hit-tests a pointer event against the
// client windows of the focus screen and queues it with grab, capture and
// filters; the key shipper sends key-up and key-down events, with the key
// events made from them, to the focus group, starts key repeat and feeds key
// captures.
//
// Threads: the input thread. Both take the kernel lock for a whole delivery
// unless the caller already holds it (the *_locked forms); the grab map and
// the pending list are touched only there.

#include <services/window/common.h>

#include <common/types.h>

#include <map>
#include <optional>
#include <vector>

namespace tavrin {
class kernel_system;
class window_server;
} // namespace tavrin

namespace tavrin::epoc {

class window;
struct canvas_base;

class key_event_translator {
public:
    u32 modifiers = 0;

    // Keeps the shift state and writes it into the event's modifiers; a
    // key down of a key other than shift also makes its key event.
    std::optional<event> translate(event &ev);
};

class window_pointer_focus_walker {
public:
    std::map<u8, canvas_base *> grabs;

    // ev's position is the absolute screen position. first_group is the
    // front-most group of the focus screen.
    void deliver(kernel_system *kern, window *first_group, window *focus_group, event &ev);
    void deliver_locked(window *first_group, window *focus_group, event &ev);
    canvas_base *take_grab_window(const event &ev);
    // Every grab that canvas holds.
    void release_grab(window *win);
};

class window_key_shipper {
public:
    window_server *server = nullptr;
    std::vector<event> pending;
    key_event_translator translator;

    explicit window_key_shipper(window_server *server);

    void add_new_event(const event &ev);
    void start_shipping();
    // The same, the caller holding the kernel lock.
    void start_shipping_locked();
    void ship(event ev);
};

} // namespace tavrin::epoc
