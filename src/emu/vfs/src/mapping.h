#pragma once

#include <common/epocver.h>
#include <common/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::vfs {

struct normalised_path {
    drive_number drv = drive_a;
    // Plain names only: no ".", "..", separators, ':' or NUL.
    std::vector<std::u16string> components;
};

// Lexical normalisation of a guest path: the drive, then runs of either
// separator split components, "." is dropped and ".." pops. Empty when the
// path has no drive letter, climbs above the root or holds a component
// with ':' or NUL. "X:name" reads as "X:\name".
std::optional<normalised_path> normalise_guest_path(std::u16string_view text);

// The guest text of a normalised path: "X:\a\b", or "X:\" for the root.
std::u16string normalised_text(const normalised_path &path);

// "system\libs" and "system\programs" as the first two whole folder names
// become "sys\bin" (second-generation guests keep executables there).
bool rewrite_system_folders(std::vector<std::u16string> &components);

// A single plain name usable as one host folder component.
bool is_plain_name(std::string_view name);

enum class host_kind {
    none,
    file,
    dir,
    link,
    other
};

// Kind of a host entry without following a link as last component.
host_kind host_entry_kind(const std::string &path);

// Whether a canonical host path is base or lies below it.
bool contained_in(const std::string &canonical, const std::string &base);

// realpath(3) of a host path; empty when it does not resolve.
std::optional<std::string> real_path_of(const std::string &path);

// Walks components below a drive folder, spelling each one as the host
// does (exact name first, then ignoring letter case). Answers the host path
// built on folder, or empty when an existing part of it resolves outside
// canonical_base. A link as last component is not followed.
std::optional<std::string> resolve_confined(const std::string &folder, const std::string &canonical_base,
    const std::vector<std::u16string> &components);

} // namespace tavrin::vfs
