// The POSIX server's descriptor table and its handlers. Guest memory is
// reached only through the bounded, page-by-page copies; a request whose
// errno word or parameter block is not mapped is refused before anything is
// written.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock.
#include <services/posix/posix.h>

#include <services/fs/fs.h>

#include <bridge/guest_copy.h>
#include <common/algorithm.h>
#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <cstring>

namespace tavrin {

namespace {

namespace err = epoc::posix_errno;

// The code that ends the IPC message is separate from the call's own outcome. A failed POSIX call
// still completes with completion_ok and reports through the errno word and the block;
// completion_argument answers only a request that begin refuses.
constexpr int completion_ok = 0;
constexpr int completion_argument = -6;

// Open flags: the low two bits hold one access value out of four, so they are compared after
// masking, while the flags below are single bits tested on their own. Flags 0x601 mean write-only,
// create and truncate.
constexpr u32 access_mask = 3;
constexpr u32 access_read_only = 0;
constexpr u32 access_write_only = 1;
constexpr u32 access_invalid = 3;
constexpr u32 flag_append = 0x8;
constexpr u32 flag_create = 0x200;
constexpr u32 flag_truncate = 0x400;
constexpr u32 flag_exclusive = 0x800;
constexpr u32 flag_temporary = 0x10000000;

constexpr u32 attr_read_only = 0x01;
constexpr u32 attr_directory = 0x10;

// Microseconds from year 0 to 1970.
constexpr u64 unix_epoch_since_0ad = 0x00DCDDB30F2F8000ull;
constexpr std::size_t max_path_units = 256;

// Byte offsets of the 32-bit words inside the parameter block. A word's meaning depends on the
// call: block_arg carries open's flags, lseek's offset or dup2's target, and block_fid is an input
// that open also uses to return the new descriptor.
constexpr u32 block_result = 0;
constexpr u32 block_fid = 4;
constexpr u32 block_arg = 8;
constexpr u32 block_whence = 12;
constexpr u32 block_buffer = 28;
constexpr u32 block_path = 36;
constexpr u32 block_count = 56;

// Descriptors count from 1, so fid n lives in slots[n - 1] and 0 is free to mean failure. Testing
// the lower bound first keeps a negative fid from turning into a huge size_t.
bool fid_in_table(int fid, std::size_t size) { return fid >= 1 && static_cast<std::size_t>(fid) <= size; }

// Builds the guest's stat record from a host entry. The record is cleared first, so a field
// without a source here keeps its default, and a path that does not begin with a letter leaves
// drive as cleared.
void fill_stat(const entry_info &info, const guest_path &path, epoc::posix_stat &out) {
    out = epoc::posix_stat{};
    const std::u16string &text = path.text();
    if (!text.empty()) {
        const char16_t first = text[0];
        if (first >= u'a' && first <= u'z') {
            // The drive is the letter's distance from a, in either case: c and C both give 2.
            out.drive = static_cast<u16>(first - u'a');
        } else if (first >= u'A' && first <= u'Z') {
            out.drive = static_cast<u16>(first - u'A');
        }
    }
    out.rdev = out.drive;
    const u32 attrib = epoc::fs::build_attribute_from_entry_info(info);
    // The type bits are the usual POSIX ones, 0x4000 for a directory and 0x8000 for a regular
    // file; 0x80 is the owner's write permission.
    out.mode = (attrib & attr_directory) ? 0x4000 : 0x8000;
    if (!(attrib & attr_read_only)) {
        out.mode |= 0x80;
    }
    // Capped to the largest signed 32-bit value, so a huge file does not appear to the guest with
    // a negative size. The seconds below have the same cap.
    out.size = static_cast<u32>(std::min<u64>(info.size, 0x7FFFFFFF));
    // A time before 1970 would wrap in the unsigned subtraction, so the three times then stay as
    // cleared. The host entry's last write stands in for access and change time too.
    if (info.last_write >= unix_epoch_since_0ad) {
        const u32 seconds = static_cast<u32>(std::min<u64>((info.last_write - unix_epoch_since_0ad) / 1000000, 0x7FFFFFFF));
        out.atime = out.mtime = out.ctime = seconds;
    }
    // Blocks of 512 bytes, rounded up: 0 bytes give 0, 512 give 1 and 513 give 2. The capped size
    // is used, so blocks and size agree.
    out.blocks = static_cast<u32>((u64{out.size} + 511) / 512);
}

} // namespace

// Reads a zero-terminated UTF-16 path from guest memory one unit at a time, so nothing past the
// terminator has to be mapped. At most 256 units are looked at, terminator included: 255
// characters pass, 256 do not. Unmapped memory, a missing terminator and a text that guest_path
// refuses all give nullopt.
std::optional<guest_path> read_guest_path(kernel::process *pr, address addr) {
    std::u16string text;
    for (std::size_t i = 0; i < max_path_units; ++i) {
        const auto unit = hle::read_guest_value<char16_t>(pr, static_cast<address>(addr + 2 * i));
        // The end is computed in 64 bits, so a string may touch the 4 GiB limit but not continue
        // at address 0. From 0xFFFFFFFE the first unit ends exactly at the limit and is accepted;
        // the second is refused whatever the read returned.
        if (u64{addr} + 2 * i + 2 > (u64{1} << 32) || !unit) {
            return std::nullopt;
        }
        if (*unit == 0) {
            return guest_path::try_from_utf16(text);
        }
        text += *unit;
    }
    return std::nullopt;
}

// ---- The descriptor table ----

posix_file_manager::open_file_description *posix_file_manager::description(int fid) {
    return fid_in_table(fid, slots.size()) ? slots[fid - 1].get() : nullptr;
}

// True when dup or dup2 made another slot point to the same description. The host file may then
// not be closed through this slot.
bool posix_file_manager::shared(std::size_t slot) const { return slots[slot].use_count() > 1; }

// A full table still hands out the slots closed since.
int posix_file_manager::get_lowest_usable_fid() {
    const auto empty = std::find(slots.begin(), slots.end(), nullptr);
    if (empty != slots.end()) {
        return static_cast<int>(empty - slots.begin()) + 1;
    }
    if (slots.size() >= max_slots) {
        return 0;
    }
    slots.emplace_back();
    return static_cast<int>(slots.size());
}

// Opens a host file and puts it in the lowest free slot. Returns the fid, or 0 with error set. The
// rights are stored apart from the host mode, because a write-only descriptor is opened read-write
// on the host and read must still refuse it.
int posix_file_manager::open(const guest_path &path, int mode, bool readable, bool writable, int &error) {
    error = 0;
    // Found before the host file is opened, so a full table fails without touching the file
    // system.
    const int fid = get_lowest_usable_fid();
    if (fid == 0) {
        error = err::too_many;
        return 0;
    }
    std::unique_ptr<file> f = io ? io->open_file(path, mode) : nullptr;
    if (!f) {
        error = err::no_entry;
        return 0;
    }
    auto desc = std::make_shared<open_file_description>();
    desc->f = std::move(f);
    desc->readable = readable;
    desc->writable = writable;
    slots[fid - 1] = std::move(desc);
    LOG_TRACE(service_posix, "File opened {}", path.utf8());
    return fid;
}

// Empties an occupied slot and returns 0 or an errno value. The host file is closed only through
// the last slot that refers to it; if that close fails, the slot keeps its description and the fid
// stays in use. Callers must check that the slot is not empty.
int posix_file_manager::release(std::size_t slot) {
    if (!shared(slot) && slots[slot]->f && !slots[slot]->f->close()) {
        return err::io;
    }
    slots[slot].reset();
    return 0;
}

// An empty slot is refused as well as a fid out of range, so closing the same fid twice gives
// bad_fid the second time, unless it was handed out again in between.
void posix_file_manager::close(int fid, int &error) {
    error = 0;
    if (!description(fid)) {
        error = err::bad_fid;
        return;
    }
    error = release(static_cast<std::size_t>(fid - 1));
}

// Both fids share one description, hence one host file and one position: a seek through either
// moves the other. Returns 0 with error set on failure.
int posix_file_manager::duplicate(int fid, int &error) {
    error = 0;
    if (!description(fid)) {
        error = err::bad_fid;
        return 0;
    }
    const int fresh = get_lowest_usable_fid();
    if (fresh == 0) {
        error = err::too_many;
        return 0;
    }
    // The source is looked up by index only now, since the search above may have moved the slots.
    slots[fresh - 1] = slots[fid - 1];
    return fresh;
}

// Makes target refer to source's description, first releasing whatever target held. Returns 0 or
// an errno value. The source is checked before the equality test, so duplicating a closed fid onto
// itself still gives bad_fid.
int posix_file_manager::duplicate_provide_fid(int target, int source) {
    if (!description(source)) {
        return err::bad_fid;
    }
    if (target == source) {
        return 0;
    }
    if (target < 1 || static_cast<std::size_t>(target) > max_slots) {
        return err::bad_fid;
    }
    if (static_cast<std::size_t>(target) > slots.size()) {
        // Slots skipped by the growth are empty and can be handed out later: with 3 slots and
        // target 6, fids 4 and 5 become free ones.
        slots.resize(static_cast<std::size_t>(target));
    }
    const std::size_t slot = static_cast<std::size_t>(target - 1);
    if (slots[slot]) {
        // Released before the assignment so a failing close can be reported; target then still
        // refers to its old file. If target already shares source's description, release only
        // drops one reference and the file stays open.
        if (const int failed = release(slot)) {
            return failed;
        }
    }
    slots[slot] = slots[static_cast<std::size_t>(source - 1)];
    return 0;
}

// Returns the new position, or -1 with error set. The cast of whence checks nothing, so the caller
// must pass a valid mode; the lseek handler lets only 0 to 2 through.
s64 posix_file_manager::seek(int fid, s64 offset, int whence, int &error) {
    error = 0;
    open_file_description *desc = description(fid);
    if (!desc) {
        error = err::bad_fid;
        return -1;
    }
    const s64 pos = desc->f->seek(offset, static_cast<file_seek_mode>(whence));
    if (pos < 0) {
        error = err::invalid;
        return -1;
    }
    return pos;
}

// The host reports failure as an all-ones unsigned value, which has to be caught before the
// conversion to a signed position.
s64 posix_file_manager::tell(int fid, int &error) {
    error = 0;
    open_file_description *desc = description(fid);
    if (!desc) {
        error = err::bad_fid;
        return -1;
    }
    const u64 pos = desc->f->tell();
    if (pos == static_cast<u64>(-1)) {
        error = err::io;
        return -1;
    }
    return static_cast<s64>(pos);
}

// Answers by the open file's name through the path overload, so size and times come from the
// directory entry and not from the handle. That is why the handle is flushed first.
void posix_file_manager::stat(int fid, epoc::posix_stat &out, int &error) {
    error = 0;
    open_file_description *desc = description(fid);
    if (!desc) {
        error = err::bad_fid;
        return;
    }
    // What the descriptor wrote counts, even while it sits in the host's buffer.
    desc->f->flush();
    stat(desc->f->file_name(), out, error);
}

// On failure out is left as it was and only error is set; callers must look at error before using
// the record.
void posix_file_manager::stat(const guest_path &path, epoc::posix_stat &out, int &error) {
    error = 0;
    const auto info = io ? io->get_entry_info(path) : std::nullopt;
    if (!info) {
        error = err::no_entry;
        return;
    }
    fill_stat(*info, path, out);
}

// Returns the number of bytes read, which may be less than count, or -1 with error set. A
// descriptor opened write-only is answered like a closed one, with bad_fid.
s64 posix_file_manager::read(int fid, u32 count, void *buffer, int &error) {
    error = 0;
    open_file_description *desc = description(fid);
    if (!desc || !desc->readable) {
        error = err::bad_fid;
        return -1;
    }
    const s64 got = desc->f->read_file(buffer, 1, count);
    if (got < 0) {
        error = err::io;
        return -1;
    }
    return got;
}

// Mirrors read: bad_fid also covers a descriptor without write access, and the result may be short
// of count.
s64 posix_file_manager::write(int fid, u32 count, const void *buffer, int &error) {
    error = 0;
    open_file_description *desc = description(fid);
    if (!desc || !desc->writable) {
        error = err::bad_fid;
        return -1;
    }
    if (io) {
        // The journal is told the path before the file changes; mkdir, unlink and open keep the
        // same order.
        io->journal().touch(desc->f->file_name());
    }
    const s64 put = desc->f->write_file(buffer, 1, count);
    if (put < 0) {
        error = err::io;
        return -1;
    }
    return put;
}

// Closes each host file once, at the last slot that refers to it. If slots 1 and 3 share a
// description, slot 1 sees a count of 2 and is only reset; slot 3 then sees 1 and closes the file.
// Resetting inside the loop is what brings the count down.
void posix_file_manager::close_all() {
    for (auto &slot : slots) {
        if (slot && slot.use_count() == 1 && slot->f) {
            slot->f->close();
        }
        slot.reset();
    }
    slots.clear();
}

// Saves the table as paths, modes, positions and rights, and reopens the host files on load. The
// slot order is kept, empty slots included, because the guest's fids are the slot numbers.
void posix_file_manager::snapshot_state(kernel::state_archive &archive) {
    struct saved_file {
        // Index of the first slot with the same description. It equals the slot's own index unless
        // the slot is a later duplicate, and lets a load restore the sharing.
        u32 first_slot = 0;
        guest_path path;
        int mode = 0;
        u64 position = 0;
        bool readable = false;
        bool writable = false;
    };
    std::vector<std::optional<saved_file>> saved;
    if (!archive.is_loading()) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i]) {
                saved.emplace_back();
                continue;
            }
            // Finds the owner of a shared description. If slots 0 and 2 share one, both record
            // first_slot 0, so the load opens the file for slot 0 and lets slot 2 point to it.
            const auto first = std::find(slots.begin(), slots.end(), slots[i]);
            file *f = slots[i]->f.get();
            f->flush();
            saved.push_back(saved_file{static_cast<u32>(first - slots.begin()), f->file_name(), f->file_mode(),
                f->tell(), slots[i]->readable, slots[i]->writable});
        }
    }
    archive.visit(saved);
    if (!archive.is_loading()) {
        return;
    }
    // Drops the descriptions held before the load and bounds the table by max_slots, whatever
    // length the archive gave.
    slots.assign(std::min(saved.size(), max_slots), nullptr);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!saved[i]) {
            continue;
        }
        const saved_file &s = *saved[i];
        // Only references to an earlier slot are followed, so the index is in range and that slot
        // has been dealt with already. If its file could not be reopened, the duplicate becomes
        // empty too.
        if (s.first_slot < i) {
            slots[i] = slots[s.first_slot];
            continue;
        }
        std::unique_ptr<file> f = io ? io->open_file(s.path, s.mode) : nullptr;
        if (!f) {
            LOG_ERROR(service_posix, "Can't reopen {} for a loaded snapshot", s.path.utf8());
            continue;
        }
        f->seek(static_cast<s64>(s.position), file_seek_mode::beg);
        auto desc = std::make_shared<open_file_description>();
        desc->f = std::move(f);
        desc->readable = s.readable;
        desc->writable = s.writable;
        slots[i] = std::move(desc);
    }
}

