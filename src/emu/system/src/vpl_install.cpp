// Runs on the caller's thread; no state of its own. The device manager takes
// its own lock when a device is added or dropped.

#include "dump_registration.h"

#include <system/vpl_install.h>

#include <loader/fat.h>
#include <loader/fat_extract.h>
#include <loader/fpsx.h>
#include <loader/fpsx_images.h>
#include <loader/rom_defrag.h>
#include <loader/rofs.h>
#include <utils/device.h>

#include <common/algorithm.h>
#include <common/fileutils.h>
#include <common/log.h>

#include <pugixml.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrin::loader {

namespace {

// Used only for cleaning up: nothing here writes this name, but dump_core and delete_rom both
// remove it from the ROM folder.
constexpr const char *core_temp_name = "SYM_TEMP.ROM";
// The image has this name twice: first in the shared ROM folder while it is built, then in the
// device's own folder, where register_firmware moves it.
constexpr const char *rom_name = "SYM.ROM";
constexpr const char *partition_temp_name = "TEMP.IMG";

// These values double as progress weights: install_firmware adds them up over the files it keeps,
// so an Mcu file counts for two and any other for one. Both must stay above zero, since a sum of
// zero is taken to mean that nothing can be installed.
constexpr s32 file_type_mcu = 2;
constexpr s32 file_type_other = 1;

// Ignores case, so "MCU" and "mcu" in a VPL both match "Mcu". Both sides are lowercased into
// copies and the arguments stay untouched.
bool same_text(std::string_view a, std::string_view b) {
    return common::lowercase_string(std::string(a)) == common::lowercase_string(std::string(b));
}

// A file with any other subtype is left out of its variant by read_firmware_variants, without an
// error.
bool accepted_subtype(std::string_view subtype) {
    for (const char *name : {"Mcu", "Ppm", "Content", "MemoryCardContent"}) {
        if (same_text(subtype, name)) {
            return true;
        }
    }
    return false;
}

// Fixed scratch names in the ROM folder: a stale link there must not
// redirect the write.
bool open_fresh(const host_path &path, std::optional<common::wo_std_file_stream> &out) {
    common::remove(path);
    out.emplace(path);
    return out->valid();
}

// The core image is defragmented straight from the FPSX file; it is written
// out as it stands only when it is in its final form already.
int dump_core(const firmware::fpsx_header &header, common::ro_stream &fpsx, const host_path &rom_folder,
    const host_path &z_dump_folder, const common::tree_progress &progress, const common::tree_cancel &cancel,
    output_budget &budget) {
    // On success the image stays under this name: register_firmware moves it to the device's
    // folder after the last file. An early failure can leave a partial one, which install_firmware
    // clears with delete_rom.
    const host_path rom = rom_folder.join(rom_name);
    // A scratch image an earlier run left has no part in this one.
    common::remove(rom_folder.join(core_temp_name));
    auto image = firmware::core_image(header, fpsx);
    if (!image) {
        LOG_ERROR(system, "The core image of the FPSX file can't be read whole");
        return install_rom_failed;
    }
    // The last check before SYM.ROM is touched; the defragmenter below is not given `cancel`, so a
    // request made while it runs is seen only by a later step.
    if (cancel && cancel()) {
        return install_refused;
    }
    // SYM.ROM is made for the defragmenter, and again for the image itself
    // when that needs no defragmenting.
    std::optional<common::wo_std_file_stream> out;
    const auto create_rom = [&] {
        const bool opened = open_fresh(rom, out);
        if (!opened) {
            LOG_ERROR(system, "Can't create {}", rom);
        }
        return opened;
    };
    if (!create_rom()) {
        return install_rom_failed;
    }
    // Three outcomes: a negative value is an error, defrag_use_input means the image needs no
    // defragmenting and must be copied as it is, and anything else means `out` already holds the
    // finished ROM.
    const s32 defragged = defrag_rom(*image, *out, &budget);
    if (defragged < 0) {
        LOG_ERROR(system, "Rom defrag failed with error: {}", defragged);
        return install_rom_failed;
    }
    if (defragged == defrag_use_input) {
        // The copy needs an empty file, or output from the defragmenter could remain in front of
        // the image.
        if (!create_rom()) {
            return install_rom_failed;
        }
        switch (firmware::write_image(*image, *out, cancel)) {
        case firmware::image_result::written:
            break;
        case firmware::image_result::cancelled:
            return install_refused;
        case firmware::image_result::failed:
            LOG_ERROR(system, "The core image of the FPSX file can't be read whole");
            return install_rom_failed;
        }
    }
    // Data still buffered in the writer would be missing from the read below.
    out.reset(); // closed, so that it is read whole

    common::ro_std_file_stream in(rom);
    // The files are taken from the finished SYM.ROM, not from the FPSX stream, so both ways of
    // producing it end in the same dump.
    if (!in.valid() || !dump_rom_files(in, z_dump_folder, progress, cancel, &budget)) {
        LOG_ERROR(system, "Can't dump the files of the ROM image {}", rom);
        common::remove(rom);
        // dump_rom_files returns the same false for a cancelled run and a broken image, so
        // `cancel` is asked again to tell the two apart.
        return (cancel && cancel()) ? install_refused : install_rom_failed;
    }
    return install_ok;
}

// The partition is extracted straight from the FPSX file; TEMP.IMG is
// written only when the extraction fails (not when it is cancelled), for a
// look at what failed.
int dump_partition(const firmware::fpsx_header &header, common::ro_stream &fpsx, const host_path &rom_folder,
    const host_path &z_dump_folder, const host_path &c_dump_folder, const common::tree_progress &progress,
    const common::tree_cancel &cancel, output_budget &budget) {
    // Keeps two cases apart: a header without a partition gives install_fpsx_unreadable, while a
    // partition that is named but can't be read gives install_rofs_failed below. For a core file,
    // dump_data_from_fpsx has made this test already.
    if (!firmware::partition_run(header)) {
        LOG_ERROR(system, "The FPSX file names no partition");
        return install_fpsx_unreadable;
    }
    const host_path temp = rom_folder.join(partition_temp_name);
    auto image = firmware::partition_image(header, fpsx);
    if (!image) {
        LOG_ERROR(system, "The partition of the FPSX file can't be read whole");
        return install_rofs_failed;
    }

    bool dumped;
    // The image type decides both format and destination: a plain file holds a FAT image with C:
    // content, and any other type that gets here holds ROFS, which goes to the Z: dump.
    if (header.image_type == firmware::fpsx_plain) {
        // The FAT reader works on the partition through this pointer, so `image` has to outlive
        // `fat`.
        common::ro_stream *stream = &*image;
        Fat::Image fat(stream, Fat::stream_read, Fat::stream_seek);
        // The default entry stands for the root directory, so the whole volume is extracted. The
        // call takes neither `progress` nor `cancel`, which is why success is reported below in a
        // single step.
        dumped = fat.valid() && Fat::extract_directory(fat, Fat::Entry{}, c_dump_folder, &budget);
        if (!dumped) {
            LOG_ERROR(system, "Error while extracting the FAT image!");
        } else if (progress) {
            progress(1, 1);
        }
    } else {
        dumped = dump_rofs_system(*image, z_dump_folder, progress, cancel, &budget);
        if (!dumped) {
            LOG_ERROR(system, "Error while dumping ROFS!");
        }
    }
    if (!dumped) {
        // Asked before TEMP.IMG is written, so that a cancelled run leaves no image behind and is
        // reported as refused, not as a ROFS failure.
        if (cancel && cancel()) {
            return install_refused;
        }
        std::optional<common::wo_std_file_stream> out;
        if (open_fresh(temp, out)) {
            // The result is ignored on purpose of the return below: the partition has failed
            // already, and a partial TEMP.IMG does not change what the caller is told.
            firmware::write_image(*image, *out);
        }
        return install_rofs_failed;
    }
    // One an earlier run left for a look goes once a partition succeeds.
    common::remove(temp);
    return install_ok;
}

// The paths one installation works with. Both dumps lie below `root`, the folder handed to
// delete_inside_storage with each deletion, and z_dump is itself a folder inside z_drives.
struct install_folders {
    host_path root;
    host_path rom_folder;
    host_path z_drives;
    host_path z_dump;
    host_path c_dump;
};

// Called before the first file as well as after success or failure, so either folder may be
// absent.
void delete_dumps(const install_folders &f) {
    for (const host_path &folder : {f.z_dump, f.c_dump}) {
        if (common::exists(folder)) {
            delete_inside_storage(f.root, folder);
        }
    }
}

// The images being built, files of fixed names (a link among them goes
// itself); a failed partition's TEMP.IMG stays for a look.
void delete_rom(const install_folders &f) {
    for (const char *name : {rom_name, core_temp_name}) {
        common::remove(f.rom_folder.join(name));
    }
}

// The entries below `from` that `to` lacks, deepest last: what a copy of
// the one folder into the other adds.
std::vector<std::filesystem::path> entries_missing(const host_path &from, const host_path &to) {
    // A recursive walk yields a folder before its contents, so parents precede children here.
    // remove_added depends on that order.
    std::vector<std::filesystem::path> added;
    std::error_code ec;
    const std::filesystem::path source(from.string());
    const std::filesystem::path target(to.string());
    for (auto it = std::filesystem::recursive_directory_iterator(source, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Maps an entry onto the target: data/x.txt below `from` becomes data/x.txt below `to`.
        const std::filesystem::path there = target / it->path().lexically_relative(source);
        // The status of the link itself is read, so a dangling link in the target counts as
        // present and is not listed for removal.
        if (!std::filesystem::exists(std::filesystem::symlink_status(there, ec))) {
            added.push_back(there);
        }
    }
    return added;
}

// Takes back what a copy added (files, then the folders it made), not what
// the drive held before; links are removed, never followed.
void remove_added(const host_path &root, const std::vector<std::filesystem::path> &added) {
    // Backwards, so contents go before their folder: for {c, c/a, c/a/x} the order is x, a, c.
    // Going forwards, c and c/a would still be full when reached and would stay.
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(*it, ec))) {
            std::filesystem::remove(*it, ec); // only when empty
        } else if (std::filesystem::exists(std::filesystem::symlink_status(*it, ec))) {
            delete_inside_storage(root, host_path(it->string()));
        }
    }
}

