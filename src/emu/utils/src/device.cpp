/*
 * Keeps the list of installed devices in step with devices.yml and with the folders that belong to
 * each device. Constructing a device_manager runs load_devices, which drops unusable entries,
 * deletes the storage of those marked for deletion, hands the rest to add_new_device and writes
 * the file back. Changes to the list and to the current index happen under one non-recursive
 * mutex, so get and save_devices_locked, which run inside it, do not take it themselves. Folder
 * deletion goes through delete_inside_storage, which refuses a target that does not resolve to a
 * place under drives, roms or cache.
 */
#include <utils/device.h>

#include <config/files.h>

#include <common/algorithm.h>
#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>
#include <config/config.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace tavrin {

namespace {

constexpr const char *devices_file_name = "devices.yml";

// A code as it can go into a log line: control bytes escaped, long ones cut.
std::string printable_code(std::string_view code) {
    std::string out;
    for (const char c : code.substr(0, 80)) {
        // Through plain char, bytes from 0x80 up could be negative and would pass the test below
        // as control bytes; unsigned, they are copied as they are.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    // The cut counts bytes of the code before escaping: 300 letters give the first 80 and then
    // "... (300 bytes)".
    if (code.size() > 80) {
        out += fmt::format("... ({} bytes)", code.size());
    }
    return out;
}

// The text of a scalar node, nullopt for a map, a list or a missing key. yaml-cpp throws when the
// node of a missing key is asked for its type, so IsScalar has to stay inside the try.
std::optional<std::string> read_scalar(const YAML::Node &node) {
    try {
        if (node.IsScalar()) {
            return node.as<std::string>();
        }
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

// Anything that is not a scalar yaml-cpp can read as a bool counts as false, so a garbled
// pending-deletion value never deletes a device's storage.
bool read_flag(const YAML::Node &node) {
    try {
        if (node.IsScalar()) {
            return node.as<bool>();
        }
    } catch (const std::exception &) {
    }
    return false;
}

// The stored UID wins when it is a non-zero signed 32-bit number; otherwise the product table is
// asked, and 0 stays for a product it does not know. For example 4294967295 does not fit s32, so
// the conversion throws and RM-506 gets its UID from the table.
u32 read_machine_uid(const YAML::Node &node, const std::string &firmware_code) {
    u32 uid = 0;
    try {
        if (node.IsScalar()) {
            uid = static_cast<u32>(node.as<s32>());
        }
    } catch (const std::exception &) {
        uid = 0;
    }
    if (uid == 0) {
        // The lookup uses the lower-case code, so the keys of the table have to be lower case.
        const auto found = DEVICE_UID_MAP.find(common::lowercase_string(firmware_code));
        if (found != DEVICE_UID_MAP.end()) {
            uid = found->second;
        }
    }
    return uid;
}

// The leading decimal number of a languages.txt line, when it has one that
// fits a language code.
std::optional<u32> language_code_of(const std::string &line) {
    // strtoll leaves end at start when it found no digits, and reports overflow only through
    // errno, which therefore has to be cleared first. Base 10 keeps "05d" at 5 instead of treating
    // the leading zero as octal.
    const char *start = line.c_str();
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || value < 0 || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<u32>(value);
}

// Appends the codes in file order and sets default_language from a marked line. Both outputs keep
// the caller's values when the file cannot be opened, and add_new_device then fills in its own.
void read_languages(const host_path &file, std::vector<u32> &languages, s32 &default_language) {
    if (common::get_file_type(file) != common::file_type::regular || !std::ifstream(file.string())) {
        LOG_ERROR(system, "Fail to load languages.txt file! (Searched path: {}).", file);
        return;
    }
    common::dynamic_ifile in(file);
    std::string line;
    while (in.getline(line)) {
        // An empty line ends the list, while one holding only a carriage return is skipped:
        // "01\n\n02,d\n" gives just 1, but "01\r\n\r\n02,d\r\n" gives 1 and 2.
        if (line.empty() || line[0] == '\0') {
            break;
        }
        if (line == "\r\n" || line == "\n" || line == "\r") {
            continue;
        }
        const std::optional<u32> code = language_code_of(line);
        if (!code) {
            LOG_WARN(system, "Line without a language code in {}: {}", file, line);
            continue;
        }
        // A comma or a "d" anywhere in the line marks the default language. A later marked line
        // overrides an earlier one.
        if (line.find(',') != std::string::npos || line.find('d') != std::string::npos) {
            default_language = static_cast<s32>(*code);
        }
        languages.push_back(*code);
    }
}

// The path with its parent folder resolved through links (the last component
// itself is kept, so that a link there is only ever removed, not followed).
std::optional<fs::path> resolve_parent(const fs::path &path) {
    // weakly_canonical resolves the part that exists and keeps the rest, so a target that was
    // never created still gets a comparable path.
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) {
        return std::nullopt;
    }
    return (parent / path.filename()).lexically_normal();
}

// Follows links in the last component too, unlike resolve_parent. It is used for the allowed
// folders, so that a drives folder which is itself a link is compared by its real place.
std::optional<fs::path> resolve_whole(const fs::path &path) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved.lexically_normal();
}

// Empty parts, such as the one a trailing slash leaves, and "." are dropped, since they would
// upset the count and the comparison in strictly_inside.
std::vector<std::string> components(const fs::path &path) {
    std::vector<std::string> parts;
    for (const auto &part : path) {
        if (!part.empty() && part != ".") {
            parts.push_back(part.string());
        }
    }
    return parts;
}

// Compares whole components rather than text, so /data/roms2/x is not inside /data/roms. The base
// itself is not inside either, which keeps drives, roms and cache from being deleted as a whole.
// Both paths must already be resolved.
bool strictly_inside(const fs::path &path, const fs::path &base) {
    const auto inner = components(path);
    const auto outer = components(base);
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// With a trailing slash, filename() would be empty and the last folder would count as the parent,
// so resolve_parent would follow a link there. A lone "/" is kept.
std::string without_trailing_separators(std::string text) {
    while (text.size() > 1 && is_separator(text.back())) {
        text.pop_back();
    }
    return text;
}

} // namespace

bool is_valid_firmware_code(std::string_view code) {
    if (code.empty() || code.size() > max_firmware_code_length || code == "." || code == "..") {
        return false;
    }
    // The length of 4 is given so that the NUL belongs to the set; from the bare literal the view
    // would end before it.
    if (code.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
        return false;
    }
    // A lone letter would name a shared drive's folder under drives/.
    if (code.size() == 1 && ((code[0] >= 'a' && code[0] <= 'z') || (code[0] >= 'A' && code[0] <= 'Z'))) {
        return false;
    }
    return true;
}

device::device(epocver ver, std::string firmware_code, std::string manufacturer, std::string model)
    : ver(ver)
    , firmware_code(std::move(firmware_code))
    , manufacturer(std::move(manufacturer))
    , model(std::move(model)) {
}

// The answer is worked out at the first call and kept in bit 0 of flags, so a later change of
// firmware_code would not be noticed. The whole code has to match, ignoring case.
bool device::is_s80() const {
    if (!flags_initialised) {
        for (const char *code : S80_DEVICES_FIRMCODE) {
            if (common::compare_ignore_case(firmware_code.c_str(), code) == 0) {
                flags |= 1;
                break;
            }
        }
        flags_initialised = 1;
    }
    return flags & 1;
}

host_path device_isolated_drives_folder(const std::string &firmware_code) {
    return host_path("drives/" + common::lowercase_string(firmware_code) + "/");
}

// The drive number counts from 'a': 2 gives "c". An isolated device has its own letters, as in
// drives/rm-505/c/, while the others share drives/c/.
host_path device_drive_folder(const std::string &firmware_code, bool isolated, drive_number drive) {
    const std::string letter(1, static_cast<char>('a' + static_cast<int>(drive)));
    if (isolated) {
        return host_path("drives/" + common::lowercase_string(firmware_code) + "/" + letter + "/");
    }
    return host_path("drives/" + letter + "/");
}

// Everything on disk that belongs to one device, relative to the storage root. With four shared
// folders on each of c, d and e this makes 3 + 3 * 4 = 15 paths. A new per-device folder has to be
// listed here, or deleting a device leaves it behind.
std::vector<host_path> per_device_storage_paths(const std::string &firmware_code) {
    const std::string fw = common::lowercase_string(firmware_code);
    std::vector<host_path> paths;
    paths.reserve(3 + 3 * SHARED_DRIVE_DIRS.size());
    paths.emplace_back("drives/z/" + fw + "/");
    paths.emplace_back("drives/" + fw + "/");
    paths.emplace_back("roms/" + fw + "/");
    for (const char letter : {'c', 'd', 'e'}) {
        for (const char *dir : SHARED_DRIVE_DIRS) {
            paths.emplace_back(std::string("drives/") + letter + "/" + dir + fw + "/");
        }
    }
    return paths;
}

// The target is judged by where its parent really lies, not by its spelling, so ".." parts and
// linked parents cannot lead out of the three folders. An unresolvable parent counts as outside.
bool delete_inside_storage(const host_path &root, const host_path &target) {
    const fs::path base(root.string());
    const auto resolved = resolve_parent(fs::path(without_trailing_separators(target.string())));
    bool inside = false;
    if (resolved) {
        for (const char *folder : {"drives", "roms", "cache"}) {
            const auto allowed = resolve_whole(base / folder);
            inside = inside || (allowed && strictly_inside(*resolved, *allowed));
        }
    }
    if (!inside) {
        LOG_ERROR(system, "Not deleting {}: it does not lie inside the device folders", target);
        return false;
    }
    // A plain file (a scratch image, a leftover) goes as itself; the folder
    // deletion removes a link without following it.
    std::error_code ec;
    // symlink_status does not follow links, so a link to a file is not "regular" here and takes
    // the folder branch, as a missing target does.
    const bool plain_file = fs::symlink_status(*resolved, ec).type() == fs::file_type::regular;
    if (plain_file ? !common::remove(host_path(resolved->string()))
                   : !common::delete_folder(host_path(resolved->string()))) {
        LOG_ERROR(system, "Failed to delete {}", target);
        return false;
    }
    return true;
}

bool delete_device_storage(const host_path &root, const std::string &firmware_code) {
    if (!is_valid_firmware_code(firmware_code)) {
        LOG_ERROR(system, "Refusing to delete the storage of a device with the firmware code \"{}\"",
            printable_code(firmware_code));
        return false;
    }
    bool complete = true;
    for (const host_path &relative : per_device_storage_paths(firmware_code)) {
        // The deletion stands before the && so that it runs for each path even after an earlier
        // one failed; the other way round the first failure would skip the rest.
        complete = delete_inside_storage(root, root.join(relative)) && complete;
    }
    return complete;
}

device_manager::device_manager(config::state *conf)
    : conf(conf) {
    load_devices();
}

// Empty without a configuration; callers test for that before they join a name to it.
host_path device_manager::data_storage() const {
    if (!conf) {
        return host_path();
    }
    return runtime_resource_path(conf->data_storage);
}

void device_manager::load_devices() {
    {
        // The guard ends with this block because add_new_device and save_devices below lock the
        // same mutex, and holding it across them would deadlock.
        const std::lock_guard<std::mutex> guard(lock);
        devices.clear();
    }

    const host_path storage = data_storage();
    std::optional<std::string> text;
    if (!storage.empty()) {
        try {
            text = config::read_whole_file(storage.join(devices_file_name));
        } catch (const std::exception &) {
            text.reset();
        }
    }
    if (!text) {
        LOG_ERROR(system, "Devices file not found (or is invalid)!");
        return;
    }

    YAML::Node root;
    try {
        root = YAML::Load(*text);
    } catch (const std::exception &) {
        // Leaving before save_devices keeps the text that could not be parsed on disk.
        return;
    }
    // An empty file loads as null and is taken as a map without devices.
    if (!root.IsMap() && !root.IsNull()) {
        // Rewriting would throw away whatever the user has there.
        LOG_ERROR(system, "Devices file does not hold a map of devices; nothing loaded");
        return;
    }

    for (const auto &entry : root) {
        const std::optional<std::string> code = read_scalar(entry.first);
        if (!code || !is_valid_firmware_code(*code)) {
            LOG_ERROR(system, "Skipping a device entry with an unusable firmware code \"{}\"",
                printable_code(code.value_or(std::string())));
            continue;
        }
        const YAML::Node value = entry.second;
        std::optional<std::string> manufacturer, model, platver;
        if (value.IsMap()) {
            manufacturer = read_scalar(value["manufacturer"]);
            model = read_scalar(value["model"]);
            platver = read_scalar(value["platver"]);
        }
        if (!manufacturer || !model || !platver) {
            LOG_ERROR(system, "Skipping the device entry {}: manufacturer, model or platver missing", *code);
            continue;
        }
        const epocver ver = string_to_epocver(platver->c_str());
        const u32 machine_uid = read_machine_uid(value["machine-uid"], *code);

        // Deletion is put off to the next load. The entry is not added to the list, so
        // save_devices at the end also drops it from the file.
        if (read_flag(value["pending-deletion"])) {
            delete_device_storage(storage, *code);
            continue;
        }
        add_new_device(*code, *model, *manufacturer, ver, machine_uid, read_flag(value["isolated-drives"]));
    }

    // Brings the file to the form the emitter gives it, without the entries skipped above.
    save_devices();
}

bool device_manager::save_devices() {
    const std::lock_guard<std::mutex> guard(lock);
    return save_devices_locked();
}

// The caller must hold the lock. The whole file is rewritten from the list, and the text is
// complete before the disk is touched, so an emitter error leaves the old file alone.
bool device_manager::save_devices_locked() {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const device &dvc : devices) {
        const char *platver = epocver_to_string(dvc.ver);
        out << YAML::Key << dvc.firmware_code << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "platver" << YAML::Value << (platver ? platver : "");
        out << YAML::Key << "manufacturer" << YAML::Value << dvc.manufacturer;
        // Repeats the map key; load_devices takes the code from the key and does not read this
        // one.
        out << YAML::Key << "firmcode" << YAML::Value << dvc.firmware_code;
        out << YAML::Key << "model" << YAML::Value << dvc.model;
        out << YAML::Key << "machine-uid" << YAML::Value << dvc.machine_uid;
        out << YAML::Key << "isolated-drives" << YAML::Value << dvc.isolated_drives;
        if (dvc.pending_deletion) {
            out << YAML::Key << "pending-deletion" << YAML::Value << true;
        }
        out << YAML::EndMap;
    }
    out << YAML::EndMap;

    if (!out.good()) {
        LOG_ERROR(system, "Failed to write the devices file: {}", out.GetLastError());
        return false;
    }
    const host_path storage = data_storage();
    if (storage.empty()) {
        LOG_ERROR(system, "Failed to write the devices file: no data storage folder");
        return false;
    }
    std::string text = out.c_str();
    text += '\n';
    return config::write_file_replacing(storage.join(devices_file_name), text, 0644);
}

// Changes only the list in memory (and makes the isolated folder); the caller saves. The ROM drive
// has to be in place beforehand, since the languages are read from it here.
int device_manager::add_new_device(const std::string &firmware_code, const std::string &model,
    const std::string &manufacturer, epocver ver, u32 machine_uid, bool isolated) {
    const std::lock_guard<std::mutex> guard(lock);
    if (!is_valid_firmware_code(firmware_code)) {
        LOG_ERROR(system, "Refusing a device with the firmware code \"{}\"", printable_code(firmware_code));
        return add_bad_firmware_code;
    }
    // The comparison is exact, so a code that differs only in case is a second device.
    if (get(firmware_code)) {
        LOG_ERROR(system, "Device already installed ({})!", firmware_code);
        return add_already_installed;
    }

    const host_path storage = data_storage();
    const host_path rom_drive = storage.join("drives/z/" + common::lowercase_string(firmware_code) + "/");
    const std::u16string_view languages_file =
        ver < epocver::epoc81b ? u"system\\bootdata\\languages.txt" : u"resource\\bootdata\\languages.txt";
    const host_path languages_path = rom_drive.resolve_guest(languages_file);

    std::vector<u32> languages;
    s32 default_language = -1;
    read_languages(languages_path, languages, default_language);
    if (languages.empty()) {
        LOG_WARN(system, "No language is specified, adding English to prevent empty");
        languages.push_back(1);
    }
    // Without a marked line the first language is the default: "01\n02\n" gives 1.
    if (default_language == -1) {
        default_language = static_cast<s32>(languages.front());
    }

    device dvc(ver, firmware_code, manufacturer, model);
    dvc.languages = std::move(languages);
    dvc.default_language = default_language;
    dvc.machine_uid = machine_uid;
    dvc.isolated_drives = isolated;

    if (isolated) {
        common::create_directories(storage.join(device_isolated_drives_folder(firmware_code)));
    }
    devices.push_back(std::move(dvc));
    return add_ok;
}

bool device_manager::delete_storage_folder(const host_path &folder) const {
    const host_path storage = data_storage();
    return !storage.empty() && delete_inside_storage(storage, folder);
}

// Takes no lock, because add_new_device and mark_for_deletion call it while holding it. The
// pointer leads into the list and must not be kept across changes to it.
device *device_manager::get(const std::string &firmware_code) {
    const auto found = std::find_if(devices.begin(), devices.end(),
        [&](const device &dvc) { return dvc.firmware_code == firmware_code; });
    return found == devices.end() ? nullptr : &*found;
}

device *device_manager::get(u8 index) {
    return index < devices.size() ? &devices[index] : nullptr;
}

device *device_manager::get_current() {
    if (current < 0 || static_cast<std::size_t>(current) >= devices.size()) {
        return nullptr;
    }
    return &devices[static_cast<std::size_t>(current)];
}

bool device_manager::set_current(u8 index) {
    const std::lock_guard<std::mutex> guard(lock);
    if (index >= devices.size()) {
        return false;
    }
    current = index;
    return true;
}

bool device_manager::set_current(const std::string &firmware_code) {
    const std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = 0; i < devices.size(); i++) {
        if (devices[i].firmware_code == firmware_code) {
            current = static_cast<s32>(i);
            return true;
        }
    }
    return false;
}