// ---- The server ----

struct posix_server::request {
    kernel::process *pr = nullptr;
    address errno_at = 0;
    address block_at = 0;
    u8 block[param_block_size] = {};
    int error = 0;

    // Copied bytewise, so the block needs no alignment. The offset must leave 4 bytes inside the
    // block; the constants above are the ones used.
    u32 word(u32 offset) const {
        u32 v = 0;
        std::memcpy(&v, block + offset, 4);
        return v;
    }
    void set_word(u32 offset, u32 v) { std::memcpy(block + offset, &v, 4); }
    // Records the failure in both places the guest looks at: errno, and -1 as the result.
    void fail(int errno_value) {
        error = errno_value;
        set_word(block_result, static_cast<u32>(-1));
    }
    // 0 when the step worked, else -1 with errno_value.
    void succeed_or_fail(bool ok, int errno_value) {
        if (ok) {
            set_word(block_result, 0);
        } else {
            fail(errno_value);
        }
    }
    // The call's result, or -1 once a step has set errno.
    void answer(u32 v) { set_word(block_result, error ? static_cast<u32>(-1) : v); }
    // False, with EFAULT, when the guest has not mapped the whole range.
    bool mapped(address at, u32 size) {
        if (!epoc::svc::range_mapped(pr, at, size)) {
            fail(err::fault);
            return false;
        }
        return true;
    }
    // A stat the file manager filled, unless it set errno instead.
    void put_stat(address at, const epoc::posix_stat &st) {
        if (!error) {
            hle::write_guest_value(pr, at, st);
        }
        answer(0);
    }
};

