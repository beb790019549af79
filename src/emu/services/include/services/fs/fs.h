#pragma once

// The file server: one host object answers every guest file-system session.
// Each session maps its client's function numbers onto one numbering shared
// by all OS versions, resolves names against its session path and checks the
// protected folders (\private\, \sys\, \resource\) before io_system sees a
// path. File and directory subsessions and drives are added beside this.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock;
// no lock of its own.

#include <services/framework.h>

#include <common/epocver.h>
#include <common/path.h>
#include <kernel/thread.h>
#include <system/epoc/security.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavrin {

class io_system;

namespace config {
class app_settings;
}

namespace service {
class property;
}

struct entry_info;
struct drive;

namespace epoc::fs {
// "FileServer" up to epoc81a, "!FileServer" above.
std::string get_server_name_through_epocver(epocver ver);

// The guest's 552-byte directory entry.
struct entry {
    u32 attributes = 0;
    u32 size_low = 0;
    u64 modified = 0;
    u32 uid[3] = {0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    // Descriptor kind in the top 4 bits, length below; 256 units follow.
    u32 name_info = 0;
    char16_t name[256] = {};
    u32 size_high = 0;
    u32 reserved = 0;
};
static_assert(sizeof(entry) == 552);

// The Symbian attribute word of an entry: the ROM's own word, else
// read-only and hidden from the drive and the kind of the entry.
u32 build_attribute_from_entry_info(const entry_info &info);
// Fills attributes, size, time, the first 12 bytes of a file as UIDs and the
// name, keeping the name descriptor kind the caller set.
void build_symbian_entry_from_emulator_entry(io_system *io, const entry_info &info, entry &out);

// The drive record of the drive-information requests; 1.x clients get the
// first 16 bytes.
struct drive_info_v1 {
    u32 media_type = 0;
    u32 battery = 0;
    u32 drive_attributes = 0;
    u32 media_attributes = 0;
    u32 bus_type = 0;
};
static_assert(sizeof(drive_info_v1) == 20);

// A zero-filled record; size is 16 or 20 by the client's major version.
drive_info_v1 get_drive_info_struct(epoc::version ver, u32 &size);
// A null drive is one that is not mounted.
void fill_drive_info(drive_info_v1 *info, const drive *drv, epoc::version ver);
// The drive's byte of the 26-byte drive list (no hidden bit).
u8 drive_list_byte(const drive &drv);
} // namespace epoc::fs

// Per-path sharing state of an open file: the opens of each process (kernel
// unique id) and the process holding an exclusive claim, if any.
struct file_attrib {
    u64 exclusive_owner = 0;
    std::map<u64, u32> opens;

    // -14 when the open may not share the file with the other holders.
    int admit(u64 process, bool exclusive) const;
    // Counts the open; an exclusive one also claims the file.
    void increment_use(u64 process, bool exclusive = false);
    // Uncounts one open; the claim goes with the process's last open.
    void decrement_use(u64 process);
    bool unused() const { return opens.empty(); }
};

class fs_server;
struct io_component;
class file;
namespace kernel {
class chunk;
}

// One subsession of a file-server session: an open file or a directory
// listing. The session's handle table holds a reference per handle.
class fs_node final : public epoc::ref_count_object {
public:
    struct reopen_info {
        guest_path path;
        s32 mode = 0;
        u64 position = 0;
    };

    // A file (kind 0) or a directory (kind 1); null once dropped.
    std::unique_ptr<io_component> host_object;
    fs_server *server = nullptr;
    s32 open_mode = 0;
    s32 host_mode = 0;
    bool temporary = false;
    // Kernel unique id of the opening process (the base's owner is the
    // container).
    u64 owner_process = 0;
    std::optional<reopen_info> reopen;

    fs_node();
    ~fs_node() override;

