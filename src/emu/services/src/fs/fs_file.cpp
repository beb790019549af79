// File subsessions of the file server: opening with the per-process sharing
// state, data, sizes, names, renames, duplicates, closing, and how an open
// file lives through a saved state.
//
// Threads: the OS thread under the kernel lock, like the rest of the server.

#include <services/fs/fs.h>

#include <common/log.h>
#include <common/random.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <vfs/guest_name.h>
#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tavrin {

namespace {

// Codes used next to those of epoc::error. They are negative, which new_node relies on: it returns
// either a handle of at least 1 or an error in the same int.
constexpr int path_not_found = -12;
constexpr int bad_name = -28;
constexpr int too_big = -40;
constexpr int disk_full = -23;

constexpr int host_read_only = open_mode_read | open_mode_binary;
constexpr int host_read_write = open_mode_read | open_mode_write | open_mode_binary;
// Write without read, used for files that are created or replaced. Reopening with it could cost
// the file its content, which is why reopen_mode adds read.
constexpr int host_write = open_mode_write | open_mode_binary;

// Bits of the request's function word. When one is set, the argument it names is a descriptor
// holding a 64-bit value instead of being the 32-bit value itself.
constexpr u32 position_64_in_arg0 = 0x10000;
constexpr u32 position_64_in_arg2 = 0x40000;
// 1 GiB. A write may not start at or beyond it, and a file may not be resized to it or more.
constexpr u64 size_limit = 0x40000000;
// Reads of up to 64 KiB skip the look-up of the file's size; see count_for in file_read.
constexpr u64 small_read = 0x10000;
// Reads and writes accept either of these two values as "from where the file stands now".
constexpr s32 current_position = -1;
constexpr s32 current_position_alt = static_cast<s32>(0x80000000u);

// Operation numbers that fetch_file dispatches on. Clients send them, so the values are fixed.
enum file_op : s32 {
    op_close = 28,
    op_open = 30,
    op_create = 31,
    op_replace = 32,
    op_temp = 33,
    op_read = 34,
    op_write = 35,
    op_seek = 38,
    op_flush = 39,
    op_size = 40,
    op_set_size = 41,
    op_att = 42,
    op_set_att = 43,
    op_modified = 44,
    op_set_modified = 45,
    op_rename = 48,
    op_read_section = 70,
    op_duplicate = 96,
    op_adopt = 97,
    op_name = 103,
    op_full_name = 105,
    op_map_by_name = 146,
    op_map_by_handle = 147,
    op_map_flush = 148,
};

bool writes(int host_mode) { return (host_mode & open_mode_write) != 0; }

// The host mode an open of the guest mode asks for.
int host_mode_of(int mode, bool overwrite) {
    // With overwrite the guest mode has no say: the file is opened for writing even if the
    // client's mode lacks the write bit, and without read.
    if (overwrite) {
        return host_write;
    }
    return (mode & open_mode_write) ? host_read_write : host_read_only;
}

// The private-path check of a new node, by the rule its host mode needs;
// false (logged) when it fails.
bool node_capabilities_pass(const guest_path &path, kernel::process *pr, epocver ver, int host_mode, u64 owner) {
    // The rule follows the host mode and not the guest's, so a create or replace is judged as a
    // write whatever mode the client passed.
    if (check_path_capabilities_pass(path, pr, ver, writes(host_mode) ? fs_entry_write_rule() : fs_read_rule())) {
        return true;
    }
    LOG_ERROR(service_efsrv, "New file node fails capabilities requirements with path={}, process UID=0x{:X}",
        path.utf8(), owner);
    return false;
}

// Buffers kept between requests give back what one large transfer made
// them take, so that it is not held for the rest of the run.
constexpr std::size_t kept_buffer_limit = 256 * 1024;

template <typename T>
void trim_kept(std::vector<T> &buffer) {
    // Measures capacity, since a vector that is resized down or cleared keeps its memory. Swapping
    // with an empty vector gives the memory back, where shrink_to_fit would be a mere request.
    if (buffer.capacity() * sizeof(T) > kept_buffer_limit) {
        std::vector<T>().swap(buffer);
    }
}

// Trims a kept buffer when the request that used it returns.
template <typename T>
struct trim_when_done {
    // Holds a reference, so the buffer must outlive this object; the kept buffers are static and
    // do. Running in the destructor covers each early return of a request.
    std::vector<T> &buffer;
    ~trim_when_done() { trim_kept(buffer); }
};

// A file reopened for a load or after a rename keeps its content: a mode
// that writes without appending gains read, so 0xA00 reopens as 0xB00.
int reopen_mode(int mode) {
    return (mode & (open_mode_write | open_mode_append)) == open_mode_write ? mode | open_mode_read : mode;
}

file *file_of(fs_node *node) { return node ? node->host_file() : nullptr; }

// The bytes of one read on their way to the client, kept between requests
// (all on the OS thread) so that a read allocates nothing; trimmed after a
// read larger than kept_buffer_limit.
std::vector<u8> &read_buffer(u64 size) {
    // The buffer grows and is not cut back to size, so it can be longer than asked and still hold
    // bytes of an earlier read. Callers must go by their own count, not by buffer.size().
    static std::vector<u8> buffer;
    if (buffer.size() < size) {
        buffer.resize(static_cast<std::size_t>(size));
    }
    return buffer;
}

// The host runs of one read into guest pages, kept like the buffer above.
std::vector<read_span> &read_spans() {
    static std::vector<read_span> spans;
    return spans;
}

std::u16string with_backslashes(std::u16string text) {
    std::replace(text.begin(), text.end(), u'/', u'\\');
    return text;
}

// Gives 0 when there is no thread or no owning process.
u64 process_id_of(kernel::thread *thr) {
    kernel::process *pr = thr ? thr->owning_process() : nullptr;
    return pr ? pr->unique_id() : 0;
}

} // namespace

