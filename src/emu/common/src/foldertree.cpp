#include <common/algorithm.h>
#include <common/case_insensitive.h>
#include <common/fileutils.h>
#include <common/foldertree.h>

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::common {

namespace {

enum class entry_kind {
    missing,
    link,
    directory,
    file,
    other
};

// Looks at the entry itself, not at what a link points to.
entry_kind kind_of(const host_path &path, u64 *size = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return entry_kind::missing;
    }
    if (size) {
        *size = static_cast<u64>(st.st_size);
    }
    if (S_ISLNK(st.st_mode)) {
        return entry_kind::link;
    }
    if (S_ISDIR(st.st_mode)) {
        return entry_kind::directory;
    }
    return S_ISREG(st.st_mode) ? entry_kind::file : entry_kind::other;
}

bool is_directory(const host_path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

host_path destination_of(const host_path &folder, const std::string &name, bool guest) {
    if (guest) {
        if (auto guest_name = guest_path::try_from_utf8(name)) {
            try {
                return folder.resolve_guest(*guest_name);
            } catch (const std::invalid_argument &) {
                // A host name that reads as a drive ("c:x") is joined as it is.
            }
        }
    }
    return folder.join(std::string_view(name));
}

// The move of tree_move_files: what copy_file refuses as a destination
// (a link, which a rename would replace, or the source itself, which the
// caller would then delete) is refused here as well.
bool move_regular_file(const host_path &from, const host_path &to) {
    struct stat source_st {};
    struct stat dest_st {};
    if (::lstat(from.c_str(), &source_st) != 0 || !S_ISREG(source_st.st_mode)) {
        return false;
    }
    if (::lstat(to.c_str(), &dest_st) == 0 &&
        (S_ISLNK(dest_st.st_mode) || (dest_st.st_dev == source_st.st_dev && dest_st.st_ino == source_st.st_ino))) {
        return false;
    }
    return move_file(from, to);
}

// Calls each(child path) for every entry of folder but "." and "..", until
// it answers false; false when the folder cannot be listed or each stopped.
template <typename Each>
bool each_child(const host_path &folder, Each &&each) {
    auto listing = make_directory_iterator(folder, std::string());
    if (!listing || !listing->is_valid()) {
        return false;
    }
    dir_entry entry;
    while (listing->next_entry(entry) == 0) {
        const std::string name = entry.name.string();
        if (name != "." && name != ".." && !each(folder.join(std::string_view(name)))) {
            return false;
        }
    }
    return true;
}

// Whether everything below folder is a folder or a regular file (no link,
// no device), the files' sizes added to size: such a folder may move whole.
bool holds_only_plain_entries(const host_path &folder, u64 &size) {
    std::vector<host_path> pending{folder};
    while (!pending.empty()) {
        const host_path listed = pending.back();
        pending.pop_back();
        const bool plain = each_child(listed, [&](const host_path &child) {
            u64 bytes = 0;
            switch (kind_of(child, &bytes)) {
            case entry_kind::directory:
                pending.push_back(child);
                return true;
            case entry_kind::file:
                size += bytes;
                return true;
            default:
                return false;
            }
        });
        if (!plain) {
            return false;
        }
    }
    return true;
}

struct tree_walk {
    const host_path &from;
    bool guest;
    u32 flags;
    const tree_progress &progress;
    const tree_cancel &cancel;
    bool same_folder;
    bool counting;
    u64 done = 0;
    u64 total = 0;

    bool cancelled() const {
        return cancel && cancel();
    }

    void report(u64 size) {
        if (progress) {
            done += size;
            progress(done, total);
        }
    }

    // With tree_move_files, a folder the destination lacks goes by one
    // rename (one per folder, where moving each file would leave every
    // folder of the source to be removed, each removal a journal wait)
    // unless something in it would not be copied; its files' bytes go to
    // `size`. False leaves it to the walk.
    bool moves_whole(const host_path &source, const host_path &target, u64 &size) const {
        if (!(flags & tree_move_files) || (flags & tree_copy_lowercase) || same_folder ||
            kind_of(target) != entry_kind::missing || !holds_only_plain_entries(source, size)) {
            return false;
        }
        return move_file(source, target);
    }

    bool run(const host_path &to) {
        std::vector<std::pair<std::string, host_path>> stack;
        stack.emplace_back(std::string(), to);
        while (!stack.empty()) {
            if (cancelled()) {
                return true;
            }
            const auto [relative, destination] = stack.back();
            if (!counting) {
                create_directories(destination);
            }
            const host_path listed = relative.empty() ? from : from.join(std::string_view(relative));
            auto listing = make_directory_iterator(listed, std::string());
            if (!listing || !listing->is_valid()) {
                return false;
            }
            stack.pop_back();

            dir_entry entry;
            while (listing->next_entry(entry) == 0) {
                const std::string name = entry.name.string();
                if (name == "." || name == "..") {
                    continue;
                }
                if (cancelled()) {
                    break;
                }
                const host_path source = listed.join(std::string_view(name));
                u64 size = 0;
                const entry_kind kind = kind_of(source, &size);
                if (kind != entry_kind::directory && kind != entry_kind::file) {
                    continue; // links (and devices) are not followed
                }

                std::string dest_name = name;
                std::string source_name = name;
                bool renamed = false;
                if (!counting && (flags & tree_copy_lowercase)) {
                    dest_name = lowercase_string(name);
                    if (same_folder && dest_name != name) {
                        if (!move_file(source, listed.join(std::string_view(dest_name)))) {
                            return false;
                        }
                        source_name = dest_name;
                        renamed = true;
                    }
                }

                if (kind == entry_kind::directory) {
                    const host_path target = destination_of(destination, dest_name, guest);
                    u64 moved = 0;
                    if (!counting && moves_whole(source, target, moved)) {
                        report(moved);
                        continue;
                    }
                    const std::string sub = relative.empty() ? source_name : add_path(relative, source_name, false);
                    stack.emplace_back(sub, target);
                    continue;
                }
                if (counting) {
                    total += size;
                    continue;
                }
                if (renamed) {
                    report(size);
                    continue;
                }
                if (same_folder) {
                    continue;
                }
                if (cancelled()) {
                    return true;
                }
                const host_path target = destination_of(destination, dest_name, guest);
                if (!((flags & tree_move_files) ? move_regular_file(source, target) : copy_file(source, target, true))) {
                    return false;
                }
                report(size);
            }
        }
        return true;
    }
};

} // namespace

void create_directories(const host_path &path) {
    invalidate_folded_directory_indexes();
    if (is_directory(path)) {
        return;
    }
    std::string accumulated;
    for (basic_path_iterator<char> it(path.string()); it; it++) {
        accumulated = add_path(accumulated, add_path(*it, std::string("/"), false), false);
        host_path folder(accumulated);
        if (!is_directory(folder)) {
            create_directory(folder);
        }
    }
}

bool copy_folder_impl(const host_path &from, const host_path &to, bool guest, u32 flags, tree_progress progress,
    tree_cancel cancel) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        return false;
    }
    tree_walk walk{from, guest, flags, progress, cancel, from.string() == to.string(), false};
    if (progress) {
        walk.counting = true;
        walk.run(to);
        walk.counting = false;
    }
    return walk.run(to);
}

