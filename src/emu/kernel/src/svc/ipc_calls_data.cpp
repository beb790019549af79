#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/ipc.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

namespace tavrin::epoc {

namespace {

constexpr u32 arg_descriptor_bit = 4;
constexpr u64 max_des_length = 0x00FFFFFF;

template <bool max>
int message_des_size(kernel_system *kern, u32 msg_handle, int index) {
    if (index < 0 || index > 3) {
        return error::argument;
    }
    ipc_msg *msg = served_message(kern, static_cast<int>(msg_handle));
    if (!msg) {
        return error::bad_handle;
    }
    if (!(msg->args.get_arg_type(index) & arg_descriptor_bit)) {
        return error::bad_descriptor;
    }
    kernel::process *client = msg->own_thr->own_process;
    const des<char> d{static_cast<address>(msg->args.args[index])};
    const auto h = detail::read_header(client, d.header_address());
    if (!h) {
        return error::bad_descriptor;
    }
    return static_cast<int>(max ? h->max_length : h->length);
}

template <bool max>
int thread_des_size(kernel_system *kern, ptr<des<char>> client_des, u32 thread_handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, thread_handle);
    if (!thr) {
        return error::argument;
    }
    const auto h = detail::read_header(thr->own_process, client_des.ptr_address);
    if (!h) {
        return error::bad_descriptor;
    }
    return static_cast<int>(max ? h->max_length : h->length);
}

// A message taken for a copy, with the client descriptor's header read once.
// Header and record are read in place: copying a freshly written optional
// out of a return slot stalled on the stores that had just made it.
struct copy_message {
    ipc_msg *msg = nullptr;
    bool held = false;
    bool has_header = false;
    address client_header = 0;
    detail::des_header header;
    ipc_copy_record record{};
};

// The checks shared by both message copies, in the order the guest sees their
// errors. A header that cannot be read fails the copy with bad_descriptor
// where the header is needed, unless its first word is unmapped: that is an
// argument error here. A served message already holds a reference that
// nothing in a copy can drop, so one is taken only for a message without.
// Inlined into each copy, as is copy_with_header: passed through memory, the
// header and record fields stalled on the stores that had just made them.
[[gnu::always_inline]] inline int take_copy_message(kernel_system *kern, hle::detail::translator &server,
                                                    hle::detail::translator &client_pages, u32 msg_handle,
                                                    int index, ptr<ipc_copy_record> info, copy_message &out) {
    if (index < 0 || index > 3 || info.ptr_address == 0) {
        return error::argument;
    }
    ipc_msg *msg = served_message(kern, static_cast<int>(msg_handle));
    if (!msg) {
        return error::bad_handle;
    }
    if (!(msg->args.get_arg_type(index) & arg_descriptor_bit)) {
        return error::argument;
    }
    kernel::process *client = msg->own_thr->own_process;
    const address header = static_cast<address>(msg->args.args[index]);
    client_pages = hle::detail::translator(client);
    const u8 *const near = hle::detail::page_span(client_pages, header, 12);
    out.has_header = near ? detail::read_header_at(near, header, out.header)
                          : detail::read_header_into(client, header, out.header);
    if (!out.has_header && !hle::read_guest_value<u32>(client, header)) {
        return error::argument;
    }
    if (const u8 *rec = hle::detail::page_span(server, info.ptr_address, sizeof(out.record))) {
        std::memcpy(&out.record, rec, sizeof(out.record));
    } else if (!hle::read_guest(server.process(), info.ptr_address, &out.record, sizeof(out.record))) {
        return error::argument;
    }
    out.client_header = header;
    out.held = msg->ref_count.load(std::memory_order_relaxed) == 0;
    if (out.held) {
        msg->ref();
    }
    out.msg = msg;
    return 0;
}

void release_copy_message(copy_message &m) {
    if (m.held) {
        m.msg->unref();
    }
}

// A copy whose sides are not both one run of host memory, in the order of
// the checks above: the local range (unless it is the host run given), then
// the client's. Kept apart so the one-run path builds no run tables.
[[gnu::noinline]] int copy_by_runs(kernel::process *local_pr, address local_addr, u8 *local_run,
                                   kernel::process *cpr, u64 client_at, u64 bytes, bool write) {
    // Made in place: an optional around it was cleared whole on every copy.
    // A write to the client reads the local range; a read writes it.
    hle::copy_range local = local_run ? hle::copy_range(local_run, bytes)
                                      : hle::copy_range(local_pr, local_addr, bytes,
                                            write ? hle::guest_access::read : hle::guest_access::write);
    if (!local.mapped()) {
        return error::argument;
    }
    if (client_at + bytes > (u64{1} << 32)) {
        return error::bad_descriptor;
    }
    hle::copy_range remote(cpr, static_cast<address>(client_at), bytes,
        write ? hle::guest_access::write : hle::guest_access::read);
    if (!remote.mapped()) {
        return error::bad_descriptor;
    }
    if (write) {
        hle::copy_ranges(remote, local);
    } else {
        hle::copy_ranges(local, remote);
    }
    return 0;
}

// do_ipc_manipulation once the client descriptor's header has been read,
// with the look-ups of the current process (`local`) and of the client's.
[[gnu::always_inline]] inline int copy_with_header(hle::detail::translator &local, hle::detail::translator &remote,
                                                   address client_header, const detail::des_header &h,
                                                   const ipc_copy_info &info, int offset) {
    kernel::process *const cpr = remote.process();
    kernel::process *const local_pr = local.process();
    const u64 unit = (info.flags & ipc_copy_16bit) ? 2 : 1;
    const bool write = (info.flags & ipc_copy_write) != 0;
    // The copy stays inside the client descriptor and the local buffer.
    if (offset < 0 || info.target_length < 0) {
        return error::argument;
    }
    const s64 room = static_cast<s64>(write ? h.max_length : h.length) - offset;
    s64 count = 0;
    if (write) {
        if (room < info.target_length || u64(offset) + u64(info.target_length) > max_des_length) {
            return error::overflow;
        }
        count = info.target_length;
    } else {
        if (room < 0) {
            return error::argument;
        }
        count = std::min<s64>(room, info.target_length);
    }
    const u64 bytes = static_cast<u64>(count) * unit;
    const u64 client_at = h.chars + static_cast<u64>(offset) * unit;

    if (bytes > 0) {
        // The local side is checked first: a bad buffer is the caller's
        // argument, a bad client range the client's descriptor. Each side is
        // nearly always one run of host memory: then one look-up per page
        // and a single move, without building the run tables.
        const bool host_local = (info.flags & ipc_copy_host_ptr) != 0;
        // The side written must allow writing: a write to the client reads
        // the local buffer, a read from it writes that buffer.
        const auto local_access = write ? hle::guest_access::read : hle::guest_access::write;
        const auto remote_access = write ? hle::guest_access::write : hle::guest_access::read;
        hle::detail::translator local_side = local.for_access(local_access);
        hle::detail::translator remote_side = remote.for_access(remote_access);
        void *const local_at = host_local ? info.target_host_ptr
                                          : hle::get_raw_pointer(local_side, info.target_ptr, bytes);
        u8 *local_run = static_cast<u8 *>(local_at);
        if (host_local && !local_run) {
            return error::argument;
        }
        u8 *const remote_run = local_run && client_at + bytes <= (u64{1} << 32)
            ? static_cast<u8 *>(hle::get_raw_pointer(remote_side, static_cast<address>(client_at), bytes))
            : nullptr;
        if (remote_run) {
            // memmove: the two may be views of the same host memory.
            std::memmove(write ? remote_run : local_run, write ? local_run : remote_run, bytes);
        } else if (const int err = copy_by_runs(local_pr, info.target_ptr, local_run, cpr, client_at, bytes, write)) {
            return err;
        }
    }
    if (write) {
        // A header the client may not write (in the ROM, say) is a bad one.
        return des<char>{client_header}.set_length(cpr, static_cast<u32>(offset + count)) ? 0
                                                                                          : error::bad_descriptor;
    }
    return static_cast<int>(count);
}

} // namespace