    // The open host file, or null (a directory or a dropped object).
    file *host_file() const;
    // Uncounts the sharing entry of an open file, then releases.
    void deref() override;
    void snapshot_state(kernel::state_archive &archive) override;
    void on_retire() override;
    void on_discard() override;
    // After a saved state was restored and the drives rolled back.
    void reopen_file(io_system *io);
};

// A read-only copy of a file range in a chunk of the client; it keeps its
// file node alive.
class fs_file_mapping final : public epoc::ref_count_object {
public:
    fs_node *node = nullptr;
    kernel::chunk *chunk = nullptr;
    u64 chunk_id = 0;
    void *host_memory = nullptr;
    u64 length = 0;

    fs_file_mapping(fs_node *node, kernel::chunk *chunk, void *host_memory, u64 length);
    ~fs_file_mapping() override;
    void snapshot_state(kernel::state_archive &archive) override;
    // Closed while a saved state lists it: the chunk and the node reference
    // go now, the memory behind the chunk when the mapping is destroyed.
    void on_retire() override;
    // Made after the state being restored, which brings the node back as it
    // was: only the chunk goes.
    void on_discard() override;

private:
    kernel_system *kern = nullptr;
    bool holds_node = true;

    void drop_chunk();
    void drop_node();
};

// The listing filter of a directory open's attribute mask: files 1,
// directories 2, UID matching 0x40.
u32 fs_dir_filter_from_mask(u32 mask);

// The canonical function number of a client number on an OS version; none
// for an epoc81a number past its table, or one that raised would pass the
// top of the 32-bit range.
std::optional<s32> fs_canonical_function(s32 function, epocver ver);

// The name resolved against the session path, in the spelling io_system
// opens (vfs::guest_open_path): the spelling every check sees.
guest_path get_full_symbian_path(const guest_path &session_path, const guest_path &name, epocver ver);

// \Private\XXXXXXXX\ of a process (secure id above epoc81a, else UID3).
guest_path get_private_path_trim_uid(kernel::process *pr, epocver ver);
guest_path get_private_path(kernel::process *pr, drive_number drive, epocver ver);

struct fs_path_rule {
    epoc::security_policy private_policy;
    epoc::security_policy sys_policy;
    epoc::security_policy resource_policy;
    // The protected folder itself (C:\sys) is checked too, not only what lies
    // inside it: for operations that would remove or replace the folder, or
    // make a file of its name.
    bool folder_itself = false;
};

const fs_path_rule &fs_read_rule();
const fs_path_rule &fs_write_rule();
// The write rule with the folder itself protected (mkdir, rmdir, delete,
// rename, replace, and every file opened for writing).
const fs_path_rule &fs_entry_write_rule();

// Whether a process may reach a path, read in the spelling io_system opens;
// everything passes up to epoc81a.
bool check_path_capabilities_pass(const guest_path &path, kernel::process *pr, epocver ver,
    const fs_path_rule &rule);

// The spelling io_system opens for a client's path, when the process may
// reach it under the rule; none when refused. Servers that take a path from a
// client (file server, loader, POSIX, SIS registry, font and bitmap server)
// open what this answers, so the folder checked is the folder reached.
std::optional<guest_path> caged_path(const guest_path &path, kernel::process *pr, epocver ver,
    const fs_path_rule &rule);

// The guest's parse record (544 bytes): flags, drive, path, name and
// extension fields (position, length, from-the-name flag), the full name.
struct file_parse {
    u32 flags = 0;
    u8 fields[4][4] = {};
    u32 reserved = 0;
    u32 name_info = 3u << 28;
    u32 name_max = 256;
    char16_t name[256] = {};
};
static_assert(sizeof(file_parse) == 544);

struct file_name_validation_params {
    s32 result = 0;
    s32 use_session_path = 0;
    s32 position = 0;
};
static_assert(sizeof(file_name_validation_params) == 12);

// Splits a file name into drive, path, name and extension, each from the
// first of name, related name and default path that has it.
struct file_parser {
    static std::u16string parse_part(int part, const std::u16string &source, u32 &flags);
    static file_parse parse(const std::u16string &name, const std::u16string &related,
        const std::u16string &default_path, file_parse record);
};

// 0, or -28 with the offending character (and the record's kind and
// position when one is given).
int validate_file_name(const std::u16string &name, const guest_path &session_path, char16_t &bad,
    file_name_validation_params *params);

class fs_server;

class fs_server_client : public service::typical_session {
public:
    struct notify_entry {
        std::string pattern;
        std::shared_ptr<re2::RE2> regex;
        s32 type = 0;
        kernel::notify_info info;
    };

private:
    guest_path ss_path;
    std::vector<notify_entry> notify_entries;
    kernel::notify_info dismount_notify;
    kernel::notify_info op80_notify;
    bool notify_failure = false;

