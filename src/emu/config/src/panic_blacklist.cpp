#include <config/panic_blacklist.h>

#include <common/log.h>

#include "settings_files.h"

#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace tavrin::config {

panic_blacklist::panic_blacklist() {
    const auto path = detail::data_file("compat//panicBlackList.json");
    if (!path) {
        // No data directory, nothing to look in: every kernel built before
        // the front end sets one (tools, tests) has an empty list.
        return;
    }
    std::optional<std::string> text;
    try {
        text = detail::read_whole_file(*path);
    } catch (const std::exception &) {
    }
    if (!text) {
        LOG_ERROR(config, "Failed to open thread panic blacklist file!");
        return;
    }

    try {
        // YAML reads JSON too, so either syntax is accepted.
        const YAML::Node root = YAML::Load(*text);
        for (const auto &process : root) {
            if (!process.first.IsScalar()) {
                throw std::runtime_error("the top level is not a map of process names");
            }
            const std::string process_name = process.first.as<std::string>();
            for (const auto &thread : process.second) {
                if (!thread.first.IsScalar()) {
                    throw std::runtime_error("a thread name is not a scalar");
                }
                const YAML::Node category = thread.second["category"];
                if (!category.IsScalar()) {
                    throw std::runtime_error("a panic category is missing or not a scalar");
                }
                panic_block_info info;
                info.process_name = process_name;
                info.thread_name = thread.first.as<std::string>();
                info.category = category.as<std::string>();
                info.code = thread.second["code"].as<int>();
                blocked_.emplace(process_name, std::move(info));
            }
        }
    } catch (const std::exception &e) {
        LOG_ERROR(config, "Encountering error while loading blacklist file. Error message: {}", e.what());
    }
}

bool panic_blacklist::should_be_blocked(const std::string &process_name, const std::string &thread_name,
    const std::string &category, int code) const {
    const auto [first, last] = blocked_.equal_range(process_name);
    for (auto it = first; it != last; ++it) {
        const panic_block_info &info = it->second;
        if (info.thread_name == thread_name && info.category == category && info.code == code) {
            return true;
        }
    }
    return false;
}

} // namespace tavrin::config
