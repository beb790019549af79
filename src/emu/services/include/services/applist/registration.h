#pragma once

// Registration resource files of the newer releases and their localisable
// resource files, read resource by resource; and the rule that files a read
// record into the registration list.

#include <services/applist/registry.h>

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin {

class io_system;

// One 16-bit resource text of these files: a length byte below 128, a pad
// byte when the position is then odd, the units. False, the string
// unchanged, for a longer length or a short read.
bool read_str16_aligned(common::ro_stream &stream, std::u16string &str);
// The same text as a path; a NUL unit fails and leaves the path unchanged.
bool read_path_aligned(common::ro_stream &stream, guest_path &path);

// Resource 1 of a registration file found on `drive`. False only when the
// application name or the attributes cannot be read; whatever follows is
// read as far as it goes. `programs_folder`: executables live in
// \system\programs\ (releases before the second platform-security one).
bool read_registeration_info(common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
    bool programs_folder);
// The localisable information; true only when every item was read.
bool read_localised_registration_info(common::ro_stream &stream, apa_app_registry &reg, drive_number drive);

// The executable path a registration names.
std::u16string registration_app_path(const std::u16string &app_file, u32 attributes, drive_number drive,
    bool programs_folder);

// The icon file named by the localisable information, resolved as the load
// step does: a path with a drive stays, else the registration drive's root,
// else the localisable file's drive, else none.
void fix_up_icon_file_path(io_system *io, apa_app_registry &reg, const guest_path &localised_file);

// Where the records of a registration list are: the first one of each file
// path key and of each UID. Whoever changes the list keeps it up to date
// (add after an append, rebuild after anything else), so a look-up costs
// what a hash does rather than a walk of the list.
class registry_index {
    std::unordered_map<std::u16string, std::size_t> by_path_;
    // The first record of each UID and how many records have it.
    std::unordered_map<u32, std::pair<std::size_t, std::size_t>> by_uid_;

public:
    registry_index() = default;
    explicit registry_index(const std::vector<apa_app_registry> &regs) { rebuild(regs); }

    void rebuild(const std::vector<apa_app_registry> &regs);
    // The record just appended at `position`.
    void add(const apa_app_registry &reg, std::size_t position);
    void clear();

    std::optional<std::size_t> find_path(const guest_path &path) const;
    // The first record of `uid` other than the one at `skip`, as a walk of
    // the list from its start would find it.
    std::optional<std::size_t> find_uid(const std::vector<apa_app_registry> &regs, u32 uid,
        std::optional<std::size_t> skip = std::nullopt) const;
};

// Files `reg` into `regs` (the caller holds the list's mutex): an unchanged
// file is dropped, a changed one replaces its record, and of two records of
// one UID a registration beats a bare executable, then the earlier drive
// letter wins with Z: last. True when added.
bool commit_registry(std::vector<apa_app_registry> &regs, registry_index &index, apa_app_registry &&reg);
// The same for a list without a kept index.
bool commit_registry(std::vector<apa_app_registry> &regs, apa_app_registry &&reg);

// By UID compared as unsigned numbers.
void sort_registry_list(std::vector<apa_app_registry> &regs);

} // namespace tavrin
