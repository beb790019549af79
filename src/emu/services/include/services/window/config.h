#pragma once

// The screens the firmware describes in its window-server settings file,
// "\system\data\wsini.ini" on the ROM drive, read once by the server's base
// initialisation (under the kernel lock and its init lock). Parsing is pure.

#include <services/window/common.h>

#include <common/epocver.h>
#include <common/types.h>
#include <common/vecx.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class kernel_system;
struct drive;
namespace common {
class ini_file;
}
} // namespace tavrin

namespace tavrin::epoc::config {

struct screen_mode {
    s32 screen_number = 0;
    s32 mode_number = 0; // from 1, as in the keys' names
    vec2 size;
    s32 rotation = 0; // degrees
    std::string style;
    epoc::display_mode display_mode = display_mode_color16ma; // of the windows
    epoc::display_mode fb_display_mode = display_mode_color16ma; // of the guest screen buffer
    bool valid = false; // false: announced but not described; a copy of the first valid mode
};

struct hardware_state {
    s32 state_number = 0;
    s32 screen_mode = 0;
    s32 alt_screen_mode = 0;
    // The key code that switches to the state (S60_HWSTATE_KEYCODEk), 0
    // when none is given: the UI's layout buffer hands it on.
    s32 key_code = 0;
};

struct screen {
    s32 screen_number = 0;
    bool auto_clear = true;
    bool flicker_free_redraw = false;
    bool blt_offscreen_bitmap = false;
    std::vector<screen_mode> modes;
    std::vector<hardware_state> hardware_states;
};

// What the defaults depend on besides the file.
struct wsini_device {
    epocver ver = epocver::epoc94;
    vec2 default_size{176, 208};
    // The first-generation ROM header's word at byte 192 (bits per pixel and
    // colour); absent without a ROM.
    std::optional<u32> rom_display_word;
};

struct wsini {
    std::vector<screen> screens; // never empty
    bool no_redraw_storing = false;
};

// The device's defaults: S80 devices and machine 0x101FBE09 have wider screens.
wsini_device device_of(kernel_system *kern);
// The first ROM drive from Z: down.
std::optional<drive> rom_drive_of(kernel_system *kern);
// Loads the ROM drive's file into `file`; false (logged) when there is none.
bool load_wsini(kernel_system *kern, common::ini_file &file);
// Never fails: a missing key takes its default, and a screen without any
// valid mode gets one of the default size.
wsini parse_wsini(common::ini_file &file, const wsini_device &dev);

} // namespace tavrin::epoc::config