// Creates a server whose name ends in the process's unique id, so each client process can have its
// own descriptor table and working folder. Without a process the id and uid3 fall back to 0.
posix_server::posix_server(kernel_system *kern, system *sys, kernel::process *pr, const guest_path &path)
    : service::server(kern, sys, nullptr, "Posix-" + common::to_string(pr ? pr->unique_id() : 0), true, false,
          service::share_mode::share_global)
    , uid3(pr ? std::get<2>(pr->get_uid_type()) : 0)
    , file_manager(kern->get_io_system()) {
    update_executable_path(path);
    // Every handler but the terminating one reads its block, runs and answers.
    const auto reg = [this](int op, void (posix_server::*handler)(request *), const char *name) {
        register_ipc_func(op, {[this, handler](service::ipc_context &ctx) {
            auto req = begin(ctx);
            // A refused request was already completed by begin, so the handler and finish must
            // both be skipped. Otherwise finish completes the message once, whether or not the
            // handler failed.
            if (req) {
                (this->*handler)(&*req);
                finish(ctx, *req);
            }
        }, name});
    };
    reg(0, &posix_server::read, "Posix::Read");
    reg(1, &posix_server::write, "Posix::Write");
    reg(11, &posix_server::dup, "Posix::Dup");
    reg(12, &posix_server::dup2, "Posix::Dup2");
    reg(13, &posix_server::open, "Posix::Open");
    reg(14, &posix_server::close, "Posix::Close");
    reg(15, &posix_server::lseek, "Posix::LSeek");
    reg(16, &posix_server::fstat, "Posix::Fstat");
    reg(18, &posix_server::chdir, "Posix::Chdir");
    reg(19, &posix_server::mkdir, "Posix::Mkdir");
    reg(22, &posix_server::unlink, "Posix::Unlink");
    reg(23, &posix_server::stat, "Posix::Stat");
    // Registered directly, since finish would complete the message after the process has been
    // killed.
    register_ipc_func(34, {[this](service::ipc_context &ctx) { terminate_process(ctx); }, "Posix::TerminateProcess"});
    reg(35, &posix_server::getenv, "Posix::Getenv");
}

