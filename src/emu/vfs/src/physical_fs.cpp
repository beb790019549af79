/*
 * Maps guest paths on mounted drives to host paths and carries out file system requests there.
 * Requests that touch the host get their path from mapped_path, which normalises the text, picks
 * the drive's folder, adjusts it for the media and guest version, and walks it without leaving
 * that folder. Some come through get_raw_path, which can reuse the last walk under its own lock;
 * the others walk afresh. Requests that change a drive test its write protection first. A drive
 * has to be mounted before its paths map to anything.
 */
#include "host_open.h"
#include "mapping.h"

#include <vfs/physical.h>

#include <common/algorithm.h>
#include <common/case_insensitive.h>
#include <common/cvt.h>
#include <common/fileutils.h>
#include <common/foldertree.h>
#include <common/log.h>
#include <common/time.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrin {

physical_file_system::physical_file_system(epocver ver, const std::string &product_code)
    : product_code_(product_code)
    , ver_(ver) {}

physical_file_system::~physical_file_system() = default;

// Keeps one resolved folder per drive, valid while the base text stays the same, so a new product
// code leads to a fresh look-up. A failure is not kept: a folder made later is found on the next
// call. drv must already be in range.
std::optional<std::string> physical_file_system::canonical_of(drive_number drv, const std::string &base) {
    const std::lock_guard<std::mutex> guard(canonical_lock_);
    canonical_base &cached = canonical_[drv];
    if (!cached.canonical.empty() && cached.base == base) {
        return cached.canonical;
    }
    // With a null buffer realpath allocates the result, which is released with free once copied.
    char *resolved = ::realpath(base.c_str(), nullptr);
    if (!resolved) {
        return std::nullopt;
    }
    cached.base = base;
    cached.canonical = resolved;
    std::free(resolved);
    return cached.canonical;
}

// Looks at the first two characters only, without normalising the rest, so it can answer for a
// path that mapped_path then refuses.
std::optional<drive_number> physical_file_system::mounted_drive_of(const guest_path &path) const {
    const auto &text = path.text();
    if (text.size() < 2 || text[1] != u':') {
        return std::nullopt;
    }
    const drive_number drv = char16_to_drive(text[0]);
    // The range tests come first because drv indexes drives_.
    if (drv < drive_a || drv >= drive_count || !drives_[drv].second) {
        return std::nullopt;
    }
    return drv;
}

// A path without a mounted drive answers false here; it is the mapping that turns it away
// afterwards.
bool physical_file_system::is_write_protected(const guest_path &path) const {
    const auto drv = mounted_drive_of(path);
    return drv && (drives_[*drv].first.flags & drive_attr_write_protected);
}

// Passes no memo, so it needs no walk_lock_ and leaves remembered walks alone.
std::optional<std::string> physical_file_system::get_real_physical_path(const guest_path &path, bool *is_root) {
    return mapped_path(path, is_root, nullptr);
}

// Answers a path even for names not on the host yet, which is what lets files and folders be
// created. is_root is left untouched when the text does not normalise, so callers set it
// beforehand.
std::optional<std::string> physical_file_system::mapped_path(const guest_path &path, bool *is_root,
    vfs::walk_memo *memo) {
    auto normalised = vfs::normalise_guest_path(path.text());
    if (!normalised) {
        return std::nullopt;
    }
    if (is_root) {
        *is_root = normalised->components.empty();
    }
    const drive_number drv = normalised->drv;
    if (!drives_[drv].second) {
        return std::nullopt;
    }
    const drive &record = drives_[drv].first;
    std::string base = record.real_path.string();
    // The walk builds on base as a folder prefix, so it has to end in a separator.
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    // A ROM drive holds one folder per product: with the drive at /roms/ and the code "AB1", the
    // base becomes /roms/ab1/.
    if (record.media_type == drive_media::rom) {
        if (product_code_.empty()) {
            LOG_ERROR(vfs, "IO error: No device has been set for the emulator.");
            return std::nullopt;
        }
        const std::string code = common::lowercase_string(product_code_);
        // A code with a separator or ".." in it would move the base out of the drive's folder.
        if (!vfs::is_plain_name(code)) {
            LOG_ERROR(vfs, "Product code {} is not a plain folder name", code);
            return std::nullopt;
        }
        base += code;
        base += '/';
    }
    // Done before the walk, so that for these versions "system\libs\a.dll" and "sys\bin\a.dll"
    // reach the same host file.
    if (ver_ > epocver::epoc81a) {
        vfs::rewrite_system_folders(normalised->components);
    }
    // Empty when the drive's folder itself is not on the host; nothing below it maps then.
    const auto canonical = canonical_of(drv, base);
    if (!canonical) {
        return std::nullopt;
    }
    return vfs::resolve_confined(base, *canonical, normalised->components, memo);
}