// ---- sharing ----

int file_attrib::admit(u64 process, bool exclusive) const {
    // Decides without recording anything; increment_use does the recording. An exclusive claim
    // shuts out other processes for shared opens too, while the process holding it may open the
    // file again.
    if (exclusive_owner != 0 && exclusive_owner != process) {
        return epoc::error::in_use;
    }
    if (exclusive) {
        // An exclusive open needs every other process to be out. If process 7 has the file open
        // shared, process 9 is refused exclusive use, but 7 itself gets it.
        for (const auto &[holder, count] : opens) {
            if (holder != process && count > 0) {
                return epoc::error::in_use;
            }
        }
    }
    return epoc::error::none;
}

// Counts without testing, so a new open must have passed admit first. A shared open by the process
// that holds the claim leaves the claim in place.
void file_attrib::increment_use(u64 process, bool exclusive) {
    ++opens[process];
    if (exclusive) {
        exclusive_owner = process;
    }
}

void file_attrib::decrement_use(u64 process) {
    auto it = opens.find(process);
    if (it == opens.end()) {
        return;
    }
    // The claim belongs to the process and not to one open. With one exclusive and one shared
    // open, closing the exclusive one leaves a count of 1 and the claim; it ends when the count
    // reaches 0.
    if (--it->second == 0) {
        opens.erase(it);
        if (exclusive_owner == process) {
            exclusive_owner = 0;
        }
    }
}

// ---- nodes ----

fs_node::fs_node() = default;

fs_node::~fs_node() {
    if (server) {
        // The name has to be noted while the host file still exists, because it is read from that
        // file.
        if (file *f = host_file(); f && temporary) {
            server->temp_files.insert(f->file_name());
        }
        // file_nodes holds plain pointers, so a node must take itself out before it goes, or
        // reopen_nodes would follow a dangling one.
        server->file_nodes.erase(this);
    }
    reopen.reset();
    host_object.reset();
}

// Null for a listing, and also for a node whose host file is gone, such as after a load and before
// reopen_file has run.
file *fs_node::host_file() const {
    if (!host_object || host_object->type != io_component_type::file) {
        return nullptr;
    }
    return static_cast<file *>(host_object.get());
}

// Runs once per reference given up and takes back one counted open, matching the one that new_node
// or file_duplicate added. The entry is found by the host file's current name, so the file must
// still be there.
void fs_node::deref() {
    if (file *f = host_file(); f && server) {
        auto it = server->file_attribs.find(f->file_name());
        if (it != server->file_attribs.end()) {
            it->second.decrement_use(owner_process);
            // An entry without users is dropped, so that a file found in file_attribs is one that
            // is in use.
            if (it->second.unused()) {
                server->file_attribs.erase(it);
            }
        }
    }
    // Comes last, as the node may be destroyed by it and its members must not be touched
    // afterwards.
    epoc::ref_count_object::deref();
}

// The host file itself is not saved, just what is needed to open it again: path, mode and
// position. A load fills reopen and goes no further; the file is opened later by reopen_nodes.
// Both directions must visit the fields in the same order.
void fs_node::snapshot_state(kernel::state_archive &archive) {
    archive(open_mode, host_mode, temporary, owner_process);
    if (!archive.is_loading()) {
        std::optional<reopen_info> info;
        if (file *f = host_file()) {
            // Flushed first so that the host file holds the written bytes before its path and
            // position are recorded.
            f->flush();
            info = reopen_info{f->file_name(), reopen_mode(f->file_mode()), f->tell()};
        }
        archive.visit(info);
        return;
    }
    archive.visit(reopen);
    // A node saved without a file, such as a listing, loads an empty value here and skips the
    // reset.
    if (reopen) {
        host_object.reset();
    }
}

// Closes the host file ahead of the node's end. A temporary file's name is noted before the close;
// from then on host_file() is null, so neither deref nor the destructor works on the file again.
void fs_node::on_retire() {
    if (file *f = host_file()) {
        if (temporary && server) {
            server->temp_files.insert(f->file_name());
        }
        f->close();
        host_object.reset();
    }
}

// Unlike on_retire this notes no temporary name, and with the host object gone the destructor does
// not note one either.
void fs_node::on_discard() { host_object.reset(); }

