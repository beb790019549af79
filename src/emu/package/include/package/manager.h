#pragma once

// The installed-package registry. For now it holds no package: the
// installers come later, and installation is refused.

#include <common/epocver.h>
#include <common/types.h>
#include <system/neighbours.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {
class io_system;
namespace config {
struct state;
}
} // namespace tavrin

namespace tavrin::package {

// One registered package, as its registry token gives it.
struct object {
    u32 uid = 0;
    std::u16string name;
    std::u16string vendor;
    s32 index = 0;
    // Secure ids of the executables the package installed, in stored order.
    std::vector<u32> sids;
};

} // namespace tavrin::package

namespace tavrin::manager {

// Answer of install_package while no installer exists (not supported).
inline constexpr s32 install_not_available = -5;

class package_registry : public packages {
public:
    package_registry(io_system *io, config::state *conf, drive_number registry_drive);

    s32 install_package(const std::u16string &host_path, drive_number drv, progress_callback progress,
        cancel_callback cancel, bool silent, bool skip_checks) override;
    void load_registries() override {}
    void migrate_legacy_registries() override {}
    std::vector<u32> installed_uids() const override { return {}; }
    std::optional<std::vector<u32>> package_sids(u32 uid, s32 index) override;

    // The package with this UID and package index, or null.
    package::object *package(u32 uid, s32 index);

    drive_number registry_drive() const { return registry_drive_; }

private:
    drive_number registry_drive_;
};

std::unique_ptr<packages> make_packages(io_system *io, config::state *conf, drive_number registry_drive);

} // namespace tavrin::manager