// The lock covers the whole walk, since the walk reads and rewrites the memo. While remembering is
// off the memo is null and each walk starts at the drive folder.
std::optional<host_path> physical_file_system::get_raw_path(const guest_path &path) {
    std::optional<std::string> mapped;
    {
        const std::lock_guard<std::mutex> guard(walk_lock_);
        try {
            mapped = mapped_path(path, nullptr, walks_.get());
        } catch (...) {
            // A walk stopped half way leaves the memo's spellings out of
            // step with the path it keeps.
            if (walks_) {
                walks_->forget();
            }
            throw;
        }
    }
    if (!mapped) {
        return std::nullopt;
    }
    return host_path::try_from_utf8(*mapped);
}

// Turning it on again replaces the memo with an empty one.
void physical_file_system::remember_walks(bool on) {
    const std::lock_guard<std::mutex> guard(walk_lock_);
    // Made and freed with each stretch: nothing of it outlives the stretch.
    if (on) {
        walks_ = std::make_unique<vfs::walk_memo>();
    } else {
        walks_.reset();
    }
}

// Empties the memo but leaves remembering on. Neither replace nor delete_entry calls this, so
// whoever turned remembering on calls it before them.
void physical_file_system::forget_walks() {
    const std::lock_guard<std::mutex> guard(walk_lock_);
    if (walks_) {
        walks_->forget();
    }
}

// A link counts as existing even when its target is gone, because its kind is read without
// following it.
bool physical_file_system::exists(const guest_path &path) {
    const auto mapped = get_real_physical_path(path, nullptr);
    return mapped && vfs::host_entry_kind(*mapped) != vfs::host_kind::none;
}

bool physical_file_system::replace(const guest_path &old_path, const guest_path &new_path) {
    if (is_write_protected(old_path) || is_write_protected(new_path)) {
        LOG_ERROR(vfs, "Request to rename {} to {}, but the drive is write-protected!", old_path, new_path);
        return false;
    }
    // A drive root is neither moved nor replaced.
    bool from_root = false;
    bool to_root = false;
    // Both ends are mapped before anything moves. The new path may name something not there yet;
    // only its mapping has to succeed.
    const auto from = get_real_physical_path(old_path, &from_root);
    const auto to = get_real_physical_path(new_path, &to_root);
    if (!from || !to || from_root || to_root) {
        return false;
    }
    const auto from_host = host_path::try_from_utf8(*from);
    const auto to_host = host_path::try_from_utf8(*to);
    if (!from_host || !to_host) {
        return false;
    }
    if (vfs::host_entry_kind(*from) == vfs::host_kind::link) {
        // Only the link itself moves: the copying fallback would read what
        // it points at.
        common::invalidate_folded_directory_indexes();
        return std::rename(from_host->c_str(), to_host->c_str()) == 0;
    }
    return common::move_file(*from_host, *to_host);
}

// ROM media is turned away here only; do_mount has no such test.
bool physical_file_system::mount_volume_from_path(drive_number drv, drive_media media, u32 attrib,
    const host_path &folder) {
    if (media == drive_media::rom) {
        return false;
    }
    return do_mount(drv, media, attrib, folder);
}

// A drive already mounted is refused, not replaced: it has to be unmounted first.
bool physical_file_system::do_mount(drive_number drv, drive_media media, u32 attrib, const host_path &folder) {
    const std::lock_guard<std::mutex> guard(mount_lock_);
    if (drv < drive_a || drv >= drive_count || drives_[drv].second) {
        return false;
    }
    drive record(attrib);
    // Drive number 2 gives "c:".
    record.drive_name = guest_path(std::u16string{static_cast<char16_t>(u'a' + drv), u':'});
    record.media_type = media;
    std::string text = folder.string();
    if (text.empty() || (text.back() != '/' && text.back() != '\\')) {
        text += '/';
    }
    record.real_path = host_path(text);
    drives_[drv] = {record, true};
    {
        const std::lock_guard<std::mutex> cache_guard(canonical_lock_);
        // The drive may come back with the same folder text after that folder was replaced or
        // relinked on the host; a kept canonical path would then describe the old place.
        canonical_[drv] = {};
    }
    return true;
}