// Does nothing unless a load left something to reopen. If the file can't be opened the node stays
// without one, and file_node_of answers later requests on its handles with bad_handle.
void fs_node::reopen_file(io_system *io) {
    if (!reopen) {
        return;
    }
    if (auto f = io->open_file(reopen->path, reopen->mode)) {
        f->seek(static_cast<s64>(reopen->position), file_seek_mode::beg);
        host_object = std::move(f);
    } else {
        LOG_ERROR(service_efsrv, "Can't reopen {} for a loaded snapshot", reopen->path.utf8());
    }
    // Cleared whether or not the open worked, so a second call does not try again.
    reopen.reset();
}

// ---- server ----

std::unique_ptr<file> fs_server::get_temp_file(const guest_path &directory) {
    guest_path path;
    // Draws random names until one is free in the folder, giving names like temp1a2b.
    do {
        path = directory.join(guest_path::from_utf8(fmt::format("temp{:x}", random_range(0, 0xFFFFFFFE))));
    } while (io->exist(path));
    // The journal is told of the path before open_file creates the file. The other changes in the
    // file operations keep the same order.
    io->journal().touch(path);
    return io->open_file(path, host_write);
}

// The pointer is borrowed: the node keeps ownership, and closing its last handle ends it. Null
// when the session or the handle is unknown, or the handle is not an open file.
file *fs_server::get_file(u64 session_id, u32 handle) {
    fs_server_client *client = session<fs_server_client>(session_id);
    return client ? file_of(client->get_file_node(handle)) : nullptr;
}

// Carries out the second half of a load. It covers file nodes, as new_node is what fills
// file_nodes, and reopen_file does not change the set while it is walked.
void fs_server::reopen_nodes() {
    for (fs_node *node : file_nodes) {
        node->reopen_file(io);
    }
}

// ---- session: opening ----

fs_node *fs_server_client::get_file_node(u32 handle) {
    fs_node *node = obj_table.get<fs_node>(handle);
    return file_of(node) ? node : nullptr;
}

// Common start of the requests that take their file in argument 3. On failure it has already
// completed the request, so a caller that gets null must return without completing it again.
fs_node *fs_server_client::file_node_of(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(3);
    if (!handle) {
        ctx->complete(epoc::error::argument);
        return nullptr;
    }
    fs_node *node = get_file_node(*handle);
    if (!node) {
        ctx->complete(epoc::error::bad_handle);
    }
    return node;
}

// Returns a handle of at least 1 or an error code. The capability check and the sharing test come
// first, then the open is counted, and the host file is opened after that, so a refused client
// causes no change on the drive.
int fs_server_client::new_node(io_system *io, kernel::thread *client, const guest_path &name, int mode,
    bool overwrite, bool temporary, bool skip_capability_check) {
    // Checked, shared and opened in one spelling.
    const guest_path path = vfs::guest_open_path(name, ver());
    // A trailing separator names a folder, which can't be opened as a file.
    if (path.empty() || is_separator(path.text().back())) {
        LOG_ERROR(service_efsrv, "Path is invalid!");
        return bad_name;
    }
    const int host_mode = host_mode_of(mode, overwrite);
    // The low two bits of the mode are the share value. 0 is exclusive; 1 can't be combined with a
    // host mode that writes.
    const int share = mode & 3;
    if (share == 1 && writes(host_mode)) {
        return epoc::error::argument;
    }
    kernel::process *pr = client ? client->owning_process() : nullptr;
    const u64 owner = process_id_of(client);
    // A file written may not take a protected folder's own name (C:\sys).
    if (!skip_capability_check && !node_capabilities_pass(path, pr, ver(), host_mode, owner)) {
        return epoc::error::permission_denied;
    }

    fs_server *svr = fs();
    const auto existing = svr->file_attribs.find(path);
    // A copy, because the entry itself is changed below. Putting it back also restores the claim,
    // which decrement_use might not: if a process with one shared open fails at an exclusive one,
    // uncounting gives 1 again but would leave it as exclusive owner.
    const std::optional<file_attrib> before =
        existing == svr->file_attribs.end() ? std::nullopt : std::optional<file_attrib>(existing->second);
    const bool exclusive = share == 0;
    // No entry means the file is not open anywhere, so there is nothing to ask.
    if (before) {
        if (const int refused = before->admit(owner, exclusive); refused != 0) {
            return refused;
        }
    }
    file_attrib &entry = svr->file_attribs[path];
    entry.increment_use(owner, exclusive);
    // A request that fails from here on leaves the sharing state as it was.
    const auto undo = [&] {
        if (before) {
            svr->file_attribs[path] = *before;
        } else {
            svr->file_attribs.erase(path);
        }
    };

    // An open for writing can already change the file on the drive, so the journal has to hear of
    // it before open_file and not at the first write.
    if (writes(host_mode)) {
        io->journal().touch(path);
    }
    auto opened = io->open_file(path, host_mode);
    if (!opened) {
        LOG_TRACE(service_efsrv, "Can't open file {}", path.utf8());
        undo();
        return epoc::error::not_found;
    }
    fs_node *node = svr->object_container().make_new<fs_node>();
    node->host_object = std::move(opened);
    node->server = svr;
    // Three flag bits are dropped, but the share value in the low two bits stays: move_sharing
    // reads it after a rename.
    node->open_mode = mode & ~(0x100 | 0x400 | 0x40000);
    node->host_mode = host_mode;
    node->owner_process = owner;
    node->temporary = temporary;
    svr->file_nodes.insert(node);
    const u32 handle = obj_table.add(node);
    if (handle == 0) {
        // Destroyed without a deref: the entry is restored here instead.
        node->temporary = false;
        // With temporary cleared, the destructor does not put the name among temp_files.
        svr->object_container().remove(node);
        undo();
        return epoc::error::no_memory;
    }
    return static_cast<int>(handle);
}