posix_server::~posix_server() { file_manager.close_all(); }

// Only the root of the path is used: the start folder is the root of the executable's drive, not
// the folder the executable lies in.
void posix_server::update_executable_path(const guest_path &path) {
    working_dir = guest_path(path.root().text() + u"\\");
}

// The parts must be visited in one fixed order, since the same sequence serves saving and loading.
void posix_server::snapshot_state(kernel::state_archive &archive) {
    service::server::snapshot_state(archive);
    file_manager.snapshot_state(archive);
    archive.visit(working_dir);
}

// Checks and loads a request: argument 0 is the address of the errno word, argument 1 that of the
// parameter block. On a refusal the message is completed here and nullopt returned, so the caller
// must not complete it again. On success the guest's errno is cleared.
std::optional<posix_server::request> posix_server::begin(service::ipc_context &ctx) {
    request req;
    req.pr = ctx.client_process();
    const auto errno_at = ctx.get_argument_value<u32>(0);
    const auto block_at = ctx.get_argument_value<u32>(1);
    // The tests rely on their order: the pointers are dereferenced only after both arguments are
    // known to exist. 0xFFFFFFBC is the last address with 68 bytes left below 4 GiB, so a higher
    // block cannot wrap round to address 0.
    if (!req.pr || !errno_at || !block_at || *errno_at == 0 || *block_at == 0 || *block_at > 0xFFFFFFBCu ||
        !epoc::svc::range_mapped(req.pr, *errno_at, 4) ||
        !hle::read_guest(req.pr, *block_at, req.block, param_block_size)) {
        ctx.complete(completion_argument);
        return std::nullopt;
    }
    req.errno_at = *errno_at;
    req.block_at = *block_at;
    const u32 zero = 0;
    hle::write_guest(req.pr, req.errno_at, &zero, 4);
    return req;
}

