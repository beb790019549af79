// The package registry in memory and on the registry drive: registration,
// index numbering, merging of partial upgrades, removal and uninstall.
//
// Threads: see manager.h; lock_ is held by add_package after its installed()
// check (the mutex is not recursive) and by installed().
#include <package/manager.h>
#include <package/target.h>

#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/log.h>
#include <loader/sis_fields.h>
#include <vfs/vfs.h>

#include <fmt/format.h>

#include <algorithm>

namespace tavrin::manager {

namespace {

constexpr int open_write_binary = open_mode_write | open_mode_binary;
constexpr int open_read_binary = open_mode_read | open_mode_binary;
// Inclusive upper end of both number searches in add_package: the free entry index and the free
// controller file number.
constexpr u32 max_free_number = 99'999;

std::u16string u16(const std::string &text) {
    return common::utf8_to_ucs2(text);
}

// The index is printed as an unsigned 32-bit hex value, so index 2 gives 00000002.reg and index 10
// gives 0000000a.reg. A changed format would leave records already on the drive unreachable under
// their old names.
guest_path registry_file(drive_number drive, u32 uid, s32 index) {
    return get_virtual_registry_folder(drive, uid).join(u16(fmt::format("{:08x}.reg", static_cast<u32>(index))));
}

// The name joins entry index and controller number, both in hex: index 0 with number 1 gives
// 00000000_0001.ctl. Four digits is a minimum width, so a larger number such as 99999 widens to
// 1869f and is not cut.
guest_path controller_file(drive_number drive, u32 uid, s32 index, u32 number) {
    return get_virtual_registry_folder(drive, uid)
        .join(u16(fmt::format("{:08x}_{:04x}.ctl", static_cast<u32>(index), number)));
}

// Setting bit 0x20 folds the ASCII letter to lower case, so both Z and z match: 0x5A | 0x20 is
// 0x7A. An empty target is not on Z.
bool starts_with_z(const guest_path &target) {
    return !target.text().empty() && (target.text()[0] | 0x20) == u'z';
}

// Whole bytes or nothing: a short write is a failure.
// Empty targets (data read but written nowhere) and "!:" targets of ROM
// stubs, recorded as written, are checked as for any drive.
bool is_registrable_target(const guest_path &target) {
    std::u16string text = target.text();
    if (text.empty()) {
        return true;
    }
    if (text[0] == u'!') {
        // Only the local copy gets a real drive letter, so that the path check can judge the rest
        // of the text. The recorded target keeps its "!".
        text[0] = u'C';
    }
    return package::is_valid_target_path(text);
}

// The item size is 1, so write_file's result counts bytes and can be compared with size directly.
// Zero bytes succeed without touching the file. The count is narrowed to 32 bits, which is why
// add_package turns down larger controllers before they get here.
bool write_all(file &f, const void *data, std::size_t size) {
    return size == 0 || f.write_file(data, 1, static_cast<u32>(size)) == static_cast<s64>(size);
}

} // namespace

guest_path get_virtual_registry_parent_folder(drive_number drive) {
    std::u16string text(1, drive_to_char16(drive));
    text += u":\\sys\\install\\sisregistry\\";
    return guest_path(std::move(text));
}

// Each uid has one folder, shared by the records and controllers of all its entries. The trailing
// backslash marks it as a folder; uid 0x1234 ends in \00001234\.
guest_path get_virtual_registry_folder(drive_number drive, u32 uid) {
    return guest_path(get_virtual_registry_parent_folder(drive).text() + u16(fmt::format("{:08x}", uid)) + u"\\");
}

package_registry::package_registry(io_system *io, config::state *conf, drive_number registry_drive)
    : registry_drive_(registry_drive)
    , io_(io)
    , conf_(conf) {
}

// The pair of uid and index identifies one entry, as several entries may share a uid. It takes no
// lock itself: add_package and package_sids reach it with lock_ already held, and locking again
// would deadlock.
std::multimap<u32, package::object>::iterator package_registry::find_entry(u32 uid, s32 index) {
    auto [first, last] = registry_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        if (it->second.index == index) {
            return it;
        }
    }
    return registry_.end();
}

