#pragma once

#include <vfs/vfs.h>

#include <common/fileutils.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

namespace vfs {
struct walk_memo;
}

// A guest file backed by a host file handle. Bytes move with pread and
// pwrite at a position the file keeps itself, so the stream never buffers
// and a transfer costs one system call.
class physical_file : public file {
    std::FILE *file_ = nullptr;
    u64 position_ = 0;
    // A read stopped at the end; a seek clears it.
    bool at_end_ = false;
    guest_path guest_name_;
    host_path host_name_;
    int mode_ = 0;
    bool closed_ = false;
    // Files on a drive never open through a symbolic link.
    bool no_follow_ = false;
    // Opened relative to a folder kept open (adopt_descriptor).
    bool adopted_ = false;

    bool check_handle(const char *what);

public:
    physical_file() = default;
    ~physical_file() override;

    physical_file(const physical_file &) = delete;
    physical_file &operator=(const physical_file &) = delete;

    // no_follow: refuse a host path whose last component is a link.
    void init(const guest_path &guest, const host_path &host, int mode, bool no_follow = false);
    // Takes a descriptor just opened for reading without following a link
    // (closed here when it cannot be taken); the file then acts as init made it.
    void adopt_descriptor(const guest_path &guest, const host_path &host, int mode, int fd);

    bool opened() const {
        return file_ != nullptr;
    }

    s64 write_file(const void *data, u32 size, u32 count) override;
    s64 read_file(void *data, u32 size, u32 count) override;
    using file::read_file;
    s64 seek_and_read(u64 position, void *data, u32 size) override;
    s64 seek_and_read(u64 position, std::span<const read_span> spans) override;
    s64 seek_and_write(u64 position, const void *data, u32 size) override;
    int file_mode() const override;
    guest_path file_name() const override;
    u64 size() override;
    s64 seek(s64 offset, file_seek_mode mode) override;
    u64 tell() override;
    bool close() override;
    std::string get_error_descriptor() override;
    bool is_in_rom() const override;
    address rom_address() const override;
    bool resize(u64 new_size) override;
    bool flush() override;
    bool valid() override;
    u64 last_modify_since_0ad() override;
};

// Lists one host folder as guest entries, filtered by kind, name pattern
// and optionally the UIDs at the start of each file.
class physical_directory : public directory {
    guest_path guest_dir_;
    host_path host_dir_;
    std::unique_ptr<common::dir_iterator> iterator_;
    common::dir_entry entry_;
    std::optional<entry_info> peek_info_;
    bool peeked_ = false;
    epoc::uid_type filter_;
    abstract_file_system *owner_;
    // Null: the owner describes each entry (its files are not the host's).
    std::optional<u32> drive_attributes_;

    bool uids_match(const entry_info &info) const;

public:
    // With drive attributes, entries are described from the host folder
    // itself: one lstat and, for a file, one read of its UIDs, with no path
    // lookup per entry.
    physical_directory(abstract_file_system *owner, std::optional<u32> drive_attributes, const host_path &host_dir,
        const guest_path &guest_dir, const std::string &pattern, epoc::uid_type filter, u32 attrib);

    std::optional<entry_info> get_next_entry() override;
    std::optional<entry_info> peek_next_entry() override;
};

// A host file outside any drive, as a guest file. Returned even when the
// open failed: callers test valid().
std::unique_ptr<file> physical_file_proxy(const host_path &path, int mode);

// Backs guest drives with host folders.
class physical_file_system : public abstract_file_system {
protected:
    std::mutex mount_lock_;
    std::unique_ptr<common::directory_watcher> watcher_;
    std::string product_code_;
    epocver ver_;
    std::array<std::pair<drive, bool>, drive_count> drives_;
    std::map<drive_number, std::vector<s64>> watches_;

    // Canonical host folder of each drive's base, found on first use.
    struct canonical_base {
        std::string base;
        std::string canonical;
    };
    std::mutex canonical_lock_;
    std::array<canonical_base, drive_count> canonical_{};

    // What the last walk of get_raw_path found, while remembering.
    std::mutex walk_lock_;
    std::unique_ptr<vfs::walk_memo> walks_;

    std::optional<std::string> canonical_of(drive_number drv, const std::string &base);
    std::optional<std::string> mapped_path(const guest_path &path, bool *is_root, vfs::walk_memo *memo);
    // The drive of a guest path when it is mounted.
    std::optional<drive_number> mounted_drive_of(const guest_path &path) const;
    // Whether a drive's files are the host folder's own bytes (a listing
    // then describes them from the host).
    virtual bool entries_are_host_files() const {
        return true;
    }
    bool is_write_protected(const guest_path &path) const;

public:
    physical_file_system(epocver ver, const std::string &product_code);
    virtual ~physical_file_system();

    bool exists(const guest_path &path) override;
    bool replace(const guest_path &old_path, const guest_path &new_path) override;
    bool mount_volume_from_path(drive_number drv, drive_media media, u32 attrib, const host_path &folder) override;
    bool unmount(drive_number drv) override;
    std::unique_ptr<file> open_file(const guest_path &path, int mode) override;
    std::unique_ptr<directory> open_directory(const guest_path &path, epoc::uid_type filter, u32 attrib) override;
    std::optional<entry_info> get_entry_info(const guest_path &path) override;
    int is_entry_in_rom(const guest_path &path) override;
    bool delete_entry(const guest_path &path) override;
    bool create_directory(const guest_path &path) override;
    bool create_directories(const guest_path &path) override;
    std::optional<drive> get_drive_entry(drive_number drv) override;
    void set_product_code(const std::string &code) override;
    void set_epoc_ver(epocver ver) override;
    std::optional<host_path> get_raw_path(const guest_path &path) override;
    s64 watch_directory(const guest_path &path, watch_callback callback, void *userdata, u32 filters) override;
    bool unwatch_directory(s64 id) override;
    bool install_memory(memory_system *mem) override;
    void validate_for_host() override;
    void remember_walks(bool on) override;
    void forget_walks() override;

    bool do_mount(drive_number drv, drive_media media, u32 attrib, const host_path &folder);

    // The host path of a guest path, confined to the drive's folder; empty
    // when the path cannot be mapped safely. is_root may be null.
    std::optional<std::string> get_real_physical_path(const guest_path &path, bool *is_root);
};

} // namespace tavrin