    fs_server *fs() const;
    epocver ver() const;
    std::optional<guest_path> resolved_path(service::ipc_context *ctx, int index);
    bool passes(service::ipc_context *ctx, const guest_path &path, const fs_path_rule &rule);
    // The resolved path of a name argument that passes the rule; otherwise
    // the request is completed (-6 unreadable, -46 refused) and nothing is given.
    std::optional<guest_path> checked_path(service::ipc_context *ctx, int index, const fs_path_rule &rule);
    // Both names of a move, resolved and checked at both ends, as checked_path.
    std::optional<std::pair<guest_path, guest_path>> checked_move(service::ipc_context *ctx);
    kernel::notify_info request_of(service::ipc_context *ctx, int status_index, bool &ok);

    // The directory subsession named by an argument, else null with -6 or -8.
    fs_node *directory_node(service::ipc_context *ctx, int index, int &error);
    void session_path(service::ipc_context *ctx);
    void set_session_path(service::ipc_context *ctx);
    void set_session_to_private(service::ipc_context *ctx);
    void private_path(service::ipc_context *ctx);
    void create_private_path(service::ipc_context *ctx);
    void is_file_opened(service::ipc_context *ctx);
    void filesystem_name(service::ipc_context *ctx);

    void mkdir(service::ipc_context *ctx);
    void rmdir(service::ipc_context *ctx);
    void delete_entry(service::ipc_context *ctx);
    void rename(service::ipc_context *ctx);
    void replace(service::ipc_context *ctx);
    void entry(service::ipc_context *ctx);
    void set_entry(service::ipc_context *ctx);
    void is_file_in_rom(service::ipc_context *ctx);
    void parse(service::ipc_context *ctx);
    void is_valid_name(service::ipc_context *ctx);

    // Directories.
    // The folder a directory name is resolved against.
    guest_path listing_base(service::ipc_context *ctx, const guest_path &name);
    void open_dir(service::ipc_context *ctx);
    void read_dir(service::ipc_context *ctx);
    void read_dir_packed(service::ipc_context *ctx);
    void close_dir(service::ipc_context *ctx);
    // Opcode 26: a directory or file close by what the handle names.
    void generic_close(service::ipc_context *ctx);

    // File subsessions and mappings.
    enum class exist_check_mode { none = 0, must_exist = 1, must_not_exist = 2 };
    // The open file named by argument 3, else null with the request completed.
    fs_node *file_node_of(service::ipc_context *ctx);
    void new_file_subsession(service::ipc_context *ctx, exist_check_mode check, bool overwrite, bool temporary);
    void file_close(service::ipc_context *ctx);
    void file_temp(service::ipc_context *ctx);
    void file_read(service::ipc_context *ctx);
    void file_write(service::ipc_context *ctx);
    void file_seek(service::ipc_context *ctx);
    void file_flush(service::ipc_context *ctx);
    void file_size(service::ipc_context *ctx);
    void file_set_size(service::ipc_context *ctx);
    void file_att(service::ipc_context *ctx);
    void file_set_att(service::ipc_context *ctx);
    void file_modified(service::ipc_context *ctx);
    void file_rename(service::ipc_context *ctx);
    // After a rename: the node's share of the sharing state moves to its new name.
    void move_sharing(fs_node *node, const guest_path &old_path);
    void file_duplicate(service::ipc_context *ctx);
    void file_adopt(service::ipc_context *ctx);
    void file_name(service::ipc_context *ctx, bool full);
    void file_map_open(service::ipc_context *ctx, bool by_name);
    void file_map_flush(service::ipc_context *ctx);
    void read_file_section(service::ipc_context *ctx);
    // Writes a size or position: 4 bytes before epoc95, 8 from it on.
    void write_size_value(service::ipc_context *ctx, int index, u64 value);