bool copy_folder(const host_path &from, const host_path &to, u32 flags, tree_progress progress,
    tree_cancel cancel) {
    return copy_folder_impl(from, to, false, flags, std::move(progress), std::move(cancel));
}

bool copy_guest_tree(const host_path &from, const host_path &to, u32 flags, tree_progress progress,
    tree_cancel cancel) {
    return copy_folder_impl(from, to, true, flags, std::move(progress), std::move(cancel));
}

bool delete_folder(const host_path &path) {
    // With a trailing separator the status query would look through a link.
    std::string bare = path.string();
    while (bare.size() > 1 && is_separator(bare.back())) {
        bare.pop_back();
    }
    const entry_kind self = kind_of(host_path(bare));
    if (self == entry_kind::missing) {
        return true;
    }
    if (self == entry_kind::link) {
        // Only the link goes; what it points at stays.
        return remove(host_path(bare));
    }

    each_child(path, [](const host_path &child) {
        if (kind_of(child) == entry_kind::directory) {
            host_path inner = child;
            inner += "/";
            delete_folder(inner);
        }
        remove(child);
        return true;
    });

    std::string folder = path.string();
    if (folder.empty() || !is_separator(folder.back())) {
        folder += "/";
    }
    invalidate_folded_directory_indexes();
    return remove(host_path(folder));
}

} // namespace tavrin::common