// Both ranges were checked mapped at the start, and nothing unmaps under the
// kernel lock.
void posix_server::finish(service::ipc_context &ctx, request &req) {
    const u32 errno_value = static_cast<u32>(req.error);
    hle::write_guest(req.pr, req.errno_at, &errno_value, 4);
    hle::write_guest(req.pr, req.block_at, req.block, param_block_size);
    ctx.complete(completion_ok);
}

// Turns the block's path into one the handlers may open: relative names are resolved against
// working_dir, then checked by the given rule. On nullopt the request already carries its errno
// and result, and the handler just returns.
std::optional<guest_path> posix_server::read_path(request &req, const fs_path_rule &rule) {
    const auto path = read_guest_path(req.pr, req.word(block_path));
    if (!path) {
        req.fail(err::fault);
        return std::nullopt;
    }
    return caged(req, path->absolute(working_dir), rule);
}

// The file server's rules on the spelling the drives open; the first
// generation, the only one with this server, lets every path pass.
std::optional<guest_path> posix_server::caged(request &req, const guest_path &path, const fs_path_rule &rule) {
    auto opened = caged_path(path, req.pr, static_cast<epocver>(kern->get_epoc_version()), rule);
    if (!opened) {
        req.fail(err::access);
    }
    return opened;
}

