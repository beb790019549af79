#pragma once

// The POSIX server of first-generation processes: one per process, serving
// that process's C library a table of file descriptors over the guest file
// system. Every request carries the guest addresses of the client's errno
// word and of a parameter block; the outcome goes into both.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock.

#include <services/context.h>

#include <common/path.h>
#include <kernel/server.h>

#include <memory>
#include <optional>
#include <vector>

namespace tavrin {

class file;
class io_system;
struct fs_path_rule;

namespace kernel {
class process;
class state_archive;
} // namespace kernel

namespace epoc {

// The stat record written into guest memory (60 bytes).
struct posix_stat {
    u16 drive = 0;
    u16 reserved0 = 0;
    u32 mode = 0;
    u16 links = 1;
    u16 uid = 0;
    u16 gid = 0;
    u16 rdev = 0;
    u32 size = 0;
    u32 atime = 0;
    u32 atime_spare = 0;
    u32 mtime = 0;
    u32 mtime_spare = 0;
    u32 ctime = 0;
    u32 ctime_spare = 0;
    u32 block_size = 512;
    u32 blocks = 0;
    u32 spare[2] = {0, 0};
};
static_assert(sizeof(posix_stat) == 60);

// Error numbers written to the client's errno word.
namespace posix_errno {
constexpr int no_entry = 2;
constexpr int io = 5;
constexpr int bad_fid = 9;
constexpr int access = 13;
constexpr int fault = 14;
constexpr int exists = 17;
constexpr int not_dir = 20;
constexpr int is_dir = 21;
constexpr int invalid = 22;
constexpr int too_many = 24;
} // namespace posix_errno

} // namespace epoc

class posix_file_manager {
public:
    static constexpr std::size_t max_slots = 32768;

    struct open_file_description {
        std::shared_ptr<file> f;
        bool readable = false;
        bool writable = false;
    };

    explicit posix_file_manager(io_system *io)
        : io(io) {}

    // Fids are 1-based slot indices; 0 means none could be given.
    int get_lowest_usable_fid();
    int open(const guest_path &path, int mode, bool readable, bool writable, int &error);
    void close(int fid, int &error);
    int duplicate(int fid, int &error);
    // Returns the error number (0 on success).
    int duplicate_provide_fid(int target, int source);
    s64 seek(int fid, s64 offset, int whence, int &error);
    s64 tell(int fid, int &error);
    void stat(int fid, epoc::posix_stat &out, int &error);
    void stat(const guest_path &path, epoc::posix_stat &out, int &error);
    s64 read(int fid, u32 count, void *buffer, int &error);
    s64 write(int fid, u32 count, const void *buffer, int &error);
    // Closes every open description; the table ends empty.
    void close_all();

    std::size_t slot_count() const { return slots.size(); }
    void snapshot_state(kernel::state_archive &archive);

private:
    io_system *io;
    std::vector<std::shared_ptr<open_file_description>> slots;

    open_file_description *description(int fid);
    bool shared(std::size_t slot) const;
    // Empties a slot, closing its file when no other slot shares it; the
    // error number (0 on success, 5 when the close fails and the slot stays).
    int release(std::size_t slot);
};

class posix_server : public service::server {
    u32 uid3;
    posix_file_manager file_manager;
    guest_path working_dir;
    bool terminating = false;

    // The parameter block, read at the start of a request.
    struct request;
    std::optional<request> begin(service::ipc_context &ctx);
    void finish(service::ipc_context &ctx, request &req);
    // The path at the block's path word made absolute and caged under the
    // rule; none with errno 14 (unreadable) or 13 (refused) set.
    std::optional<guest_path> read_path(request &req, const fs_path_rule &rule);
    std::optional<guest_path> caged(request &req, const guest_path &path, const fs_path_rule &rule);

public:
    static constexpr u32 param_block_size = 68;

    // As the kernel makes it: kern->create<posix_server>(sys, process, path).
    posix_server(kernel_system *kern, system *sys, kernel::process *pr, const guest_path &path);
    ~posix_server() override;

    void update_executable_path(const guest_path &path);
    const guest_path &current_directory() const { return working_dir; }
    posix_file_manager &files() { return file_manager; }
    // True while a terminate request kills the server's own process: the
    // server must outlive that request and is destroyed afterwards.
    bool killing_own_process() const { return terminating; }

    void snapshot_state(kernel::state_archive &archive) override;

    void read(request *req);
    void write(request *req);
    void dup(request *req);
    void dup2(request *req);
    void open(request *req);
    void close(request *req);
    void lseek(request *req);
    void fstat(request *req);
    void chdir(request *req);
    void mkdir(request *req);
    void unlink(request *req);
    void stat(request *req);
    void terminate_process(service::ipc_context &ctx);
    void getenv(request *req);
};

// A NUL-terminated UTF-16 path of at most 255 units in a process's memory.
std::optional<guest_path> read_guest_path(kernel::process *pr, address addr);

} // namespace tavrin
