// Skin settings and skin folders.
//
// Threads: OS thread, under the kernel lock.
#include <services/ui/skin/settings.h>

#include <services/centralrepo/centralrepo.h>
#include <services/centralrepo/repo.h>

#include <common/cvt.h>
#include <common/epocver.h>
#include <common/log.h>
#include <vfs/vfs.h>

#include <fmt/format.h>

#include <algorithm>

namespace tavrin::epoc {

namespace {

// Both folders start with a backslash and no drive; drive_root supplies the "c:" in front. Below
// them comes the name made by pid_to_string, so pid {0x1234, 0} on drive C is sought in the import
// folder's subfolder 00001234.
constexpr const char16_t *import_folder = u"\\private\\10207114\\import\\";
constexpr const char16_t *resource_folder = u"\\resource\\skins\\";

// An unsigned number in `base`, stopping at the first character that is
// not one of its digits; wraps like the guest's 32-bit parse.
u32 parse_unsigned(std::string_view text, int base) {
    u32 value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        }
        // A letter can be a digit in one base and the end of the number in another: "12f" gives
        // 0x12F in base 16 but 12 in base 10. Empty text, or text starting with another character,
        // gives 0.
        if (digit < 0 || digit >= base) {
            break;
        }
        // Unsigned arithmetic, so overflow drops the high bits: "100000001" in base 16 gives 1.
        value = value * static_cast<u32>(base) + static_cast<u32>(digit);
    }
    return value;
}