// Changes working_dir only after the target is known to exist and to be a folder; a failing call
// leaves the old one in force. Existence is tested first to tell no_entry from not_dir.
void posix_server::chdir(request *req) {
    if (const auto path = read_path(*req, fs_read_rule())) {
        io_system *io = kern->get_io_system();
        if (!io || !io->exist(*path)) {
            req->fail(err::no_entry);
        } else if (!io->is_directory(*path)) {
            req->fail(err::not_dir);
        } else {
            // Kept with its separator, as the start folder is.
            const std::u16string &text = path->text();
            working_dir = (text.empty() || text.back() == u'\\' || text.back() == u'/') ? *path
                                                                                        : guest_path(text + u"\\");
            req->set_word(block_result, 0);
        }
    }
}

void posix_server::mkdir(request *req) {
    if (const auto path = read_path(*req, fs_entry_write_rule())) {
        io_system *io = kern->get_io_system();
        if (!io) {
            req->fail(err::io);
        } else if (io->exist(*path)) {
            req->fail(err::exists);
        } else {
            io->journal().touch(*path);
            req->succeed_or_fail(io->create_directories(*path), err::io);
        }
    }
}

// Removes files only; a folder is refused with is_dir before the journal or the host is touched.
void posix_server::unlink(request *req) {
    if (const auto path = read_path(*req, fs_entry_write_rule())) {
        io_system *io = kern->get_io_system();
        if (!io || !io->exist(*path)) {
            req->fail(err::no_entry);
        } else if (io->is_directory(*path)) {
            req->fail(err::is_dir);
        } else {
            io->journal().touch(*path);
            req->succeed_or_fail(io->delete_entry(*path), err::access);
        }
    }
}