package::object *package_registry::package(u32 uid, s32 index) {
    // The pointer refers to the element inside the multimap. It stays good while other entries
    // come and go, but not after this entry is erased.
    auto it = find_entry(uid, index);
    return it == registry_.end() ? nullptr : &it->second;
}

package::object *package_registry::package(u32 uid, const std::u16string &name, const std::u16string &vendor) {
    auto [first, last] = registry_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        // An empty name or vendor matches anything, so passing both empty returns the first entry
        // of the uid. Non-empty values must match exactly, including case.
        if ((name.empty() || it->second.package_name == name) && (vendor.empty() || it->second.vendor_name == vendor)) {
            return &it->second;
        }
    }
    return nullptr;
}

std::vector<package::object *> package_registry::augmentations(u32 uid) {
    std::vector<package::object *> found;
    auto [first, last] = registry_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        if (it->second.install_type == package::install_type_augmentation) {
            found.push_back(&it->second);
        }
    }
    return found;
}

package::object *package_registry::augmentation(u32 uid, const std::u16string &name, const std::u16string &vendor) {
    // Unlike the package() lookup by name, this ignores case and treats an empty name or vendor as
    // a value to match, not as a wildcard.
    for (package::object *obj : augmentations(uid)) {
        if (common::compare_ignore_case(obj->package_name, name) == 0 &&
            common::compare_ignore_case(obj->vendor_name, vendor) == 0) {
            return obj;
        }
    }
    return nullptr;
}

std::vector<package::object *> package_registry::dependents(u32 uid) {
    std::vector<package::object *> found;
    auto [first, last] = registry_.equal_range(uid);
    for (auto it = first; it != last; ++it) {
        // Index 0 is the slot add_package gives to a normal package, so every other index under
        // the uid counts as a dependent, whatever its install type.
        if (it->second.index != 0) {
            found.push_back(&it->second);
        }
    }
    return found;
}

std::vector<u32> package_registry::installed_uids() const {
    const std::lock_guard guard(lock_);
    std::vector<u32> uids;
    // upper_bound jumps past all entries that share a uid, so a uid with three entries is listed
    // once. The result is in ascending order.
    for (auto it = registry_.begin(); it != registry_.end(); it = registry_.upper_bound(it->first)) {
        uids.push_back(it->first);
    }
    return uids;
}

// Only an entry of the normal type counts. A uid that has nothing but augmentations is reported as
// not installed, and add_package builds its upgrade decision on this.
bool package_registry::installed(u32 uid) const {
    const std::lock_guard guard(lock_);
    auto [first, last] = registry_.equal_range(uid);
    return std::any_of(
        first, last, [](const auto &e) { return e.second.install_type == package::install_type_normal; });
}

std::optional<std::vector<u32>> package_registry::package_sids(u32 uid, s32 index) {
    // Asked from the front end's thread.
    const std::lock_guard guard(lock_);
    const package::object *pkg = package(uid, index);
    if (!pkg) {
        // An empty optional means that no such entry exists, which differs from an existing
        // package with an empty sid list.
        return std::nullopt;
    }
    return pkg->sids;
}

package::object *package_registry::package_owning_executable(u32 sid) {
    // A file entry with sid 0 carries no executable identity. Without this test, a query for 0
    // would return whichever package has such a file first.
    if (sid == 0) {
        return nullptr;
    }
    for (auto &[uid, obj] : registry_) {
        for (const auto &file : obj.file_descriptions) {
            if (file.sid == sid) {
                return &obj;
            }
        }
    }
    return nullptr;
}