// Eight digits hold the first half of a pid, sixteen hold both. Either letter case is accepted,
// and a match guarantees plain ASCII, so the name keeps its length when converted to UTF-8.
bool hex_name(const std::u16string &name) {
    return (name.size() == 8 || name.size() == 16) && std::all_of(name.begin(), name.end(), [](char16_t c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

std::u16string drive_root(drive_number drive) { return std::u16string{drive_to_char16(drive), u':'}; }

bool mounted(io_system *io, drive_number drive) { return io->get_drive_entry(drive).has_value(); }

// Accepts null, so the result of find_entry can be passed directly.
bool is_integer(const central_repo_entry *entry) {
    return entry && entry->data.type == central_repo_entry_type::integer;
}

} // namespace

// Eight lowercase hex digits per half, the second half only when nonzero: {0x1234, 0} becomes
// "00001234" and {0x1234, 5} becomes "0000123400000005". The casts keep a negative half from being
// printed with a minus sign.
std::u16string pid_to_string(const skin_pid &pid) {
    std::string text = fmt::format("{:0>8x}", static_cast<u32>(pid.first));
    if (pid.second != 0) {
        text += fmt::format("{:0>8x}", static_cast<u32>(pid.second));
    }
    return common::utf8_to_ucs2(text);
}

// Parses the text form of a pid. With whole set, the entire text is one number and the second half
// is 0; otherwise text longer than eight characters is split after the eighth.
bool read_pid(const central_repo_entry *entry, skin_pid &pid, int base, bool whole) {
    pid.second = 0;
    if (!entry || entry->data.type != central_repo_entry_type::string) {
        LOG_ERROR(service_ui, "Data of entry PID is not buffer. Reading PID failed!");
        return false;
    }
    const std::string &bytes = entry->data.str_value;
    // The repository string holds UTF-16 as raw bytes, low byte first: 0x34 0x00 is the character
    // '4'. A trailing odd byte is dropped by the division.
    std::u16string wide(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); i++) {
        // The casts to u8 matter where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and spoil the high half.
        wide[i] = static_cast<char16_t>(static_cast<u8>(bytes[2 * i]) | (static_cast<u8>(bytes[2 * i + 1]) << 8));
    }
    const std::string text = common::ucs2_to_utf8(wide);
    // Decimal text needs whole, as a 32-bit value can take ten digits and would be cut in two.
    // Split hex text such as "0000123400000005" gives first 0x1234 and second 5.
    if (whole || text.size() <= 8) {
        pid.first = static_cast<int>(parse_unsigned(text, base));
    } else {
        pid.first = static_cast<int>(parse_unsigned(std::string_view(text).substr(0, 8), base));
        pid.second = static_cast<int>(parse_unsigned(std::string_view(text).substr(8), base));
    }
    return true;
}

akn_ss_settings::akn_ss_settings(io_system *io, central_repo_server *cenrep)
    : cenrep_(cenrep)
    , io_(io) {
    // Returns before read_all, so no repository is loaded and no value is read from one.
    if (!cenrep) {
        LOG_WARN(service_ui, "Central repository server not provided. Configuration will be tough");
        return;
    }
    devices_ = cenrep->get_devices();
    ui_repo_ = cenrep->load_repo_with_lookup(io, devices_, ui_settings_repo_uid);
    skin_repo_ = cenrep->load_repo_with_lookup(io, devices_, skin_settings_repo_uid);
    anim_repo_ = cenrep->load_repo_with_lookup(io, devices_, anim_settings_repo_uid);
    read_all();
}

// Takes repositories that are already loaded, and any of them may be null. No central repository
// server is involved, so write_back saves through the repository itself.
akn_ss_settings::akn_ss_settings(central_repo *ui, central_repo *skins, central_repo *anim, io_system *io,
    device_manager *devices)
    : ui_repo_(ui)
    , skin_repo_(skins)
    , anim_repo_(anim)
    , io_(io)
    , devices_(devices) {
    read_all();
}

// The reads are independent: one that fails does not stop those after it. This is not purely a
// read, since disable_anim_background may change a setting and save it.
void akn_ss_settings::read_all() {
    if (read_default_skin_id()) {
        LOG_INFO(service_ui, "Default skin UID: 0x{:X}, timestamp: {}", static_cast<u32>(default_skin_pid_.first),
            default_skin_pid_.second);
    }
    if (read_active_skin_id()) {
        LOG_INFO(service_ui, "Active skin UID: 0x{:X}, timestamp: {}", static_cast<u32>(active_skin_pid_.first),
            active_skin_pid_.second);
    }
    read_ah_mirroring_active();
    read_highlight_anim_enabled();
    disable_anim_background();
    LOG_INFO(service_ui, "Arabic/hebrew mirroring active: {}", ah_mirroring_active_ ? "True" : "False");
    LOG_INFO(service_ui, "Highlight anim enabled: {}", highlight_anim_enabled_ ? "True" : "False");
}

void akn_ss_settings::write_back(central_repo *repo) {
    // Without a file system or device manager nothing reaches disk, yet the entry already changed
    // in memory keeps its new value.
    if (!repo || !io_ || !devices_) {
        return;
    }
    // Past the server's record a later write of the old value would be
    // skipped as unchanged, and the file would keep this one.
    const bool written = cenrep_ ? cenrep_->write_repo_if_changed(io_, devices_, *repo)
                                 : repo->write_changes(io_, devices_);
    if (!written) {
        LOG_ERROR(service_ui, "Can't write the settings of repository 0x{:X}", repo->uid);
    }
}

bool akn_ss_settings::read_default_skin_id() {
    if (!skin_repo_) {
        LOG_ERROR(service_ui, "Skin repository failed to load!");
        return false;
    }
    // The text entry takes precedence: when it exists its result is final, and the integer entry
    // is not consulted.
    if (const auto *entry = skin_repo_->find_entry(skin_key_default_id)) {
        return read_pid(entry, default_skin_pid_, 16, false);
    }
    if (const auto *entry = skin_repo_->find_entry(skin_key_default_uid)) {
        default_skin_pid_ = {entry->data.int_value, 0};
        return true;
    }
    LOG_ERROR(service_ui, "Can't read default skin id!");
    return false;
}

bool akn_ss_settings::read_active_skin_id() {
    if (!skin_repo_) {
        LOG_ERROR(service_ui, "Skin repository failed to load!");
        return false;
    }
    if (const auto *entry = skin_repo_->find_entry(skin_key_active_id)) {
        // Decimal and whole, so the second half of the active pid is 0 after a read: "4660" gives
        // {0x1234, 0}.
        return read_pid(entry, active_skin_pid_, 10, true);
    }
    LOG_ERROR(service_ui, "Can't read active skin id!");
    return false;
}

bool akn_ss_settings::read_ah_mirroring_active() {
    if (!ui_repo_) {
        return false;
    }
    const auto *entry = ui_repo_->find_entry(ui_key_ah_mirroring);
    // An entry that is absent or not an integer counts as off. The return value tells only that
    // there was a repository to ask.
    ah_mirroring_active_ = is_integer(entry) && entry->data.int_value != 0;
    return true;
}

bool akn_ss_settings::read_highlight_anim_enabled() {
    if (!skin_repo_) {
        return false;
    }
    const auto *entry = skin_repo_->find_entry(skin_key_highlight_anim);
    highlight_anim_enabled_ = is_integer(entry) && entry->data.int_value != 0;
    return true;
}

void akn_ss_settings::disable_anim_background() {
    if (!anim_repo_) {
        return;
    }
    auto *entry = anim_repo_->find_entry(anim_key_background);
    // Writes only when the value differs, so a start that finds the background already off leaves
    // the repository alone. An absent entry is not created.
    if (is_integer(entry) && entry->data.int_value != anim_background_off) {
        entry->data.int_value = anim_background_off;
        write_back(anim_repo_);
    }
}

void akn_ss_settings::active_skin_pid(const skin_pid &pid) {
    active_skin_pid_ = pid;
    // As decimal text: the form read_active_skin_id accepts after a restart.
    set_pid_to_skins_repo(skin_key_active_id, pid, pid_setting_form::decimal_text);
}

// Stored as hex text under the id key, which read_default_skin_id looks up first and parses in
// base 16, so both halves survive: {0x1234, 5} is written as sixteen digits.
void akn_ss_settings::default_skin_pid(const skin_pid &pid) {
    default_skin_pid_ = pid;
    set_pid_to_skins_repo(skin_key_default_id, pid, pid_setting_form::hex_text);
}

// The form must match what the reader of that key expects. Decimal text and integer carry only the
// first half; hex text carries both.
void akn_ss_settings::set_pid_to_skins_repo(u32 key, const skin_pid &pid, pid_setting_form form) {
    if (!skin_repo_) {
        return;
    }
    central_repo_entry_variant value;
    if (form == pid_setting_form::integer) {
        value = central_repo_entry_variant::integer(pid.first);
    } else {
        // The cast to u32 avoids a minus sign, at which parse_unsigned would stop and return 0. A
        // first half of -1 is written as "4294967295" and reads back as -1.
        const std::u16string text = form == pid_setting_form::hex_text
            ? pid_to_string(pid)
            : common::utf8_to_ucs2(std::to_string(static_cast<u32>(pid.first)));
        std::string bytes;
        // Mirrors the decoding in read_pid, low byte first: '4' is stored as 0x34 0x00. Changing
        // one side alone would make saved pids unreadable.
        for (const char16_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        value = central_repo_entry_variant::string(std::move(bytes));
    }
    if (auto *entry = skin_repo_->find_entry(key)) {
        // Replaces type and value together, so an entry that held another type takes on the new
        // form.
        entry->data = value;
    } else {
        skin_repo_->add_new_entry(key, value);
    }
    write_back(skin_repo_);
}

// Searches drives from A upwards and takes the first folder that qualifies in directory order, so
// a lower drive letter wins.
std::optional<skin_pid> pick_first_skin(io_system *io) {
    for (int d = drive_a; d <= drive_z; d++) {
        const auto drive = static_cast<drive_number>(d);
        if (!mounted(io, drive)) {
            continue;
        }
        const guest_path base(drive_root(drive) + import_folder);
        auto dir = io->open_dir(base, {}, dir_attr_dir);
        if (!dir) {
            continue;
        }
        while (auto entry = dir->get_next_entry()) {
            const std::u16string name = entry->name.text();
            if (entry->type != 1 || !hex_name(name)) {
                continue;
            }
            // A folder counts only if it has at least one .skn entry; an empty one is passed over
            // and the search goes on.
            auto skins = io->open_dir(base.join(name + u"\\*.skn"), {}, dir_attr_file);
            if (!skins || !skins->get_next_entry()) {
                continue;
            }
            const std::string text = common::ucs2_to_utf8(name);
            // hex_name admitted only 8 or 16 digits, so whatever is not 8 long can be split in the
            // middle.
            if (text.size() == 8) {
                return skin_pid{static_cast<int>(parse_unsigned(text, 16)), 0};
            }
            return skin_pid{static_cast<int>(parse_unsigned(text.substr(0, 8), 16)),
                static_cast<int>(parse_unsigned(text.substr(8), 16))};
        }
    }
    return std::nullopt;
}

// The lowest drive holding a match wins, and within its folder the first .skn file listed. An
// unmounted drive or a missing folder just moves the search on.
std::optional<guest_path> find_skin_file(io_system *io, const skin_pid &pid) {
    for (int d = drive_a; d <= drive_z; d++) {
        const auto drive = static_cast<drive_number>(d);
        if (!mounted(io, drive)) {
            continue;
        }
        const guest_path folder(drive_root(drive) + import_folder + pid_to_string(pid) + u"\\");
        auto dir = io->open_dir(folder.join(u"*.skn"), {}, dir_attr_file);
        if (!dir) {
            continue;
        }
        while (auto entry = dir->get_next_entry()) {
            if (entry->type == 0) {
                return folder.join(entry->name.text());
            }
        }
    }
    return std::nullopt;
}

std::optional<guest_path> get_resource_path_of_skin(io_system *io, const skin_pid &pid) {
    // Runs from Z down to A, the reverse of find_skin_file, so resources on Z are preferred over a
    // folder of the same name on another drive.
    for (int d = drive_z; d >= drive_a; d--) {
        const auto drive = static_cast<drive_number>(d);
        if (!mounted(io, drive)) {
            continue;
        }
        const guest_path folder(drive_root(drive) + resource_folder + pid_to_string(pid) + u"\\");
        if (io->get_entry_info(folder)) {
            // The path ends in a backslash, as the caller hands it on as a folder prefix.
            return folder;
        }
    }
    return std::nullopt;
}

akn_skin_icon_config_map::akn_skin_icon_config_map(central_repo_server *cenrep, device_manager *devices,
    io_system *io, language lang)
    : cenrep_(cenrep)
    , devices_(devices)
    , io_(io)
    , lang_(lang) {}

void akn_skin_icon_config_map::read_config() {
    central_repo *repo = cenrep_ ? cenrep_->load_repo_with_lookup(io_, devices_, icon_config_repo_uid) : nullptr;
    // configured_ stays empty here, which is_icon_configured reports as -1.
    if (!repo) {
        return;
    }
    for (const auto &app : repo->entries) {
        if ((app.key & 0xFFFFFF) == 0) {
            continue;
        }
        if (app.data.type != central_repo_entry_type::integer) {
            break;
        }
        const u32 group = app.key & 0xFF000000;
        for (const auto &lang : repo->entries) {
            if ((lang.key & group) == 0) {
                continue;
            }
            if (lang.data.type != central_repo_entry_type::integer) {
                break;
            }
            if ((lang.key >> 16) == 0x0002 && lang.data.int_value > 0 &&
                static_cast<language>(lang.key & 0xFFFF) == lang_) {
                configured_.push_back(static_cast<u32>(app.data.int_value));
                break;
            }
        }
    }
    // Sorted because is_icon_configured uses a binary search, which gives wrong answers on
    // unsorted data.
    std::sort(configured_.begin(), configured_.end());
}

int akn_skin_icon_config_map::is_icon_configured(u32 app_uid) {
    // The configuration is read on the first query and kept. loaded_ is set even when no
    // repository was found, so later queries neither retry nor append the same uids again.
    if (!loaded_) {
        read_config();
        loaded_ = true;
    }
    // Keeps "nothing is configured at all" (-1) apart from "this application is not in the list"
    // (0).
    if (configured_.empty()) {
        return -1;
    }
    return std::binary_search(configured_.begin(), configured_.end(), app_uid) ? 1 : 0;
}

} // namespace tavrin::epoc
