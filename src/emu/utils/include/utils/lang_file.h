#pragma once

// Language variants of resource files: ".rsc" for the neutral file, ".r"
// and the two-digit language number (at least) for a localised one.

#include <common/epocver.h>
#include <common/language.h>
#include <common/path.h>

#include <functional>
#include <optional>
#include <string>

namespace tavrin {
class io_system;
}

namespace tavrin::utils {

// The best variant of `path` on `drive` (another drive in the path is
// replaced): the one of `lang`, else the neutral file, else the first ".r*"
// the folder lists; an empty path when none exists.
guest_path get_nearest_lang_file(io_system *io, const guest_path &path, language lang, drive_number drive);

// Whether a file exists as a listing of its folder, just taken, saw it;
// nullopt when the listing cannot tell (the file system is asked then).
using listed_entry_check = std::function<std::optional<bool>(const guest_path &)>;

// The same choice with the existence of the language and neutral variants
// answered by `listed` where it can tell.
guest_path get_nearest_lang_file(io_system *io, const guest_path &path, language lang, drive_number drive,
    const listed_entry_check &listed);

// Whether a file of this name serves `lang`: the neutral extension serves
// every language, ".rNN" the language NN.
bool is_file_compatible_with_language(const guest_path &path, const std::string &neutral_extension, language lang);

} // namespace tavrin::utils
