#pragma once

#include <common/host_memory_ledger.h>
#include <common/path.h>
#include <common/types.h>
#include <config/hosts.h>
#include <config/keybind.h>

#include <yaml-cpp/yaml.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin::config {

enum class screen_buffer_sync_option : s32 {
    preferred = 0,
    off = 1,
    on = 2
};

enum class midi_backend_type : s32 {
    tsf = 0,
    minibae = 1
};

screen_buffer_sync_option get_screen_buffer_sync_option_from_string(const std::string &text);
// Null for a value outside the enumeration.
const char *get_string_from_screen_buffer_sync_option(screen_buffer_sync_option option);
midi_backend_type get_midi_backend_from_string(const std::string &text);
const char *get_string_from_midi_backend(midi_backend_type backend);

struct friend_address {
    std::string address;
    u32 port = 35689;

    friend bool operator==(const friend_address &, const friend_address &) = default;
};

inline constexpr const char *default_log_filter =
    "*:trace Emulated.Stdout:off Service.EFsrv:warn Service.Cenrep:off Kernel:Warn Service.Track:error";
inline constexpr const char *default_hsb_bank_path = "resources/defaultbank.hsb";
inline constexpr const char *default_sf2_bank_path = "resources/defaultbank.sf2";
inline constexpr const char *default_keybind_profile = "default";

// The settings record, read from and written to config.yml of the data
// directory (the runtime resource root). Components read the fields directly.
struct state {
    // Logging and debugging
    bool log_read = false;
    bool log_write = false;
    bool log_ipc = false;
    bool log_svc = false;
    bool log_passed = false;
    bool log_exports = false;
    bool enable_gdb_stub = false;
    int gdb_port = 24689;
    bool enable_btrace = false;
    bool dump_imb_range_code = false;
    std::string log_filter = default_log_filter;
    bool extensive_logging = false;

    // System and CPU
    std::string cpu = "dynarmic";
    std::string rtos_level; // "mid" once read from a file without the key
    bool cpu_load_save = true;
    int device = 0;
    int language = -1;
    int emulator_language = -1;
    host_path data_storage{std::string("data")};
    std::string imei = "540806859904945";
    std::string mmc_id = "00000000-00000000-00000000-00000000";
    bool enable_srv_sa = true;
    bool fbs_enable_compression_queue = false;
    bool mime_detection = true;
    bool enable_hw_gles1 = true;
    bool hide_system_apps = true;
    bool stop_warn_touchscreen_disabled = false;
    bool ios_use_jit = false;
    std::string ios_performance_mode = "balanced";

    // Display
    std::string screen_buffer_sync = "preferred";
    bool enable_nearest_neighbor_filter = true;
    bool integer_scaling = true;
    bool hide_mouse_in_screen_space = false;
    bool ui_new_style = true;
    bool svg_icon_cache_reset = false;
    bool disable_display_content_scale = false;
    host_path bkg_path;
    host_path font;
    host_path background_image;
    int background_image_opacity = 255;
    bool background_image_keep_aspect = false;
    int screen_scale_ratio = 100;
    std::string current_keybind_profile = default_keybind_profile;

    // Audio
    int audio_master_volume = 100;
    std::string midi_backend = "tsf";
    host_path hsb_bank_path{std::string(default_hsb_bank_path)};
    host_path sf2_bank_path{std::string(default_sf2_bank_path)};
    bool report_mmfdev_underflow = false;

    // Network and Bluetooth emulation
    int internet_bluetooth_port = 35689;
    std::vector<friend_address> friends; // internet-bluetooth-friends, in file order
    std::string bt_central_server_url = "localhost";
    unsigned int btnet_port_offset = 15000;
    std::string btnet_password;
    unsigned int btnet_discovery_mode = 0;
    bool enable_upnp = true;
    std::string device_display_name = "TAVRIN";
    std::map<std::string, std::string> hosts; // kept exactly as written

    // Host memory that guest requests may hold (GL buffers, textures,
    // surfaces), in MiB: one process's and every process's together.
    unsigned int host_memory_per_process_mib = common::host_memory_ledger::default_per_process_mib;
    unsigned int host_memory_total_mib = common::host_memory_ledger::default_total_mib;

    // Decoded from the strings at load; the strings are rewritten from these at save.
    screen_buffer_sync_option screen_buffer_sync_value = screen_buffer_sync_option::preferred;
    midi_backend_type midi_backend_value = midi_backend_type::tsf;

    // The mmc-id of the first save of the run; not stored in config.yml.
    std::string current_mmc_id;

    keybind_profile keybinds;

    // Reads config.yml. A missing file keeps every value and writes nothing; a
    // file that cannot be parsed is kept as config.yml.bad and replaced by the
    // current values. With the flag, the key-binding profile is loaded too.
    void deserialize(bool with_keybinds);

    // Writes config.yml (mode 0600, replacing the old file only once the new
    // one is complete); with the flag also the key-binding profile.
    void serialize(bool with_keybinds);

    // The override of a host name, an exact entry first, else the longest
    // matching "*." pattern.
    std::optional<host_target> host_override(const std::string &name) const;
};

// The file name of a key-binding profile: the name itself when it is one
// plain file name, else "default".
std::string keybind_profile_file_name(const std::string &profile);

namespace detail {
template <typename T>
std::optional<T> convert_setting(const YAML::Node &node) {
    if (!node.IsDefined()) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (!node.IsScalar()) {
            return std::nullopt;
        }
        return node.as<std::string>();
    } else if constexpr (std::is_same_v<T, host_path>) {
        if (!node.IsScalar()) {
            return std::nullopt;
        }
        return host_path(node.as<std::string>()); // throws on an embedded NUL
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        if (!node.IsMap()) {
            return std::nullopt;
        }
        T result;
        for (const auto &entry : node) {
            if (!entry.first.IsScalar() || !entry.second.IsScalar()) {
                return std::nullopt;
            }
            result.insert_or_assign(entry.first.as<std::string>(), entry.second.as<std::string>());
        }
        return result;
    } else {
        return node.as<T>();
    }
}
} // namespace detail

// Sets *target to the root's value under key, or to the fallback when the key
// is missing, the value does not convert or the YAML library throws.
template <typename T, typename F>
void get_yaml_value(const YAML::Node &root, const char *key, T *target, F fallback) {
    try {
        if (auto value = detail::convert_setting<T>(root[key])) {
            *target = std::move(*value);
            return;
        }
    } catch (const std::exception &) {
    }
    *target = T(fallback);
}

template <typename T>
void config_file_emit_single(YAML::Emitter &emitter, const std::string &name, const T &value) {
    emitter << YAML::Key << name << YAML::Value;
    if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        emitter << YAML::BeginMap;
        for (const auto &[key, target] : value) {
            emitter << YAML::Key << key << YAML::Value << target;
        }
        emitter << YAML::EndMap;
    } else if constexpr (std::is_same_v<T, host_path>) {
        emitter << value.string();
    } else {
        emitter << value;
    }
}

} // namespace tavrin::config