// Works in stages: choose the base folder, resolve and check the path, test the flags against what
// exists, create or empty the file if needed, then open the descriptor. Errors are only noted on
// the way; the last two lines turn them into fid 0 and result -1.
void posix_server::open(request *req) {
    io_system *io = kern->get_io_system();
    const u32 flags = req->word(block_arg);
    const bool temporary = flags & flag_temporary;
    const u32 access = flags & access_mask;
    const auto given = read_guest_path(req->pr, req->word(block_path));
    // One private-folder spelling for the whole system.
    const guest_path base = temporary
        ? guest_path(get_private_path(req->pr, drive_c, static_cast<epocver>(kern->get_epoc_version())).text() +
              u"tmp\\")
        : working_dir;
    int fid = 0;
    const auto fail_open = [&](int errno_value) { req->error = errno_value; };
    // Anything but a plain read may write or make the file.
    const bool writes = access != access_read_only || (flags & (flag_create | flag_truncate | flag_temporary));
    const auto caged_name = given && io
        ? caged(*req, given->absolute(base), writes ? fs_entry_write_rule() : fs_read_rule())
        : std::nullopt;
    if (!given) {
        fail_open(err::fault);
    } else if (!io) {
        fail_open(err::io);
    } else if (caged_name) {
        const guest_path &path = *caged_name;
        const bool exists = io->exist(path);
        if (access == access_invalid) {
            fail_open(err::invalid);
        } else if ((flags & flag_create) && (flags & flag_exclusive) && exists) {
            fail_open(err::exists);
        } else if (!(flags & (flag_create | flag_temporary)) && !exists) {
            fail_open(err::no_entry);
        } else if ((flags & flag_truncate) && access == access_read_only) {
            fail_open(err::invalid);
        } else {
            if (temporary) {
                // Done only for temporary files, whose folder may not exist yet; it must be there
                // before the file is made in it.
                io->journal().touch(base);
                io->create_directories(base);
            }
            bool made = true;
            // The file is made or emptied through a handle of its own, closed before the
            // descriptor is opened. An existing file opened with create but without truncate skips
            // this and keeps its contents.
            if (temporary || (flags & flag_truncate) || !exists) {
                io->journal().touch(path);
                std::unique_ptr<file> f = io->open_file(path, open_mode_write | open_mode_binary);
                made = f && f->close();
            }
            if (!made) {
                fail_open(err::io);
            } else {
                // With flags 0x601 the file is emptied above, then opened read-write on the host,
                // but the descriptor gets readable false and writable true. The append flag has no
                // effect on a read-only open.
                const int mode = access == access_read_only ? (open_mode_read | open_mode_binary)
                    : (flags & flag_append) ? (open_mode_append | open_mode_binary)
                                            : (open_mode_read | open_mode_write | open_mode_binary);
                fid = file_manager.open(path, mode, access != access_write_only, access != access_read_only,
                    req->error);
            }
        }
    }
    req->set_word(block_fid, static_cast<u32>(fid));
    req->answer(static_cast<u32>(fid));
}

void posix_server::close(request *req) {
    file_manager.close(static_cast<int>(req->word(block_fid)), req->error);
    req->answer(0);
}