void device_manager::clear() {
    const std::lock_guard<std::mutex> guard(lock);
    devices.clear();
}

// Sets the flag and writes the file at once; the folders stay until load_devices next meets the
// entry.
bool device_manager::mark_for_deletion(const std::string &firmware_code) {
    const std::lock_guard<std::mutex> guard(lock);
    device *dvc = get(firmware_code);
    if (!dvc) {
        return false;
    }
    dvc->pending_deletion = true;
    save_devices_locked();
    return true;
}

// Takes the device off the list only; its storage is not touched.
bool device_manager::delete_device(const std::string &firmware_code, bool save) {
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = std::find_if(devices.begin(), devices.end(),
        [&](const device &dvc) { return dvc.firmware_code == firmware_code; });
    if (found == devices.end()) {
        return false;
    }
    // Removing an entry before the current one shifts the list down, so the index moves with it to
    // keep naming the same device.
    if (found - devices.begin() < current) {
        current--;
    }
    devices.erase(found);
    if (save) {
        save_devices_locked();
    }
    // When the current device was the last in the list, the new last one takes over; an empty list
    // gives -1, for which get_current returns null. The cast turns a negative index into a huge
    // one, so it is caught here too.
    if (static_cast<u32>(current) >= devices.size()) {
        current = static_cast<s32>(devices.size()) - 1;
    }
    return true;
}

} // namespace tavrin
