#pragma once

#include <common/container.h>
#include <common/dirwatch.h>
#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>

#include <system/epoc/uid.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace tavrin {

class memory_system;
class file_journal;

namespace loader {
struct rom;
}

// Kind of storage behind a drive; values other than these are kept as given.
enum class drive_media : s32 {
    none = 0,
    physical = 2,
    rom = 4
};

enum class drive_action : s32 {
    mount = 0,
    unmount = 1
};

enum class io_component_type : s32 {
    file = 0,
    dir = 1,
    drive = 2
};

enum class file_seek_mode : s32 {
    beg = 0,
    crr = 1,
    end = 2,
    // From the start, answering the guest address of the new position (ROM files only).
    address = 3
};

// Open-mode bits of open_file.
constexpr int open_mode_read = 0x100;
constexpr int open_mode_write = 0x200;
constexpr int open_mode_append = 0x400;
constexpr int open_mode_binary = 0x800;
constexpr int open_mode_prefer_host = 0x1000;

// Drive attribute bits given when mounting.
constexpr u32 drive_attr_hidden = 0x04;
constexpr u32 drive_attr_write_protected = 0x08;
constexpr u32 drive_attr_internal = 0x10;
constexpr u32 drive_attr_removable = 0x20;

// Attribute mask of open_dir; 0 lists everything.
constexpr u32 dir_attr_file = 0x01;
constexpr u32 dir_attr_dir = 0x02;
constexpr u32 dir_attr_uid_match = 0x40;

// is_entry_in_rom answers of a file system.
constexpr int rom_answer_none = 0;
constexpr int rom_answer_not_in_rom = 2;
constexpr int rom_answer_in_rom = 3;

struct io_component {
    u32 flags = 0;
    io_component_type type = io_component_type::file;

    io_component() = default;
    io_component(u32 flags, io_component_type type)
        : flags(flags)
        , type(type) {}
    virtual ~io_component() = default;
};

// One stretch of host memory of a scattered read.
struct read_span {
    void *data;
    u32 size;
};

class file : public io_component {
public:
    file()
        : io_component(0, io_component_type::file) {}

    // Both answer the bytes actually moved, -1 on error.
    virtual s64 write_file(const void *data, u32 size, u32 count) = 0;
    virtual s64 read_file(void *data, u32 size, u32 count) = 0;
    virtual int file_mode() const = 0;
    virtual guest_path file_name() const = 0;
    virtual u64 size() = 0;
    virtual s64 seek(s64 offset, file_seek_mode mode) = 0;
    virtual u64 tell() = 0;
    virtual bool close() = 0;
    virtual std::string get_error_descriptor() = 0;
    virtual bool is_in_rom() const = 0;
    virtual address rom_address() const = 0;
    virtual bool resize(u64 new_size) = 0;
    virtual bool flush() {
        return true;
    }
    virtual bool valid() = 0;
    // Microseconds since the start of year 0.
    virtual u64 last_modify_since_0ad() = 0;

    // Reads at a position and leaves the file position where it was.
    s64 read_file(u64 position, void *data, u32 size, u32 count);

    // A seek to `position` from the start, then the transfer: the file
    // position ends after the bytes moved. Host files do it in one call.
    virtual s64 seek_and_read(u64 position, void *data, u32 size);
    // The same into several buffers in turn, as one read of their total
    // size: a buffer is filled only when the one before was.
    virtual s64 seek_and_read(u64 position, std::span<const read_span> spans);
    virtual s64 seek_and_write(u64 position, const void *data, u32 size);
};

struct entry_info {
    u32 attribute = 0;
    u32 raw_attribute = 0;
    bool has_raw_attribute = false;
    guest_path name;
    guest_path full_path;
    u32 type = 0; // 0 file, 1 directory
    u64 size = 0;
    u64 last_write = 0;
    // A file's first words as a folder listing read them (a file shorter
    // than 16 bytes has fewer); -1: not read, open the file for them.
    int uid_count = -1;
    u32 uids[4] = {};
};

