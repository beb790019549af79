// File mappings (a read-only copy of a file range in a chunk of the client)
// and section reads by name.
//
// Threads: the OS thread under the kernel lock, like the rest of the server.

#include <services/fs/fs.h>

#include <common/log.h>
#include <common/virtualmem.h>
#include <kernel/chunk.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/call_support.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <vector>

namespace tavrin {

namespace {

constexpr int path_not_found = -12;
constexpr int bad_name = -28;
constexpr u64 page_size = 0x1000;
constexpr u32 position_64_in_arg2 = 0x40000;

// The request record of a mapping.
struct fs_file_map_settings {
    // A client passes this record in a descriptor and it is read as raw bytes, so field order and
    // widths are part of the request format. Two 8-byte fields and two 4-byte fields give 24 bytes
    // with no padding.
    u64 offset = 0;
    u64 size = 0;
    s32 mode = 0;
    u32 flags = 0;
};
static_assert(sizeof(fs_file_map_settings) == 24);

constexpr u32 map_flag_unsupported = 1;
// Lets a mapping go ahead for a file on a removable drive, which is refused without this bit.
constexpr u32 map_flag_removable_ok = 2;

} // namespace

// Takes a reference on the node, so the node can outlive the handle it was opened through. A null
// chunk leaves the id at 0 and the kernel pointer null, which turns drop_chunk into a no-op.
fs_file_mapping::fs_file_mapping(fs_node *node, kernel::chunk *chunk, void *host_memory, u64 length)
    : node(node)
    , chunk(chunk)
    , chunk_id(chunk ? chunk->unique_id() : 0)
    , host_memory(host_memory)
    , length(length)
    , kern(chunk ? chunk->get_kernel() : nullptr) {
    node->ref();
}

// The chunk was created over host_memory, so it has to be destroyed before that memory is
// unmapped. Both drops tolerate having run earlier from on_retire or on_discard.
fs_file_mapping::~fs_file_mapping() {
    drop_chunk();
    drop_node();
    if (host_memory) {
        common::unmap_memory(host_memory, static_cast<std::size_t>(length));
    }
}

void fs_file_mapping::snapshot_state(kernel::state_archive &archive) { archive(holds_node); }

void fs_file_mapping::on_retire() {
    drop_chunk();
    drop_node();
}

// Clears the flag without a deref, so the destructor that follows leaves the node alone.
void fs_file_mapping::on_discard() {
    drop_chunk();
    holds_node = false;
}

void fs_file_mapping::drop_chunk() {
    // Looked up by id: a loaded state may have taken the chunk down already.
    if (kern && chunk_id) {
        if (auto *alive = kern->get_by_id<kernel::chunk>(kernel::object_type::chunk, chunk_id)) {
            kern->destroy(alive);
        }
    }
    chunk = nullptr;
}

void fs_file_mapping::drop_node() {
    if (holds_node && node) {
        // Cleared before the deref, so a repeated call can't release the same reference twice.
        holds_node = false;
        node->deref();
    }
}

// Checks the request, finds the node by name or by handle, copies the range into fresh host memory
// and exposes that memory to the client as a read-only chunk. Argument 2 receives the base address
// and argument 3 the mapping handle.
void fs_server_client::file_map_open(service::ipc_context *ctx, bool by_name) {
    const auto settings = ctx->get_argument_data_from_descriptor<fs_file_map_settings>(1);
    if (!settings || ctx->get_argument_max_data_size(2) < 4 || ctx->get_argument_max_data_size(3) < 4) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Only the two low bits are defined; after the next check, just 0 and map_flag_removable_ok
    // get through.
    if (settings->flags >= 4) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (settings->flags & map_flag_unsupported) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    // The offset must sit on a page boundary but the size need not. The upper limit keeps the
    // rounded length at or below 0x7FFFF000, so the later casts to u32 lose nothing.
    if (settings->size == 0 || settings->offset % page_size != 0 || settings->size > 0x7FFFFFFF - page_size) {
        ctx->complete(epoc::error::argument);
        return;
    }
    io_system *io = fs()->get_io();
    u32 handle = 0;
    u32 temporary_handle = 0;
    if (by_name) {
        const auto name = resolved_path(ctx, 0);
        if (!name) {
            ctx->complete(epoc::error::argument);
            return;
        }
        const int made = new_node(io, ctx->msg->own_thr, *name, settings->mode, false, false, false);
        if (made <= 0) {
            ctx->complete(made);
            return;
        }
        handle = temporary_handle = static_cast<u32>(made);
    } else {
        handle = ctx->get_argument_value<u32>(0).value_or(0);
    }
    // The file handle of a mapping by name lives only through the mapping.
    const auto finish = [&](int code) {
        if (temporary_handle) {
            obj_table.remove(temporary_handle);
        }
        ctx->complete(code);
    };

    fs_node *node = get_file_node(handle);
    if (!node) {
        return finish(epoc::error::bad_handle);
    }
    if (!(node->host_mode & open_mode_read)) {
        return finish(epoc::error::access_denied);
    }
    file *f = node->host_file();
    const guest_path name = f->file_name();
    if (!name.empty()) {
        const auto drv = io->get_drive_entry(char16_to_drive(name.text()[0]));
        if (drv && (drv->flags & drive_attr_removable) && !(settings->flags & map_flag_removable_ok)) {
            return finish(epoc::error::not_supported);
        }
    }
    const u64 file_size = f->size();
    // Subtracting avoids the overflow that offset + size could cause, and the first test keeps the
    // subtraction from going below zero. With a 0x2500-byte file and offset 0x2000, sizes up to
    // 0x500 pass.
    if (settings->offset >= file_size || settings->size > file_size - settings->offset) {
        return finish(epoc::error::argument);
    }

    // Rounds up to whole pages: a size of 0x1801 becomes 0x2000.
    const u64 length = (settings->size + page_size - 1) & ~(page_size - 1);
    void *memory = common::map_memory(static_cast<std::size_t>(length));
    if (!memory) {
        return finish(epoc::error::no_memory);
    }
    if (!common::commit(memory, static_cast<std::size_t>(length), prot::read_write)) {
        common::unmap_memory(memory, static_cast<std::size_t>(length));
        return finish(epoc::error::no_memory);
    }
    kernel_system *kern = ctx->kernel();
    kernel::process *pr = ctx->client_process();
    auto *made = kern->create<kernel::chunk>(kern->get_memory_system(), pr, "FileMapping", 0,
        static_cast<u32>(length), length, prot::read, kernel::chunk_type::normal, kernel::chunk_access::local,
        kernel::chunk_attrib::anonymous, 0, false, 0, memory);
    // Cleanup for failures before the mapping object exists. The chunk goes first because it uses
    // the memory.
    const auto drop_chunk = [&] {
        if (made) {
            kern->destroy(made);
        }
        common::unmap_memory(memory, static_cast<std::size_t>(length));
    };
    if (!made || !made->model_chunk() || made->base(pr) == 0) {
        drop_chunk();
        return finish(epoc::error::no_memory);
    }
    // The server fills the pages through its own writable view, while the client's chunk is
    // prot::read. A short read fails the whole request, so no partly filled mapping is handed out.
    const s64 got = f->read_file(settings->offset, memory, 1, static_cast<u32>(settings->size));
    if (got != static_cast<s64>(settings->size)) {
        drop_chunk();
        return finish(epoc::error::general);
    }

    // From here the mapping owns the chunk and the memory, so later failures remove the mapping
    // and must not call drop_chunk as well. Its node reference is also taken here, before finish
    // removes a temporary handle.
    auto *mapping = fs()->object_container().make_new<fs_file_mapping>(node, made, memory, length);
    fs()->file_attribs[name].increment_use(node->owner_process);
    const u32 mapping_handle = obj_table.add(mapping);
    if (mapping_handle == 0) {
        fs()->object_container().remove(mapping);
        return finish(epoc::error::no_memory);
    }
    int error = 0;
    const u32 base = made->base(pr);
    if (!ctx->write_data_to_descriptor_argument(2, base, &error)
        || !ctx->write_data_to_descriptor_argument(3, mapping_handle, &error)) {
        obj_table.remove(mapping_handle);
        return finish(error);
    }
    finish(epoc::error::none);
}

// The mapping is a read-only copy, so there is nothing to write back and only the handle is
// checked.
void fs_server_client::file_map_flush(service::ipc_context *ctx) {
    const u32 handle = ctx->get_argument_value<u32>(3).value_or(0);
    ctx->complete(obj_table.get<fs_file_mapping>(handle) ? epoc::error::none : epoc::error::bad_handle);
}

// Reads part of a file without leaving a handle open. Older clients send name, position, length,
// target in arguments 0 to 3; newer ones send target, name, position, length.
void fs_server_client::read_file_section(service::ipc_context *ctx) {
    const bool old = !above_epoc81a(ver());
    const auto name = ctx->get_path_argument(old ? 0 : 1);
    if (!name) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The empty test must come first, since back() needs at least one character.
    if (name->empty() || is_separator(name->text().back())) {
        ctx->complete(bad_name);
        return;
    }
    u64 position = 0;
    if (old) {
        position = ctx->get_argument_value<u32>(1).value_or(0);
    } else if (ctx->msg->function & position_64_in_arg2) {
        const auto wide = ctx->get_argument_data_from_descriptor<u64>(2);
        if (!wide) {
            ctx->complete(epoc::error::argument);
            return;
        }
        position = *wide;
    } else {
        position = ctx->get_argument_value<u32>(2).value_or(0);
    }
    const guest_path full = get_full_symbian_path(ss_path, *name, ver());
    // The rule is checked on the full path, after the session path is applied and before the file
    // is opened.
    if (!passes(ctx, full, fs_read_rule())) {
        ctx->complete(epoc::error::permission_denied);
        return;
    }
    const u32 length = ctx->get_argument_value<u32>(old ? 2 : 3).value_or(0);
    io_system *io = fs()->get_io();
    auto f = io->open_file(full, open_mode_read | open_mode_binary);
    if (!f || !f->valid()) {
        ctx->complete(io->exist(full) ? bad_name : path_not_found);
        return;
    }
    const int target = old ? 3 : 0;
    // Clamped to what the target holds and to what the file has from there.
    const u64 size = f->size();
    u64 count = std::min<u64>(length, ctx->get_argument_max_data_size(target));
    // With length 50, room for 20 and position 90 in a 100-byte file, count goes to 20 and then
    // 10. A position at or past the end gives 0, and the request completes with empty data rather
    // than an error.
    count = std::min<u64>(count, position < size ? size - position : 0);
    std::vector<u8> data(static_cast<std::size_t>(count));
    s64 got = count ? f->read_file(position, data.data(), 1, static_cast<u32>(count)) : 0;
    f->close();
    if (got < 0) {
        got = 0;
    }
    if (!ctx->write_data_to_descriptor_argument(target, data.data(), static_cast<u32>(got))) {
        ctx->complete(epoc::error::argument);
        return;
    }
    ctx->complete(epoc::error::none);
}

} // namespace tavrin