// Open, create and replace all come through here. check says whether the file has to exist, must
// not, or may do either; overwrite selects the writing host mode.
void fs_server_client::new_file_subsession(service::ipc_context *ctx, exist_check_mode check, bool overwrite,
    bool temporary) {
    const auto name = ctx->get_path_argument(0);
    const auto mode = ctx->get_argument_value<s32>(1);
    if (!name || !mode) {
        ctx->complete(epoc::error::argument);
        return;
    }
    io_system *io = fs()->get_io();
    const guest_path full = get_full_symbian_path(ss_path, *name, ver());
    const guest_path parent = full.parent();
    kernel::process *pr = ctx->client_process();
    // Capabilities first: a client that may not open the file learns
    // nothing of whether it, or its folder, exists.
    const guest_path checked = vfs::guest_open_path(full, ver());
    if (!checked.empty() &&
        !node_capabilities_pass(checked, pr, ver(), host_mode_of(*mode, overwrite), pr ? pr->unique_id() : 0)) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    // A missing parent folder is created in one case: when it is the client's own private folder
    // on that drive. An empty root means the path has no drive, and testing that first keeps the
    // access to character 0 valid.
    if (!io->exist(parent) && pr && !parent.root().empty()) {
        const drive_number drive = char16_to_drive(parent.text()[0]);
        if (drive >= drive_a && drive <= drive_z) {
            const guest_path own = get_private_path(pr, drive, ver());
            // The separator is added when it is absent, so that both sides of the comparison and
            // the folder to create are spelled as folders.
            const guest_path with_sep(is_separator(parent.text().back()) ? parent.text() : parent.text() + u"\\");
            if (own.key() == with_sep.key()) {
                io->journal().touch(parent);
                io->create_directories(with_sep);
            }
        }
    }
    // Asked a second time because the block above may just have created the folder.
    if (!io->exist(parent)) {
        LOG_TRACE(service_efsrv, "Base directory of file {} not found", full.utf8());
        ctx->complete(path_not_found);
        return;
    }
    const bool exists = io->exist(full);
    if (check == exist_check_mode::must_not_exist && exists) {
        LOG_ERROR(service_efsrv, "Trying to open existing file: {}, while the requirement open mode forbidded this!",
            full.utf8());
        ctx->complete(epoc::error::already_exists);
        return;
    }
    if (check == exist_check_mode::must_exist && !exists) {
        LOG_ERROR(service_efsrv, "Trying to open a non-existent file: {} while the open mode requires its availbility!",
            full.utf8());
        ctx->complete(epoc::error::not_found);
        return;
    }
    LOG_INFO(service_efsrv, "Opening file: {}, raw mode {}", full.utf8(), *mode);
    const int handle = new_node(io, ctx->msg->own_thr, full, *mode, overwrite, temporary, false);
    // Covers handle 0 as well as the negative codes; neither may go to the client as a handle.
    if (handle < 1) {
        ctx->complete(handle);
        return;
    }
    LOG_TRACE(service_efsrv, "Handle opened: {}", handle);
    const u32 value = static_cast<u32>(handle);
    int error = 0;
    if (!ctx->write_data_to_descriptor_argument(3, value, &error)) {
        // The client never learns the handle: take it back.
        obj_table.remove(value);
        ctx->complete(error);
        return;
    }
    ctx->complete(epoc::error::none);
}