// Only the mounted flag is cleared; the old record stays in its slot until the next mount
// overwrites it. The drive's watches are stopped and its list emptied, so a later mount does not
// inherit their ids.
bool physical_file_system::unmount(drive_number drv) {
    if (drv < drive_a || drv >= drive_count || !drives_[drv].second) {
        return false;
    }
    drives_[drv].second = false;
    auto found = watches_.find(drv);
    if (found != watches_.end()) {
        if (watcher_) {
            for (const s64 id : found->second) {
                watcher_->unwatch(static_cast<int>(id));
            }
        }
        found->second.clear();
    }
    return true;
}

// Null stands for each failure: no such drive, write protection, a path that does not map, or a
// host open that fails.
std::unique_ptr<file> physical_file_system::open_file(const guest_path &path, int mode) {
    const auto drv = mounted_drive_of(path);
    if (!drv) {
        return nullptr;
    }
    if ((mode & (open_mode_write | open_mode_append)) && (drives_[*drv].first.flags & drive_attr_write_protected)) {
        LOG_ERROR(vfs, "Request to open {} with write mode, but the drive is write-protected!", path);
        return nullptr;
    }
    const auto mapped = get_raw_path(path);
    if (!mapped) {
        return nullptr;
    }
    // Without the write bit the file has to exist, so append does not create one here although its
    // host mode could. A link passes this test but fails in init, which opens without following
    // it.
    if (!(mode & open_mode_write)) {
        const auto kind = vfs::host_entry_kind(mapped->string());
        if (kind == vfs::host_kind::none || kind == vfs::host_kind::dir) {
            return nullptr;
        }
    }
    auto f = std::make_unique<physical_file>();
    f->init(path, *mapped, mode, true);
    if (!f->opened()) {
        return nullptr;
    }
    return f;
}

std::unique_ptr<directory> physical_file_system::open_directory(const guest_path &path, epoc::uid_type filter,
    u32 attrib) {
    guest_path dir_path = path;
    std::string pattern = "*";
    const std::size_t last_sep = path.rfind(u'\\');
    if (last_sep != guest_path::npos && last_sep + 1 < path.size()) {
        pattern = common::ucs2_to_utf8(path.text().substr(last_sep + 1));
        dir_path = path.substr(0, last_sep + 1);
    }
    bool is_root = false;
    const auto mapped = get_real_physical_path(dir_path, &is_root);
    if (!mapped) {
        return nullptr;
    }
    // A path such as "C:\a\..\" also maps to the root; the entries' guest paths are then built
    // from the plain root.
    if (is_root) {
        dir_path = dir_path.root_path();
    }
    // A link is not listed through: only a real folder under the drive.
    if (vfs::host_entry_kind(*mapped) != vfs::host_kind::dir) {
        return nullptr;
    }
    const auto host_dir = host_path::try_from_utf8(*mapped);
    if (!host_dir) {
        return nullptr;
    }
    std::optional<u32> drive_attributes;
    // With attributes given, the directory describes entries from the host by itself. Otherwise it
    // comes back to get_entry_info for each one, so an owner that answers differently is heard.
    if (entries_are_host_files()) {
        const auto drv = mounted_drive_of(dir_path);
        drive_attributes = drv ? drives_[*drv].first.flags : 0;
    }
    return std::make_unique<physical_directory>(this, drive_attributes, *host_dir, dir_path, pattern, filter,
        attrib);
}

// The attributes are those of the whole drive, not of the entry. For a link the size is the length
// of its target's text.
std::optional<entry_info> physical_file_system::get_entry_info(const guest_path &path) {
    const auto mapped = get_real_physical_path(path, nullptr);
    if (!mapped) {
        return std::nullopt;
    }
    // lstat: a link as last component describes the link itself.
    struct stat st {};
    if (::lstat(mapped->c_str(), &st) != 0) {
        return std::nullopt;
    }
    entry_info info;
    if (S_ISDIR(st.st_mode)) {
        info.type = 1;
        info.size = 0;
    } else {
        info.type = 0;
        info.size = static_cast<u64>(st.st_size);
    }
    info.last_write = common::convert_microsecs_epoch_to_0ad(static_cast<u64>(st.st_mtim.tv_sec));
    info.full_path = path;
    info.name = path.filename();
    const auto drv = mounted_drive_of(path);
    info.attribute = drv ? drives_[*drv].first.flags : 0;
    info.raw_attribute = 0;
    info.has_raw_attribute = false;
    return info;
}

