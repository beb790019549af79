#pragma once

// The installed-package registry: entries held in memory by UID, in
// ascending UID order (entries of one UID in their stored order). Registry
// files and the installers come later; installation is refused.
//
// Threads: the OS thread; installed(), installed_uids(), package_sids() and
// the changes take the registry's lock, since the front end asks from its
// own thread. The other lookups run on the OS thread only.

#include <common/epocver.h>
#include <common/types.h>
#include <package/registry.h>
#include <system/neighbours.h>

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
} // namespace tavrin

namespace tavrin::manager {

// Answer of install_package while no installer exists (not supported).
inline constexpr s32 install_not_available = -5;

// The bytes of a package's controller handed over with a new entry.
struct controller_info {
    const u8 *data = nullptr;
    std::size_t size = 0;
};

class package_registry : public packages {
public:
    package_registry(io_system *io, config::state *conf, drive_number registry_drive);

    s32 install_package(const std::u16string &host_path, drive_number drv, progress_callback progress,
        cancel_callback cancel, bool silent, bool skip_checks) override;
    void load_registries() override {}
    void migrate_legacy_registries() override {}
    // One UID per entry, in registry order.
    std::vector<u32> installed_uids() const override;
    std::optional<std::vector<u32>> package_sids(u32 uid, s32 index) override;

    // The entry with this UID and package index, or null.
    package::object *package(u32 uid, s32 index);
    // The first entry of the UID with these names; an empty name matches any.
    package::object *package(u32 uid, const std::u16string &name, const std::u16string &vendor);
    // Whether the UID has a full installation.
    bool installed(u32 uid) const;
    std::vector<package::object *> augmentations(u32 uid);
    std::vector<package::object *> dependents(u32 uid);
    // Every entry in registry order.
    std::vector<package::object *> all_packages();
    std::size_t package_count() const { return entries_.size(); }

    // Refused when an entry of that UID and index exists or a file target is
    // not a drive-rooted path free of "." and ".." components.
    bool add_package(package::object &obj, const controller_info *controller);
    // False when no entry with the object's UID and index exists.
    bool remove_registeration(const package::object &obj);
    // No controller is stored while registry files are not written.
    bool controller(u32 uid, s32 index, s32 number, std::vector<u8> &controller_bytes);

    drive_number registry_drive() const { return registry_drive_; }

private:
    drive_number registry_drive_;
    mutable std::mutex lock_;
    std::multimap<u32, package::object> entries_;
};

// A stored target: a drive letter, a colon and a backslash, then components
// none of which is empty, "." or "..".
bool is_confined_target(const std::u16string &target);

std::unique_ptr<packages> make_packages(io_system *io, config::state *conf, drive_number registry_drive);

} // namespace tavrin::manager
