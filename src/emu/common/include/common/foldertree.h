#pragma once

#include <common/path.h>
#include <common/types.h>

#include <functional>

namespace tavrin::common {

using tree_progress = std::function<void(u64 done, u64 total)>;
using tree_cancel = std::function<bool()>;

// Flag bit 0: lower-case the names written at the destination.
constexpr u32 tree_copy_lowercase = 1;
// Flag bit 1: move instead of copy (a rename on one volume), for a source
// that goes afterwards: a folder the destination lacks moves whole when it
// holds only folders and files, any other file moves alone, and the source
// keeps what was merged into existing folders as empty folders. A
// destination the copy would refuse (a link, the source itself) is refused.
constexpr u32 tree_move_files = 2;

// Creates path and every missing folder above it; reports nothing.
void create_directories(const host_path &path);

// Copies the tree under from into to; existing files are replaced. A
// cancelled copy still answers true. Symbolic links in the tree are neither
// followed nor copied.
bool copy_folder(const host_path &from, const host_path &to, u32 flags = 0, tree_progress progress = {},
    tree_cancel cancel = {});

// The same, merging each name into what the destination already holds
// regardless of letter case.
bool copy_guest_tree(const host_path &from, const host_path &to, u32 flags = 0, tree_progress progress = {},
    tree_cancel cancel = {});

bool copy_folder_impl(const host_path &from, const host_path &to, bool guest, u32 flags, tree_progress progress,
    tree_cancel cancel);

// Deletes the tree; a missing one counts as deleted. A symbolic link is
// removed itself, never what it points at.
bool delete_folder(const host_path &path);

} // namespace tavrin::common