class directory : public io_component {
public:
    explicit directory(u32 attrib)
        : io_component(attrib, io_component_type::dir) {}

    virtual std::optional<entry_info> get_next_entry() = 0;
    virtual std::optional<entry_info> peek_next_entry() = 0;
};

struct drive : public io_component {
    guest_path drive_name; // "c:"
    host_path real_path;   // always ends with "/"
    drive_media media_type = drive_media::none;

    drive()
        : io_component(0, io_component_type::drive) {}
    explicit drive(u32 attributes)
        : io_component(attributes, io_component_type::drive) {}
};

using watch_callback = common::directory_watch_callback;

// One file system behind io_system. Owned through std::shared_ptr made for
// the concrete type, so deletion through this base is not allowed.
class abstract_file_system {
protected:
    ~abstract_file_system() = default;

public:
    virtual bool exists(const guest_path &path) = 0;
    virtual bool replace(const guest_path &old_path, const guest_path &new_path) = 0;
    virtual bool mount_volume_from_path(drive_number drv, drive_media media, u32 attrib, const host_path &folder) = 0;
    virtual bool unmount(drive_number drv) = 0;
    virtual std::unique_ptr<file> open_file(const guest_path &path, int mode) = 0;
    virtual std::unique_ptr<directory> open_directory(const guest_path &path, epoc::uid_type filter, u32 attrib) = 0;
    virtual std::optional<guest_path> find_entry_with_address(const guest_path &dir, address addr) {
        return std::nullopt;
    }
    virtual std::optional<entry_info> get_entry_info(const guest_path &path) = 0;
    virtual int is_entry_in_rom(const guest_path &path) = 0;
    virtual bool delete_entry(const guest_path &path) = 0;
    virtual bool create_directory(const guest_path &path) = 0;
    virtual bool create_directories(const guest_path &path) = 0;
    virtual std::optional<drive> get_drive_entry(drive_number drv) = 0;
    virtual void set_product_code(const std::string &code) = 0;
    virtual void set_epoc_ver(epocver ver) = 0;
    virtual std::optional<host_path> get_raw_path(const guest_path &path) = 0;
    virtual s64 watch_directory(const guest_path &path, watch_callback callback, void *userdata, u32 filters) = 0;
    virtual bool unwatch_directory(s64 id) = 0;
    virtual bool install_memory(memory_system *mem) = 0;
    virtual void validate_for_host() = 0;
    // While on, get_raw_path may start a walk where the last one left off;
    // off forgets what was found (see io_system::remember_walks).
    virtual void remember_walks(bool on) {
        static_cast<void>(on);
    }
    virtual void forget_walks() {}
};

using drive_change_callback = std::function<void(void *userdata, drive_number drv, drive_action act)>;

// The guest file-system switch: file systems are asked in registration order
// and the first success answers.
class io_system {
    std::unique_ptr<file_journal> journal_;
    std::map<std::size_t, std::shared_ptr<abstract_file_system>> filesystems_;
    std::mutex access_lock_;
    std::atomic<std::size_t> id_counter_{0};
    common::identity_container<std::pair<drive_change_callback, void *>> drive_callbacks_;

    // Runs with access_lock_ held through lock; releases it around each call.
    void run_drive_callbacks(std::unique_lock<std::mutex> &lock, drive_number drv, drive_action act);

    // Look-ups that found nothing while the drives were vouched for (see
    // vouch_for_drives), by operation, arguments and path.
    enum class miss_kind : char16_t { exist = 1, open_file, open_dir, entry_info, raw_path };
    static constexpr std::size_t max_misses = 1024;
    std::unordered_set<std::u16string> misses_;
    std::optional<u64> misses_state_;
    // Dropped but not yet emptied: emptied by the next miss kept or stretch
    // begun, so that the storage goes where it is filled again (a fuzzer
    // counts an input that allocates more than it frees as a leak to look
    // for).
    bool misses_dropped_ = false;
    bool vouched_ = false;
    // Holders of remember_walks.
    std::size_t walk_holders_ = 0;
    const u64 serial_;
    static std::u16string miss_key(miss_kind kind, const guest_path &path, u32 a = 0, u32 b = 0);
    bool known_miss(const std::u16string &key) const {
        return vouched_ && !misses_dropped_ && misses_.contains(key);
    }
    void keep_miss(std::u16string key);
    // With access_lock_ held.
    void drop_misses();

public:
    io_system();
    ~io_system();

