#pragma once

// C:, D:, E: and a read-only Z: on host folders below a data directory of
// their own, for the message fuzzers whose servers reach files; the
// writable drives are brought back to an image (the family's files, or the
// drives as a start left them) for every input, and nothing beside them
// may change. Z: is a ROM drive of product XY-01: its files lie below
// drives/z/xy-01/, as on a device's ROM folder.
//
// Threads: the fuzzer's own.

#include "message_world.h"

#include <common/case_insensitive.h>
#include <common/sanitizers.h>
#include <support/config_test_support.h>
#include <vfs/vfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::msg_fuzz {

namespace stdfs = std::filesystem;

// The entries of one folder (not "." and ".."), each with whether it is a
// folder. Listed through getdents64 into a buffer on the stack: opendir's
// 32 KB block, taken and given back at every folder of every walk, cost
// the sanitizers' allocator more than the listing itself.
TAVRIN_NO_COVERAGE inline bool list_folder(const std::string &folder, std::vector<std::pair<std::string, bool>> &entries) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    alignas(dirent64) char listing[4096];
    for (ssize_t got; (got = ::getdents64(fd, listing, sizeof(listing))) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const dirent64 *>(listing + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                continue;
            }
            std::string path = folder + "/" + e->d_name;
            bool is_folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            entries.emplace_back(std::move(path), is_folder);
        }
    }
    ::close(fd);
    return true;
}

// Every entry below `folder` (not the folder itself), parents before their
// contents, as `visit(path, is_folder)`, which answers whether to go below
// a folder; links are entries, never followed. The fuzzer's own
// bookkeeping: outside the coverage.
template <typename Visit>
TAVRIN_NO_COVERAGE void walk_tree(const std::string &folder, Visit &&visit) {
    std::vector<std::pair<std::string, bool>> entries;
    if (!list_folder(folder, entries)) {
        return;
    }
    for (const auto &[path, is_folder] : entries) {
        if (visit(path, is_folder) && is_folder) {
            walk_tree(path, visit);
        }
    }
}

// Whether anything below a folder changed since the last look, so that the
// drives are laid out and walked only when a request changed them, and
// apart from that whether a path the owner marks (by its path below the
// folder, "drives/c/sys/bin") changed. The kernel queues an inotify event
// within the call that makes the change, so one read after a request sees
// all it did. Without inotify, or where an event's folder is not known,
// every look counts as a change of a marked path.
class change_watch {
    int fd_ = -1;
    std::string root_;
    u64 changes_ = 0;
    u64 marked_changes_ = 0;
    std::function<bool(const std::string &)> marked_;
    // Each watched folder by its watch, as a path below the root ("" the
    // root itself).
    std::map<int, std::string> folders_;

    static constexpr u32 mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

    // Every folder below the root watched, those made or moved since
    // included (a folder moved keeps its watch, under its new path).
    bool watch(const std::string &path) {
        const int wd = inotify_add_watch(fd_, path.c_str(), mask);
        if (wd < 0) {
            return false;
        }
        folders_[wd] = path.size() > root_.size() ? path.substr(root_.size() + 1) : std::string();
        return true;
    }
    bool watch_all() {
        if (!watch(root_)) {
            return false;
        }
        bool ok = true;
        walk_tree(root_, [&](const std::string &path, bool is_folder) {
            ok = ok && (!is_folder || watch(path));
            return ok;
        });
        return ok;
    }

    // Whether an event is of a marked path.
    TAVRIN_NO_COVERAGE bool marks(const inotify_event &e, const char *name) {
        if (!marked_ || (e.mask & IN_Q_OVERFLOW)) {
            return true;
        }
        const auto folder = folders_.find(e.wd);
        if (folder == folders_.end()) {
            return true;
        }
        if (!*name) {
            return marked_(folder->second);
        }
        return marked_(folder->second.empty() ? std::string(name) : folder->second + "/" + name);
    }

