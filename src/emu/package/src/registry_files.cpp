// Loading the registry from its files on the registry drive, the ROM stubs
// marker, stored controllers and the migration of the legacy YAML list.
//
// Threads: the owner's (see manager.h).
#include <package/manager.h>
#include <package/target.h>

#include <common/algorithm.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>
#include <config/config.h>
#include <loader/sis_fields.h>
#include <system/epoc/uid.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>

namespace tavrin::manager {

namespace {

// Fills the in-memory registry_ from the .reg files below the registry drive's parent folder and
// reads back the .ctl controllers stored beside them. load_registries sets the order: clear
// registry_, settle an interrupted installation, take in the files that load_registry_file
// accepts, then install the ROM stubs if Z:\stubcached is missing. The settling uses the journal
// path that install_record derives for the current device. migrate_legacy_registries is a separate
// entry point that turns old YAML items into package objects, hands them to add_package and then
// deletes its sources. Without io_ these steps do nothing.
constexpr int open_read_binary = open_mode_read | open_mode_binary;

std::u16string u16(const std::string &text) {
    return common::utf8_to_ucs2(text);
}

// The entries of a guest folder of one kind (directories or files).
std::vector<entry_info> list_entries(io_system &io, const guest_path &pattern, bool directories) {
    std::vector<entry_info> found;
    auto dir = io.open_dir(pattern, epoc::uid_type{}, directories ? dir_attr_dir : dir_attr_file);
    if (!dir) {
        return found;
    }
    while (auto entry = dir->get_next_entry()) {
        // The kind is tested again on the entry itself, so one of the other kind that the
        // attribute filter lets through is dropped. A folder that cannot be opened reads as empty.
        if ((entry->type == 1) == directories) {
            found.push_back(std::move(*entry));
        }
    }
    return found;
}

// Gives nullopt when the file cannot be opened and an empty string when it opens but holds
// nothing, so callers can tell the two apart.
std::optional<std::string> read_host_file(const host_path &path) {
    FILE *f = common::open_c_file(path, "rb");
    if (!f) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

} // namespace

std::optional<package::object> package_registry::load_registry_file(
    const guest_path &path, const std::u16string &folder_name) {
    auto f = io_->open_file(path, open_read_binary);
    if (!f) {
        return std::nullopt;
    }
    const u64 size = f->size();
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > max_registry_file_size) {
        LOG_ERROR(packages, "Registry file is too large (path: {})!", path.utf8());
        return std::nullopt;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size), 0);
    const s64 got = bytes.empty() ? 0 : f->read_file(bytes.data(), 1, static_cast<u32>(bytes.size()));
    f->close();
    if (got != static_cast<s64>(bytes.size())) {
        LOG_ERROR(packages, "Registry file can not be fully loaded! (path: {})!", path.utf8());
    }
    package::object obj;
    if (!package::read_object(bytes, obj)) {
        LOG_ERROR(packages, "Registry file holds a list longer than its bytes, skipped (path: {})", path.utf8());
        return std::nullopt;
    }
    // A record stored under another UID or index would shadow that entry.
    const std::u16string want_folder = u16(fmt::format("{:08x}", obj.uid));
    // The index is printed as unsigned with eight digits: index 1 must lie in 00000001.reg, and -1
    // would read ffffffff.reg. Letter case is ignored in the comparison below.
    const std::u16string want_name = u16(fmt::format("{:08x}.reg", static_cast<u32>(obj.index)));
    if (common::compare_ignore_case(folder_name, want_folder) != 0 ||
        common::compare_ignore_case(path.filename().text(), want_name) != 0) {
        LOG_ERROR(packages, "Registry file {} does not hold the entry its name gives, skipped", path.utf8());
        return std::nullopt;
    }
    return obj;
}

