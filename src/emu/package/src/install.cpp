// Installing a package file: SIS v9 packages and bare controllers through the
// interpreter, old-format packages through the old installer, then the
// registration of what they produced.
//
// Threads: the caller's; see manager.h.
#include <package/interpreter.h>
#include <package/manager.h>
#include <package/old_installer.h>

#include "data_copy.h"

#include <common/buffer.h>
#include <common/log.h>
#include <loader/sis_fields.h>

#include <algorithm>

namespace tavrin::manager {

namespace {

// Embedded SmartInstaller packages go no deeper than this.
constexpr std::size_t max_install_depth = 8;

} // namespace

// Clears the way for add_package. An augmentation replaces the entry with the same UID, package
// name and vendor; a normal package replaces the entry at index 0 of its UID; other install types
// leave what is registered alone. The stale files are worked out from the old entry, so that step
// comes before the entry is removed.
void package_registry::replace_installed(const package::object &record) {
    if (record.install_type == package::install_type_augmentation) {
        if (package::object *existing = augmentation(record.uid, record.package_name, record.vendor_name)) {
            remove_stale_files(*existing, record);
            remove_registeration(*existing);
        }
    } else if (record.install_type == package::install_type_normal && installed(record.uid)) {
        if (package::object *existing = package(record.uid, 0)) {
            remove_stale_files(*existing, record);
            remove_registeration(*existing);
        }
    }
}

// Registers a package before the ones embedded in it, recursing through the tree. The tree's
// controller bytes are borrowed from the parsed package, which has to stay alive until this
// returns.
bool package_registry::traverse_tree_and_add_packages(loader::sis_registry_tree &tree) {
    package::object &record = tree.package_info;
    replace_installed(record);
    const controller_info controller{tree.raw_controller, tree.raw_controller_size};
    const u32 uid = record.uid;
    const bool upgrade = record.install_type == package::install_type_partial_upgrade;
    bool result = add_package(record, tree.raw_controller ? &controller : nullptr);
    if (!result) {
        LOG_ERROR(packages, "Registering package 0x{:X} failed", uid);
    }
    for (auto &embedded : tree.embeds) {
        // The recursive call stands on the left of &&, so the remaining embedded packages are
        // still registered after one has failed.
        result = traverse_tree_and_add_packages(embedded) && result;
    }
    // The children have their registry indexes only now, after the loop.
    if (result && !upgrade && !tree.embeds.empty()) {
        result = settle_embedded_indexes(uid, record.index) && result;
    }
    return result;
}

// The interpreter numbers embedded packages by their place in the parent's list; here each number
// becomes the index under which the child is registered. A child listed as 2 but registered at
// index 0 is rewritten to 0. The entry is saved only if something changed, and a parent that is
// not registered counts as success.
bool package_registry::settle_embedded_indexes(u32 uid, s32 index) {
    package::object *registered = package(uid, index);
    if (!registered) {
        return true;
    }
    bool changed = false;
    for (package::package &embedded : registered->embedded_packages) {
        const package::object *child = package(embedded.uid, embedded.package_name, embedded.vendor_name);
        // A package that lists itself is passed over.
        if (child && child != registered && child->index != embedded.index) {
            embedded.index = child->index;
            changed = true;
        }
    }
    return !changed || save_package(*registered);
}

s32 package_registry::install_package(const std::u16string &path_text, drive_number drive, progress_callback progress,
    cancel_callback cancel, bool silent, bool rom_stub) {
    const auto path = host_path::try_from_utf16(path_text);
    if (!path) {
        return install_unknown_or_old_failed;
    }
    // A package that names itself (or an ancestor) again would never end.
    if (installing_.size() >= max_install_depth ||
        std::find(installing_.begin(), installing_.end(), path_text) != installing_.end()) {
        LOG_ERROR(packages, "Refusing to install {}: already being installed or nested too deep", path->string());
        return install_unknown_or_old_failed;
    }
    // Only the outermost installation settles an earlier unfinished one and opens a budget; nested
    // ones draw on the same budget.
    if (installing_.empty()) {
        settle_unfinished_install();
        install_budget_.emplace(0, loader::package_output_headroom);
    }
    installing_.push_back(path_text);
    // Takes the name off the list on every return below, and drops the budget with the outermost
    // name.
    struct pop_guard {
        std::vector<std::u16string> &list;
        std::optional<loader::output_budget> &budget;
        ~pop_guard() {
            list.pop_back();
            if (list.empty()) {
                budget.reset();
            }
        }
    } guard{installing_, install_budget_};

    const auto type = loader::identify_sis_type(*path);
    if (!type) {
        return install_unknown_or_old_failed;
    }
    if (*type == loader::sis_type_v9 || *type == loader::sis_type_controller) {
        std::string error;
        // The interpreter and the tree it returns point into contents, so it has to outlive the
        // registration below.
        auto contents = loader::parse_sis(*path, *type == loader::sis_type_controller, &error);
        if (!contents) {
            LOG_ERROR(packages, "Package {} does not parse: {}", path->string(), error);
            return install_interpreter_failed;
        }
        common::ro_std_file_stream stream(*path);
        loader::ss_interpreter interpreter(
            &stream, io_, this, &contents->controller, &contents->data, drive, &*install_budget_);
        // Without these callbacks the interpreter takes the first language and treats each text as
        // accepted.
        if (!silent) {
            interpreter.show_text_cb = show_text;
            interpreter.choose_lang_cb = choose_language;
        }
        interpreter.var_value_cb = hal_value;
        auto tree = interpreter.interpret(progress, cancel);
        if (!tree) {
            return install_interpreter_failed;
        }
        if (!traverse_tree_and_add_packages(*tree)) {
            return install_interpreter_failed;
        }
        // These packages were written to the drive by the run above and are installed after their
        // carrier is registered. Their results do not change this one's, and the checks on
        // installing_ stop a package that carries itself.
        for (const auto &embedded : interpreter.smart_installer_sis()) {
            install_package(embedded.utf16(), drive, progress, cancel, false, false);
        }
    } else {
        package::object record;
        record.format_major = 5;
        record.format_minor = 4;
        std::vector<package::object> components;
        if (!loader::install_sis_old(*path, io_, drive, record, components, choose_language, hal_value, progress,
                cancel, rom_stub, install_record(), &*install_budget_)) {
            return install_unknown_or_old_failed;
        }
        // A reinstall replaces the entry it installed over, as a SIS v9
        // package does: its files were just written again.
        replace_installed(record);
        const u32 uid = record.uid;
        // The old format gives no controller bytes to store, hence the null.
        bool registered = add_package(record, nullptr);
        for (auto &component : components) {
            replace_installed(component);
            // add_package stands first so that a failed component does not keep the later ones
            // from being registered.
            registered = add_package(component, nullptr) && registered;
        }
        if (registered && !components.empty()) {
            registered = settle_embedded_indexes(uid, record.index);
        }
        if (!registered) {
            return install_interpreter_failed;
        }
    }
    LOG_TRACE(packages, "Installation done!");
    return install_done;
}

} // namespace tavrin::manager