    TAVRIN_NO_COVERAGE void look() {
        if (fd_ < 0) {
            ++changes_;
            ++marked_changes_;
            return;
        }
        alignas(inotify_event) char events[4096];
        bool seen = false;
        bool marked = false;
        // Folders made or moved in are watched too (and so is all below
        // them, made before the watch was); an overflow may hide such.
        bool new_folders = false;
        for (ssize_t got; (got = ::read(fd_, events, sizeof(events))) > 0;) {
            seen = true;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                inotify_event e;
                std::memcpy(&e, events + at, sizeof(e));
                const std::size_t name_at = static_cast<std::size_t>(at) + sizeof(inotify_event);
                const std::size_t room = std::min<std::size_t>(e.len, static_cast<std::size_t>(got) - name_at);
                const std::string name(events + name_at, strnlen(events + name_at, room));
                new_folders = new_folders || (e.mask & IN_Q_OVERFLOW) ||
                              ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)));
                marked = marked || marks(e, name.c_str());
                if (e.mask & IN_IGNORED) {
                    folders_.erase(e.wd);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
            }
        }
        if (seen) {
            ++changes_;
            if (marked) {
                ++marked_changes_;
            }
            if (new_folders && !watch_all()) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }

public:
    change_watch() = default;
    change_watch(const change_watch &) = delete;
    change_watch &operator=(const change_watch &) = delete;
    ~change_watch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // `marked` takes a path below the root; without it every change is of
    // a marked path.
    void start(const std::string &root, std::function<bool(const std::string &)> marked = {}) {
        root_ = root;
        marked_ = std::move(marked);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && !watch_all()) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // A number that moves whenever something changed since it was last
    // asked for.
    u64 changes() {
        look();
        return changes_;
    }
    // One that moves whenever a marked path changed (and may move else).
    u64 marked_changes() {
        look();
        return marked_changes_;
    }
};

// The writable drives' entries by path below drives/ ("c/data/f.txt"),
// each with its content, a folder with none.
using drive_image = std::map<std::string, std::optional<std::string>>;

struct drives {
    std::unique_ptr<test::data_dir> dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::shared_ptr<abstract_file_system> rom;
    // The family's files on the writable drives and on Z:.
    std::function<void(const drives &)> writable_files;
    std::function<void(const drives &)> rom_files;
    // The paths below the data directory whose changes the watch counts
    // apart (see change_watch).
    std::function<bool(const std::string &)> marked;

