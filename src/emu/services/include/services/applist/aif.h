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

} // namespace tavrin
