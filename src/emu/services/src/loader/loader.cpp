// The loader server's handlers: argument records of both kernel generations,
// handles written back into them, and the image-information records.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock.
#include <services/loader/loader.h>

#include <services/fs/fs.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <common/log.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/library.h>
#include <kernel/process.h>
#include <kernel/sync.h>
#include <kernel/thread.h>
#include <system/epoc/security.h>
#include <vfs/journal.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin {

namespace {

constexpr int err_none = 0;
constexpr int err_not_found = -1;
constexpr int err_no_memory = -4;
constexpr int err_argument = -6;
constexpr int err_in_use = -14;
constexpr int err_permission_denied = -46;

constexpr int epoc91_value = static_cast<int>(epocver::epoc91);

constexpr u32 zuv1_buffer_info = 0x30000000u;
constexpr u32 zuv1_buffer_units = 256;

constexpr u32 lib_info_size = 32;
constexpr u32 lib_info_long_size = 40;

// Selects the record layout for the load handlers. The second generation uses ldr_info with the
// path in a separate argument, and the earlier one uses ldr_info_zuv1 with the path inside the
// record.
bool second_generation(const kernel_system *kern) { return above_epoc81a(kern->get_epoc_version()); }

// Stores the lowest byte first whatever the host's byte order or the alignment of the target:
// 0x11223344 becomes 44 33 22 11.
void put_word(u8 *at, u32 value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<u8>(value >> (8 * i));
    }
}

// The 40-byte form appends a zero byte, a one and six zero bytes.
std::array<u8, lib_info_long_size> lib_info_bytes(const epoc::lib_info &info) {
    // Zeroed at the start, so bytes 32 and 34 to 39, which nothing below writes, go out as zero.
    std::array<u8, lib_info_long_size> out{};
    put_word(&out[0], info.module_version);
    put_word(&out[4], info.uid1);
    put_word(&out[8], info.uid2);
    put_word(&out[12], info.uid3);
    put_word(&out[16], info.sec_info.secure_id);
    put_word(&out[20], info.sec_info.vendor_id);
    // The 64-bit capability set is split into two words, low half first, filling bytes 24 to 31.
    put_word(&out[24], static_cast<u32>(info.sec_info.caps));
    put_word(&out[28], static_cast<u32>(info.sec_info.caps >> 32));
    out[33] = 1;
    return out;
}

// Writes the image information in the long form when the descriptor holds it.
bool write_lib_info(service::ipc_context &ctx, int index, const epoc::lib_info &info, std::size_t capacity,
    int *error) {
    const auto bytes = lib_info_bytes(info);
    // A capacity of 40 or more gets all 40 bytes, and 32 to 39 gets the first 32. Callers must
    // turn away anything below 32 first, since this function does not check it.
    const u32 size = capacity >= lib_info_long_size ? lib_info_long_size : lib_info_size;
    return ctx.write_data_to_descriptor_argument(index, bytes.data(), size, error);
}

// Adds the extension only when the name has none. With u".dll", a file called foo becomes foo.dll,
// while foo.bar stays as it is and is looked up under that name.
guest_path with_default_extension(const guest_path &path, std::u16string_view ext) {
    return path.extension().empty() ? path.with_extension(ext) : path;
}

std::string file_name_utf8(const guest_path &path) { return path.filename().utf8(); }

} // namespace

