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
    // Plain names only: no ".", "..", separators, ':' or NUL. Views into
    // the text normalised (or into constants), valid while it is.
    std::vector<std::u16string_view> components;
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
bool rewrite_system_folders(std::vector<std::u16string_view> &components);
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

// What the last walk found, so that the next one sharing its first names
// starts below them instead of at the drive folder: a journal resolves a
// deep chain of folders one path after the other, each the one before it
// and a name more. Its facts hold while no host entry the walk passed is
// removed, renamed or replaced; whoever keeps one forgets it before that.
// An entry made where the walk found nothing leaves them true, since the
// walk spelt the missing name as the guest did.
struct walk_memo {
    enum class step : unsigned char {
        // A folder (or a link to one, followed): the walk went into it.
        folder,
        // Something else in the middle: what follows is missing.
        other,
        // Not on the host.
        missing,
        // A link that ended the path, not followed: a walk going past it
        // starts before it.
        link
    };

    std::string folder;
    std::string canonical_base;
    // The walk's names, each ended by a separator (no name holds one).
    std::u16string names;
    std::vector<std::size_t> name_end;
    // The host path built, and its length after each name.
    std::string shown;
    std::vector<std::size_t> shown_end;
    // The resolved place after the last name, and its length after each
    // name; npos where a link followed later moved it elsewhere.
    std::string canonical;
    std::vector<std::size_t> canonical_end;
    std::vector<step> steps;
    // The folder of names[held_depth], held open, or -1.
    int held = -1;
    std::size_t held_depth = 0;

    walk_memo() = default;
    walk_memo(const walk_memo &) = delete;
    walk_memo &operator=(const walk_memo &) = delete;
    ~walk_memo();

    void forget();
    std::size_t depth() const {
        return steps.size();
    }
};

// Walks components below a drive folder, spelling each one as the host
// does (exact name first, then ignoring letter case). Answers the host path
// built on folder, or empty when an existing part of it resolves outside
// canonical_base. A link as last component is not followed. With a memo,
// the walk starts from the memo's where they share their first names, and
// leaves its own there.
std::optional<std::string> resolve_confined(const std::string &folder, const std::string &canonical_base,
    const std::vector<std::u16string_view> &components, walk_memo *memo = nullptr);

} // namespace tavrin::vfs
