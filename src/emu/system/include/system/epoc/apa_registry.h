#pragma once

// One registered application, as the registration readers fill it. Kept in
// the system core, which reads game-card AIF files into it; the application
// list's server and readers build on it.

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>

#include <string>
#include <vector>

namespace tavrin::common {
class chunkyseri;
class ro_stream;
} // namespace tavrin::common
namespace tavrin::epoc::apa {
struct command_line;
}

namespace tavrin {

// Texts longer than the guest descriptor that holds them are not taken.
inline constexpr std::size_t apa_max_text_length = 256;
inline constexpr std::size_t apa_max_group_name_length = 16;

// Sets `field` to `text` when it fits `max` characters; false, with the
// field unchanged, when it does not.
bool assign_des_text(std::u16string &field, const std::u16string &text, std::size_t max);

struct apa_capability {
    enum flag : u32 {
        built_as_dll = 1,
        not_counted = 2,
        non_native = 4
    };

    s32 embeddability = 0;
    s32 supports_new_file = 0;
    s32 is_hidden = 0;
    s32 launch_in_background = 0;
    std::u16string group_name;
    u32 flags = 0;

    // The stream form of versions 1 to 4 (older forms end earlier). False on
    // a short read; members read before it keep their new values.
    bool internalize(common::ro_stream &stream);

    // Reads, writes or measures the block in the version 4 stream form,
    // the group name compressed. A group name read that does not fit its
    // descriptor is not taken.
    void do_it(common::chunkyseri &seri);
};

struct data_type {
    s32 priority = 0;
    std::string type;
};

struct view_data {
    u32 uid = 0;
    s32 screen_mode = 0;
    std::u16string caption;
    u16 icon_count = 0;
    guest_path icon_file_path;
};

// One AIF icon: entries alternate bitmap and mask. A bitmap kept in ROM
// form is used in place and has no server bitmap. A server bitmap is named
// by its id at the font and bitmap server, never by a pointer: a copy of the
// record outlives nothing it names, and the server's list holds the one
// reference that keeps the bitmap.
struct apa_app_icon {
    u16 number = 0;
    u32 bmp_id = 0;
    u32 bmp_rom_addr = 0;
};

struct apa_app_registry {
    u32 uid = 0;
    std::u16string full_name; // the executable's (or the .app file's) guest path
    std::u16string caption;
    std::u16string short_caption;
    apa_capability caps;
    guest_path rsc_path; // the file the record was read from; its key is the record's identity
    u64 last_rsc_modified = 0;
    guest_path localised_info_rsc_path;
    u32 localised_info_rsc_id = 1;
    u8 default_screen_number = 0;
    u16 icon_count = 0;
    guest_path icon_file_path;
    std::vector<apa_app_icon> app_icons;
    std::vector<data_type> data_types;
    std::vector<view_data> view_datas;
    std::vector<std::u16string> ownership_list;
    drive_number land_drive = drive_c;

    // The executable to start ("apprun.exe" for one built as a DLL) and the
    // command line's executable, document and screen from the record.
    void get_launch_parameter(guest_path &exe, epoc::apa::command_line &cmd) const;
};

} // namespace tavrin
