#pragma once

// Application information files of the older releases, in their two forms:
// a resource file followed by the icons (UID1 0x101FB032), or a stream store
// (UID1 0x10000037; the 8-bit stores of UID2 0x1000006A are not read).

#include <services/applist/registry.h>

#include <common/language.h>
#include <common/types.h>

#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin {

class fbs_server;

inline constexpr u32 aif_uid_resource_form = 0x101FB032;
inline constexpr u32 aif_uid_stream_store = 0x10000037;
inline constexpr u32 aif_uid_narrow_store = 0x1000006A;

// What a file lists beyond what the record keeps, for those who look at
// the file itself: every caption with its language and the icons declared.
struct aif_listing {
    struct caption {
        s32 language = 0;
        std::u16string text;
    };
    std::vector<caption> captions;
    u32 icons = 0;
};

// The stream at the file's first byte. Sets `uid` from UID 3 once the header
// was read whole and hands over to the form's reader; false for anything
// that is not an AIF, or a file the form's reader refuses. The caption kept
// is the first one, or the one in `lang`. With a listing every caption is
// read, not only up to the one chosen.
bool read_registeration_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
    language lang, aif_listing *listing = nullptr);

// The stream just after the header.
bool read_resourced_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number drive, language lang,
    aif_listing *listing = nullptr);
bool read_leagacy_info_aif(common::ro_stream &stream, apa_app_registry &reg, drive_number drive, language lang,
    aif_listing *listing = nullptr);

// A bitmap stored in ROM form inside a ROM AIF, used in place.
inline constexpr u32 aif_rom_bitmap_word = 0x10000040;

// The icons of the file at the stream's first byte, bitmap and mask
// alternating. `rom_base` is the guest address of the file in ROM, 0 when it
// is not there. Bitmaps are made through `fbs` (none without it), each with
// one reference that the caller owns and gives back with
// release_icon_bitmaps; a bitmap the server refuses leaves an entry of id 0.
// The caller serialises calls that share one server.
bool read_icon_data_aif(common::ro_stream &stream, fbs_server *fbs, std::vector<apa_app_icon> &icons,
    u32 rom_base);

// Gives back the reference on the server bitmap of each id; ids the server
// no longer knows are skipped.
void release_icon_bitmaps(fbs_server *fbs, const std::vector<u32> &bitmap_ids);

// An old caption resource file: resource 1 holds the short caption, then
// the caption; an empty caption or one starting with a 0 unit is not taken.
bool read_caption_data_oldarch(common::ro_stream &stream, apa_app_registry &reg);
bool read_a_caption(common::ro_stream &stream, std::u16string &caption);

} // namespace tavrin