namespace epoc {

// Copies through memcpy because the record is a plain byte array and a word in it need not be
// aligned for a direct read. The caller must keep offset + 4 inside the record.
u32 ldr_info_zuv1::word(u32 offset) const {
    u32 value = 0;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

void ldr_info_zuv1::set_word(u32 offset, u32 value) { put_word(bytes + offset, value); }

std::u16string ldr_info_zuv1::buffer_text(u32 offset) const {
    // The low 24 bits of the buffer's first word are its length in 16-bit units, and the top byte
    // is masked off. The client supplies this word, so it is capped at the 256 units a buffer
    // holds. For example, 0x30000005 gives 5 units, and a length of 1000 is cut to 256.
    const u32 length = std::min<u32>(word(offset) & 0x00FFFFFFu, zuv1_buffer_units);
    std::u16string text(length, u'\0');
    // The text follows the two header words, hence the 8, and each unit takes two bytes: a length
    // of 5 copies 10 bytes.
    std::memcpy(text.data(), bytes + offset + 8, length * 2);
    return text;
}

ldr_info_zuv1 make_ldr_info_zuv1() {
    ldr_info_zuv1 info{};
    // Each of the three text buffers starts with length 0 and a maximum of 256 units. buffer_text
    // then reads an untouched buffer as an empty string, because only the top byte of its first
    // word is set.
    for (const u32 offset : {ldr_info_zuv1::file_name_offset, 600u, ldr_info_zuv1::search_path_offset}) {
        info.set_word(offset, zuv1_buffer_info);
        info.set_word(offset + 4, zuv1_buffer_units);
    }
    return info;
}

} // namespace epoc

std::string get_loader_server_name_through_epocver(int ver) { return above_epoc81a(ver) ? "!Loader" : "Loader"; }

std::vector<guest_path> get_library_search_paths(const std::u16string &text) {
    std::vector<guest_path> out;
    std::size_t start = 0;
    // The test is <= so that text ending in a separator still terminates cleanly. For "a;b", the
    // first pass takes "a" and moves start to 2, the second takes "b" up to the end and moves
    // start to 4, which is past the size of 3.
    while (start <= text.size()) {
        std::size_t end = text.find(u';', start);
        if (end == std::u16string::npos) {
            end = text.size();
        }
        std::u16string piece = text.substr(start, end - start);
        // Empty pieces, from empty text, a doubled separator or a trailing one, name no folder and
        // are dropped.
        if (!piece.empty()) {
            // The closing separator makes the piece parse as a folder and not as a file name.
            // Either slash counts as already closed.
            if (piece.back() != u'\\' && piece.back() != u'/') {
                piece += u'\\';
            }
            // A piece that is not a valid path is left out without failing the rest of the list.
            // The order of the remaining folders is kept.
            if (auto path = guest_path::try_from_utf16(piece)) {
                out.push_back(std::move(*path));
            }
        }
        start = end + 1;
    }
    return out;
}

loader_server::loader_server(kernel_system *kern, system *sys)
    : service::server(kern, sys, nullptr, get_loader_server_name_through_epocver(kern->get_epoc_version()), true,
          false, service::share_mode::share_global) {
    // Wraps a member function in the callable that register_ipc_func takes. The wrapper captures
    // this, so the server has to outlive its registered handlers.
    const auto reg = [this](int op, void (loader_server::*handler)(service::ipc_context &), const char *name) {
        register_ipc_func(op, {[this, handler](service::ipc_context &ctx) { (this->*handler)(ctx); }, name});
    };
    reg(1, &loader_server::load_process, "Loader::LoadProcess");
    reg(2, &loader_server::load_library, "Loader::LoadLibrary");
    reg(7, &loader_server::get_info, "Loader::GetInfo");
    reg(10, &loader_server::get_info_from_header, "Loader::GetInfoFromHeader");
    reg(13, &loader_server::delete_loader, "Loader::Delete");
    reg(14, &loader_server::check_library_hash, "Loader::CheckLibraryHash");
    reg(5, &loader_server::load_locale, "Loader::LoadLocale");
    reg(3, &loader_server::load_logical_device, "Loader::LoadLogicalDevice");
    reg(4, &loader_server::load_physical_device, "Loader::LoadPhysicalDevice");
}

// Reads the request in the layout of the running generation, spawns the process, opens a handle
// for the client's thread and writes that handle back into the same record. The client can use the
// process only once the last step has succeeded.
void loader_server::load_process(service::ipc_context &ctx) {
    const bool second_gen = second_generation(kern);
    const bool epoc91 = kern->get_epoc_version() == epoc91_value;
    std::optional<epoc::ldr_info> info;
    std::optional<epoc::ldr_info_zuv1> info_zuv1;
    std::optional<guest_path> path;
    std::optional<std::u16string> command_line;
    u32 uid3 = 0;
    u32 stack_size = 0;
    u32 owner = 0;
    if (second_gen) {
        info = ctx.get_argument_data_from_descriptor<epoc::ldr_info>(0);
        path = ctx.get_path_argument(1);
        command_line = ctx.get_argument_value<std::u16string>(2);
        if (info) {
            uid3 = info->uid3;
            // On epoc91 the stack size from the record is not used, and 0 is passed to the spawn
            // call in its place.
            stack_size = epoc91 ? 0 : info->min_stack_size;
            owner = info->owner_type;
        }
    } else {
        info_zuv1 = ctx.get_argument_data_from_descriptor<epoc::ldr_info_zuv1>(0);
        if (info_zuv1) {
            path = guest_path::try_from_utf16(info_zuv1->buffer_text(epoc::ldr_info_zuv1::file_name_offset));
            uid3 = info_zuv1->word(epoc::ldr_info_zuv1::uid3_offset);
            owner = info_zuv1->word(epoc::ldr_info_zuv1::owner_type_offset);
        }
        command_line = ctx.get_argument_value<std::u16string>(1);
    }
    // Only one of the two records is read, depending on the generation, so a request is bad only
    // when both are empty. Past this point the one that matches the generation is set, which is
    // what the later dereferences of info and info_zuv1 rely on.
    if ((!info && !info_zuv1) || !path || path->empty() || !command_line || !ctx.msg->own_thr) {
        ctx.complete(err_argument);
        return;
    }
    LOG_TRACE(service_loader, "Trying to summon: {}", file_name_utf8(*path));
    const guest_path target = with_default_extension(*path, u".exe");
    int error = 0;
    kernel::process *pr = kern->spawn_new_process(target, *command_line, uid3, stack_size, &error);
    if (!pr) {
        LOG_DEBUG(service_loader, "Try spawning process {} failed", file_name_utf8(target));
        // The spawn call's own error goes to the client when it set one. If it left 0, the client
        // is told "not found", because completing with 0 would look like success.
        ctx.complete(error != 0 ? error : err_not_found);
        return;
    }
    kern->setup_new_process(pr);
    // A client without a process is allowed: the new process then simply gets no parent.
    if (kernel::process *parent = ctx.client_process()) {
        parent->add_child_process(pr);
    }
    const u32 handle =
        kern->open_handle_with_thread(ctx.msg->own_thr, pr, static_cast<kernel::owner_type>(owner));
    int write_error = 0;
    bool written = false;
    // The client's whole record is written back with only the handle changed, so its other fields
    // return as they came.
    if (info) {
        info->handle = handle;
        written = ctx.write_data_to_descriptor_argument(0, *info, &write_error, epoc91);
    } else {
        info_zuv1->set_word(epoc::ldr_info_zuv1::handle_offset, handle);
        written = ctx.write_data_to_descriptor_argument(0, *info_zuv1, &write_error);
    }
    if (!written) {
        // A handle the client never learns of would only leak.
        kern->close(handle);
    }
    // The process stays spawned even when the write fails. Only the handle is closed, and the
    // client receives the write error.
    ctx.complete(written ? err_none : write_error);
}

// Follows the same path as load_process, with two additions: the older record brings its own
// search folders, and the newer kernels have the client's DLL lock released before the handle goes
// back.
void loader_server::load_library(service::ipc_context &ctx) {
    const bool second_gen = second_generation(kern);
    const bool epoc91 = kern->get_epoc_version() == epoc91_value;
    std::optional<epoc::ldr_info> info;
    std::optional<epoc::ldr_info_zuv1> info_zuv1;
    std::optional<guest_path> path;
    std::vector<guest_path> search_paths;
    // The older record's owner field is not read here, so on those kernels the handle belongs to
    // the thread. The newer record overrides this default.
    u32 owner = static_cast<u32>(kernel::owner_type::thread);
    if (second_gen) {
        info = ctx.get_argument_data_from_descriptor<epoc::ldr_info>(0);
        path = ctx.get_path_argument(1);
        if (info) {
            owner = info->owner_type;
        }
    } else {
        info_zuv1 = ctx.get_argument_data_from_descriptor<epoc::ldr_info_zuv1>(0);
        if (info_zuv1) {
            path = guest_path::try_from_utf16(info_zuv1->buffer_text(epoc::ldr_info_zuv1::file_name_offset));
            search_paths =
                get_library_search_paths(info_zuv1->buffer_text(epoc::ldr_info_zuv1::search_path_offset));
        }
    }
    hle::lib_manager *mngr = kern->get_lib_manager();
    if ((!info && !info_zuv1) || !path || path->empty() || !mngr || !ctx.msg->own_thr) {
        ctx.complete(err_argument);
        return;
    }
    const guest_path target = with_default_extension(*path, u".dll");
    // The client's folders serve this one request, in front of the manager's.
    for (auto it = search_paths.rbegin(); it != search_paths.rend(); ++it) {
        mngr->push_search_folder(*it);
    }
    kernel::codeseg *cs = mngr->load(target);
    // Pops exactly as many folders as were pushed, and does so before the result of the load is
    // looked at. A failed load therefore leaves no client folder behind for the next request.
    for (std::size_t i = 0; i < search_paths.size(); ++i) {
        mngr->pop_search_folder();
    }
    kernel::process *client_pr = ctx.client_process();
    if (!cs) {
        LOG_DEBUG(service_loader, "Try loading {} to {} failed", file_name_utf8(target),
            client_pr ? client_pr->name() : std::string("?"));
        ctx.complete(err_not_found);
        return;
    }
    // Each successful request creates its own library object around the code segment that the
    // manager returned.
    auto *lib = kern->create<kernel::library>(cs);
    const u32 handle =
        kern->open_handle_with_thread(ctx.msg->own_thr, lib, static_cast<kernel::owner_type>(owner));
    LOG_TRACE(service_loader, "Loaded library: {}", file_name_utf8(target));
    int write_error = 0;
    bool written = false;
    if (info) {
        // The client takes its process's DLL lock before asking; a lock it
        // does not hold is left alone.
        if (client_pr && client_pr->dll_lock && client_pr->dll_lock->holder() == ctx.msg->own_thr) {
            client_pr->dll_lock->signal(ctx.msg->own_thr);
        }
        info->handle = handle;
        written = ctx.write_data_to_descriptor_argument(0, *info, &write_error, epoc91);
    } else {
        // Sets three consecutive words to 1, at flags_offset and at 4 and 8 bytes past it.
        for (u32 i = 0; i < 3; ++i) {
            info_zuv1->set_word(epoc::ldr_info_zuv1::flags_offset + 4 * i, 1);
        }
        info_zuv1->set_word(epoc::ldr_info_zuv1::handle_offset, handle);
        written = ctx.write_data_to_descriptor_argument(0, *info_zuv1, &write_error);
    }
    if (!written) {
        // A handle the client never learns of would only leak.
        kern->close(handle);
    }
    ctx.complete(written ? err_none : write_error);
}

// No driver image is opened. The name has to be readable, but it is only logged.
void loader_server::load_logical_device(service::ipc_context &ctx) {
    const auto name = ctx.get_argument_value<std::u16string>(1);
    if (!name) {
        ctx.complete(err_argument);
        return;
    }
    // The kernel's own factories provide the logical devices.
    LOG_TRACE(service_loader, "Trying to load LDD {}", common::ucs2_to_utf8(*name));
    ctx.complete(err_none);
}

void loader_server::load_physical_device(service::ipc_context &ctx) {
    const auto name = ctx.get_argument_value<std::u16string>(1);
    if (!name) {
        ctx.complete(err_argument);
        return;
    }
    LOG_TRACE(service_loader, "Trying to load PDD {}", common::ucs2_to_utf8(*name));
    ctx.complete(err_none);
}

void loader_server::load_locale(service::ipc_context &ctx) { ctx.complete(err_not_found); }

// Fills two client descriptors: argument 2 with the image information bytes, then argument 0 with
// the ids. If the second write fails, the client gets an error although argument 2 has already
// been filled.
void loader_server::get_info(service::ipc_context &ctx) {
    const auto path = ctx.get_path_argument(1);
    if (!path || !ctx.get_descriptor_argument_ptr(2)) {
        ctx.complete(err_argument);
        return;
    }
    // Checked before the image is looked up, because write_lib_info needs room for at least the
    // 32-byte form.
    const std::size_t capacity = ctx.get_argument_max_data_size(2);
    if (capacity < lib_info_size) {
        ctx.complete(err_no_memory);
        return;
    }
    epoc::lib_info info;
    if (!epoc::get_image_info(kern->get_lib_manager(), *path, info)) {
        ctx.complete(err_not_found);
        return;
    }
    int error = 0;
    if (!write_lib_info(ctx, 2, info, capacity, &error)) {
        ctx.complete(error);
        return;
    }
    // A fresh record, not the client's own: the four ids are set and the other fields keep their
    // default values.
    epoc::ldr_info ids;
    ids.uid1 = info.uid1;
    ids.uid2 = info.uid2;
    ids.uid3 = info.uid3;
    ids.secure_id = info.sec_info.secure_id;
    const bool epoc91 = kern->get_epoc_version() == epoc91_value;
    if (!ctx.write_data_to_descriptor_argument(0, ids, &error, epoc91)) {
        ctx.complete(error);
        return;
    }
    ctx.complete(err_none);
}

// Does the work of get_info for an image whose header the client already holds in memory, so no
// file is opened.
void loader_server::get_info_from_header(service::ipc_context &ctx) {
    // A bounded copy of the header bytes rather than a raw pointer into them.
    const auto header = ctx.get_argument_value<std::string>(0);
    if (!header || header->empty()) {
        ctx.complete(err_argument);
        return;
    }
    common::ro_buf_stream stream(reinterpret_cast<const u8 *>(header->data()), header->size());
    epoc::lib_info info;
    // A nonzero result is passed on as the client's completion code, without translation.
    const int result = epoc::get_image_info_from_stream(&stream, info);
    if (result != 0) {
        ctx.complete(result);
        return;
    }
    // Too small a descriptor is reported as a bad argument here, whereas get_info answers that
    // there is no memory.
    const std::size_t capacity = ctx.get_argument_max_data_size(1);
    if (capacity < lib_info_size) {
        ctx.complete(err_argument);
        return;
    }
    int error = 0;
    ctx.complete(write_lib_info(ctx, 1, info, capacity, &error) ? err_none : error);
}

// Caged like the file server's delete, and recorded for a saved state's
// rollback.
void loader_server::delete_loader(service::ipc_context &ctx) {
    const auto given = ctx.get_path_argument(1);
    io_system *io = kern->get_io_system();
    if (!given || !io) {
        ctx.complete(err_argument);
        return;
    }
    const auto ver = static_cast<epocver>(kern->get_epoc_version());
    // From here on only the caged path is used. A path the client may not write to is refused
    // before its existence is tested, so the answer does not reveal whether the file is there.
    const auto caged = caged_path(*given, ctx.client_process(), ver, fs_entry_write_rule());
    if (!caged) {
        ctx.complete(err_permission_denied);
        return;
    }
    const guest_path &path = *caged;
    if (!io->exist(path)) {
        ctx.complete(err_not_found);
        return;
    }
    // Has to come before delete_entry, while the entry still exists. It also runs when the delete
    // then fails.
    io->journal().touch(path);
    // A path that stays (a folder, a file the host will not let go) is no
    // success, as for the file server's delete.
    ctx.complete(io->delete_entry(path) ? err_none : err_in_use);
}

void loader_server::check_library_hash(service::ipc_context &ctx) {
    ctx.complete(ctx.get_path_argument(1) ? err_none : err_argument);
}

} // namespace tavrin
