#pragma once

// Where the firmware readers put what they extract: every name an image gives
// becomes one component below the target folder, and nothing is created
// through a link. Runs on the caller's thread; no state.

#include <loader/output_budget.h>

#include <common/path.h>
#include <common/types.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace tavrin::loader::detail {

// A name usable as a single component: not empty, ".", "..", and free of
// "/", "\", ":", NUL and control characters.
bool is_safe_entry_name(std::u16string_view name);

// The child `name` of folder, spelt as the host already has it regardless of
// letter case; empty when the name is unsafe or the result leaves folder.
std::optional<host_path> child_path(const host_path &folder, std::u16string_view name);

// Creates folder and its missing parents; false unless it is then a real
// directory (not a link).
bool make_folder(const host_path &folder);

// Creates or truncates a file for writing without following a link.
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
