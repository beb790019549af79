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

// Declares the core options and answers the device option: the index of the
// device it names, else 0.
std::size_t choose_device(frontend_state &state, const std::vector<device> &devices);

} // namespace tavrin::libretro
