#pragma once

#include <libretro/frontend.h>
#include <libretro/libretro_api.h>

#include <common/types.h>
#include <utils/device.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The frontend's virtual file system; null when it offers none.
extern "C" RETRO_API retro_vfs_interface *libretro_vfs;

namespace tavrin::libretro {

// scheme "://" as in content://a/b.sis; a Windows path is not one.
bool is_uri(const std::string &text);
std::string lowercase_extension(const std::string &path);
bool is_game_card(const std::string &content);
bool is_package(const std::string &content);

// The value of the first "uid" line of a shortcut (blanks removed anywhere,
// read as strtoul with base 0); `value_text` gets the value's text.
std::optional<u64> shortcut_uid(const std::string &text, std::string &value_text);

// An ".n-gage" file that carries no SIS mark; a URI is read through the VFS.
bool is_ngage2_game(const std::string &content);

// Bytes of the file or of the VFS entry; 0 when that cannot be told (a folder).
u64 content_size(const std::string &content);

// Copies a URI whole into a host file, which is created without following a
// link (and, exclusive, only when nothing is there); false when the frontend
// offers no VFS, the source cannot be read or the file cannot be written.
bool copy_from_vfs(const std::string &source, const std::string &destination, bool exclusive = false);

// The file name a package given as a URI is imported under: its own last
// component, or "package" plus its extension when that is no plain file name.
std::string imported_package_name(const std::string &content);

// What an installed device has to run for the automatic device choice.
enum class content_class { unknown, symbian9, old };

// unknown for what is unreadable or no package, card or N-Gage 2.0 game.
content_class classify_content(const std::string &content);
// How well a device runs that content; 0 when it does not.
int device_score(const device &dev, content_class kind);

// The games of an N-Gage card: the <game> of every entry name
// .../system/apps/<game>/<game>.app (letter case ignored), in entry order.
std::vector<std::string> card_games(const std::vector<std::string> &entry_names);

// Declares the core options and answers the device option: the index of the
// device it names, else 0.
std::size_t choose_device(frontend_state &state, const std::vector<device> &devices);

} // namespace tavrin::libretro
