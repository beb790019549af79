#pragma once

// Where the firmware readers put what they extract: every name an image gives
// becomes one component below the target folder, and nothing is created
// through a link. Runs on the caller's thread; the only state is an
// extraction's own output_names.

#include <loader/output_budget.h>

#include <common/path.h>
#include <common/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavrin::loader::detail {

// A name usable as a single component: not empty, ".", "..", and free of
// "/", "\", ":", NUL and control characters.
bool is_safe_entry_name(std::u16string_view name);

// The names in the folders an extraction writes, each folder listed from the
// host once and then kept up to date here: the extraction is their only
// writer while it runs, and listing the folder again for every file made a
// folder of n files cost n listings. One per extraction, never kept after it.
class output_names {
    struct listing {
        std::unordered_set<std::string> names;
        std::unordered_map<std::u16string, std::string> by_key; // the first spelling of each folded name
    };
    std::unordered_map<std::string, listing> folders_;

    listing &listing_of(const host_path &folder);

public:
    // A folder the extraction made itself is empty: nothing to list.
    void made_empty(const host_path &folder);

    // The child `name` of folder, spelt as the folder already has it
    // regardless of letter case (so a ROM's "Sys" and a partition's "sys"
    // end up in one folder); empty when the name is unsafe. The caller
    // creates the child: it counts as present from here on.
    std::optional<host_path> child(const host_path &folder, std::u16string_view name);
};

// Creates folder and its missing parents; false unless it is then a real
// directory (not a link). A folder it makes is known to names as empty.
bool make_folder(const host_path &folder, output_names &names);

// Creates or truncates a file for writing without following a link. It has
// no stdio buffer: write it in pieces (copy_piece_size), not byte by byte.
std::FILE *create_output_file(const host_path &path);

// Closes a file of create_output_file when its holder goes.
struct file_closer {
    void operator()(std::FILE *f) const {
        if (f) {
            std::fclose(f);
        }
    }
};

// Files are read and written in pieces of this many bytes.
inline constexpr u64 copy_piece_size = 65536;

// The name as UTF-8 for log lines.
std::string printable(std::u16string_view name);

// The budget every extraction takes its writes from.
using loader::output_budget;

} // namespace tavrin::loader::detail
