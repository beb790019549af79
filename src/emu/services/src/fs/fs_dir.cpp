// Directory subsessions of the file server: a listing opened with a name
// pattern, an attribute mask and a UID filter, read one full entry or many
// packed entries at a time.
//
// Threads: the OS thread inside the client's IPC send, under the kernel lock.
#include <services/fs/fs.h>

#include <common/log.h>
#include <config/app_settings.h>
#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <system/epoc/des.h>
#include <vfs/vfs.h>

#include <cstddef>

namespace tavrin {

namespace {

constexpr int path_not_found = -12;

// These are the match and attribute bits a client puts in its mask. They are not the dir_attr_
// bits that io_system works with; fs_dir_filter_from_mask turns the first kind into the second.
constexpr u32 attr_directory = 0x10;
constexpr u32 attr_archive = 0x20;
constexpr u32 match_exclude = 0x08000000;
constexpr u32 match_exclusive = 0x40000000;
constexpr u32 allow_uid = 0x10000000;

// The size and name of a packed entry are the first 32 bytes of the full one.
constexpr std::size_t packed_head = 32;
// Clients from epoc95 on get eight bytes, starting at size_high in the full record, after the
// padded name of each packed entry. They are copied by offset because they do not follow the name
// in the struct.
constexpr std::size_t packed_tail_at = offsetof(epoc::fs::entry, size_high);
constexpr std::size_t packed_tail = 8;
// The room a packed entry asks for beyond its padded name.
constexpr u64 packed_room = 44;

// Handles of open files and of listings both lead to an fs_node, so the type tag is tested before
// the cast. The result is borrowed from the node; it is null for a null node, a node without a
// host object, or a file.
directory *directory_of(fs_node *node) {
    if (!node || !node->host_object || node->host_object->type != io_component_type::dir) {
        return nullptr;
    }
    return static_cast<directory *>(node->host_object.get());
}

} // namespace

// Starts with files and directories and narrows from there. 0x08000010 (exclude, directory) leaves
// files, 0x40000010 (exclusive, directory) leaves directories, and a mask of 0 keeps both.
u32 fs_dir_filter_from_mask(u32 mask) {
    u32 filter = dir_attr_file | dir_attr_dir;
    // Exclude is tested first, so it wins when a mask carries both match bits.
    if (mask & match_exclude) {
        if (mask & attr_archive) {
            filter &= ~dir_attr_file;
        }
        if (mask & attr_directory) {
            filter &= ~dir_attr_dir;
        }
    } else if (mask & match_exclusive) {
        filter = ((mask & attr_archive) ? dir_attr_file : 0) | ((mask & attr_directory) ? dir_attr_dir : 0);
    }
    if (mask & allow_uid) {
        filter |= dir_attr_uid_match;
        // A UID filter without the directory bit lists files: 0x10000000 gives dir_attr_file with
        // dir_attr_uid_match, while 0x10000010 keeps directories as well.
        if (!(mask & attr_directory)) {
            filter &= ~dir_attr_dir;
        }
    }
    return filter;
}

// Returns the node, or null with error set. It does not complete the request, so a caller that
// gets null must do that with error; on success error keeps its value.
fs_node *fs_server_client::directory_node(service::ipc_context *ctx, int index, int &error) {
    const auto handle = ctx->get_argument_value<u32>(index);
    if (!handle) {
        error = epoc::error::argument;
        return nullptr;
    }
    fs_node *node = obj_table.get<fs_node>(*handle);
    if (!directory_of(node)) {
        error = epoc::error::bad_handle;
        return nullptr;
    }
    return node;
}

// Up to epoc81a an application whose settings turn on the T9 bypass lists
// "*.dll" and "*.rsc" in a folder that does not exist, so it finds none.
guest_path fs_server_client::listing_base(service::ipc_context *ctx, const guest_path &name) {
    if (above_epoc81a(ver())) {
        return ss_path;
    }
    const std::u16string key = name.key();
    if (key != guest_path(std::u16string(u"*.dll")).key() && key != guest_path(std::u16string(u"*.rsc")).key()) {
        return ss_path;
    }
    config::app_settings *settings = fs()->get_app_settings();
    kernel::process *pr = ctx->client_process();
    const u32 uid = pr ? std::get<2>(pr->get_uid_type()) : 0;
    // With no settings or no client process the lookup is skipped and the null setting falls
    // through to ss_path, so the 0 used as a UID above is not looked up.
    const config::app_setting *setting = settings && pr ? settings->get_setting(uid) : nullptr;
    if (!setting || !setting->t9_bypass_hack) {
        return ss_path;
    }
    return guest_path(std::u16string(u"Z:\\system\\t9ldb\\nonexistent\\"));
}

void fs_server_client::open_dir(service::ipc_context *ctx) {
    const auto name = ctx->get_path_argument(0);
    if (!name) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const guest_path full = get_full_symbian_path(listing_base(ctx, *name), *name, ver());
    LOG_TRACE(service_efsrv, "Opening directory: {}", full.utf8());
    const auto uids = ctx->get_argument_data_from_descriptor<epoc::uid_type>(2);
    if (!uids) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // A name ending in a separator lists the folder's content, so it is
    // checked as that folder with "*": C:\private\ as C:\private\*.
    const bool lists_content = !full.empty() && is_separator(full.text().back());
    // The check runs before the listing is opened, so a refused client gets permission_denied
    // whether or not the folder exists. The added "*" serves the check alone; io_system is given
    // the resolved path unchanged.
    if (!passes(ctx, lists_content ? guest_path(full.text() + u"*") : full, fs_read_rule())) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    // An absent mask counts as 0, which lists files and directories without UID matching.
    const u32 filter = fs_dir_filter_from_mask(ctx->get_argument_value<u32>(1).value_or(0));
    auto listing = fs()->get_io()->open_dir(full, *uids, filter);
    if (!listing) {
        ctx->complete(path_not_found);
        return;
    }
    // The node takes ownership of the listing. Unlike a file's node it is not entered in
    // file_nodes, so reopen_nodes does not visit it.
    fs_node *node = fs()->object_container().make_new<fs_node>();
    node->host_object = std::move(listing);
    node->server = fs();
    const u32 handle = obj_table.add(node);
    // Handle 0 means the table did not take the node. No handle refers to it then, so it is
    // removed from the container directly.
    if (handle == 0) {
        fs()->object_container().remove(node);
        ctx->complete(epoc::error::no_memory);
        return;
    }
    LOG_TRACE(service_efsrv, "UID requested: 0x{:X}, 0x{:X}, 0x{:X}", uids->uid1, uids->uid2, uids->uid3);
    ctx->write_data_to_descriptor_argument(3, handle);
    ctx->complete(epoc::error::none);
}

void fs_server_client::read_dir(service::ipc_context *ctx) {
    int error = 0;
    fs_node *node = directory_node(ctx, 3, error);
    if (!node) {
        ctx->complete(error);
        return;
    }
    // This call moves the listing on, so successive requests walk through it until it has no entry
    // left and the answer becomes end_of_file.
    const auto info = directory_of(node)->get_next_entry();
    if (!info) {
        ctx->complete(epoc::error::end_of_file);
        return;
    }
    epoc::fs::entry record;
    record.name_info = 0;
    epoc::fs::build_symbian_entry_from_emulator_entry(fs()->get_io(), *info, record);
    ctx->write_data_to_descriptor_argument(0, record, nullptr, true);
    ctx->complete(epoc::error::none);
}

// Fills the client's descriptor with as many whole entries as fit. Each is looked at with
// peek_next_entry and consumed after it has been copied, so one that does not fit is the first of
// the next request.
void fs_server_client::read_dir_packed(service::ipc_context *ctx) {
    const auto des_address = ctx->get_argument_value<u32>(0);
    if (!des_address) {
        ctx->complete(epoc::error::argument);
        return;
    }
    int error = 0;
    fs_node *node = directory_node(ctx, 3, error);
    if (!node) {
        ctx->complete(error);
        return;
    }
    kernel::process *pr = ctx->client_process();
    const auto header = epoc::detail::read_header(pr, static_cast<address>(*des_address));
    if (!header) {
        ctx->complete(epoc::error::argument);
        return;
    }
    directory *listing = directory_of(node);
    io_system *io = fs()->get_io();
    const bool long_entries = static_cast<s32>(ver()) >= static_cast<s32>(epocver::epoc95);
    const u64 capacity = header->max_length;
    u64 cursor = 0;
    u32 written = 0;
    int code = epoc::error::none;
    // The loop ends with end_of_file when the listing runs out, even if entries were written in
    // this request; the length set below tells the client how much to take. Running out of room
    // completes with none.
    while (cursor < capacity) {
        const auto info = listing->peek_next_entry();
        if (!info) {
            code = epoc::error::end_of_file;
            break;
        }
        epoc::fs::entry record;
        record.name_info = 0;
        epoc::fs::build_symbian_entry_from_emulator_entry(io, *info, record);
        // The low 28 bits of name_info are the name's length in UTF-16 units. Five units make 10
        // bytes, padded to 12 so that the next part starts on a multiple of four.
        const u64 name_bytes = u64{record.name_info & 0x0FFFFFFFu} * 2;
        const u64 padded = (name_bytes + 3) & ~u64{3};
        // With that 12-byte padding the entry asks for 56 bytes but moves the cursor by 44, or 52
        // with the tail. As more is asked than used, the cursor cannot pass the capacity.
        if (cursor + packed_room + padded > capacity) {
            break;
        }
        // The sum is kept in 64 bits, so a buffer near the top of the address space does not wrap
        // to a low address.
        const u64 at = u64{header->chars} + cursor;
        u8 *bytes = reinterpret_cast<u8 *>(&record);
        // Writes go through the client's pages one by one; the padding keeps
        // what the buffer held.
        bool ok = epoc::detail::copy_guest(pr, at, bytes, packed_head, true)
            && epoc::detail::copy_guest(pr, at + packed_head, record.name, name_bytes, true);
        cursor += packed_head + padded;
        if (ok && long_entries) {
            ok = epoc::detail::copy_guest(pr, u64{header->chars} + cursor, bytes + packed_tail_at, packed_tail, true);
            cursor += packed_tail;
        }
        if (!ok) {
            ctx->complete(epoc::error::argument);
            return;
        }
        ++written;
        listing->get_next_entry();
    }
    epoc::des<char>{static_cast<address>(*des_address)}.set_length(pr, static_cast<u32>(cursor));
    LOG_TRACE(service_efsrv, "Queried entries: 0x{:x}", written);
    ctx->complete(code);
}

void fs_server_client::close_dir(service::ipc_context *ctx) {
    int error = 0;
    fs_node *node = directory_node(ctx, 3, error);
    if (!node) {
        ctx->complete(error);
        return;
    }
    // directory_node has already found argument 3 present, so the fallback of 0 is not reached.
    obj_table.remove(ctx->get_argument_value<u32>(3).value_or(0));
    ctx->complete(epoc::error::none);
}

void fs_server_client::generic_close(service::ipc_context *ctx) {
    // Later versions close each kind through its own opcode.
    if (above_epoc81a(ver())) {
        ctx->complete(epoc::error::none);
        return;
    }
    const auto handle = ctx->get_argument_value<u32>(3);
    if (!handle) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The kind of node picks the close. Both callees read the handle from argument 3 again and
    // complete the request themselves, so nothing may be completed after them here.
    if (directory_of(obj_table.get<fs_node>(*handle))) {
        close_dir(ctx);
    } else if (get_file_node(*handle)) {
        file_close(ctx);
    } else {
        ctx->complete(epoc::error::bad_handle);
    }
}

} // namespace tavrin