package::object *package_registry::package_owning_file(const guest_path &path) {
    if (path.empty()) {
        return nullptr;
    }
    // First pass: a full path match wins at once, even if several packages hold files of the same
    // name.
    for (auto &[uid, obj] : registry_) {
        for (const auto &file : obj.file_descriptions) {
            if (file.target.key() == path.key()) {
                return &obj;
            }
        }
    }
    // Second pass: match by drive and file name only, ignoring folders. This needs a path that
    // starts with a drive letter and colon and that has a file name.
    const guest_path name = path.filename();
    if (name.empty() || path.size() < 2 || path.text()[1] != u':') {
        return nullptr;
    }
    const char16_t letter = path.text()[0] | 0x20;
    package::object *owner = nullptr;
    for (auto &[uid, obj] : registry_) {
        for (const auto &file : obj.file_descriptions) {
            const std::u16string &t = file.target.text();
            if (t.size() >= 2 && t[1] == u':' && (t[0] | 0x20) == letter &&
                file.target.filename().key() == name.key()) {
                // Two different packages with the same file name on that drive make the answer
                // ambiguous, so none is returned. Repeated matches within one package are fine.
                if (owner && owner != &obj) {
                    return nullptr;
                }
                owner = &obj;
            }
        }
    }
    return owner;
}

std::vector<package::object *> package_registry::all_packages() {
    std::vector<package::object *> all;
    all.reserve(registry_.size());
    for (auto &[uid, obj] : registry_) {
        all.push_back(&obj);
    }
    return all;
}

bool package_registry::save_package(package::object &obj) {
    // Without a file system the registry lives in memory only.
    if (!io_) {
        return true;
    }
    // The folder must exist before the record file is opened in it; the first entry of a uid has
    // none yet.
    io_->create_directories(get_virtual_registry_folder(registry_drive_, obj.uid));
    const std::vector<u8> bytes = package::write_object(obj);
    auto f = io_->open_file(registry_file(registry_drive_, obj.uid, obj.index), open_write_binary);
    if (!f) {
        return false;
    }
    const bool whole = write_all(*f, bytes.data(), bytes.size());
    f->close();
    if (!whole) {
        LOG_ERROR(packages, "Unable to fully write registry data to file!");
    }
    return whole;
}

// The file holds a 32-bit size followed by the controller bytes, so a 300-byte controller makes a
// 304-byte file. The data is not attempted when the size could not be written. Cleaning up a
// partial file is left to the caller.
bool package_registry::write_controller(u32 uid, s32 index, u32 number, const controller_info &controller) {
    if (!io_) {
        return true;
    }
    auto f = io_->open_file(controller_file(registry_drive_, uid, index, number), open_write_binary);
    if (!f) {
        LOG_ERROR(packages, "Unable to open the controller file of package 0x{:X}", uid);
        return false;
    }
    const u32 size = static_cast<u32>(controller.size);
    bool whole = write_all(*f, &size, sizeof(size));
    if (!whole) {
        LOG_ERROR(packages, "Unable to write size of controller to controller file!");
    } else if (!(whole = write_all(*f, controller.data, controller.size))) {
        LOG_ERROR(packages, "Unable to write controller data to file!");
    }
    f->close();
    return whole;
}

