#include <config/app_settings.h>
#include <config/config.h>

#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>

#include "settings_files.h"

#include <fmt/format.h>
#include <filesystem>
#include <system_error>
#include <yaml-cpp/yaml.h>

namespace tavrin::config {

namespace {

constexpr const char *compat_folder = "compat";

// The UID a file name stands for: its stem read as hexadecimal, 0 when it is
// anything else.
u32 uid_of_file_name(const std::string &name) {
    const std::size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    if (stem.empty() || stem.size() > 8) {
        return 0;
    }
    u32 uid = 0;
    for (const char c : stem) {
        u32 digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else {
            return 0;
        }
        uid = uid * 16 + digit;
    }
    return uid;
}

std::optional<host_path> setting_file(u32 uid) {
    return detail::data_file(fmt::format("{}/{:X}.yml", compat_folder, uid));
}

template <typename T>
void read_field(const YAML::Node &node, const char *key, T &field, T fallback, bool overlay) {
    try {
        const YAML::Node value = node[key];
        if (overlay && !value.IsDefined()) {
            return;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!value.IsScalar()) {
                field = fallback;
                return;
            }
        }
        field = value.template as<T>();
    } catch (const std::exception &) {
        field = fallback;
    }
}

} // namespace

void deserialize_app_setting(const YAML::Node &node, app_setting &setting, bool overlay) {
    const app_setting defaults;
    read_field(node, "fps", setting.fps, defaults.fps, overlay);
    read_field(node, "time-delay", setting.time_delay, defaults.time_delay, overlay);
    read_field(node, "should-child-inherit-setting", setting.should_child_inherit_setting, true, overlay);
    read_field(node, "screen-rotation", setting.screen_rotation, defaults.screen_rotation, overlay);
    read_field(node, "screen-mode", setting.screen_mode, defaults.screen_mode, overlay);
    read_field(node, "screen-upscale", setting.screen_upscale, defaults.screen_upscale, overlay);
    read_field(node, "screen-upscale-method", setting.screen_upscale_method, defaults.screen_upscale_method, overlay);
    read_field(node, "filter-shader-path", setting.filter_shader_path, defaults.filter_shader_path, overlay);
    read_field(node, "t9-bypass-hack", setting.t9_bypass_hack, defaults.t9_bypass_hack, overlay);
    if (setting.fps == 0) {
        setting.fps = 1;
    }
}

app_settings::app_settings(state *conf)
    : config(conf) {
    load_all_settings();
}

bool app_settings::load_all_settings() {
    // The data directory's folder, where saved settings go (made when
    // missing), then the folder compat of the process's current directory
    // over it, key by key. That one is only read: the core makes nothing in
    // the frontend's working directory.
    bool loaded = false;
    const auto base = detail::data_file(compat_folder);
    if (base && common::is_dir(*base)) {
        loaded = load_settings_from_dir(*base, false);
    } else if (base) {
        common::create_directories(*base);
        loaded = true;
    }
    host_path cwd;
    if (!common::get_current_directory(cwd)) {
        return loaded;
    }
    const host_path user = cwd.join(std::string_view(compat_folder));
    if (!common::is_dir(user)) {
        return loaded;
    }
    std::error_code ec;
    if (base && std::filesystem::equivalent(base->string(), user.string(), ec)) {
        return loaded;
    }
    return load_settings_from_dir(user, true);
}

bool app_settings::load_settings_from_dir(const host_path &folder, bool overlay) {
    auto it = common::make_directory_iterator(folder, "*.yml");
    if (!it) {
        return false;
    }
    it->detail = true;
    common::dir_entry entry;
    int status;
    while ((status = it->next_entry(entry)) == 0) {
        if (entry.type != common::file_type::regular) {
            continue;
        }
        const std::string name = entry.name.string();
        const u32 uid = uid_of_file_name(name);
        if (uid == 0) {
            continue;
        }
        const host_path path = folder.join(entry.name);
        YAML::Node node;
        try {
            const auto text = detail::read_whole_file(path);
            if (!text) {
                LOG_ERROR(config, "Failed to open app settings entry {}", name);
                continue;
            }
            node = YAML::Load(*text);
        } catch (const std::exception &e) {
            LOG_ERROR(config, "Encountering error while loading app setting {}. Error message: {}",
                name.substr(0, name.rfind('.')), e.what());
            continue;
        }

        auto existing = settings.find(uid);
        if (overlay && existing != settings.end()) {
            deserialize_app_setting(node, existing->second, true);
        } else {
            app_setting fresh;
            deserialize_app_setting(node, fresh, false);
            settings.insert_or_assign(uid, fresh);
        }
    }
    return status != -2; // -2: the folder could not be read
}

app_setting *app_settings::get_setting(u32 uid) {
    auto it = settings.find(uid);
    return it == settings.end() ? nullptr : &it->second;
}

void app_settings::save_setting(u32 uid, const app_setting &setting) {
    const auto path = setting_file(uid);
    if (!path) {
        LOG_ERROR(config, "No data directory is set; the settings of {:X} are not written", uid);
        return;
    }
    YAML::Emitter emitter;
    emitter << YAML::BeginMap;
    emitter << YAML::Key << "fps" << YAML::Value << setting.fps;
    emitter << YAML::Key << "time-delay" << YAML::Value << setting.time_delay;
    emitter << YAML::Key << "should-child-inherit-setting" << YAML::Value << setting.should_child_inherit_setting;
    emitter << YAML::Key << "screen-rotation" << YAML::Value << setting.screen_rotation;
    emitter << YAML::Key << "screen-mode" << YAML::Value << setting.screen_mode;
    emitter << YAML::Key << "screen-upscale" << YAML::Value << setting.screen_upscale;
    emitter << YAML::Key << "screen-upscale-method" << YAML::Value << setting.screen_upscale_method;
    emitter << YAML::Key << "filter-shader-path" << YAML::Value << setting.filter_shader_path;
    emitter << YAML::Key << "t9-bypass-hack" << YAML::Value << setting.t9_bypass_hack;
    emitter << YAML::EndMap;
    if (!emitter.good()) {
        LOG_ERROR(config, "The settings of {:X} could not be written as YAML: {}", uid, emitter.GetLastError());
        return;
    }
    std::string text = emitter.c_str();
    text += '\n';
    detail::write_file_replacing(*path, text, 0644);
}

bool app_settings::add_or_replace_setting(u32 uid, const app_setting &setting) {
    settings.insert_or_assign(uid, setting);
    save_setting(uid, setting);
    return true;
}

void app_settings::update_setting(u32 uid) {
    const auto path = setting_file(uid);
    if (!path || !common::exists(*path)) {
        return;
    }
    YAML::Node node;
    try {
        const auto text = detail::read_whole_file(*path);
        if (!text) {
            return;
        }
        node = YAML::Load(*text);
    } catch (const std::exception &e) {
        LOG_ERROR(config, "Encountering error while loading app setting {}. Error message: {}", *path, e.what());
        node = YAML::Node();
    }
    app_setting fresh;
    deserialize_app_setting(node, fresh, false);
    settings.insert_or_assign(uid, fresh);
}

} // namespace tavrin::config
