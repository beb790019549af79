#pragma once

// The installed-package registry: every record in memory by UID (ascending,
// entries of one UID in insertion order), each stored on the registry drive as
// a registration file beside its controller files; and the front door of
// installation for SIS v9 packages, bare controllers and old-format packages.
//
// Threads: the front end's thread while the system comes up, then the OS
// thread. lock_ guards insertion (add_package) and installed(), which the
// front end also asks from its own thread; installed_uids() and
// package_sids() take it too. The other lookups run on the owning thread.

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>
#include <loader/output_budget.h>
#include <package/registry.h>
#include <system/neighbours.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class io_system;
namespace config {
struct state;
}
namespace loader {
struct sis_registry_tree;
struct sis_controller;
} // namespace loader
} // namespace tavrin

namespace tavrin::manager {

// What install_package answers.
inline constexpr s32 install_done = 0;
inline constexpr s32 install_interpreter_failed = 1;
inline constexpr s32 install_unknown_or_old_failed = 2;

// Registration files larger than this are not loaded.
inline constexpr u64 max_registry_file_size = 2 * 1024 * 1024;

// The bytes of a package's controller handed over with a new entry.
struct controller_info {
    const u8 *data = nullptr;
    std::size_t size = 0;
};

guest_path get_virtual_registry_parent_folder(drive_number drive);
guest_path get_virtual_registry_folder(drive_number drive, u32 uid);

class package_registry : public packages {
public:
    using show_text_callback = std::function<bool(const char *text, bool acknowledge_only)>;

    // Without an io_system the records are kept in memory only.
    package_registry(io_system *io, config::state *conf, drive_number registry_drive);

    // Host text display; empty in this system.
    show_text_callback show_text;

    s32 install_package(const std::u16string &host_path, drive_number drv, progress_callback progress,
        cancel_callback cancel, bool silent, bool rom_stub) override;
    // The stub packages in "\system\install\" of every mounted drive.
    void install_sis_stubs();
    // False when any registration of the tree failed.
    bool traverse_tree_and_add_packages(loader::sis_registry_tree &tree);
    // Before a package registers: the installation it replaces (a full one
    // of its UID, or an augmentation of the same names) loses its stale files
    // and its entry.
    void replace_installed(const package::object &record);
    // The entry (uid, index) lists its embedded packages with the indexes
    // they registered with, which they had not yet when it was written;
    // false when its record cannot be saved again.
    bool settle_embedded_indexes(u32 uid, s32 index);
    // Moves the record into the registry or merges it into its base; false
    // when refused or when its files were not fully written.
    bool add_package(package::object &obj, const controller_info *controller);
    void remove_stale_files(const package::object &old_record, const package::object &new_record);

    void load_registries() override;
    void migrate_legacy_registries() override;
    bool save_package(package::object &obj);
    // obj may be the registry's own record: it is destroyed.
    bool remove_registeration(const package::object &obj);
    // Controller n of the entry, read back from its file; false when absent.
    bool controller(u32 uid, s32 index, u32 number, loader::sis_controller &out);

    // The controller files of an entry as they lie, by number: what a
    // replacement that fails puts back with restore_package.
    using stored_controllers = std::vector<std::pair<u32, std::vector<u8>>>;
    stored_controllers keep_controllers(const package::object &obj);
    // Registers a removed entry again with the controller files it had.
    bool restore_package(package::object &obj, const stored_controllers &controllers);

    package::object *package(u32 uid, s32 index);
    // The first entry of the UID with these names; an empty name matches any.
    package::object *package(u32 uid, const std::u16string &name, const std::u16string &vendor);
    std::vector<package::object *> augmentations(u32 uid);
    // An augmentation with these names, letter case aside.
    package::object *augmentation(u32 uid, const std::u16string &name, const std::u16string &vendor);
    std::vector<package::object *> dependents(u32 uid);
    // Each UID once, ascending.
    std::vector<u32> installed_uids() const override;
    // Whether the UID has a full installation.
    bool installed(u32 uid) const;
    std::optional<std::vector<u32>> package_sids(u32 uid, s32 index) override;
    package::object *package_owning_executable(u32 sid);
    package::object *package_owning_file(const guest_path &path);
    // Every entry in registry order.
    std::vector<package::object *> all_packages();
    std::size_t package_count() const { return registry_.size(); }

    // obj may be the registry's own record.
    bool uninstall_package(const package::object &obj);
    // "\private\<uid>\" on every writable drive but Z.
    void remove_private_directories(u32 uid);

    drive_number registry_drive() const { return registry_drive_; }
    // Where an installation notes its steps, in the host's data folder (none
    // without a configuration), one for each device's drives; what a host
    // crash left there is settled by that device's next installation or
    // load_registries.
    host_path install_record() const;
    void settle_unfinished_install();
    io_system *io() const { return io_; }

private:
    std::optional<package::object> load_registry_file(const guest_path &path, const std::u16string &folder_name);
    bool write_controller(u32 uid, s32 index, u32 number, const controller_info &controller);
    std::multimap<u32, package::object>::iterator find_entry(u32 uid, s32 index);

    std::multimap<u32, package::object> registry_;
    drive_number registry_drive_;
    io_system *io_;
    config::state *conf_;
    mutable std::mutex lock_;
    // Packages whose installation is under way, by host path: an embedded
    // package that names one of them again is refused.
    std::vector<std::u16string> installing_;
    // What the installation under way may still write, shared by the
    // packages it carries.
    std::optional<loader::output_budget> install_budget_;
};

std::unique_ptr<packages> make_packages(io_system *io, config::state *conf, drive_number registry_drive);

} // namespace tavrin::manager
