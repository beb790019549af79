#include <config/keybind.h>

#include <common/log.h>

#include "settings_files.h"

#include <yaml-cpp/yaml.h>

namespace tavrin::config {

YAML::Emitter &config_file_emit_keybind(YAML::Emitter &emitter, const keybind &bind) {
    emitter << YAML::BeginMap;
    emitter << YAML::Key << "source" << YAML::Value << YAML::BeginMap;
    emitter << YAML::Key << "type" << YAML::Value << bind.type;
    emitter << YAML::Key << "data" << YAML::Value;
    if (bind.type == "controller") {
        emitter << YAML::BeginMap << YAML::Key << "controller_id" << YAML::Value << bind.controller_id << YAML::Key
                << "button_id" << YAML::Value << bind.button_id << YAML::EndMap;
    } else if (bind.type == "key" || bind.type == "mouse") {
        emitter << YAML::BeginMap << YAML::Key << "keycode" << YAML::Value << bind.keycode << YAML::EndMap;
    } else {
        emitter << "error";
    }
    emitter << YAML::EndMap;
    emitter << YAML::Key << "target" << YAML::Value << bind.target;
    emitter << YAML::EndMap;
    return emitter;
}

void keybind_profile::serialize(const host_path &path) const {
    YAML::Emitter emitter;
    emitter << YAML::BeginSeq;
    for (const auto &bind : keybinds) {
        config_file_emit_keybind(emitter, bind);
    }
    emitter << YAML::EndSeq;
    if (!emitter.good()) {
        LOG_ERROR(config, "The key bindings could not be written as YAML: {}", emitter.GetLastError());
        return;
    }
    std::string text = emitter.c_str();
    text += '\n';
    detail::write_file_replacing(path, text, 0644);
}

void keybind_profile::deserialize(const host_path &path) {
    YAML::Node root;
    try {
        const auto text = detail::read_whole_file(path);
        if (!text) {
            return;
        }
        root = YAML::Load(*text);
    } catch (const std::exception &) {
        return;
    }

    keybinds.clear();
    if (!root.IsSequence()) {
        return;
    }
    for (std::size_t i = 0; i < root.size(); i++) {
        // A binding that is not well formed is skipped; the rest still load.
        try {
            const YAML::Node element = root[i];
            keybind bind;
            bind.target = element["target"].as<unsigned int>();
            const YAML::Node source = element["source"];
            const YAML::Node type = source["type"];
            if (!type.IsScalar()) {
                continue;
            }
            bind.type = type.as<std::string>();
            if (bind.type == "controller") {
                bind.controller_id = source["data"]["controller_id"].as<int>();
                bind.button_id = source["data"]["button_id"].as<int>();
            } else if (bind.type == "key" || bind.type == "mouse") {
                bind.keycode = source["data"]["keycode"].as<unsigned int>();
            }
            keybinds.push_back(std::move(bind));
        } catch (const std::exception &) {
        }
    }
}

} // namespace tavrin::config