// After the last FPSX file: the dump becomes a device, its C: content and its
// ROM image go to their places. Anything that fails undoes the whole device;
// the device list on disk is the caller's to write.
int register_firmware(device_manager &manager, const install_folders &f, bool isolated_drives) {
    detail::installed_device added;
    // Fills `added`, whose firmware code names every folder used below. When it fails, only the
    // dumps and the ROM image are left to clear, as nothing has been copied yet.
    const int result = detail::register_dump(manager, f.z_dump, f.z_drives, std::nullopt, isolated_drives, added);
    if (result != install_ok) {
        delete_dumps(f);
        delete_rom(f);
        return result;
    }
    const std::string fw = common::lowercase_string(added.firmware_code);
    const host_path device_rom_folder = f.rom_folder.join(fw);
    // Noted before the folder can be created, so that a rollback deletes it only if this run made
    // it.
    const bool rom_folder_existed = common::exists(device_rom_folder);

    // From here on a failure is recorded rather than returned, so that each path goes through the
    // shared cleanup at the end.
    int failure = install_ok;
    std::vector<std::filesystem::path> c_added;
    if (common::exists(f.c_dump)) {
        const host_path c_drive = f.root.join(device_drive_folder(added.firmware_code, isolated_drives, drive_c));
        // Must run before the copy: afterwards every entry would exist in the drive and the list
        // would be empty, leaving a rollback nothing to remove.
        c_added = entries_missing(f.c_dump, c_drive);
        if (!common::exists(c_drive)) {
            // Put at the front because remove_added works from the back: the drive folder then
            // goes last, when its contents are gone.
            c_added.insert(c_added.begin(), std::filesystem::path(c_drive.string()));
        }
        common::create_directories(c_drive);
        // The dump goes right after: its files move rather than copy.
        if (!common::copy_folder(f.c_dump, c_drive, common::tree_move_files)) {
            LOG_ERROR(system, "Can't copy the user data into {}", c_drive);
            failure = install_rofs_failed;
        }
    }
    if (failure == install_ok) {
        common::create_directories(device_rom_folder);
        // No device holds the code, so an image already there is stale.
        const host_path target = device_rom_folder.join(rom_name);
        // If something other than a folder has this name, nothing is removed through it and the
        // check below reports the failure.
        if (common::is_dir(device_rom_folder)) {
            common::remove(target);
        }
        if (!common::is_dir(device_rom_folder) || !common::move_file(f.rom_folder.join(rom_name), target)) {
            LOG_ERROR(system, "Can't move the ROM image into {}", device_rom_folder);
            failure = install_rom_failed;
        }
    }
    // Runs on success too, but only after the copy above, which takes its files from c_dump.
    delete_dumps(f);
    if (failure != install_ok) {
        LOG_ERROR(system, "This device ({}) failed to be install, revert all changes", added.firmware_code);
        manager.delete_device(added.firmware_code, false);
        remove_added(f.root, c_added);
        delete_inside_storage(f.root, f.z_drives.join(fw));
        if (!rom_folder_existed && common::exists(device_rom_folder)) {
            delete_inside_storage(f.root, device_rom_folder);
        }
        delete_rom(f);
    }
    return failure;
}

} // namespace