bool package_registry::add_package(package::object &obj, const controller_info *controller) {
    // Records also come from guest programs: none may name a file off its drive.
    for (const auto &file : obj.file_descriptions) {
        if (!is_registrable_target(file.target)) {
            LOG_ERROR(
                packages, "Refusing package 0x{:X}: file target {} leaves its drive", obj.uid, file.target.utf8());
            return false;
        }
    }
    const bool was_installed = installed(obj.uid);
    if (obj.install_type == package::install_type_normal && was_installed) {
        return false;
    }
    // The size is stored in 32 bits in the controller file, so a larger one could not be recorded
    // correctly.
    if (controller && controller->size > 0xFFFFFFFFu) {
        return false;
    }
    const std::lock_guard guard(lock_);
    // A partial upgrade is merged only when a normal package is present. Otherwise it goes on as
    // an entry of its own, under the index it arrived with.
    const bool upgrade = obj.install_type == package::install_type_partial_upgrade && was_installed;
    package::object *base = nullptr;
    if (obj.install_type == package::install_type_normal) {
        obj.index = 0;
    } else if (upgrade) {
        base = package(obj.uid, 0);
        if (!base) {
            // Registration files written elsewhere: nothing to merge into.
            LOG_ERROR(packages, "Partial upgrade of 0x{:X} has no base entry", obj.uid);
            return false;
        }
        // A merged upgrade gets no entry of its own; -1 tells the caller so. From here on, file
        // names must use the base's index.
        obj.index = -1;
    } else if (obj.install_type != package::install_type_partial_upgrade) {
        auto [first, last] = registry_.equal_range(obj.uid);
        if (first != last) {
            // Takes the lowest free index, so gaps left by removals are filled: with 0, 1 and 3 in
            // use, the new entry gets 2.
            for (u32 i = 0; i <= max_free_number; i++) {
                if (std::none_of(first, last, [&](const auto &e) { return e.second.index == static_cast<s32>(i); })) {
                    obj.index = static_cast<s32>(i);
                    break;
                }
            }
        } else {
            obj.index = 0;
        }
    }
    // Still needed after the numbering above: a partial upgrade without a base brings its own
    // index, and a normal package is given 0 even if an augmentation already holds it. An upgrade
    // skips the check because it adds no entry.
    if (!upgrade && find_entry(obj.uid, obj.index) != registry_.end()) {
        LOG_ERROR(packages, "Package 0x{:X} index {} is already registered", obj.uid, obj.index);
        return false;
    }

    u32 number = 0;
    if (upgrade) {
        // Picks the first number with no controller file under the base's index, so earlier
        // controllers are not overwritten. If only 00000000_0000.ctl exists, the new one is number
        // 1. Without a file system the number stays 0.
        for (u32 n = 0; n <= max_free_number; n++) {
            if (!io_ || !io_->exist(controller_file(registry_drive_, obj.uid, base->index, n))) {
                number = n;
                break;
            }
        }
    }
    // Here offset holds the controller file number. keep_controllers and remove_registeration
    // rebuild the file names from it later.
    for (auto &info : obj.controller_infos) {
        info.offset = static_cast<s32>(number);
    }
    const s32 file_index = upgrade ? base->index : obj.index;

    bool saved = false;
    if (upgrade) {
        // Merged into a copy first, so a failed write leaves the base as it was.
        package::object merged = *base;
        // The upgrade is noted under the package's own uid with index -1. uninstall_package skips
        // embedded packages with the same uid, so this note does not make it recurse.
        merged.embedded_packages.push_back(
            package::package{obj.uid, std::move(obj.package_name), std::move(obj.vendor_name), -1});
        merged.drives |= obj.drives;
        merged.current_drives |= obj.current_drives;
        merged.language |= obj.language;
        merged.properties.insert(merged.properties.end(), obj.properties.begin(), obj.properties.end());
        merged.dependencies.insert(merged.dependencies.end(), obj.dependencies.begin(), obj.dependencies.end());
        merged.controller_infos.insert(
            merged.controller_infos.end(), obj.controller_infos.begin(), obj.controller_infos.end());
        for (std::size_t k = 0; k < obj.file_descriptions.size(); k++) {
            package::file_description copy = obj.file_descriptions[k];
            copy.index = static_cast<u32>(merged.file_descriptions.size() + k);
            merged.file_descriptions.push_back(std::move(copy));
        }
        saved = save_package(merged);
        if (saved) {
            *base = std::move(merged);
        }
    } else {
        saved = save_package(obj);
    }
    if (!saved) {
        LOG_ERROR(packages, "Unable to write package info for 0x{:X}", obj.uid);
        // A new entry's partly written record is deleted so that it cannot be taken for a
        // registered package. An upgrade is excluded because the record file belongs to the base
        // entry.
        if (!upgrade && io_) {
            io_->delete_entry(registry_file(registry_drive_, obj.uid, obj.index));
        }
        return false;
    }
    if (controller && !write_controller(obj.uid, file_index, number, *controller)) {
        if (io_) {
            io_->delete_entry(controller_file(registry_drive_, obj.uid, file_index, number));
            // The new record was already saved, so it is taken back together with the controller;
            // otherwise the drive would list a package that memory does not have.
            if (!upgrade) {
                io_->delete_entry(registry_file(registry_drive_, obj.uid, obj.index));
            }
        }
        return false;
    }
    // Memory is changed last, once both files are written. The uid is copied first because obj is
    // moved from in the same call. The upper_bound hint places the entry after the others of its
    // uid, which keeps lookups by uid in registration order.
    if (!upgrade) {
        const u32 uid = obj.uid;
        registry_.emplace_hint(registry_.upper_bound(uid), uid, std::move(obj));
    }
    return true;
}