int do_ipc_manipulation(kernel_system *kern, kernel::thread *client, des<char> client_des, const ipc_copy_info &info,
                        int offset) {
    kernel::process *cpr = client ? client->own_process : nullptr;
    const auto h = detail::read_header(cpr, client_des.header_address());
    if (!h) {
        return error::bad_descriptor;
    }
    hle::detail::translator local(kern->crr_process());
    hle::detail::translator remote(cpr);
    return copy_with_header(local, remote, client_des.header_address(), *h, info, offset);
}

int message_get_des_length(kernel_system *kern, u32 msg_handle, int index) {
    return message_des_size<false>(kern, msg_handle, index);
}

int message_get_des_max_length(kernel_system *kern, u32 msg_handle, int index) {
    return message_des_size<true>(kern, msg_handle, index);
}

int message_ipc_copy(kernel_system *kern, u32 msg_handle, int index, ptr<ipc_copy_record> info, int offset) {
    copy_message m;
    hle::detail::translator server(kern->crr_process());
    hle::detail::translator client;
    if (const int err = take_copy_message(kern, server, client, msg_handle, index, info, m)) {
        return err;
    }
    int result = error::bad_descriptor;
    if (m.has_header) {
        ipc_copy_info copy;
        copy.target_ptr = m.record.target_ptr;
        copy.target_length = m.record.target_length;
        // The guest cannot hand in a host pointer.
        copy.flags = m.record.flags & ~ipc_copy_host_ptr;
        result = copy_with_header(server, client, m.client_header, m.header, copy, offset);
    }
    release_copy_message(m);
    return result;
}