// Makes the file twice over: get_temp_file creates it to settle on a free name, then new_node
// opens that name like any other file, so that sharing, the node and the handle are set up in one
// place.
void fs_server_client::file_temp(service::ipc_context *ctx) {
    const auto dir = resolved_path(ctx, 0);
    const auto mode = ctx->get_argument_value<s32>(1);
    if (!dir || !mode) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The folder itself is checked: a temporary file lands inside it.
    if (!passes(ctx, *dir, fs_entry_write_rule())) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    io_system *io = fs()->get_io();
    if (!io->exist(*dir)) {
        LOG_TRACE(service_efsrv, "Directory for temp file not exists");
        ctx->complete(path_not_found);
        return;
    }
    auto made = fs()->get_temp_file(*dir);
    if (!made) {
        LOG_ERROR(service_efsrv, "Can't create a temp file in {}", dir->utf8());
        ctx->complete(epoc::error::general);
        return;
    }
    // The name is copied out before the host file is closed and destroyed.
    const guest_path name = made->file_name();
    made->close();
    made.reset();
    LOG_INFO(service_efsrv, "Opening temp file: {}", name.utf8());
    const int handle = new_node(io, ctx->msg->own_thr, name, *mode, true, true, false);
    int error = 0;
    bool handed = false;
    if (handle >= 1) {
        LOG_TRACE(service_efsrv, "Handle opened: {}", handle);
        const u32 value = static_cast<u32>(handle);
        // The name is written once the handle has been. Both must arrive, or the handle is taken
        // back.
        handed = ctx->write_data_to_descriptor_argument(3, value, &error)
            && ctx->write_arg(2, with_backslashes(name.text()));
        if (!handed) {
            // write_data_to_descriptor_argument supplies a code, write_arg just a yes or no, so a
            // name that could not be written is reported as overflow.
            error = error ? error : epoc::error::overflow;
            obj_table.remove(value);
        }
    } else {
        error = handle;
    }
    if (!handed) {
        // Nothing of a failed request stays on the drive.
        fs()->temp_files.erase(name);
        // The order matters: removing the handle above lets go of the host file and may add its
        // name to temp_files, so that name is erased after it, and the file deleted last.
        io->delete_entry(name);
        ctx->complete(error);
        return;
    }
    ctx->complete(epoc::error::none);
}

// ---- session: data ----

void fs_server_client::write_size_value(service::ipc_context *ctx, int index, u64 value) {
    // Clients from epoc95 receive eight bytes, earlier ones four. The width must match what the
    // client reserved.
    if (static_cast<s32>(ver()) >= static_cast<s32>(epocver::epoc95)) {
        ctx->write_data_to_descriptor_argument(index, value);
    } else {
        ctx->write_data_to_descriptor_argument(index, static_cast<u32>(value));
    }
}