// Reads the controller files into memory so that restore_package can write them back. It has to
// run before remove_registeration, which deletes those files. The bytes are kept as stored, size
// prefix included, and a file that cannot be opened or fully read is left out.
package_registry::stored_controllers package_registry::keep_controllers(const package::object &obj) {
    stored_controllers kept;
    if (!io_) {
        return kept;
    }
    for (const auto &info : obj.controller_infos) {
        const u32 number = static_cast<u32>(info.offset);
        auto f = io_->open_file(controller_file(registry_drive_, obj.uid, obj.index, number), open_read_binary);
        if (!f) {
            continue;
        }
        std::vector<u8> bytes(static_cast<std::size_t>(std::min<u64>(f->size(), 0xFFFFFFFFu)));
        const bool whole = bytes.empty() || f->read_file(bytes.data(), 1, static_cast<u32>(bytes.size())) ==
                                                static_cast<s64>(bytes.size());
        f->close();
        if (whole) {
            kept.emplace_back(number, std::move(bytes));
        }
    }
    return kept;
}

// Registers the record anew, then writes the kept controllers as raw bytes, since they already
// contain their size prefix. A false result has two meanings: the entry was refused, or it is
// registered but some controllers are missing.
bool package_registry::restore_package(package::object &obj, const stored_controllers &controllers) {
    const u32 uid = obj.uid;
    if (!add_package(obj, nullptr)) {
        return false;
    }
    // The index the entry took now; obj's scalars outlive the move.
    const s32 index = obj.index;
    bool whole = true;
    for (const auto &[number, bytes] : controllers) {
        auto f = io_ ? io_->open_file(controller_file(registry_drive_, uid, index, number), open_write_binary)
                     : nullptr;
        if (!f) {
            whole = false;
            continue;
        }
        // write_all stands first in the expression so that each file is still written after an
        // earlier one has failed.
        whole = write_all(*f, bytes.data(), bytes.size()) && whole;
        f->close();
    }
    if (!whole) {
        LOG_ERROR(packages, "The controllers of package 0x{:X} could not all be put back", uid);
    }
    return whole;
}

// Takes the entry out of the drive and memory, but leaves the package's installed files alone. The
// controller file numbers come from obj, so it must be a full record and not just a uid and index.
bool package_registry::remove_registeration(const package::object &obj) {
    auto it = find_entry(obj.uid, obj.index);
    if (it == registry_.end()) {
        return false;
    }
    // obj may be the entry itself: keep what is needed before it goes.
    const u32 uid = obj.uid;
    const s32 index = obj.index;
    std::vector<s32> numbers;
    for (const auto &info : obj.controller_infos) {
        numbers.push_back(info.offset);
    }
    if (io_) {
        io_->delete_entry(registry_file(registry_drive_, uid, index));
        for (s32 n : numbers) {
            io_->delete_entry(controller_file(registry_drive_, uid, index, static_cast<u32>(n)));
        }
    }
    registry_.erase(it);
    // The folder is shared by all entries of the uid, so it goes only with the last one.
    if (registry_.count(uid) == 0 && io_) {
        package::delete_guest_folder(*io_, get_virtual_registry_folder(registry_drive_, uid));
    }
    return true;
}

// Deletes files that the old record installed and the new one no longer names. A target found in
// both stays, because the new version uses it. Targets on Z and targets that fail the path check
// are skipped.
void package_registry::remove_stale_files(const package::object &old_record, const package::object &new_record) {
    if (!io_) {
        return;
    }
    for (const auto &file : old_record.file_descriptions) {
        if ((file.operation != 0 && file.operation != 1) || starts_with_z(file.target) ||
            !package::is_valid_target_path(file.target.text())) {
            continue;
        }
        const bool kept = std::any_of(new_record.file_descriptions.begin(), new_record.file_descriptions.end(),
            [&](const package::file_description &f) { return f.target.key() == file.target.key(); });
        if (!kept) {
            io_->delete_entry(file.target);
        }
    }
}