int physical_file_system::is_entry_in_rom(const guest_path &) {
    return rom_answer_none;
}

// A drive root is refused, however the path spells it.
bool physical_file_system::delete_entry(const guest_path &path) {
    if (is_write_protected(path)) {
        LOG_ERROR(vfs, "Request to delete {}, but the drive is write-protected!", path);
        return false;
    }
    bool is_root = false;
    const auto mapped = get_real_physical_path(path, &is_root);
    if (!mapped || is_root) {
        return false;
    }
    const auto host = host_path::try_from_utf8(*mapped);
    return host && common::remove(*host);
}

// Also true when the folder was already there, since only the final state is tested.
bool physical_file_system::create_directory(const guest_path &path) {
    if (is_write_protected(path)) {
        LOG_ERROR(vfs, "Request to create {}, but the drive is write-protected!", path);
        return false;
    }
    const auto host = get_raw_path(path);
    if (!host) {
        return false;
    }
    common::create_directory(*host);
    // What the host did, not what was asked: a file in the way, a missing
    // parent or a refusal leaves no folder.
    return common::is_dir(*host);
}

// Missing parents are no obstacle to the mapping: the walk spells them as the guest did, and the
// host call gets the whole chain.
bool physical_file_system::create_directories(const guest_path &path) {
    if (is_write_protected(path)) {
        LOG_ERROR(vfs, "Request to create {}, but the drive is write-protected!", path);
        return false;
    }
    const auto host = get_raw_path(path);
    if (!host) {
        return false;
    }
    common::create_directories(*host);
    return common::is_dir(*host);
}

// Answers a copy, so changing it does not alter the mounted drive.
std::optional<drive> physical_file_system::get_drive_entry(drive_number drv) {
    if (drv < drive_a || drv >= drive_count || !drives_[drv].second) {
        return std::nullopt;
    }
    return drives_[drv].first;
}

// Takes effect with the next path mapped on a ROM drive: the base text changes, and canonical_of
// resolves it anew.
void physical_file_system::set_product_code(const std::string &code) {
    product_code_ = code;
}

void physical_file_system::set_epoc_ver(epocver ver) {
    ver_ = ver;
}

// The watcher is made on first use. The first character is a sound drive letter by then, because
// get_raw_path succeeds only on a mounted drive.
s64 physical_file_system::watch_directory(const guest_path &path, watch_callback callback, void *userdata,
    u32 filters) {
    const auto host = get_raw_path(path);
    if (!host || path.size() < 1) {
        return -1;
    }
    const drive_number drv = char16_to_drive(path.text()[0]);
    if (!watcher_) {
        watcher_ = std::make_unique<common::directory_watcher>();
    }
    const int id = watcher_->watch(*host, std::move(callback), userdata, filters);
    // Kept under its drive so that unmount can stop it; a failed watch has no id to keep and is
    // just returned.
    if (id >= 0) {
        watches_[drv].push_back(id);
    }
    return id;
}

bool physical_file_system::unwatch_directory(s64 handle) {
    if (!watcher_) {
        return false;
    }
    // Takes the low 32 bits back to the int that watch gave: 5 stays 5, and a handle of -1 becomes
    // -1 again.
    const int id = static_cast<int>(static_cast<u32>(handle & 0xFFFFFFFF));
    if (!watcher_->unwatch(id)) {
        return false;
    }
    // The handle does not tell its drive, so each drive's list is searched. Left in place, the id
    // would be stopped a second time at unmount.
    for (auto &[drv, ids] : watches_) {
        const auto found = std::find(ids.begin(), ids.end(), id);
        if (found != ids.end()) {
            ids.erase(found);
        }
    }
    return true;
}

bool physical_file_system::install_memory(memory_system *) {
    return false;
}

void physical_file_system::validate_for_host() {}

std::shared_ptr<abstract_file_system> create_physical_filesystem(epocver ver, const std::string &product_code) {
    return std::make_shared<physical_file_system>(ver, product_code);
}

} // namespace tavrin