    // Drives and volumes.
    void drive_list(service::ipc_context *ctx);
    void drive(service::ipc_context *ctx);
    void volume(service::ipc_context *ctx);
    void file_drive(service::ipc_context *ctx);
    void query_drive_info_ext(service::ipc_context *ctx);

    void notify_change(service::ipc_context *ctx);
    void notify_change_ex(service::ipc_context *ctx);
    void notify_change_cancel(service::ipc_context *ctx);
    void notify_change_cancel_ex(service::ipc_context *ctx);
    void notify_dismount(service::ipc_context *ctx);
    void notify_dismount_cancel(service::ipc_context *ctx);
    void notify_op80(service::ipc_context *ctx);
    void notify_op80_cancel(service::ipc_context *ctx);

public:
    fs_server_client(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version,
        kernel::thread *client);

    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // Opens a file for the client's process and returns its new handle (1 or
    // more), or a negative error code.
    int new_node(io_system *io, kernel::thread *client, const guest_path &path, int mode, bool overwrite,
        bool temporary, bool skip_capability_check);
    // The open file at a handle of this session, else null.
    fs_node *get_file_node(u32 handle);
    // Dispatches the file-subsession and mapping opcodes; false for others.
    bool fetch_file(service::ipc_context *ctx, s32 op);

    const guest_path &get_session_path() const { return ss_path; }
    const std::vector<notify_entry> &notifications() const { return notify_entries; }
    bool should_notify_failure() const { return notify_failure; }
};

class fs_server : public service::typical_server {
    io_system *io;
    epocver ver_;
    config::app_settings *app_settings_ = nullptr;
    service::property *system_drive_prop = nullptr;
    u32 flags = 0;
    std::shared_ptr<const void> journal_mark;

public:
    std::unordered_map<guest_path, file_attrib> file_attribs;
    guest_path default_sys_path{u"C:\\"};
    std::set<guest_path> temp_files;
    // Every live or retired file node, for the reopen after a load.
    std::set<fs_node *> file_nodes;

    // As the kernel makes it: kern->create<fs_server>(sys).
    fs_server(kernel_system *kern, system *sys);
    // Over an io system given directly (no system object).
    fs_server(kernel_system *kern, io_system *io);
    ~fs_server() override;

    // The file server reports the system's own identity to its clients.
    u32 get_owner_secure_uid() override { return 0x100039E3; }
    u32 get_owner_vendor_uid() override { return 0x100039E3; }

    io_system *get_io() const { return io; }
    epocver get_ver() const { return ver_; }
    // The per-application settings, borrowed from the system (none over a
    // bare io system until given).
    config::app_settings *get_app_settings() const { return app_settings_; }
    void set_app_settings(config::app_settings *settings) { app_settings_ = settings; }
    drive_number system_drive() const;

    // Runs once before the first connect or get_correspond_client.
    void init();
    bool initialised() const { return (flags & 1) != 0; }

    void connect(service::ipc_context &ctx) override;
    // With the file journal: a load rolls the drives back to the mark taken
    // at the save.
    void snapshot_state(kernel::state_archive &archive) override;
    // The session of a kernel session, made with no thread when it has none;
    // other servers work on files through it.
    fs_server_client *get_correspond_client(service::session *ss);

    void get_default_system_path(service::ipc_context *ctx);
    void set_default_system_path(service::ipc_context *ctx);

    // A new file with a random free name in the folder, opened for writing.
    std::unique_ptr<file> get_temp_file(const guest_path &directory);
    // The host file behind a file handle of a session; other servers take
    // files their clients pass this way.
    file *get_file(u64 session_id, u32 handle);
    // Reopens every file node after a load.
    void reopen_nodes();
};

} // namespace tavrin