// Lists the variants in document order, so an index into `variants` matches the n-th Variant node.
// One malformed variant fails the whole VPL, and the earlier ones then remain in `variants`, so
// the result has to be checked first. A list with no Variant nodes succeeds and leaves it empty.
int read_firmware_variants(const std::vector<u8> &vpl_text, std::vector<firmware_variant_info> &variants) {
    variants.clear();
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(vpl_text.data(), vpl_text.size());
    if (!parsed) {
        LOG_ERROR(system, "VPL file parse failed, description: {}", parsed.description());
        return install_vpl_unreadable;
    }
    const pugi::xml_node list = doc.child("VariantPackingList");
    if (!list) {
        LOG_ERROR(system, "VPL file does not have variant tracking list");
        return install_vpl_unreadable;
    }
    for (const pugi::xml_node variant : list.children("Variant")) {
        const pugi::xml_node identification = variant.child("VariantIdentification");
        if (!identification) {
            LOG_ERROR(system, "VPL variant does not contain identification!");
            return install_vpl_unreadable;
        }
        const pugi::xml_node description = identification.child("Description");
        if (!description) {
            LOG_ERROR(system, "VPL variant does not contain product description");
            return install_vpl_unreadable;
        }
        firmware_variant_info info;
        info.name = description.text().get();
        // The product code is optional: "Phone" with code "0123" is shown as "Phone (0123)", and
        // without a code just as "Phone".
        if (const pugi::xml_node code = identification.child("ProductCode")) {
            info.name += std::string(" (") + code.text().get() + ")";
        }
        const pugi::xml_node files = variant.child("FileList");
        if (!files) {
            LOG_ERROR(system, "VPL variant unable to load FileList node!");
            return install_vpl_unreadable;
        }
        for (const pugi::xml_node file : files.children("File")) {
            // pugixml gives an empty string for a missing node, so a File without a Name, type or
            // subtype is skipped below instead of failing the parse.
            const std::string name = file.child("Name").text().get();
            const std::string subtype = file.child("FileSubType").text().get();
            if (!same_text(file.child("FileType").text().get(), "Binary") || !accepted_subtype(subtype) ||
                name.empty()) {
                continue;
            }
            // `files` and `file_types` run in parallel: install_firmware reads both with one
            // index, so they must grow together.
            info.files.emplace_back(name);
            info.file_types.push_back(same_text(subtype, "Mcu") ? file_type_mcu : file_type_other);
        }
        // Added even when none of its files were accepted; choosing such a variant ends in the
        // nothing-to-install error of install_firmware.
        variants.push_back(std::move(info));
    }
    return install_ok;
}

