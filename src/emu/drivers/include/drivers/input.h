#pragma once

#include <common/types.h>

namespace tavrin::drivers {

enum class input_event_type : u32 {
    none = 0,
    key = 1,     // host key, mapped through the key bindings
    key_raw = 2, // phone key: the code is already a guest scan code
    touch = 3,
    button = 4, // controller button
};

enum mouse_action : s32 {
    mouse_action_press = 0,
    mouse_action_repeat = 1,
    mouse_action_release = 2,
};

// A host input record for the window server.
struct input_event {
    input_event_type type = input_event_type::none;
    u64 time = 0;
    struct key_data {
        u32 code = 0;
        u32 state = 0; // 1 released, anything else pressed
    } key_;
    struct mouse_data {
        s32 pos_x = 0;
        s32 pos_y = 0;
        u32 pos_z = 0;
        s32 button = 0;
        s32 action = 0;
        u8 mouse_id = 0;
        bool raw = false; // the coordinates are already the screen's
    } mouse_;
    struct button_data {
        s32 controller = 0;
        s32 button = 0;
        u32 state = 0; // 0 pressed
    } button_;
};

} // namespace tavrin::drivers
