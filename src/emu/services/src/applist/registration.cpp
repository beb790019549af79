// The readers run on the registry scan's worker threads and touch only the
// record they are given; commit_registry runs under the application list's
// mutex.
#include <services/applist/registration.h>

#include <common/byte_reader.h>
#include <common/buffer.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <array>

namespace tavrin {

namespace {

void skip(common::ro_stream &stream, s64 n) { stream.seek(n, common::seek_where::cur); }

constexpr u32 attribute_built_as_dll = 1;
constexpr u32 attribute_non_native = 4;

} // namespace

// The string is a length byte, then that many 16-bit units from an even stream position. With the
// length at offset 8 the stream stands at 9, so one byte is skipped and the units start at 10. str
// changes only on success.
bool read_str16_aligned(common::ro_stream &stream, std::u16string &str) {
    common::byte_reader in(stream);
    u8 length = 0;
    if (!in.read(length)) {
        return false;
    }
    if (length == 0) {
        str.clear();
        return true;
    }
    if (length & 0x80) {
        return false;
    }
    if (stream.tell() & 1) {
        skip(stream, 1);
    }
    std::vector<u16> units;
    if (!in.read(units, length)) {
        return false;
    }
    str.assign(units.begin(), units.end());
    return true;
}

bool read_path_aligned(common::ro_stream &stream, guest_path &path) {
    std::u16string text;
    if (!read_str16_aligned(stream, text)) {
        return false;
    }
    auto parsed = guest_path::try_from_utf16(text);
    if (!parsed) {
        return false;
    }
    path = std::move(*parsed);
    return true;
}

// The non-native bit is tested first, so with attributes 5 the DLL bit has no effect. Otherwise
// the folder is replaced and an extension appended: a file name Foo with attributes 1 and
// programs_folder set gives system\programs\Foo.dll under the drive's root.
std::u16string registration_app_path(const std::u16string &app_file, u32 attributes, drive_number drive,
    bool programs_folder) {
    const std::u16string root = std::u16string(1, drive_to_char16(drive)) + u":\\";
    if (attributes & attribute_non_native) {
        return root + relative_path(app_file, true);
    }
    return root + (programs_folder ? u"system\\programs\\" : u"") + filename(app_file, true) +
        ((attributes & attribute_built_as_dll) ? u".dll" : u".exe");
}

// Returns false only when the executable's name or the attributes cannot be read, since full_name
// needs both. Later fields are stored as they are read, so a true result may still leave the tail
// of reg as the caller passed it.
bool read_registeration_info(common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
    bool programs_folder) {
    common::byte_reader in(stream);
    stream.seek(8, common::seek_where::beg);
    std::u16string app_file;
    u32 attributes = 0;
    if (!read_str16_aligned(stream, app_file) || !in.read(attributes)) {
        return false;
    }
    reg.caps.flags = attributes;
    assign_des_text(reg.full_name, registration_app_path(app_file, attributes, drive, programs_folder),
        apa_max_text_length);

    // From here on a short read ends the reading, not the registration.
    guest_path localised;
    u32 localised_id = 0;
    if (!read_path_aligned(stream, localised)) {
        return true;
    }
    reg.localised_info_rsc_path = std::move(localised);
    if (!in.read(localised_id)) {
        return true;
    }
    reg.localised_info_rsc_id = localised_id;
    // The bytes are signed and widen to 32 bits, so 0xFF is stored as -1. If the third is missing,
    // the first two stay stored.
    std::array<s8, 4> switches{};
    for (std::size_t i = 0; i < switches.size(); ++i) {
        if (!in.read(switches[i])) {
            return true;
        }
        s32 *targets[] = {&reg.caps.is_hidden, &reg.caps.embeddability, &reg.caps.supports_new_file,
            &reg.caps.launch_in_background};
        *targets[i] = switches[i];
    }
    std::u16string group;
    if (!read_str16_aligned(stream, group)) {
        return true;
    }
    assign_des_text(reg.caps.group_name, group, apa_max_group_name_length);
    if (!in.read(reg.default_screen_number)) {
        return true;
    }
    s16 type_count = 0;
    if (!in.read(type_count) || type_count <= 0) {
        return true;
    }
    // Each entry takes at least 5 bytes, so a count beyond them is cut short.
    std::vector<data_type> types;
    // Entries collect in types and reach reg only after the loop: if the third of three is short,
    // none of them is stored.
    for (s16 i = 0; i < type_count; ++i) {
        s32 priority = 0;
        u8 length = 0;
        std::vector<u8> text;
        if (!in.read(priority) || !in.read(length) || !in.read(text, length)) {
            return true;
        }
        types.push_back({priority, std::string(text.begin(), text.end())});
    }
    reg.data_types = std::move(types);
    return true;
}

// Unlike read_registeration_info, a short read anywhere makes this fail. Fields read before the
// failure stay in reg, so on false the caller holds a partly filled record.
bool read_localised_registration_info(common::ro_stream &stream, apa_app_registry &reg, drive_number) {
    common::byte_reader in(stream);
    stream.seek(8, common::seek_where::beg);
    std::u16string text;
    if (!read_str16_aligned(stream, text)) {
        return false;
    }
    assign_des_text(reg.caption, text, apa_max_text_length);
    skip(stream, 8);
    text.clear();
    if (!read_str16_aligned(stream, text)) {
        return false;
    }
    assign_des_text(reg.short_caption, text, apa_max_text_length);
    if (!in.read(reg.icon_count)) {
        return false;
    }
    if (!read_path_aligned(stream, reg.icon_file_path)) {
        return false;
    }
    u16 view_count = 0;
    if (!in.read(view_count)) {
        return false;
    }
    // A view takes at least 23 bytes: no more entries than the rest holds.
    if (view_count > stream.left() / 23 + 1) {
        return false;
    }
    // The check above bounds this allocation by the data left: with 46 bytes remaining, 46 / 23 +
    // 1 lets through at most 3 views, whatever the count field says.
    reg.view_datas.resize(view_count);
    for (view_data &view : reg.view_datas) {
        skip(stream, 8);
        if (!in.read(view.uid) || !in.read(view.screen_mode)) {
            return false;
        }
        skip(stream, 8);
        std::u16string caption;
        if (!read_str16_aligned(stream, caption)) {
            return false;
        }
        assign_des_text(view.caption, caption, apa_max_text_length);
        if (!in.read(view.icon_count) || !read_path_aligned(stream, view.icon_file_path)) {
            return false;
        }
    }
    return true;
}

void fix_up_icon_file_path(io_system *io, apa_app_registry &reg, const guest_path &localised_file) {
    guest_path &icon = reg.icon_file_path;
    if (icon.absolute(guest_path(std::u16string(u"C:\\"))) == icon) {
        return;
    }
    const guest_path on_drive =
        icon.absolute(guest_path(std::u16string(1, drive_to_char16(reg.land_drive)) + u":\\"));
    if (io->exist(on_drive)) {
        icon = on_drive;
        return;
    }
    if (!localised_file.empty()) {
        guest_path moved = on_drive;
        // Only the drive letter is swapped: C:\a.mif becomes Z:\a.mif when the localised file is
        // on Z. The empty() test above is what makes reading its first character valid.
        moved.replace(0, 1, std::u16string(1, localised_file.text()[0]));
        if (io->exist(moved)) {
            icon = std::move(moved);
            return;
        }
    }
    icon = guest_path();
}

// Positions are stored, not records, so erasing from or reordering regs makes the index stale
// until this runs.
void registry_index::rebuild(const std::vector<apa_app_registry> &regs) {
    clear();
    by_path_.reserve(regs.size());
    by_uid_.reserve(regs.size());
    for (std::size_t i = 0; i < regs.size(); ++i) {
        add(regs[i], i);
    }
}

// The first record added for a path or UID keeps its position, and find_uid searches only beyond
// it, so positions must be added in ascending order. The UID entry pairs that position with a
// count that starts at 0 and is raised at once: 1 for the first record, 2 for the second.
void registry_index::add(const apa_app_registry &reg, std::size_t position) {
    by_path_.try_emplace(reg.rsc_path.key(), position);
    ++by_uid_.try_emplace(reg.uid, position, 0).first->second.second;
}

void registry_index::clear() {
    by_path_.clear();
    by_uid_.clear();
}

std::optional<std::size_t> registry_index::find_path(const guest_path &path) const {
    const auto it = by_path_.find(path.key());
    return it == by_path_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

// Finds a record with uid other than the one at skip; regs must be the list the index was built
// from. With the UID at positions 2 and 6, skip 2 gives 6 and an empty skip gives 2.
std::optional<std::size_t> registry_index::find_uid(const std::vector<apa_app_registry> &regs, u32 uid,
    std::optional<std::size_t> skip) const {
    const auto it = by_uid_.find(uid);
    if (it == by_uid_.end()) {
        return std::nullopt;
    }
    const auto [first, count] = it->second;
    if (first != skip) {
        return first;
    }
    if (count < 2) {
        return std::nullopt;
    }
    // The first one is skipped and the UID has more records: rare.
    for (std::size_t i = first + 1; i < regs.size(); ++i) {
        if (regs[i].uid == uid) {
            return i;
        }
    }
    return std::nullopt;
}

namespace {

// An executable listed by itself, with no registration file naming it: its
// record was read from the executable.
bool is_bare_executable(const apa_app_registry &reg) {
    if (reg.full_name.empty()) {
        return false;
    }
    const auto exe = guest_path::try_from_utf16(reg.full_name);
    return exe && exe->key() == reg.rsc_path.key();
}

} // namespace

// Returns true only when reg was appended. False does not mean that regs is unchanged, as a
// changed file that loses its UID contest also loses its old record. index must match regs on
// entry and matches it again on return.
bool commit_registry(std::vector<apa_app_registry> &regs, registry_index &index, apa_app_registry &&reg) {
    const std::optional<std::size_t> same_file = index.find_path(reg.rsc_path);
    if (same_file && regs[*same_file].last_rsc_modified == reg.last_rsc_modified) {
        return false;
    }
    std::optional<std::size_t> same_uid;
    // UID 0 does not identify an application: such a record replaces only an older one from the
    // same file.
    if (reg.uid != 0) {
        // same_file is skipped because that record is about to be replaced and must not compete
        // with its own successor.
        same_uid = index.find_uid(regs, reg.uid, same_file);
        if (same_uid) {
            const drive_number listed = regs[*same_uid].land_drive;
            const drive_number fresh = reg.land_drive;
            // A registration outranks a bare executable of its UID on any
            // drive, whichever was found first.
            const bool listed_bare = is_bare_executable(regs[*same_uid]);
            const bool fresh_bare = is_bare_executable(reg);
            bool wins = false;
            if (listed_bare != fresh_bare) {
                wins = listed_bare;
            } else {
                // If just one of the two is on drive_z, the other one wins. Otherwise the lower
                // drive number wins, and on equal drives the listed record stays.
                wins = ((listed == drive_z) != (fresh == drive_z)) ? listed == drive_z : fresh < listed;
            }
            if (!wins) {
                // The changed file's old record goes all the same.
                if (same_file) {
                    regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(*same_file));
                    index.rebuild(regs);
                }
                return false;
            }
        }
    }
    // Later position first, so the earlier one still points at its record.
    std::optional<std::size_t> first = same_file;
    std::optional<std::size_t> second = same_uid;
    if (first && second && *second > *first) {
        std::swap(first, second);
    }
    // same_file 2 and same_uid 5 are erased as 5, then 2; the other way round, erasing 2 would
    // move the second target to 4. The two never coincide, because find_uid skipped same_file.
    for (const auto &at : {first, second}) {
        if (at) {
            regs.erase(regs.begin() + static_cast<std::ptrdiff_t>(*at));
        }
    }
    regs.push_back(std::move(reg));
    // A plain append moves no record, so one added entry keeps the index right; after an erase the
    // positions have shifted.
    if (same_file || same_uid) {
        index.rebuild(regs);
    } else {
        index.add(regs.back(), regs.size() - 1);
    }
    return true;
}

bool commit_registry(std::vector<apa_app_registry> &regs, apa_app_registry &&reg) {
    registry_index index(regs);
    return commit_registry(regs, index, std::move(reg));
}

// Records with equal UIDs may end up in either order, and positions change, so an index over regs
// has to be rebuilt afterwards.
void sort_registry_list(std::vector<apa_app_registry> &regs) {
    std::sort(regs.begin(), regs.end(),
        [](const apa_app_registry &a, const apa_app_registry &b) { return a.uid < b.uid; });
}

} // namespace tavrin