void package_registry::remove_private_directories(u32 uid) {
    if (!io_) {
        return;
    }
    // The loop stops before Z. Drives without an entry and write-protected drives are passed over.
    for (int d = drive_a; d < drive_z; d++) {
        const auto drv = static_cast<drive_number>(d);
        const auto entry = io_->get_drive_entry(drv);
        if (!entry || (entry->flags & drive_attr_write_protected)) {
            continue;
        }
        std::u16string text(1, drive_to_char16(drv));
        // Eight hex digits with leading zeros: 0x1234 on drive C gives C:\private\00001234\.
        text += u16(fmt::format(":\\private\\{:08x}\\", uid));
        const guest_path folder(std::move(text));
        if (io_->exist(folder)) {
            package::delete_guest_folder(*io_, folder);
        }
    }
}

// Removes files first, then private data, then the registration, and embedded packages last. The
// private data step needs the entry still in the registry, since it compares addresses to leave it
// out of the search for other owners.
bool package_registry::uninstall_package(const package::object &target) {
    auto it = find_entry(target.uid, target.index);
    if (it == registry_.end()) {
        return false;
    }
    // The entry is destroyed on the way; work on a copy.
    const package::object obj = it->second;
    if (obj.in_rom != 0 || obj.removable == 0) {
        LOG_ERROR(packages, "Refusing to uninstall package 0x{:X}: it is {}", obj.uid,
            obj.in_rom != 0 ? "in ROM" : "marked non-removable");
        return false;
    }
    // Only uid and index are kept, and each child is looked up again later, because it may have
    // been removed by then.
    std::vector<std::pair<u32, s32>> embedded;
    for (const auto &pkg : obj.embedded_packages) {
        if (pkg.uid != obj.uid) {
            embedded.emplace_back(pkg.uid, pkg.index);
        }
    }
    std::vector<u32> sids;
    for (const auto &file : obj.file_descriptions) {
        if ((file.operation != 0 && file.operation != 1 && file.operation != 8) || starts_with_z(file.target)) {
            continue;
        }
        if (!package::is_valid_target_path(file.target.text())) {
            LOG_ERROR(
                packages, "Package 0x{:X} claims an invalid target, not removing: {}", obj.uid, file.target.utf8());
            continue;
        }
        if (io_) {
            io_->delete_entry(file.target);
        }
        if (file.sid == 0 || std::find(sids.begin(), sids.end(), file.sid) != sids.end()) {
            continue;
        }
        std::u16string rom_copy = file.target.text();
        // Looks for the same path on Z: for C:\sys\bin\a.exe that is Z:\sys\bin\a.exe. If it
        // exists, the executable remains available from ROM, so its sid is not queued and its
        // private data stays.
        rom_copy[0] = u'Z';
        if (io_ && io_->exist(guest_path(std::move(rom_copy)))) {
            continue;
        }
        sids.push_back(file.sid);
    }
    for (u32 sid : sids) {
        // Private data stays while another package still owns that executable.
        const package::object *owner = package_owning_executable(sid);
        bool other_owner = false;
        for (auto &[uid, other] : registry_) {
            if (&other == &it->second) {
                continue;
            }
            if (std::any_of(other.file_descriptions.begin(), other.file_descriptions.end(),
                    [&](const package::file_description &f) { return f.sid == sid; })) {
                other_owner = true;
                break;
            }
        }
        if (owner && !other_owner) {
            remove_private_directories(sid);
        }
    }
    const bool result = remove_registeration(obj);
    // The parent is already unregistered here, so packages that embed each other do not recurse
    // forever: the lookup of the parent finds nothing. A child that refuses removal stays
    // installed and does not change the result, which reports only on the parent.
    for (const auto &[uid, index] : embedded) {
        if (package::object *child = package(uid, index)) {
            uninstall_package(*child);
        }
    }
    return result;
}

// Hands the registry out through its packages interface. A null io is accepted and gives a
// registry that lives in memory only.
std::unique_ptr<packages> make_packages(io_system *io, config::state *conf, drive_number registry_drive) {
    return std::make_unique<package_registry>(io, conf, registry_drive);
}

} // namespace tavrin::manager