// Reads into a host buffer first, then copies only the bytes obtained to the guest. An unmapped
// buffer fails before the file is read, so the position does not move.
void posix_server::read(request *req) {
    const int fid = static_cast<int>(req->word(block_fid));
    const address buffer = req->word(block_buffer);
    const u32 count = req->word(block_count);
    // A count of 0 needs no buffer, but still goes to the file manager so that a bad fid is
    // reported.
    if (count == 0 || req->mapped(buffer, count)) {
        // The count is bounded by the pages the guest really has mapped.
        std::vector<u8> bytes(count);
        const s64 got = file_manager.read(fid, count, bytes.data(), req->error);
        if (!req->error) {
            hle::write_guest(req->pr, buffer, bytes.data(), static_cast<std::size_t>(got));
        }
        req->answer(static_cast<u32>(got));
    }
}

void posix_server::write(request *req) {
    const int fid = static_cast<int>(req->word(block_fid));
    const address buffer = req->word(block_buffer);
    const u32 count = req->word(block_count);
    if (count == 0 || req->mapped(buffer, count)) {
        std::vector<u8> bytes(count);
        hle::read_guest(req->pr, buffer, bytes.data(), count);
        const s64 put = file_manager.write(fid, count, bytes.data(), req->error);
        req->answer(static_cast<u32>(put));
    }
}

// Whence is checked before the cast in the file manager. The offset word is signed: 0xFFFFFFF0 is
// widened to -16, not to a large forward step.
void posix_server::lseek(request *req) {
    const u32 whence = req->word(block_whence);
    if (whence > 2) {
        req->fail(err::invalid);
    } else {
        const s64 offset = static_cast<s32>(req->word(block_arg));
        const s64 pos = file_manager.seek(static_cast<int>(req->word(block_fid)), offset, static_cast<int>(whence),
            req->error);
        req->answer(static_cast<u32>(pos));
    }
}

void posix_server::fstat(request *req) {
    const address out_at = req->word(block_buffer);
    if (req->mapped(out_at, sizeof(epoc::posix_stat))) {
        epoc::posix_stat st;
        file_manager.stat(static_cast<int>(req->word(block_fid)), st, req->error);
        req->put_stat(out_at, st);
    }
}

// The path is checked before the output buffer, so if both are bad the guest sees the path's
// error.
void posix_server::stat(request *req) {
    const address out_at = req->word(block_buffer);
    const auto path = read_path(*req, fs_read_rule());
    if (path && req->mapped(out_at, sizeof(epoc::posix_stat))) {
        epoc::posix_stat st;
        file_manager.stat(*path, st, req->error);
        req->put_stat(out_at, st);
    }
}

// The 0 returned for a failure never reaches the guest as a fid: answer replaces it by -1 when
// error is set.
void posix_server::dup(request *req) {
    const int fid = file_manager.duplicate(static_cast<int>(req->word(block_fid)), req->error);
    req->answer(static_cast<u32>(fid));
}

// The source is in block_fid and the target in block_arg. A target above 0x7FFFFFFF becomes
// negative in the cast and is refused as a bad fid.
void posix_server::dup2(request *req) {
    const u32 target = req->word(block_arg);
    req->error = file_manager.duplicate_provide_fid(static_cast<int>(target), static_cast<int>(req->word(block_fid)));
    req->answer(target);
}

// The result is 0 and errno stays 0 for any name: no variable is looked up.
void posix_server::getenv(request *req) {
    req->set_word(block_result, 0);
}

// The process dies with the request still open: nothing completes it.
void posix_server::terminate_process(service::ipc_context &ctx) {
    auto req = begin(ctx);
    if (!req) {
        return;
    }
    hle::write_guest(req->pr, req->errno_at, &req->error, 4);
    terminating = true;
    req->pr->kill(kernel::entity_exit_type::kill, u"Kill", static_cast<s32>(req->word(block_fid)));
    terminating = false;
}

} // namespace tavrin
