#include <package/manager.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin::manager {

package_registry::package_registry(io_system *, config::state *, drive_number registry_drive)
    : registry_drive_(registry_drive) {}

s32 package_registry::install_package(const std::u16string &, drive_number, progress_callback, cancel_callback, bool,
    bool) {
    LOG_ERROR(packages, "Package installation is not available yet");
    return install_not_available;
}

std::vector<u32> package_registry::installed_uids() const {
    const std::lock_guard guard(lock_);
    std::vector<u32> uids;
    uids.reserve(entries_.size());
    for (const auto &[uid, obj] : entries_) {
        uids.push_back(uid);
    }
    return uids;
}

package::object *package_registry::package(u32 uid, s32 index) {
    auto [first, last] = entries_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        if (it->second.index == index) {
            return &it->second;
        }
    }
    return nullptr;
}

package::object *package_registry::package(u32 uid, const std::u16string &name, const std::u16string &vendor) {
    auto [first, last] = entries_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        if ((name.empty() || it->second.package_name == name) && (vendor.empty() || it->second.vendor_name == vendor)) {
            return &it->second;
        }
    }
    return nullptr;
}

bool package_registry::installed(u32 uid) const {
    const std::lock_guard guard(lock_);
    auto [first, last] = entries_.equal_range(uid);
    return std::any_of(first, last, [](const auto &e) { return e.second.install_type == package::install_type_normal; });
}

std::vector<package::object *> package_registry::augmentations(u32 uid) {
    std::vector<package::object *> found;
    auto [first, last] = entries_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        if (it->second.install_type == package::install_type_augmentation) {
            found.push_back(&it->second);
        }
    }
    return found;
}

std::vector<package::object *> package_registry::dependents(u32 uid) {
    std::vector<package::object *> found;
    auto [first, last] = entries_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        if (it->second.index != 0) {
            found.push_back(&it->second);
        }
    }
    return found;
}

std::vector<package::object *> package_registry::all_packages() {
    std::vector<package::object *> all;
    all.reserve(entries_.size());
    for (auto &[uid, obj] : entries_) {
        all.push_back(&obj);
    }
    return all;
}

bool is_confined_target(const std::u16string &target) {
    if (target.size() < 3 || target[1] != u':' || target[2] != u'\\') {
        return false;
    }
    const char16_t letter = target[0] | 0x20;
    if (letter < u'a' || letter > u'z') {
        return false;
    }
    std::size_t start = 3;
    while (start <= target.size()) {
        std::size_t end = target.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) {
            end = target.size();
        }
        const std::u16string_view part(target.data() + start, end - start);
        // A trailing separator names a folder; an empty middle part does not.
        if ((part.empty() && end != target.size()) || part == u"." || part == u"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool package_registry::add_package(package::object &obj, const controller_info *) {
    for (const auto &file : obj.file_descriptions) {
        if (!is_confined_target(file.target.text())) {
            LOG_ERROR(packages, "Refusing package 0x{:X}: file target {} leaves its drive", obj.uid,
                file.target.utf8());
            return false;
        }
    }
    const std::lock_guard guard(lock_);
    auto [first, last] = entries_.equal_range(obj.uid);
    if (std::any_of(first, last, [&](const auto &e) { return e.second.index == obj.index; })) {
        LOG_ERROR(packages, "Package 0x{:X} index {} is already registered", obj.uid, obj.index);
        return false;
    }
    entries_.emplace_hint(last, obj.uid, obj);
    return true;
}

bool package_registry::remove_registeration(const package::object &obj) {
    const std::lock_guard guard(lock_);
    auto [first, last] = entries_.equal_range(obj.uid);
    for (auto it = first; it != last; ++it) {
        if (it->second.index == obj.index) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

bool package_registry::controller(u32, s32, s32, std::vector<u8> &) { return false; }

std::optional<std::vector<u32>> package_registry::package_sids(u32 uid, s32 index) {
    // Asked from the front end's thread.
    const std::lock_guard guard(lock_);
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