    void write(const std::string &rel, const std::string &bytes) const {
        const stdfs::path p = dir->file(rel);
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    void write(const std::string &rel, const std::vector<u8> &bytes) const {
        write(rel, std::string(bytes.begin(), bytes.end()));
    }

    // Made at the first world's preparing; each world's kernel reaches them.
    void prepare(kernel_system *kern) {
        if (!dir) {
            make();
        }
        kern->set_io_system(&io);
    }

    void make() {
        dir = make_dir();
        physical = create_physical_filesystem(epocver::epoc94, "XY-01");
        rom = create_rom_filesystem(nullptr, nullptr, epocver::epoc94, "XY-01");
        io.add_filesystem(physical);
        io.add_filesystem(rom);
        io.set_product_code("XY-01");
        struct mount_row {
            drive_number drive;
            drive_media media;
            u32 attributes;
            const char *folder;
        };
        const mount_row mounts[] = {
            {drive_c, drive_media::physical, drive_attr_internal, "drives/c"},
            {drive_d, drive_media::physical, drive_attr_internal, "drives/d"},
            {drive_e, drive_media::physical, drive_attr_removable, "drives/e"},
            {drive_z, drive_media::rom, drive_attr_internal | drive_attr_write_protected, "drives/z"},
        };
        for (const mount_row &m : mounts) {
            stdfs::create_directories(dir->file(m.folder));
            if (!io.mount_physical_path(m.drive, m.media, m.attributes, host_path(dir->file(m.folder)))) {
                setup_failed("drive not mounted");
            }
        }
        write("sentinel.txt", "outside");
        write("drives/sentinel.txt", "beside the drives");
        write("drives/z/xy-01/resource/r.txt", "rom");
        if (rom_files) {
            rom_files(*this);
        }
        top_names = names(dir->path());
        drive_names = names(dir->file("drives"));
        rom_stamps = stamps(dir->file("drives/z"));
        watch.start(dir->path(), marked);
    }

    // The data directory on the host's memory file system where it has one
    // and TMPDIR names no other place (an empty one names none): the drives are listed, read and
    // rewritten after most requests, which costs several times more on a
    // disk's file system with its journal.
    static std::unique_ptr<test::data_dir> make_dir() {
        const char *memory = "/dev/shm";
        if (const char *named = std::getenv("TMPDIR"); (named && *named) || ::access(memory, W_OK | X_OK) != 0) {
            return std::make_unique<test::data_dir>();
        }
        ::setenv("TMPDIR", memory, 1);
        std::unique_ptr<test::data_dir> made;
        try {
            made = std::make_unique<test::data_dir>();
        } catch (const std::exception &) {
        }
        ::unsetenv("TMPDIR");
        return made ? std::move(made) : std::make_unique<test::data_dir>();
    }

    // The writable drives as the family's servers' tests lay them out.
    void lay_out() {
        if (!laid_out) {
            for (const char *d : {"drives/c", "drives/d", "drives/e"}) {
                std::error_code ec;
                stdfs::remove_all(dir->file(d), ec);
                stdfs::create_directories(dir->file(d));
            }
            if (writable_files) {
                writable_files(*this);
            }
            laid_out = image();
            now_at(*laid_out);
            return;
        }
        bring_to(*laid_out);
    }

    // What the writable drives hold now; with `only`, of the entries
    // right below a drive's root only those whose name (as "c/sys") it
    // takes, and what lies below them.
    TAVRIN_NO_COVERAGE drive_image image(const std::function<bool(const std::string &)> &only = {}) const {
        drive_image out;
        const std::string root = dir->file("drives");
        for (const char *d : {"c", "d", "e"}) {
            const std::string top = root + "/" + d;
            walk_tree(top, [&](const std::string &path, bool is_folder) {
                std::string rel = path.substr(root.size() + 1);
                if (only && path.find('/', top.size() + 1) == std::string::npos && !only(rel)) {
                    return false;
                }
                if (is_folder) {
                    out.emplace(std::move(rel), std::nullopt);
                } else {
                    out.emplace(std::move(rel), content(path));
                }
                return true;
            });
        }
        return out;
    }

    // The drives are known to hold `img` from now on.
    void now_at(const drive_image &img) {
        on_disk = &img;
        on_disk_at = watch.changes();
    }

    // The writable drives as `img` has them, unless they are known to be so
    // already; only what differs is changed. Answers whether anything did.
    bool bring_to(const drive_image &img) {
        if (on_disk == &img && on_disk_at == watch.changes()) {
            return false;
        }
        const drive_image now = image();
        bool changed = false;
        const stdfs::path root = dir->file("drives");
        // What the image lacks or has otherwise, deepest first.
        for (auto it = now.rbegin(); it != now.rend(); ++it) {
            const auto want = img.find(it->first);
            if (want == img.end() || want->second.has_value() != it->second.has_value()) {
                std::error_code ec;
                stdfs::remove_all(root / it->first, ec);
                changed = true;
            }
        }
        for (const auto &[rel, bytes] : img) {
            const auto had = now.find(rel);
            if (had != now.end() && had->second == bytes) {
                continue;
            }
            changed = true;
            if (!bytes) {
                stdfs::create_directories(root / rel);
            } else {
                std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << *bytes;
            }
        }
        if (changed) {
            // A folder remade within the clock's tick keeps its stamp: the
            // case-folded name indexes would answer for the folder it was.
            common::invalidate_folded_directory_indexes();
        }
        now_at(img);
        return changed;
    }

    // Every entry below a folder with its kind, size and time: what a
    // write, a new entry or a removal changes, without reading the files.
    TAVRIN_NO_COVERAGE static std::map<std::string, std::array<s64, 3>> stamps(const std::string &folder) {
        std::map<std::string, std::array<s64, 3>> out;
        walk_tree(folder, [&](const std::string &path, bool is_folder) {
            struct stat st {};
            ::lstat(path.c_str(), &st);
            out[path] = {is_folder ? -1 : static_cast<s64>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
            return true;
        });
        return out;
    }

    static std::set<std::string> names(const std::string &folder) {
        std::vector<std::pair<std::string, bool>> entries;
        if (!list_folder(folder, entries)) {
            throw stdfs::filesystem_error("folder not listed", folder, std::make_error_code(std::errc::io_error));
        }
        std::set<std::string> out;
        for (const auto &[path, is_folder] : entries) {
            out.insert(path.substr(folder.size() + 1));
        }
        return out;
    }
    TAVRIN_NO_COVERAGE static std::string content(const std::string &file) {
        std::string out;
        if (std::FILE *in = std::fopen(file.c_str(), "rb")) {
            char piece[4096];
            for (std::size_t got; (got = std::fread(piece, 1, sizeof(piece), in)) > 0;) {
                out.append(piece, got);
            }
            std::fclose(in);
        }
        return out;
    }

    // What lies beside the drives is as it was after prepare.
    void check_outside() {
        if (const u64 now = watch.changes(); now == looked_outside) {
            return;
        } else {
            looked_outside = now;
        }
        if (names(dir->path()) != top_names || names(dir->file("drives")) != drive_names ||
            content(dir->file("sentinel.txt")) != "outside" ||
            content(dir->file("drives/sentinel.txt")) != "beside the drives" ||
            content(dir->file("drives/z/xy-01/resource/r.txt")) != "rom" || stamps(dir->file("drives/z")) != rom_stamps) {
            std::fprintf(stderr, "message fuzzer: a host file outside the writable drives changed\n");
            std::abort();
        }
    }

    std::set<std::string> top_names;
    std::set<std::string> drive_names;
    // Z:, read-only: its \sys and \resource are caged too.
    std::map<std::string, std::array<s64, 3>> rom_stamps;
    change_watch watch;
    // The family's files as laid out first.
    std::optional<drive_image> laid_out;
    // The image the drives held at the watch's count `on_disk_at`.
    const drive_image *on_disk = nullptr;
    u64 on_disk_at = 0;
    u64 looked_outside = 0;
};

// A target's entry over the drives: the input, then what lies beside them.
// An input's end on the drives. The case-folded folder indexes its
// look-ups built go with it: kept, what the next input allocates would hang
// on the folders this one looked in, and the fuzzer runs an input whose
// allocations outnumber its frees again and scans the heap for leaks.
inline void end_on_drives(drives &d) {
    d.check_outside();
    common::invalidate_folded_directory_indexes();
}

inline int run_on_drives(const family &f, drives &d, const u8 *data, std::size_t size) {
    run_input(f, data, size);
    end_on_drives(d);
    return 0;
}

// A TrueType font of Debian's fonts-dejavu-core in Z:\resource\fonts, where
// the font and bitmap server looks; without the package the server has no
// fonts and the fuzzer says so.
inline void add_rom_font(const drives &d) {
    const char *font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::error_code ec;
    stdfs::create_directories(d.dir->file("drives/z/xy-01/resource/fonts"), ec);
    stdfs::copy_file(font, d.dir->file("drives/z/xy-01/resource/fonts/DejaVuSans.ttf"), ec);
    if (ec) {
        std::fprintf(stderr, "message fuzzer: no %s (fonts-dejavu-core): the font server has no fonts\n", font);
    }
}

} // namespace tavrin::msg_fuzz
