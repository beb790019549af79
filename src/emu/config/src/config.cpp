#include <config/config.h>

#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>

#include "settings_files.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <variant>

namespace tavrin::config {

static_assert(std::char_traits<char>::length(default_log_filter) == 97);

namespace {

std::string ascii_lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

using string_map = std::map<std::string, std::string>;
using field_ref = std::variant<bool state::*, int state::*, unsigned int state::*, std::string state::*,
    host_path state::*, string_map state::*>;

struct setting_key {
    const char *name;
    field_ref field;
};

// The order in which keys are read and written.
const setting_key setting_keys[] = {
    {"bkg-path", &state::bkg_path},
    {"font", &state::font},
    {"log-read", &state::log_read},
    {"log-write", &state::log_write},
    {"log-ipc", &state::log_ipc},
    {"log-svc", &state::log_svc},
    {"log-passed", &state::log_passed},
    {"log-exports", &state::log_exports},
    {"cpu", &state::cpu},
    {"device", &state::device},
    {"language", &state::language},
    {"emulator-language", &state::emulator_language},
    {"enable-gdb-stub", &state::enable_gdb_stub},
    {"data-storage", &state::data_storage},
    {"gdb-port", &state::gdb_port},
    {"internet-bluetooth-port", &state::internet_bluetooth_port},
    {"enable-srv-sa", &state::enable_srv_sa},
    {"fbs-enable-compression-queue", &state::fbs_enable_compression_queue},
    {"enable-btrace", &state::enable_btrace},
    {"stop-warn-touchscreen-disabled", &state::stop_warn_touchscreen_disabled},
    {"dump-imb-range-code", &state::dump_imb_range_code},
    {"hide-mouse-in-screen-space", &state::hide_mouse_in_screen_space},
    {"enable-nearest-neighbor-filter", &state::enable_nearest_neighbor_filter},
    {"integer-scaling", &state::integer_scaling},
    {"cpu-load-save", &state::cpu_load_save},
    {"mime-detection", &state::mime_detection},
    {"rtos-level", &state::rtos_level},
    {"ui-new-style", &state::ui_new_style},
    {"svg-icon-cache-reset", &state::svg_icon_cache_reset},
    {"imei", &state::imei},
    {"mmc-id", &state::mmc_id},
    {"audio-master-volume", &state::audio_master_volume},
    {"current-keybind-profile", &state::current_keybind_profile},
    {"screen-buffer-sync", &state::screen_buffer_sync},
    {"report-mmfdev-underflow", &state::report_mmfdev_underflow},
    {"disable-display-content-scale", &state::disable_display_content_scale},
    {"device-display-name", &state::device_display_name},
    {"midi-backend", &state::midi_backend},
    {"hsb-bank-path", &state::hsb_bank_path},
    {"sf2-bank-path", &state::sf2_bank_path},
    {"bt-central-server-url", &state::bt_central_server_url},
    {"hosts", &state::hosts},
    {"background-image", &state::background_image},
    {"background-image-opacity", &state::background_image_opacity},
    {"background-image-keep-aspect", &state::background_image_keep_aspect},
    {"screen-scale-ratio", &state::screen_scale_ratio},
    {"enable-hw-gles1", &state::enable_hw_gles1},
    {"log-filter", &state::log_filter},
    {"hide-system-apps", &state::hide_system_apps},
    {"btnet-port-offset", &state::btnet_port_offset},
    {"btnet-password", &state::btnet_password},
    {"btnet-discovery-mode", &state::btnet_discovery_mode},
    {"enable-upnp", &state::enable_upnp},
    {"extensive-logging", &state::extensive_logging},
    {"ios-use-jit", &state::ios_use_jit},
    {"ios-performance-mode", &state::ios_performance_mode},
    {"host-memory-per-process-mib", &state::host_memory_per_process_mib},
    {"host-memory-total-mib", &state::host_memory_total_mib},
};

constexpr const char *config_file_name = "config.yml";
constexpr mode_t config_file_mode = 0600; // it may hold a password

// The friends list up to its first malformed element.
void read_friends(const YAML::Node &root, std::vector<friend_address> &friends) {
    try {
        const YAML::Node list = root["internet-bluetooth-friends"];
        if (!list.IsSequence()) {
            return;
        }
        for (const auto &element : list) {
            const YAML::Node address = element["address"];
            if (!address.IsDefined() || !address.IsScalar()) {
                return;
            }
            friend_address entry;
            entry.address = address.as<std::string>();
            get_yaml_value(element, "port", &entry.port, 35689u);
            friends.push_back(std::move(entry));
        }
    } catch (const std::exception &) {
    }
}

// A sound bank named by a file that exists, tested where it is loaded from.
void keep_existing_bank(host_path &bank, const char *fallback) {
    if (!common::exists(runtime_resource_path(bank))) {
        bank = host_path(std::string(fallback));
    }
}

} // namespace

screen_buffer_sync_option get_screen_buffer_sync_option_from_string(const std::string &text) {
    const std::string lower = ascii_lower(text);
    if (lower == "on") {
        return screen_buffer_sync_option::on;
    }
    if (lower == "off") {
        return screen_buffer_sync_option::off;
    }
    return screen_buffer_sync_option::preferred;
}

const char *get_string_from_screen_buffer_sync_option(screen_buffer_sync_option option) {
    switch (option) {
    case screen_buffer_sync_option::preferred:
        return "preferred";
    case screen_buffer_sync_option::off:
        return "off";
    case screen_buffer_sync_option::on:
        return "on";
    }
    return nullptr;
}

midi_backend_type get_midi_backend_from_string(const std::string &text) {
    return ascii_lower(text) == "minibae" ? midi_backend_type::minibae : midi_backend_type::tsf;
}

const char *get_string_from_midi_backend(midi_backend_type backend) {
    switch (backend) {
    case midi_backend_type::tsf:
        return "tsf";
    case midi_backend_type::minibae:
        return "minibae";
    }
    return nullptr;
}

std::string keybind_profile_file_name(const std::string &profile) {
    // name + ".yml" must stay one component within the usual 255-byte limit
    const bool plain = !profile.empty() && profile.size() <= 251 && profile != "." && profile != ".." &&
        profile.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
    return plain ? profile : default_keybind_profile;
}

void state::deserialize(bool with_keybinds) {
    const auto path = detail::data_file(config_file_name);
    if (!path) {
        LOG_WARN(config, "No data directory is set; the settings keep their defaults");
        return;
    }

    YAML::Node root;
    try {
        const auto text = detail::read_whole_file(*path);
        if (!text) {
            return;
        }
        root = YAML::Load(*text);
    } catch (const std::exception &e) {
        // Keep what the user wrote before the defaults take its place.
        const host_path bad{path->string() + ".bad"};
        if (!common::move_file(*path, bad)) {
            LOG_ERROR(config, "{} could not be parsed ({}) nor kept as {}; it is left as it is", *path, e.what(),
                bad);
            return;
        }
        LOG_WARN(config, "{} could not be parsed ({}); kept as {} and replaced by the defaults", *path, e.what(),
            bad);
        serialize(false);
        return;
    }

    state defaults;
    defaults.rtos_level = "mid"; // what a file without the key means
    for (const auto &key : setting_keys) {
        std::visit(
            [&](auto member) {
                get_yaml_value(root, key.name, &(this->*member), defaults.*member);
            },
            key.field);
    }
    friends.clear(); // the list is the file's, in its order
    read_friends(root, friends);

    audio_master_volume = std::clamp(audio_master_volume, 0, 100);
    screen_buffer_sync_value = get_screen_buffer_sync_option_from_string(screen_buffer_sync);
    midi_backend_value = get_midi_backend_from_string(midi_backend);

    keep_existing_bank(hsb_bank_path, default_hsb_bank_path);
    keep_existing_bank(sf2_bank_path, default_sf2_bank_path);

    const std::string profile_name = keybind_profile_file_name(current_keybind_profile);
    if (profile_name != current_keybind_profile) {
        LOG_WARN(config, "The key-binding profile name is not a plain file name; using \"{}\"", profile_name);
        current_keybind_profile = profile_name;
    }
    if (with_keybinds) {
        if (const auto bindings = detail::data_file("bindings/" + profile_name + ".yml")) {
            keybinds.deserialize(*bindings);
        }
    }

    if (log_filter.empty() || log_filter == default_log_filter) {
        log_filter = extensive_logging ? "*:trace" : default_log_filter;
    }
}

void state::serialize(bool with_keybinds) {
    audio_master_volume = std::clamp(audio_master_volume, 0, 100);
    if (const char *name = get_string_from_screen_buffer_sync_option(screen_buffer_sync_value)) {
        screen_buffer_sync = name;
    }
    if (const char *name = get_string_from_midi_backend(midi_backend_value)) {
        midi_backend = name;
    }

    YAML::Emitter emitter;
    emitter << YAML::BeginMap;
    for (const auto &key : setting_keys) {
        std::visit([&](auto member) { config_file_emit_single(emitter, key.name, this->*member); }, key.field);
    }
    emitter << YAML::Key << "internet-bluetooth-friends" << YAML::Value << YAML::BeginSeq;
    for (const auto &entry : friends) {
        emitter << YAML::BeginMap << YAML::Key << "address" << YAML::Value << entry.address << YAML::Key << "port"
                << YAML::Value << entry.port << YAML::EndMap;
    }
    emitter << YAML::EndSeq << YAML::EndMap;

    if (!emitter.good()) {
        // A partial document would lose every key after the fault.
        LOG_ERROR(config, "The settings could not be written as YAML: {}", emitter.GetLastError());
    } else if (const auto path = detail::data_file(config_file_name)) {
        std::string text = emitter.c_str();
        text += '\n';
        detail::write_file_replacing(*path, text, config_file_mode);
    } else {
        LOG_ERROR(config, "No data directory is set; the settings are not written");
    }

    if (with_keybinds) {
        if (const auto folder = detail::data_file("bindings")) {
            common::create_directories(*folder);
            keybinds.serialize(folder->join(keybind_profile_file_name(current_keybind_profile) + ".yml"));
        }
    }

    if (current_mmc_id.empty()) {
        current_mmc_id = mmc_id;
    }
}

} // namespace tavrin::config