    io_system(const io_system &) = delete;
    io_system &operator=(const io_system &) = delete;

    file_journal &journal() {
        return *journal_;
    }

    std::optional<std::size_t> add_filesystem(std::shared_ptr<abstract_file_system> &fs);
    bool remove_filesystem(std::size_t id);

    bool mount_physical_path(drive_number drv, drive_media media, u32 attrib, const host_path &folder);
    bool unmount(drive_number drv);
    std::optional<drive> get_drive_entry(drive_number drv);

    std::unique_ptr<file> open_file(const guest_path &path, int mode);
    std::unique_ptr<directory> open_dir(const guest_path &path, epoc::uid_type filter, u32 attrib);

    bool exist(const guest_path &path);
    bool rename(const guest_path &old_path, const guest_path &new_path);
    bool delete_entry(const guest_path &path);
    bool create_directory(const guest_path &path);
    bool create_directories(const guest_path &path);
    bool is_entry_in_rom(const guest_path &path);
    std::optional<entry_info> get_entry_info(const guest_path &path);
    bool is_directory(const guest_path &path);
    std::optional<guest_path> find_entry_with_address(const guest_path &dir, address addr);
    std::optional<host_path> get_raw_path(const guest_path &path);

    void set_product_code(const std::string &code);
    void set_epoc_ver(epocver ver);
    void validate_for_host();
    bool install_memory(memory_system *mem);

    s64 watch_directory(const guest_path &path, watch_callback callback, void *userdata, u32 filters);
    bool unwatch_directory(s64 handle);

    std::size_t register_drive_change_notify(drive_change_callback callback, void *userdata);
    bool remove_drive_change_notify(std::size_t id);

    // From now until drives_unvouched, whoever owns the drives vouches that
    // they hold what `state` names and that nothing but this io_system
    // changes them: a look-up (exist, a reading open_file, open_dir,
    // get_entry_info, get_raw_path) that found nothing then answers nothing
    // again without asking the file systems, as a server's start asks the
    // same missing paths each time it is made. Misses kept from an earlier
    // stretch of the same state serve again; those of another state go. A
    // change made through this io_system (or its journal) drops them all.
    void vouch_for_drives(u64 state);
    void drives_unvouched();
    // The state vouched for now, with this io_system's own number (no two of
    // the process share one), while nothing has changed the drives since
    // the stretch began (or since an earlier stretch of it): a file read
    // under it holds what it held when read under it before.
    struct vouched_drives {
        u64 io = 0;
        u64 state = 0;
        bool operator==(const vouched_drives &) const = default;
    };
    std::optional<vouched_drives> vouched_state();
    // Every miss kept goes: the drives changed behind this io_system.
    void forget_misses();

    // From remember_walks(true) until the matching remember_walks(false),
    // get_raw_path may start each walk where the last one left off, taking
    // the host folders it passed to be as they were: a caller resolving many
    // paths of one deep chain of folders pays for each one name, not the
    // depth. Its holder removes, renames and replaces nothing on the host
    // meanwhile, or calls forget_walks() right after; making an entry where
    // a walk found nothing is safe. A change made through this io_system
    // forgets them too.
    void remember_walks(bool on);
    void forget_walks();
};

std::shared_ptr<abstract_file_system> create_physical_filesystem(epocver ver, const std::string &product_code);

} // namespace tavrin

namespace tavrin {

// Over a loaded ROM record and the memory system, neither owned.
std::shared_ptr<abstract_file_system> create_rom_filesystem(loader::rom *rom, memory_system *mem, epocver ver,
    const std::string &product_code);

} // namespace tavrin