// Judges the text alone and looks up nothing on disk. Subfolders are allowed: "data/a.fpsx"
// passes, while "/a", "../a", "a//b" and "C:a" are refused.
bool is_vpl_name_confined(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') {
        return false;
    }
    std::size_t start = 0;
    // `<=` lets a trailing separator yield one last empty part: for "data/" the second round
    // starts at 5, the length, and refuses the name. Without a trailing separator, start ends at
    // length + 1 and the loop stops.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (const char c : part) {
            // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
            // be negative and be taken for control characters.
            if (c == ':' || static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// Maps one file's progress onto its slice of a 0 to 100 scale. An empty `progress` gives an empty
// result, so the `if (progress)` tests further down still work.
common::tree_progress file_share_progress(const common::tree_progress &progress, u64 finished, u64 share) {
    if (!progress) {
        return {};
    }
    // Captured by value, so the returned function does not depend on the caller's arguments
    // staying alive.
    return [progress, finished, share](u64 done, u64 total) {
        // With finished 2, share 25 and 1 of 2 done, this is 50 + 12 = 62 of 100. A total of 0
        // adds nothing and avoids a division by zero.
        progress(finished * share + (total == 0 ? 0 : done * share / total), 100);
    };
}

// Unpacks one FPSX file into the dump folders. The caller can pass a budget to share between
// several files; with null, the file gets one based on its own size.
int dump_data_from_fpsx(const firmware::fpsx_header &header, common::ro_stream &fpsx, const host_path &rom_folder,
    const host_path &z_dump_folder, const host_path &c_dump_folder, const common::tree_progress &progress,
    const common::tree_cancel &cancel, output_budget *budget) {
    output_budget own(fpsx.size());
    output_budget &shared = budget ? *budget : own;
    // An unknown type is passed over as a success, so one such file does not stop the rest of the
    // variant.
    if (header.image_type == firmware::fpsx_unknown) {
        if (progress) {
            progress(1, 1);
        }
        return install_ok;
    }
    if (cancel && cancel()) {
        return install_refused;
    }
    // The core goes first, and its partition is added to the same Z: dump only when the core
    // succeeded.
    if (header.image_type == firmware::fpsx_core) {
        const int result = dump_core(header, fpsx, rom_folder, z_dump_folder, progress, cancel, shared);
        // A core file need not carry a partition of its own.
        if (result != install_ok || !firmware::partition_run(header)) {
            return result;
        }
    }
    return dump_partition(header, fpsx, rom_folder, z_dump_folder, c_dump_folder, progress, cancel, shared);
}

// Runs in stages: read the VPL, choose a variant, gather its files, dump each of them, then
// register the result. The device manager is not involved until every file has been dumped, so a
// failure before that only has to clear the dumps and the ROM image.
int install_firmware(device_manager &manager, const host_path &vpl, const host_path &data_storage_folder,
    const host_path &rom_folder, bool isolated_drives, const variant_chooser &choose_variant,
    const common::tree_progress &progress, const common::tree_cancel &cancel) {
    host_path current;
    if (!common::get_current_directory(current)) {
        LOG_ERROR(system, "Can't get current directory!");
        return install_refused;
    }
    // Made absolute first, because the FPSX files are looked up relative to the folder of the VPL.
    const host_path vpl_file = vpl.absolute(current);
    const host_path vpl_folder = vpl_file.parent();

    std::vector<firmware_variant_info> variants;
    {
        common::ro_std_file_stream in(vpl_file);
        if (!in.valid()) {
            LOG_ERROR(system, "Can't open the VPL file {}", vpl_file);
            return install_vpl_unreadable;
        }
        std::vector<u8> text(in.size());
        // A short read counts as a failure, so the parser is not given a partly filled buffer.
        if (in.read(text.data(), text.size()) != text.size()) {
            LOG_ERROR(system, "Can't read the VPL file {}", vpl_file);
            return install_vpl_unreadable;
        }
        if (const int result = read_firmware_variants(text, variants); result != install_ok) {
            return result;
        }
    }

    std::vector<std::string> names;
    for (const auto &variant : variants) {
        names.push_back(variant.name);
    }
    // Without a chooser the first variant is taken. A negative index or one past the end is
    // refused, which also covers index 0 of an empty list.
    const int index = choose_variant ? choose_variant(names) : 0;
    if (index < 0 || static_cast<std::size_t>(index) >= variants.size()) {
        LOG_ERROR(system, "Invalid variant index!");
        return install_refused;
    }

    const firmware_variant_info &variant = variants[static_cast<std::size_t>(index)];
    std::vector<host_path> kept;
    u64 weight = 0;
    u64 input_size = 0;
    for (std::size_t i = 0; i < variant.files.size(); i++) {
        if (!is_vpl_name_confined(variant.files[i].string())) {
            LOG_ERROR(system, "VPL file name {} is refused: it does not stay beside the VPL file", variant.files[i]);
            // A refused or absent file is left out and the installation goes on with the others;
            // only when none remain does it stop below.
            continue;
        }
        const host_path path = vpl_folder.join(variant.files[i]);
        if (common::exists(path)) {
            kept.push_back(path);
            weight += static_cast<u64>(variant.file_types[i]);
            std::error_code ec;
            const auto size = std::filesystem::file_size(path.string(), ec);
            // A file whose size can't be read still gets installed, but adds nothing to the
            // budget.
            input_size += ec ? 0 : static_cast<u64>(size);
        }
    }
    // Each kept file adds at least 1, so zero means none was kept. This also guards the division
    // by `weight` below.
    if (weight == 0) {
        LOG_ERROR(system, "Why is there nothing to install!");
        return install_vpl_unreadable;
    }

    install_folders f;
    f.root = data_storage_folder;
    f.rom_folder = rom_folder;
    f.z_drives = data_storage_folder.join("drives").join("z");
    f.z_dump = f.z_drives.join("temp");
    f.c_dump = data_storage_folder.join("drives").join("temp_c");
    // What a crashed run left there would become part of this device.
    delete_dumps(f);
    common::create_directories(rom_folder);

    // One budget for everything the installation writes, from all its input:
    // no stage takes a budget of its own from what an earlier one wrote.
    output_budget budget(input_size);
    // Rounds down: three files of weight 1 get 33 each and end at 99, and the final report after
    // registration closes the gap.
    const u64 share = 100 / weight;
    for (std::size_t k = 0; k < kept.size(); k++) {
        common::ro_std_file_stream in(kept[k]);
        std::optional<firmware::fpsx_header> header;
        if (in.valid()) {
            header = firmware::read_fpsx_header(in);
        }
        if (!header) {
            LOG_ERROR(system, "FPSX file is corrupted!");
            delete_dumps(f);
            delete_rom(f);
            return install_fpsx_unreadable;
        }
        const int result = dump_data_from_fpsx(*header, in, rom_folder, f.z_dump, f.c_dump,
            file_share_progress(progress, k, share), cancel, &budget);
        // The files build up one device together, so a failure in any of them discards what the
        // earlier ones dumped.
        if (result != install_ok) {
            delete_dumps(f);
            delete_rom(f);
            return result;
        }
    }

    const int result = register_firmware(manager, f, isolated_drives);
    if (result == install_ok && progress) {
        progress(1, 1);
    }
    return result;
}

} // namespace tavrin::loader
