#include <package/manager.h>

#include <common/log.h>

namespace tavrin::manager {

package_registry::package_registry(io_system *, config::state *, drive_number registry_drive)
    : registry_drive_(registry_drive) {}

s32 package_registry::install_package(const std::u16string &, drive_number, progress_callback, cancel_callback, bool,
    bool) {
    LOG_ERROR(packages, "Package installation is not available yet");
    return install_not_available;
}

package::object *package_registry::package(u32, s32) { return nullptr; }

std::optional<std::vector<u32>> package_registry::package_sids(u32 uid, s32 index) {
    const package::object *pkg = package(uid, index);
    if (!pkg) {
        return std::nullopt;
    }
    return pkg->sids;
}

std::unique_ptr<packages> make_packages(io_system *io, config::state *conf, drive_number registry_drive) {
    return std::make_unique<package_registry>(io, conf, registry_drive);
}

} // namespace tavrin::manager
