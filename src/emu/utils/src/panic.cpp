/*
 * Keeps the panic descriptions of panic.json in one table that init_panic_descriptions fills and
 * the two lookups read. Before a successful load the table is no map, so descriptions are absent
 * and each category has the default action. Exceptions from yaml-cpp stay inside these functions.
 */
#include <utils/panic.h>

#include <config/files.h>

#include <common/path.h>

#include <yaml-cpp/yaml.h>

#include <exception>
#include <mutex>

namespace tavrin::epoc {

namespace {

std::mutex table_lock;
YAML::Node table;

// A handle on the current table; lookups never see it half replaced.
YAML::Node current_table() {
    const std::lock_guard<std::mutex> guard(table_lock);
    return table;
}

} // namespace

bool init_panic_descriptions() {
    const std::lock_guard<std::mutex> guard(table_lock);

    // Only the data directory is searched, never the current directory.
    const host_path plain("panic.json");
    const host_path file = runtime_resource_path(plain);
    // An unchanged path means that no data directory was put in front, and opening it would read
    // from the current directory.
    if (file == plain) {
        return false;
    }
    try {
        const std::optional<std::string> text = config::read_whole_file(file);
        if (!text) {
            return false;
        }
        // The JSON text goes through the YAML parser, which takes this form as well.
        const YAML::Node root = YAML::Load(*text);
        if (!root.IsMap()) {
            return false;
        }
        const YAML::Node panics = root["Panic"];
        if (!panics.IsDefined()) {
            return false;
        }
        // Assigned only once the file has parsed and the key was found, so a failure further up
        // leaves the table alone.
        table = panics;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::optional<std::string> get_panic_description(const std::string &category, int reason) {
    try {
        const YAML::Node root = current_table();
        if (!root.IsMap()) {
            return std::nullopt;
        }
        const YAML::Node entry = root[category];
        if (!entry.IsMap()) {
            return std::nullopt;
        }
        // yaml-cpp converts the keys for the comparison, so reason 11 finds the key "11".
        const YAML::Node description = entry[reason];
        if (!description.IsScalar()) {
            return std::nullopt;
        }
        return description.as<std::string>();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool is_panic_category_action_default(const std::string &category) {
    try {
        const YAML::Node root = current_table();
        if (!root.IsMap()) {
            return true;
        }
        const YAML::Node entry = root[category];
        if (!entry.IsMap()) {
            return true;
        }
        const YAML::Node action = entry["action"];
        return !(action.IsScalar() && action.as<std::string>() == "script");
    } catch (const std::exception &) {
        // A missing "action" ends here as well, because asking an undefined node for its type
        // throws.
        return true;
    }
}

} // namespace tavrin::epoc