void fs_server_client::file_read(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    file *f = node->host_file();
    const s32 length = ctx->get_argument_value<s32>(1).value_or(0);
    s64 position = 0;
    // In the wide form -1 stands for the current position. In the narrow form both special values
    // do, and an absent argument counts as the current position too.
    if (ctx->msg->function & position_64_in_arg2) {
        const auto wide = ctx->get_argument_data_from_descriptor<s64>(2);
        if (!wide) {
            ctx->complete(epoc::error::argument);
            return;
        }
        position = *wide == -1 ? static_cast<s64>(f->tell()) : *wide;
    } else {
        const s32 narrow = ctx->get_argument_value<s32>(2).value_or(current_position);
        position = (narrow == current_position || narrow == current_position_alt) ? static_cast<s64>(f->tell())
                                                                                    : narrow;
    }
    // Negative positions other than the special values end here, before the casts to u64 below
    // would turn them into huge offsets.
    if (position < 0) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Never more than the descriptor holds: the host buffer is that big at
    // most. The end of the file cuts the count in the read itself.
    const auto count_for = [&](u64 room) {
        u64 count = room;
        // A negative length sets no limit of its own, so the room in the descriptor decides. With
        // room for 512 bytes, a length of 100 gives 100 and a length of -1 gives 512.
        if (length >= 0) {
            count = std::min<u64>(count, static_cast<u64>(length));
        }
        // Room for 1 MiB at position 10000 of a 70000-byte file gives 60000. At or past the end it
        // gives 0, and testing position against size first keeps the subtraction from wrapping.
        if (count > small_read) {
            // A large room is not a large buffer: only what the file still holds.
            const u64 size = f->size();
            count = std::min<u64>(count, static_cast<u64>(position) < size ? size - static_cast<u64>(position) : 0);
        }
        return count;
    };
    // Straight from the host file into the client's pages where they are
    // mapped: no bounce buffer, and one scattered read however the pages lie
    // in host memory. The room comes with the same header look-up.
    std::optional<u64> count;
    const auto direct = ctx->fill_descriptor_argument8(
        0,
        [&](u64 room) {
            // Remembered outside the callback so that the buffered path can use the same count if
            // the direct one is given up after asking.
            count = count_for(room);
            return *count;
        },
        [&](const service::ipc_context::host_span *runs, std::size_t n) {
            // A read seldom spans more runs than this: no vector then.
            constexpr std::size_t local_runs = 8;
            std::array<read_span, local_runs> local;
            std::vector<read_span> &kept = read_spans();
            const trim_when_done<read_span> trim{kept};
            read_span *spans = local.data();
            // Up to eight runs stay in the local array; more go to the kept vector, which the
            // guard trims when the callback returns.
            if (n > local_runs) {
                kept.resize(n);
                spans = kept.data();
            }
            for (std::size_t i = 0; i < n; ++i) {
                spans[i] = {runs[i].at, static_cast<u32>(runs[i].size)};
            }
            return f->seek_and_read(static_cast<u64>(position), std::span<const read_span>(spans, n));
        });
    // An empty result means that the direct path did not apply, and the buffered read below takes
    // over. A negative one is final and is reported as a bad descriptor.
    if (direct) {
        ctx->complete(*direct < 0 ? epoc::error::bad_descriptor : epoc::error::none);
        return;
    }
    // The direct path may end before it asks for a count; the room is then looked up here.
    if (!count) {
        count = count_for(ctx->get_argument_max_data_size(0));
    }
    std::vector<u8> &data = read_buffer(*count);
    const trim_when_done<u8> trim{data};
    s64 got = f->seek_and_read(static_cast<u64>(position), data.data(), static_cast<u32>(*count));
    if (got < 0) {
        got = 0;
    }
    int error = 0;
    // Sends the bytes actually read, not data.size(), as the kept buffer can be longer and hold
    // older data.
    if (!ctx->write_data_to_descriptor_argument(0, data.data(), static_cast<u32>(got), &error)) {
        ctx->complete(error);
        return;
    }
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_write(service::ipc_context *ctx) {
    // Kept like the read buffer: no allocation and no clearing per write.
    static std::vector<u8> data;
    const trim_when_done<u8> trim{data};
    // The data is fetched before the handle is looked at, so a request with both wrong is answered
    // for its descriptor.
    const auto given = ctx->read_argument8(0, data);
    if (!given) {
        ctx->complete(epoc::error::argument);
        return;
    }
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    // Judged by the host mode, so a file opened through create or replace can be written whatever
    // guest mode came with it.
    if (!writes(node->host_mode)) {
        ctx->complete(epoc::error::access_denied);
        return;
    }
    file *f = node->host_file();
    const s32 length = ctx->get_argument_value<s32>(1).value_or(0);
    const s32 asked = ctx->get_argument_value<s32>(2).value_or(current_position);
    // Beyond ruling out bad requests, this makes the later casts of length and position to
    // unsigned types valid.
    if (length < 0 || (asked < 0 && asked != current_position && asked != current_position_alt)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const u64 here = f->tell();
    const u64 position = (asked == current_position || asked == current_position_alt) ? here
                                                                                      : static_cast<u64>(asked);
    if (position >= size_limit) {
        ctx->complete(too_big);
        return;
    }
    fs()->get_io()->journal().touch(f->file_name());
    // Nothing lies past the end up to the current position.
    const u64 size = position > here ? f->size() : here;
    // A write past the end first fills the gap with zeros. For a 100-byte file written at 10000
    // the gap is 9900 bytes, sent as 4096, 4096 and 1708.
    if (position > size) {
        f->seek(0, file_seek_mode::end);
        static constexpr std::array<u8, 4096> zeros{};
        for (u64 left = position - size; left > 0;) {
            const u32 step = static_cast<u32>(std::min<u64>(left, zeros.size()));
            // The zeros go out at the current position, which is why the seek to the end has to
            // come before the loop. A short write is taken as a full disk.
            if (f->write_file(zeros.data(), 1, step) != step) {
                LOG_WARN(service_efsrv, "Unable to supply stubbed bytes for beyond file size write operation!");
                ctx->complete(disk_full);
                return;
            }
            left -= step;
        }
    }
    // Never more than the data the client handed over.
    const u32 count = std::min<u32>(static_cast<u32>(length), *given);
    if (f->seek_and_write(position, data.data(), count) != count) {
        ctx->complete(disk_full);
        return;
    }
    // Other opens of the file, in any session, see the bytes at once.
    if (!f->flush()) {
        ctx->complete(disk_full);
        return;
    }
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_seek(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    const auto mode = ctx->get_argument_value<s32>(1);
    // The range test has to come before the mode is turned into a file_seek_mode below.
    if (!mode || *mode < 0 || *mode > 3) {
        ctx->complete(epoc::error::argument);
        return;
    }
    s64 offset = 0;
    if (ctx->msg->function & position_64_in_arg0) {
        const auto wide = ctx->get_argument_data_from_descriptor<s64>(0);
        if (!wide) {
            ctx->complete(epoc::error::argument);
            return;
        }
        offset = *wide;
    } else {
        offset = ctx->get_argument_value<s32>(0).value_or(0);
    }
    // Mode 0 is the address form; modes 1, 2 and 3 become the file_seek_mode values 0, 1 and 2.
    const auto origin = *mode == 0 ? file_seek_mode::address : static_cast<file_seek_mode>(*mode - 1);
    const s64 now = node->host_file()->seek(offset, origin);
    if (now == -1) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The new position goes back in argument 2, in the width the client's version expects.
    write_size_value(ctx, 2, static_cast<u64>(now));
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_flush(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    if (!node->host_file()->flush()) {
        LOG_ERROR(service_efsrv, "Fail flushing file with path {}", node->host_file()->file_name().utf8());
        ctx->complete(epoc::error::general);
        return;
    }
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_size(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    write_size_value(ctx, 0, node->host_file()->size());
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_set_size(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    // Append is enough here, whereas file_write asks for the write bit.
    if (!(node->host_mode & (open_mode_write | open_mode_append))) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    u64 wanted = 0;
    if (ctx->msg->function & position_64_in_arg0) {
        const auto wide = ctx->get_argument_data_from_descriptor<u64>(0);
        if (!wide) {
            ctx->complete(epoc::error::argument);
            return;
        }
        wanted = *wide;
    } else {
        // Sign-extended before it becomes unsigned, so a size of -1 turns into a huge number and
        // is refused as too big.
        wanted = static_cast<u64>(static_cast<s64>(ctx->get_argument_value<s32>(0).value_or(0)));
    }
    file *f = node->host_file();
    // An unchanged size is answered before the limit is tested, so nothing is journalled and a
    // file that is already large can be given the size it has.
    if (wanted == f->size()) {
        ctx->complete(epoc::error::none);
        return;
    }
    if (wanted >= size_limit) {
        LOG_ERROR(service_efsrv, "File trying to resize to 1GB, operation not permitted");
        ctx->complete(too_big);
        return;
    }
    fs()->get_io()->journal().touch(f->file_name());
    // Taken before the resize, to be compared with the new size afterwards.
    const u64 position = f->tell();
    if (!f->resize(wanted)) {
        ctx->complete(epoc::error::general);
        return;
    }
    // Keeps the position within the file: at 80 in a 100-byte file cut to 50 it moves to 50, while
    // a position of 30 stays.
    if (position > wanted) {
        f->seek(static_cast<s64>(wanted), file_seek_mode::beg);
    }
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_att(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(3);
    // Has its own look-up instead of file_node_of because the codes differ: a handle of 0 is a bad
    // argument, and one that is not an open file gives not_found.
    if (!handle || *handle == 0) {
        ctx->complete(epoc::error::argument);
        return;
    }
    file *f = file_of(get_file_node(*handle));
    const auto info = f ? fs()->get_io()->get_entry_info(f->file_name()) : std::nullopt;
    if (!info) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    ctx->write_data_to_descriptor_argument(0, epoc::fs::build_attribute_from_entry_info(*info));
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_set_att(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(3);
    if (!handle || *handle == 0) {
        ctx->complete(epoc::error::argument);
        return;
    }
    fs_node *node = obj_table.get<fs_node>(*handle);
    ctx->complete(node && node->host_object ? epoc::error::none : epoc::error::not_found);
}

void fs_server_client::file_modified(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    ctx->write_data_to_descriptor_argument(0, node->host_file()->last_modify_since_0ad());
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_name(service::ipc_context *ctx, bool full) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    const guest_path name = node->host_file()->file_name();
    // Clients get the name with backslashes, whichever separator the stored path uses.
    ctx->write_arg(0, with_backslashes(full ? name.text() : name.filename().text()));
    ctx->complete(epoc::error::none);
}

// ---- session: names and handles ----

void fs_server_client::file_rename(service::ipc_context *ctx) {
    fs_node *node = file_node_of(ctx);
    if (!node) {
        return;
    }
    // Copied out, as the host file it comes from is closed and replaced further down while the old
    // name is still needed.
    const guest_path old_path = node->host_file()->file_name();
    const auto new_path = resolved_path(ctx, 0);
    if (!new_path) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Both ends: a file may not be moved out of a protected folder either,
    // nor take a protected folder's own name.
    if (!passes(ctx, *new_path, fs_entry_write_rule()) || !passes(ctx, old_path, fs_entry_write_rule())) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    io_system *io = fs()->get_io();
    // Two spellings with the same key are one file, so its own existence must not block a rename
    // that just changes the spelling.
    if (new_path->key() != old_path.key() && io->exist(*new_path)) {
        ctx->complete(epoc::error::already_exists);
        return;
    }
    // The journal learns of both names before the file moves.
    io->journal().touch_move(old_path, *new_path);
    if (!io->rename(old_path, *new_path)) {
        ctx->complete(epoc::error::general);
        return;
    }
    file *f = node->host_file();
    // Position and mode are read before the close and carried over to the reopened file, so that
    // the client's handle goes on where it was.
    const u64 position = f->tell();
    const int mode = f->file_mode();
    f->close();
    // Goes through reopen_mode because a write-only mode used again as it stands could empty the
    // renamed file.
    auto reopened = io->open_file(*new_path, reopen_mode(mode));
    if (!reopened) {
        LOG_ERROR(service_efsrv, "Can't reopen {} after rename", new_path->utf8());
        ctx->complete(epoc::error::general);
        return;
    }
    reopened->seek(static_cast<s64>(position), file_seek_mode::beg);
    node->host_object = std::move(reopened);
    // Has to follow the replacement of host_object, as move_sharing takes the new name from the
    // node's host file.
    if (old_path.key() != new_path->key()) {
        move_sharing(node, old_path);
    }
    ctx->complete(epoc::error::none);
}

// Only the renamed node's own opens go with it (one per reference: its
// handles and mappings), and its claim when it opened exclusively. Other
// nodes of the file, of this process or another, keep their name, and their
// opens stay on the old entry, which they uncount when they go.
void fs_server_client::move_sharing(fs_node *node, const guest_path &old_path) {
    auto &attribs = fs()->file_attribs;
    const guest_path new_path = node->host_file()->file_name();
    if (attribs.contains(new_path)) {
        LOG_ERROR(service_efsrv, "File sharing state already exists after renaming {} to {}", old_path.utf8(),
            new_path.utf8());
    }
    // Pointers into the map stay valid while it grows; iterators may not.
    const auto found = attribs.find(old_path);
    file_attrib *from = found == attribs.end() ? nullptr : &found->second;
    file_attrib &to = attribs[new_path];
    // open_mode still carries the share value in its low two bits, and 0 there is exclusive.
    const bool exclusive = (node->open_mode & 3) == 0;
    // If the node has two handles and another node of the same process holds a third open, the old
    // entry drops from 3 to 1 and the new one gets 2.
    for (s32 i = 0; i < node->count; ++i) {
        if (from) {
            from->decrement_use(node->owner_process);
        }
        to.increment_use(node->owner_process, exclusive);
    }
    // The old entry goes when nobody else is left on it, as in deref.
    if (from && from->unused()) {
        attribs.erase(old_path);
    }
}

// Both handles lead to one node, so they share the host file and its position: a seek through one
// is seen through the other.
void fs_server_client::file_duplicate(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(0);
    fs_node *node = handle ? get_file_node(*handle) : nullptr;
    if (!node) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const u32 copy = obj_table.add(node);
    if (copy == 0) {
        ctx->complete(epoc::error::no_memory);
        return;
    }
    // Each handle has to be matched by a counted open, since giving one up uncounts one in deref.
    // It is counted after the table has taken the handle, so the no_memory return has nothing to
    // undo.
    fs()->file_attribs[node->host_file()->file_name()].increment_use(node->owner_process);
    int error = 0;
    if (!ctx->write_data_to_descriptor_argument(3, copy, &error)) {
        // Removing the handle also takes back the open that was just counted.
        obj_table.remove(copy);
        ctx->complete(error);
        return;
    }
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_adopt(service::ipc_context *ctx) {
    LOG_TRACE(service_efsrv, "Fs::FileAdopt stubbed");
    const u32 value = ctx->get_argument_value<u32>(0).value_or(0);
    ctx->write_data_to_descriptor_argument(3, value);
    ctx->complete(epoc::error::none);
}

void fs_server_client::file_close(service::ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(3);
    if (!handle) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Mappings have handles in the same table and are closed through the same operation, so the
    // kind is tested before the handle is treated as a file's.
    if (obj_table.get<fs_file_mapping>(*handle)) {
        obj_table.remove(*handle);
        ctx->complete(epoc::error::none);
        return;
    }
    if (fs_node *node = get_file_node(*handle)) {
        // Other handles of the node keep their shared position.
        node->host_file()->flush();
        obj_table.remove(*handle);
        ctx->complete(epoc::error::none);
        return;
    }
    ctx->complete(epoc::error::bad_handle);
}

// Returns true when the operation belongs to files; the callee has then dealt with the request,
// errors included. False leaves the request uncompleted, so the caller still has to answer it.
bool fs_server_client::fetch_file(service::ipc_context *ctx, s32 op) {
    switch (op) {
    case op_close: file_close(ctx); return true;
    // The three ways to open differ in these arguments: open needs the file and keeps its content,
    // create refuses an existing one, and replace accepts either and overwrites.
    case op_open: new_file_subsession(ctx, exist_check_mode::must_exist, false, false); return true;
    case op_create: new_file_subsession(ctx, exist_check_mode::must_not_exist, true, false); return true;
    case op_replace: new_file_subsession(ctx, exist_check_mode::none, true, false); return true;
    case op_temp: file_temp(ctx); return true;
    case op_read: file_read(ctx); return true;
    case op_write: file_write(ctx); return true;
    case op_seek: file_seek(ctx); return true;
    case op_flush: file_flush(ctx); return true;
    case op_size: file_size(ctx); return true;
    case op_set_size: file_set_size(ctx); return true;
    case op_att: file_att(ctx); return true;
    case op_set_att: file_set_att(ctx); return true;
    case op_modified: file_modified(ctx); return true;
    case op_set_modified:
        // When this is null the request has already been completed with the error, so only the
        // other case completes here.
        if (file_node_of(ctx)) {
            ctx->complete(epoc::error::none);
        }
        return true;
    case op_rename: file_rename(ctx); return true;
    case op_read_section: read_file_section(ctx); return true;
    case op_duplicate: file_duplicate(ctx); return true;
    case op_adopt: file_adopt(ctx); return true;
    case op_name: file_name(ctx, false); return true;
    case op_full_name: file_name(ctx, true); return true;
    case op_map_by_name: file_map_open(ctx, true); return true;
    case op_map_by_handle: file_map_open(ctx, false); return true;
    case op_map_flush: file_map_flush(ctx); return true;
    default: return false;
    }
}

} // namespace tavrin