int message_ipc_copy_zuv1(kernel_system *kern, u32 msg_handle, int index, ptr<ipc_copy_record> info, int offset) {
    copy_message m;
    kernel::process *const spr = kern->crr_process();
    hle::detail::translator server(spr);
    hle::detail::translator client;
    if (const int err = take_copy_message(kern, server, client, msg_handle, index, info, m)) {
        return err;
    }
    des<char> server_des{m.record.target_ptr};
    const auto sh = detail::read_header(spr, m.record.target_ptr);
    int result = error::argument;
    if (sh && !m.has_header) {
        result = error::bad_descriptor;
    } else if (sh) {
        const bool write = (m.record.flags & ipc_copy_write) != 0;
        // The server descriptor's characters are reached by guest address,
        // so a buffer across pages is copied page by page.
        ipc_copy_info copy;
        copy.target_ptr = static_cast<address>(sh->chars);
        copy.target_length = static_cast<s32>(std::min<u32>(write ? sh->length : sh->max_length, 0x7FFFFFFF));
        copy.flags = m.record.flags & ~ipc_copy_host_ptr;
        result = copy_with_header(server, client, m.client_header, m.header, copy, offset);
        if (result >= 0) {
            if (!write) {
                server_des.set_length(spr, static_cast<u32>(result));
            }
            result = 0;
        }
    }
    release_copy_message(m);
    return result;
}

int thread_ipc_to_des_zuv1(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                           u32 thread_handle, u32 flags) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, thread_handle);
    if (!thr) {
        return error::bad_handle;
    }
    if (offset < 0) {
        return error::argument;
    }
    // As for the message copies: the client header is read once, and only an
    // unmapped first word is an argument error before the server's header.
    const auto ch = detail::read_header(thr->own_process, client_des);
    if (!ch && !hle::read_guest_value<u32>(thr->own_process, client_des)) {
        return error::argument;
    }
    kernel::process *spr = kern->crr_process();
    const auto sh = detail::read_header(spr, server_des.ptr_address);
    if (!sh) {
        return error::argument;
    }
    if (!ch) {
        return error::bad_descriptor;
    }
    const bool write = (flags & ipc_copy_write) != 0;
    ipc_copy_info copy;
    copy.target_ptr = static_cast<address>(sh->chars);
    copy.target_length = static_cast<s32>(std::min<u32>(write ? sh->length : sh->max_length, 0x7FFFFFFF));
    copy.flags = flags & ~ipc_copy_host_ptr;
    hle::detail::translator local(spr);
    hle::detail::translator remote(thr->own_process);
    const int result = copy_with_header(local, remote, client_des, *ch, copy, offset);
    if (!write && result >= 0) {
        des<char>{server_des.ptr_address}.set_length(spr, static_cast<u32>(result));
    }
    return result;
}

int thread_read_ipc_to_des8(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                            u32 thread_handle) {
    return thread_ipc_to_des_zuv1(kern, client_des, server_des, offset, thread_handle, 0);
}

int thread_read_ipc_to_des16(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                             u32 thread_handle) {
    return thread_ipc_to_des_zuv1(kern, client_des, server_des, offset, thread_handle, ipc_copy_16bit);
}

int thread_write_ipc_to_des8(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                             u32 thread_handle) {
    return thread_ipc_to_des_zuv1(kern, client_des, server_des, offset, thread_handle, ipc_copy_write);
}

int thread_write_ipc_to_des16(kernel_system *kern, u32 client_des, ptr<des<char>> server_des, int offset,
                              u32 thread_handle) {
    return thread_ipc_to_des_zuv1(kern, client_des, server_des, offset, thread_handle,
                                  ipc_copy_write | ipc_copy_16bit);
}

int thread_get_des_length(kernel_system *kern, ptr<des<char>> client_des, u32 thread_handle) {
    return thread_des_size<false>(kern, client_des, thread_handle);
}

int thread_get_des_max_length(kernel_system *kern, ptr<des<char>> client_des, u32 thread_handle) {
    return thread_des_size<true>(kern, client_des, thread_handle);
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

void add_ipc_data_handlers(handler_map &handlers) {
    add_handler<&epoc::message_get_des_length>(handlers, "message_get_des_length");
    add_handler<&epoc::message_get_des_max_length>(handlers, "message_get_des_max_length");
    add_handler<&epoc::message_ipc_copy>(handlers, "message_ipc_copy");
    add_handler<&epoc::message_ipc_copy_zuv1>(handlers, "message_ipc_copy_zuv1");
    add_handler<&epoc::thread_read_ipc_to_des8>(handlers, "thread_read_ipc_to_des8");
    add_handler<&epoc::thread_read_ipc_to_des16>(handlers, "thread_read_ipc_to_des16");
    add_handler<&epoc::thread_write_ipc_to_des8>(handlers, "thread_write_ipc_to_des8");
    add_handler<&epoc::thread_write_ipc_to_des16>(handlers, "thread_write_ipc_to_des16");
    add_handler<&epoc::thread_get_des_length>(handlers, "thread_get_des_length");
    add_handler<&epoc::thread_get_des_max_length>(handlers, "thread_get_des_max_length");
}

} // namespace tavrin::epoc::svc