host_path package_registry::install_record() const {
    if (!conf_) {
        return {};
    }
    const auto drive = io_ ? io_->get_drive_entry(registry_drive_) : std::nullopt;
    if (!drive) {
        return conf_->data_storage.join("install-journal.txt");
    }
    // One record per device, named by the device's drive folder (as it lies
    // below the data folder, which may move): another device's start could
    // not put its steps right, only drop them with the kept copies for good.
    std::string folder = drive->real_path.string();
    // The slash added to the root keeps "data" from matching "database/c". With root "data/", the
    // drive folder "data/drives/c" is hashed as "drives/c"; a drive folder outside the root is
    // hashed by its whole path.
    std::string root = conf_->data_storage.string();
    if (!root.empty() && root.back() != '/') {
        root += '/';
    }
    if (folder.rfind(root, 0) == 0) {
        folder.erase(0, root.size());
    }
    // 64-bit FNV-1a, written out because the name must come out the same in the next run for the
    // record to be found; std::hash does not promise that.
    u64 hash = 0xcbf29ce484222325ull;
    for (const char c : folder) {
        hash = (hash ^ static_cast<u8>(c)) * 0x100000001b3ull;
    }
    return conf_->data_storage.join(fmt::format("install-journal-{:016x}.txt", hash));
}

void package_registry::settle_unfinished_install() {
    const host_path record = install_record();
    if (io_ && !record.empty()) {
        package::settle_install_record(*io_, record);
    }
}

void package_registry::load_registries() {
    registry_.clear();
    if (!io_) {
        return;
    }
    // Files of an installation the host did not finish are put right before
    // the registry is read.
    settle_unfinished_install();
    const guest_path parent = get_virtual_registry_parent_folder(registry_drive_);
    if (!io_->is_directory(parent)) {
        // Not a reason to return: a device without a registry folder still goes on to the stub
        // check below.
        LOG_INFO(packages, "Registry folder is unavailable!");
    } else {
        for (const auto &folder : list_entries(*io_, parent, true)) {
            const guest_path folder_path = parent.join(folder.name.text() + u"\\");
            for (const auto &file : list_entries(*io_, folder_path.join(u"*.reg"), false)) {
                if (auto obj = load_registry_file(folder_path.join(file.name.text()), folder.name.text())) {
                    // The UID serves as both hint and key. Hinting at upper_bound puts the record
                    // behind those already held under the same UID, so they stay in the order
                    // their files were listed.
                    const u32 uid = obj->uid;
                    registry_.emplace_hint(registry_.upper_bound(uid), uid, std::move(*obj));
                }
            }
        }
    }

    const guest_path marker(std::u16string(1, drive_to_char16(drive_z)) + u":\\stubcached");
    if (!io_->exist(marker)) {
        install_sis_stubs();
        // Only the marker's existence counts, so it is created empty. If it cannot be created, the
        // stubs are installed again at the next load.
        if (auto host = io_->get_raw_path(marker)) {
            if (FILE *f = common::open_c_file(*host, "wb+")) {
                std::fclose(f);
            }
        }
    }
}

void package_registry::install_sis_stubs() {
    if (!io_) {
        return;
    }
    // Goes from Z: down to A:, skipping drives that are not mounted. The counter is a signed int
    // so that it can step below drive_a and end the loop.
    for (int d = drive_z; d >= drive_a; d--) {
        const auto drv = static_cast<drive_number>(d);
        if (!io_->get_drive_entry(drv)) {
            continue;
        }
        std::u16string folder(1, drive_to_char16(drv));
        folder += u":\\system\\install\\";
        const guest_path install_folder(folder);
        for (const auto &file : list_entries(*io_, install_folder, false)) {
            if (auto host = io_->get_raw_path(install_folder.join(file.name.text()))) {
                // The result is not looked at, so a stub that fails to install does not keep the
                // following ones from being tried.
                install_package(host->utf16(), drv, {}, {}, true, true);
            }
        }
    }
}

