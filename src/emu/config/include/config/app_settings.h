#pragma once

#include <common/path.h>
#include <common/types.h>

#include <map>
#include <string>

namespace YAML {
class Node;
}

namespace tavrin::config {

struct state;

// Compatibility settings of one application, by the UID of its executable.
struct app_setting {
    u32 fps = 60; // 0 is stored as 1
    u32 time_delay = 0;
    s32 screen_rotation = 0;
    s32 screen_mode = -1;
    float screen_upscale = -1.0f;
    u32 screen_upscale_method = 0;
    std::string filter_shader_path;
    bool should_child_inherit_setting = false; // a file without the key gives true
    bool t9_bypass_hack = false;
};

// Fills the setting from a parsed file. With overlay, keys the node lacks
// leave their fields alone; otherwise (and for values that do not convert)
// each field takes its default.
void deserialize_app_setting(const YAML::Node &node, app_setting &setting, bool overlay);

// The per-application settings: files "{:X}.yml" in the folder compat of the
// data directory, overlaid key by key by those of the folder compat of the
// process's current directory.
class app_settings {
public:
    std::map<u32, app_setting> settings;
    state *config = nullptr;

    explicit app_settings(state *conf);

    // Loads the folder compat of the data directory, creating it when missing,
    // then the overlay of the current directory's when there is one; the
    // overlay's listing decides the result when it is read.
    bool load_all_settings();
    // True when the folder could be listed.
    bool load_settings_from_dir(const host_path &folder, bool overlay);

    app_setting *get_setting(u32 uid);

    // Writes the file of the UID; a failure is logged and leaves the old file.
    void save_setting(u32 uid, const app_setting &setting);
    bool add_or_replace_setting(u32 uid, const app_setting &setting);
    // Re-reads the file of the UID into the map.
    void update_setting(u32 uid);
};

} // namespace tavrin::config
