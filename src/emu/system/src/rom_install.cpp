// Runs on the caller's thread; no state of its own. The device manager takes
// its own lock when a device is added or dropped.

#include "dump_registration.h"

#include <system/product_info.h>
#include <system/rom_install.h>

#include <loader/rom.h>
#include <loader/rom_defrag.h>
#include <loader/rpkg.h>
#include <utils/device.h>

#include <common/algorithm.h>
#include <common/buffer.h>
#include <common/fileutils.h>
#include <common/log.h>

#include <optional>

namespace tavrin::loader {

namespace {

// A copied ROM image gets this name whatever its source file was called. A reset opens the image
// under the same name inside the device's ROM folder, so the two must stay equal.
constexpr const char *rom_copy_name = "SYM.ROM";

// Both kinds of installation unpack here, beside the device folders, because the firmware code
// that names the final folder is known only once the dump can be read. The path is fixed, so two
// installations into one Z: folder must not overlap.
host_path dump_folder_of(const host_path &z_drives_folder) {
    return z_drives_folder.join("temp");
}

// One device maps to one folder however its code is written: "AB-12" and "ab-12" both give
// base/ab-12.
host_path device_folder_of(const host_path &base, const std::string &firmware_code) {
    return base.join(common::lowercase_string(firmware_code));
}

} // namespace

namespace detail {

// Takes over the dump folder: success moves it to the device's own folder, and each refusal
// deletes it, so callers have nothing left to remove. `out` is filled only when install_ok is
// returned.
int register_dump(device_manager &manager, const host_path &dump, const host_path &z_drives_folder,
    std::optional<u32> machine_uid, bool isolated_drives, installed_device &out) {
    const epocver version = determine_rpkg_symbian_version(dump);
    std::string manufacturer;
    std::string code;
    std::string model;
    if (!determine_rpkg_product_info(dump, manufacturer, code, model)) {
        LOG_ERROR(system, "Revert all changes");
        manager.delete_storage_folder(dump);
        return install_no_product;
    }
    const host_path device_folder = device_folder_of(z_drives_folder, code);
    // Folders are lower case, so codes differing only in case would share one.
    bool taken = manager.get(code) != nullptr;
    // The lookup above uses the code as written; this pass compares in lower case, so a dump
    // saying "ab-12" is also refused when "AB-12" is registered.
    for (const device &dvc : manager.get_devices()) {
        taken = taken || common::lowercase_string(dvc.firmware_code) == common::lowercase_string(code);
    }
    if (taken) {
        LOG_ERROR(system, "The device already exists, revert all changes");
        manager.delete_storage_folder(dump);
        return install_already_installed;
    }
    // A folder that no registered device owns is what an installation left
    // when its devices.yml was lost: it is replaced, as an orphan SYM.ROM is.
    if (common::exists(device_folder)) {
        LOG_WARN(system, "{} belongs to no installed device; it is replaced", device_folder);
        manager.delete_storage_folder(device_folder);
    }
    // A UID from the RPKG header wins; a plain ROM dump has none and is searched instead. That
    // search reads the dump folder, so it must come before the move.
    const u32 uid = machine_uid ? *machine_uid : determine_rpkg_machine_uid(dump);

    // add_new_device reads the languages from the device's folder.
    if (!common::move_file(dump, device_folder)) {
        LOG_ERROR(system, "Unable to move the dump to {}, revert all changes", device_folder);
        manager.delete_storage_folder(dump);
        return install_refused;
    }
    // The files now live in device_folder and the dump path is gone, so a refusal from here on
    // deletes the device folder.
    if (manager.add_new_device(code, model, manufacturer, version, uid, isolated_drives) != 0) {
        LOG_ERROR(system, "This device ({}) failed to be install, revert all changes", code);
        manager.delete_storage_folder(device_folder);
        return install_refused;
    }
    out.firmware_code = code;
    return install_ok;
}

} // namespace detail

namespace {

using detail::installed_device;
using detail::register_dump;

// Copies the ROM image beside the device; on failure the device is
// unregistered and its new folders removed. Saving the device list is the
// caller's, once the whole installation is over.
bool copy_rom_image(device_manager &manager, const host_path &rom, const host_path &rom_folder,
    const host_path &z_drives_folder, const std::string &code) {
    const host_path folder = device_folder_of(rom_folder, code);
    // Noted before the folder is created, so that undoing removes only a folder this call made and
    // leaves an earlier one in place.
    const bool existed = common::exists(folder);
    common::create_directories(folder);
    if (common::copy_file(rom, folder.join(rom_copy_name), true)) {
        return true;
    }
    LOG_ERROR(system, "Unable to copy the ROM image {} into {}, revert all changes", rom, folder);
    manager.delete_device(code, false);
    manager.delete_storage_folder(device_folder_of(z_drives_folder, code));
    if (!existed) {
        manager.delete_storage_folder(folder);
    }
    return false;
}

// Unpacks into the temp folder and lets register_dump finish the work. Once the unpacking has
// begun, the folder is either deleted here or handed on. `progress` and `cancel` may be empty
// functions, hence the tests before they are called.
int install_rpkg_device(device_manager &manager, const host_path &rpkg, const host_path &z_drives_folder,
    bool isolated_drives, const common::tree_progress &progress, const common::tree_cancel &cancel,
    installed_device &out) {
    common::ro_std_file_stream stream(rpkg);
    if (!stream.valid()) {
        return install_no_file;
    }
    // Inflated so that unpacking fills only nine tenths of the bar: a file of 900 bytes gives a
    // total of 1000, and 900 of 1000 leaves the last tenth for the registration.
    const u64 total = stream.size() * 10 / 9;
    const host_path dump = dump_folder_of(z_drives_folder);
    // What a crashed run left there would become part of this device.
    manager.delete_storage_folder(dump);

    rpkg_header header;
    int result = install_ok;
    switch (extract_rpkg(stream, dump, header, total, progress, cancel)) {
    case rpkg_extract_result::ok:
        break;
    case rpkg_extract_result::short_signature:
        result = install_rpkg_too_short;
        break;
    case rpkg_extract_result::malformed:
        result = install_rpkg_malformed;
        break;
    case rpkg_extract_result::cancelled:
        result = install_refused;
        break;
    }
    // Asked once more, because a cancel raised after the extraction last looked would otherwise go
    // unnoticed. It also takes precedence over an error code chosen above.
    if (cancel && cancel()) {
        result = install_refused;
    }
    if (result != install_ok) {
        manager.delete_storage_folder(dump);
        return result;
    }
    if (progress) {
        progress(9, 10);
    }
    result = register_dump(manager, dump, z_drives_folder, header.machine_uid, isolated_drives, out);
    if (result == install_ok && progress) {
        progress(10, 10);
    }
    return result;
}

} // namespace

// An image that cannot be opened or parsed answers false. The caller then goes on to install_rom,
// which reports the unreadable ROM, rather than asking the user for an RPKG.
bool should_install_requires_additional_rpkg(const host_path &rom) {
    common::ro_std_file_stream stream(rom);
    if (!stream.valid()) {
        return false;
    }
    const std::optional<loader::rom> image = load_rom(stream);
    if (!image) {
        return false;
    }
    if (image->header.rom_base != rom_base_first_generation) {
        return true;
    }
    // A single naming file in the ROM is enough, since the device can then be identified from the
    // ROM's own files.
    for (const std::u16string &file : device_naming_files()) {
        if (image->burn_tree_find_entry(guest_path(u"z:\\" + file))) {
            return false;
        }
    }
    return true;
}

// Progress runs in thirds: dumping the files, registering the device, copying the image. A failed
// copy undoes the registration too, so no half-installed device remains.
int install_rom(device_manager &manager, const host_path &rom, const host_path &rom_folder,
    const host_path &z_drives_folder, bool isolated_drives, const common::tree_progress &progress,
    const common::tree_cancel &cancel) {
    const host_path dump = dump_folder_of(z_drives_folder);
    manager.delete_storage_folder(dump);
    {
        // The enclosing block closes this stream before copy_rom_image copies the same file.
        common::ro_std_file_stream stream(rom);
        common::tree_progress third;
        if (progress) {
            // Only `done` is divided: 300 of 300 is passed on as 100 of 300, which is one third.
            third = [&progress](u64 done, u64 total) { progress(done / 3, total); };
        }
        if (!stream.valid() || !dump_rom_files(stream, dump, third, cancel)) {
            LOG_ERROR(system, "Unable to dump the files of the ROM image {}", rom);
            manager.delete_storage_folder(dump);
            return install_rom_failed;
        }
    }
    if (progress) {
        progress(1, 3);
    }
    installed_device added;
    const int result = register_dump(manager, dump, z_drives_folder, std::nullopt, isolated_drives, added);
    if (result != install_ok) {
        return result;
    }
    if (progress) {
        progress(2, 3);
    }
    if (!copy_rom_image(manager, rom, rom_folder, z_drives_folder, added.firmware_code)) {
        return install_rom_not_copied;
    }
    if (progress) {
        progress(3, 3);
    }
    return install_ok;
}

// The code is handed back in lower case, as the device's folder is named, and `firmware_code` is
// left untouched on failure.
int install_rpkg(device_manager &manager, const host_path &rpkg, const host_path &z_drives_folder,
    std::string &firmware_code, bool isolated_drives, const common::tree_progress &progress,
    const common::tree_cancel &cancel) {
    installed_device added;
    const int result = install_rpkg_device(manager, rpkg, z_drives_folder, isolated_drives, progress, cancel, added);
    if (result == install_ok) {
        firmware_code = common::lowercase_string(added.firmware_code);
    }
    return result;
}

// With an RPKG the ROM is not dumped at all: the device's files come from the package and the
// image is only copied beside them. An empty `rpkg` path means that none was given, which is
// accepted only if the ROM can name its device by itself.
int install_rom_with_optional_rpkg(device_manager &manager, const host_path &rom, const host_path &rpkg,
    const host_path &rom_folder, const host_path &z_drives_folder, bool isolated_drives,
    const common::tree_progress &progress, const common::tree_cancel &cancel) {
    if (!common::exists(rom)) {
        return install_no_file;
    }
    if (rpkg.empty()) {
        if (should_install_requires_additional_rpkg(rom)) {
            LOG_ERROR(system, "The ROM image {} needs an RPKG file", rom);
            return install_rpkg_missing;
        }
        return install_rom(manager, rom, rom_folder, z_drives_folder, isolated_drives, progress, cancel);
    }
    if (!common::exists(rpkg)) {
        LOG_ERROR(system, "The RPKG file {} does not exist", rpkg);
        return install_rpkg_missing;
    }

    common::tree_progress scaled;
    if (progress) {
        // Leaves the last tenth for the ROM copy: the inner 10 of 10 arrives as 9 of 10, and the
        // inner 9 of 10 as 8 of 10 after integer division.
        scaled = [&progress](u64 done, u64 total) { progress(done * 9 / 10, total); };
    }
    installed_device added;
    const int result = install_rpkg_device(manager, rpkg, z_drives_folder, isolated_drives, scaled, cancel, added);
    if (result != install_ok) {
        return result;
    }
    if (!copy_rom_image(manager, rom, rom_folder, z_drives_folder, added.firmware_code)) {
        return install_rom_not_copied;
    }
    if (progress) {
        progress(10, 10);
    }
    return install_ok;
}

} // namespace tavrin::loader