bool package_registry::controller(u32 uid, s32 index, u32 number, loader::sis_controller &out) {
    if (!io_) {
        return false;
    }
    const guest_path path = get_virtual_registry_folder(registry_drive_, uid)
                                .join(u16(fmt::format("{:08x}_{:04x}.ctl", static_cast<u32>(index), number)));
    auto f = io_->open_file(path, open_read_binary);
    if (!f) {
        return false;
    }
    // The file is a controller field whose type word is absent.
    auto stream = std::make_shared<ro_file_stream>(f.get());
    // The stream is built on the raw pointer of f, so f has to stay alive until parsing is done.
    loader::sis_parser parser(stream);
    loader::sis_controller parsed = parser.parse_controller(true);
    if (parser.failed()) {
        LOG_ERROR(packages, "Stored controller {} does not parse: {}", path.utf8(), parser.error());
        return false;
    }
    // Assigned only after the parser reports no failure, so the caller's object is left as it was
    // when false is returned.
    out = std::move(parsed);
    return true;
}

void package_registry::migrate_legacy_registries() {
    if (!conf_ || !io_) {
        return;
    }
    const host_path list_path = conf_->data_storage.join("apps_registry.yml");
    const host_path files_folder = conf_->data_storage.join("packages");
    const auto text = common::exists(list_path) ? read_host_file(list_path) : std::nullopt;
    if (!text) {
        return;
    }
    try {
        const YAML::Node root = YAML::Load(*text);
        if (!root.IsSequence()) {
            LOG_ERROR(packages, "The legacy package list is not a sequence, kept as it is");
            return;
        }
        for (const auto &item : root) {
            package::object obj;
            // A missing or mistyped field throws a YAML::Exception here. The handler returns
            // before the deletions at the end, so the old list stays on disk.
            const int drive = item["drive"].as<int>();
            obj.uid = item["uid"].as<u32>();
            obj.package_name = u16(item["name"].as<std::string>());
            obj.vendor_name = u16(item["vendor"].as<std::string>());
            // One bit per drive number: drive 4 gives 0x10. The remainder keeps the shift below
            // 32, since shifting by the full width or more is undefined.
            obj.drives = 1u << (static_cast<u32>(drive) % 32);
            obj.current_drives = obj.drives;
            obj.version.major = 1;
            obj.removable = 1;
            obj.format_major = 5;
            obj.format_minor = 4;
            obj.reserved_flag = 1;
            obj.languages = {1};

            // Named by the UID in hex without padding, unlike the registry folders: 0x1234 gives
            // 1234.txt here but 00001234 there.
            const host_path file_list = files_folder.join(fmt::format("{:x}.txt", obj.uid));
            if (const auto lines = common::exists(file_list) ? read_host_file(file_list) : std::nullopt) {
                std::size_t start = 0;
                // Takes one line per pass, and the last needs no newline: "a\nb" gives "a" with
                // start moving to 2, then "b" with start moving to 4, past the size of 3.
                while (start < lines->size()) {
                    std::size_t end = lines->find('\n', start);
                    if (end == std::string::npos) {
                        end = lines->size();
                    }
                    const auto target = guest_path::try_from_utf8(lines->substr(start, end - start));
                    start = end + 1;
                    if (!target || target->empty()) {
                        continue;
                    }
                    package::file_description file;
                    file.target = *target;
                    file.operation = 1;
                    const auto info = io_->get_entry_info(*target);
                    file.length = info ? info->size : 0;
                    // Taken from the list's length, so lines skipped above leave no gap in the
                    // numbering.
                    file.index = static_cast<u32>(obj.file_descriptions.size());
                    obj.file_descriptions.push_back(std::move(file));
                }
            }
            add_package(obj, nullptr);
        }
    } catch (const YAML::Exception &e) {
        LOG_ERROR(packages, "The legacy package list is unreadable, kept as it is: {}", e.what());
        return;
    }
    // Reached only once the whole list has been read. With apps_registry.yml gone, a later call
    // returns at the check for its text.
    common::delete_folder(files_folder);
    common::remove(list_path);
}

} // namespace tavrin::manager
