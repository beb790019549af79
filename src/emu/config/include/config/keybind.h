#pragma once

#include <common/path.h>
#include <common/types.h>

#include <string>
#include <vector>

namespace YAML {
class Emitter;
}

namespace tavrin::config {

// One host input source and the guest key code it produces.
struct keybind {
    std::string type; // "controller", "key" or "mouse"; other words stay as written
    union {
        s32 controller_id = 0; // "controller"
        u32 keycode;           // "key" and "mouse" (the mouse button number)
    };
    s32 button_id = 0; // "controller" only
    u32 target = 0;
};

// The bindings of one profile, in file order.
struct keybind_profile {
    std::vector<keybind> keybinds;

    // Writes the profile as a YAML sequence, replacing the file; a failure is
    // logged and leaves the old file. The folder must exist.
    void serialize(const host_path &path) const;

    // Replaces the profile by the file's bindings; a file that cannot be read
    // or parsed leaves the profile as it was. Elements that are not well
    // formed are skipped.
    void deserialize(const host_path &path);
};

YAML::Emitter &config_file_emit_keybind(YAML::Emitter &emitter, const keybind &bind);

} // namespace tavrin::config
