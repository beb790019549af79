// Direct screen access: the bookkeeping of which part of the screen a
// client may draw into, and the aborts when that changes. Kernel lock held
// (see the header).

#include <services/window/classes/dsa.h>

#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <services/context.h>

#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/msg_queue.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tavrin::epoc {

namespace {

// Tracks one client's direct drawing to the screen through one window. execute_command picks an
// opcode table by client generation and passes each command on. request_access ties the object to
// a window and replies with the number of visible rectangles, then get_region hands those out and
// sets the state to running. From then on a changed region reaches abort, which queues a reason
// for the client and ends the session through do_cancel. After that a fresh request is needed
// before drawing resumes. The state, the husband window and the saved region are shared by all
// these steps.
enum dsa_opcode_new : u16 {
    dsa_new_free = 0,
    dsa_new_request = 1,
    dsa_new_get_region = 3,
    dsa_new_cancel = 4,
    dsa_new_get_send_queue = 5,
    dsa_new_get_rec_queue = 6,
    dsa_new_get_sync_thread = 7,
};

// The same numbers mean different things here: 1 asks for the sync thread, where the newer table
// has it as a request. This table has no opcode for fetching the queues.
enum dsa_opcode_old : u16 {
    dsa_old_free = 0,
    dsa_old_get_sync_thread = 1,
    dsa_old_request = 2,
    dsa_old_get_region = 4,
    dsa_old_cancel = 5,
};

constexpr u32 queue_slots = 10;
// Must match the single s32 reason that abort sends.
constexpr u32 queue_message_size = 4;
constexpr u32 sync_stack_size = 0x1000;
constexpr u32 sync_heap_max = 0x1000;
constexpr u32 first_new_build = 140;
constexpr u32 first_threadless_build = 152;
constexpr s32 region_answer_new = 0x7FFFFFFF;

// The protocol word carries the build in its top 16 bits and the OS version in its low 32. For
// example, 0x008C000000000005 gives build 140 and OS value 5. A null client yields 0 for both,
// which places it among the old clients.
u32 client_build(const window_server_client *c) { return c ? static_cast<u32>(c->protocol() >> 48) : 0; }
int client_os(const window_server_client *c) { return c ? static_cast<int>(c->protocol() & 0xFFFFFFFF) : 0; }


} // namespace

dsa::dsa(window_server_client *client)
    : window_client_obj(client, nullptr) {
    window_server *ws = get_ws();
    kernel_system *kern = ws ? ws->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    abort_queue = kern->create<kernel::msg_queue>("DsaAbortQueue", queue_message_size, queue_slots);
    complete_queue = kern->create<kernel::msg_queue>("DsaCompleteQueue", queue_message_size, queue_slots);
    // Both tests must pass: a build of 152 or later gets no thread whatever its OS, and neither
    // does an OS from epoc93fp2 on.
    if (client_build(client) < first_threadless_build && client_os(client) < static_cast<int>(epocver::epoc93fp2)) {
        // Set before the thread is attempted and left set if that fails, because it also decides
        // how request_access reads its arguments and what get_region answers.
        sync_protocol_ = true;
        make_sync_thread();
    }
}

// Reserves two status words in memory shared with the client, then starts a thread in the client's
// own process with their address as its argument. Any failure returns early and leaves sync_thread
// empty, which get_sync_info reports as zeros.
void dsa::make_sync_thread() {
    window_server *ws = get_ws();
    kernel_system *kern = ws->get_kernel_system();
    chunk_allocator *alloc = ws->allocator();
    auto *status = alloc ? static_cast<u32 *>(alloc->allocate(8)) : nullptr;
    if (!status) {
        LOG_ERROR(service_window, "No window-server memory for a screen-access sync status");
        return;
    }
    status[0] = sync_status_pending;
    status[1] = above_epoc81a(client_os(client)) ? 2 : 0;
    // Kept as a guest address, since both the thread and the client use it; the destructor turns
    // it back into a host pointer to free it.
    sync_status = alloc->to_address(status, nullptr);

    // A thread that could not call the export would only spin.
    kernel::thread *owner = client ? client->client_thread : nullptr;
    kernel::process *pr = owner ? owner->owning_process() : nullptr;
    if (!pr || !ws->sync_thread_code_calls_export()) {
        return;
    }
    auto *thr = kern->create<kernel::thread>(kern->get_memory_system(), kern->get_ntimer(), pr,
                                             kernel::access_type::local_access,
                                             fmt::format("DSA sync thread {}", id), ws->sync_thread_code_address(),
                                             sync_stack_size, 0, sync_heap_max, false, sync_status, 0, 0);
    if (!thr) {
        return;
    }
    sync_thread = kernel::thread_ref(thr);
    thr->resume();
}

// The order matters: the session is cancelled and the thread stopped before the status words are
// freed, because the thread was given their address.
dsa::~dsa() {
    do_cancel(true);
    if (kernel::thread *thr = sync_thread.resolve()) {
        thr->stop();
    }
    sync_thread = kernel::thread_ref();
    window_server *ws = get_ws();
    chunk_allocator *alloc = ws && sync_status ? ws->allocator() : nullptr;
    if (void *p = alloc ? alloc->to_pointer(sync_status, nullptr) : nullptr) {
        alloc->freep(p);
    }
    sync_status = 0;
}

// Both the OS and the build must be recent enough. Build 140 on an OS older than epoc81a still
// uses the old opcodes.
bool dsa::is_new_client() const {
    return client_os(client) >= static_cast<int>(epocver::epoc81a) && client_build(client) >= first_new_build;
}

// Undoes the screen and window registration made by request_access. Clearing husband makes a
// second call do nothing, so the destructor can follow an abort or a cancel without dropping the
// screen's count twice.
void dsa::detach() {
    if (!husband) {
        return;
    }
    if (husband->scr) {
        husband->scr->deref_dsa_usage();
    }
    husband->remove_dsa_active(this);
    husband = nullptr;
}

void dsa::do_cancel(bool complete_notify) {
    // Set first, so that an abort arriving while the window is being detached returns at once.
    state_ = state::completed;
    detach();
    if (kernel::thread *thr = sync_thread.resolve()) {
        // Paired with the resume in request_access, which happens only when leaving the completed
        // state.
        thr->suspend();
    }
    if (complete_notify) {
        if (!abort_notify.empty()) {
            abort_notify.complete(error::cancelled);
        }
    } else {
        // Drops the pending request without signalling it. Only an explicit cancel from a new
        // client takes this path.
        abort_notify = kernel::notify_info();
    }
}

// The comparison has to come before the assignment. The new region is stored in every state, so a
// change between request and get_region shows up there as a different count, while a running
// session is aborted.
void dsa::visible_region_changed(const common::region &region) {
    const bool changed = !region.identical(visible_region);
    visible_region = region;
    if (state_ == state::running && changed) {
        abort(abort_region_changed);
    }
}

// Queues the reason, then completes the pending request with cancelled. If the queue is missing or
// the send fails, the session still ends and the failure is only logged.
void dsa::abort(int reason) {
    if (state_ == state::completed) {
        return;
    }
    const s32 code = reason;
    if (!abort_queue || !abort_queue->send(&code, sizeof(code))) {
        LOG_ERROR(service_window, "Unable to send abort message code {} to client", reason);
    }
    do_cancel(true);
}

void dsa::request_access(service::ipc_context &ctx, ws_cmd &cmd) {
    if (state_ == state::prepare || state_ == state::running) {
        LOG_ERROR(service_window, "Requesting access on a DSA in progress");
        ctx.complete(error::argument);
        return;
    }
    const auto first = ws_cmd_read<u32>(cmd, 0);
    if (!first) {
        ctx.complete(error::argument);
        return;
    }
    if (state_ == state::completed) {
        state_ = state::idle;
        if (kernel::thread *thr = sync_thread.resolve()) {
            thr->resume();
        }
    }
    u32 handle = *first;
    // With a sync thread, 8 bytes are a request status then the window.
    if (sync_protocol_ && cmd.cmd_len == 8) {
        // The length check guarantees that this second word is present, so the result is used
        // without a test.
        handle = *ws_cmd_read<u32>(cmd, 4);
        // The exact opposite of is_new_client: only old clients have the first word recorded as a
        // request to complete on abort.
        if (client_os(client) < static_cast<int>(epocver::epoc81a) || client_build(client) < first_new_build) {
            kernel::thread *sender = ctx.msg ? ctx.msg->own_thr : nullptr;
            abort_notify = kernel::notify_info(*first, sender);
        }
    }
    window_client_obj *obj = client->get_object(handle);
    auto *win = dynamic_cast<canvas_base *>(obj);
    if (!win || win->kind != window_kind::client) {
        LOG_ERROR(service_window, "Invalid window handle given 0x{:X}", handle);
        ctx.complete(error::argument);
        return;
    }
    husband = win;
    scr = win->scr;
    state_ = state::prepare;
    if (win->is_dsa_active()) {
        LOG_WARN(service_window, "Husband window is currently active in a DSA, adding reference");
    }
    // One window can carry several sessions. Each adds itself here and takes its own screen
    // reference below, and detach gives both back.
    win->add_dsa_active(this);
    if (win->scr) {
        win->scr->ref_dsa_usage();
    }
    // A copy, so that the count in this reply and the rectangles sent by get_region come from the
    // same region unless visible_region_changed replaces it.
    visible_region = win->visible_region;
    ctx.complete(static_cast<int>(visible_region.rects_.size()));
}

void dsa::get_region(service::ipc_context &ctx, ws_cmd &cmd) {
    if (state_ == state::prepare) {
        const u64 count = visible_region.rects_.size();
        const auto expected = ws_cmd_read<u32>(cmd, 0);
        if (!expected) {
            ctx.complete(error::argument);
            return;
        }
        // The client must name the count it expects. If it says 2 and there are now 3, it gets 3
        // back and the state stays at prepare, so it can ask again with a larger buffer.
        if (*expected != count) {
            ctx.complete(static_cast<int>(count));
            return;
        }
        const u64 bytes = count * 16;
        const std::size_t given = ctx.get_argument_max_data_size(1);
        // The buffer has to fit exactly, not merely be large enough: 3 rectangles need 48 bytes.
        if (given != bytes) {
            LOG_ERROR(service_window, "The length of region rects buffer is contradicting! (expected {}, got {})",
                      bytes, given);
            ctx.complete(error::argument);
            return;
        }
        std::vector<s32> words;
        words.reserve(count * 4);
        for (const rect &r : visible_region.rects_) {
            // Sent as edges rather than position and size: a rectangle at 10,20 measuring 30 by 40
            // goes out as 10, 20, 40, 60.
            words.push_back(r.top.x);
            words.push_back(r.top.y);
            words.push_back(r.top.x + r.size.x);
            words.push_back(r.top.y + r.size.y);
        }
        if (!ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(words.data()),
                                                   static_cast<u32>(bytes))) {
            ctx.complete(error::argument);
            return;
        }
    }
    state_ = state::running;
    const bool old_answer =
        sync_protocol_ && (client_os(client) == static_cast<int>(epocver::epoc70) || client_build(client) < first_new_build);
    ctx.complete(old_answer ? error::none : region_answer_new);
}

void dsa::get_sync_info(service::ipc_context &ctx, ws_cmd &) {
    // Without a thread there is nothing to wait on: both words are zero.
    u32 words[2] = {0, 0};
    if (kernel::thread *thr = sync_thread.resolve()) {
        words[0] = static_cast<u32>(thr->unique_id());
        words[1] = sync_status;
    }
    ctx.write_data_to_descriptor_argument(1, reinterpret_cast<const u8 *>(words), sizeof(words));
    ctx.complete(error::none);
}

void dsa::cancel(service::ipc_context &ctx, ws_cmd &) {
    do_cancel(!is_new_client());
    ctx.complete(error::none);
}

// The reply goes first because delete_object may end this object's life; no member is touched
// after it. The true that execute_command then returns is given only for the free opcodes.
void dsa::destroy(service::ipc_context &ctx, ws_cmd &cmd) {
    ctx.complete(error::none);
    client->delete_object(cmd.obj_handle);
}

bool dsa::execute_command(service::ipc_context &ctx, ws_cmd &cmd) {
    if (is_new_client()) {
        switch (cmd.type) {
        case dsa_new_free:
            destroy(ctx, cmd);
            return true;
        case dsa_new_request:
            request_access(ctx, cmd);
            return false;
        case dsa_new_get_region:
            get_region(ctx, cmd);
            return false;
        case dsa_new_cancel:
            cancel(ctx, cmd);
            return false;
        case dsa_new_get_send_queue:
        case dsa_new_get_rec_queue: {
            kernel::msg_queue *q = cmd.type == dsa_new_get_send_queue ? abort_queue : complete_queue;
            window_server *ws = get_ws();
            kernel::thread *sender = ctx.msg ? ctx.msg->own_thr : nullptr;
            if (!q || !ws || !sender) {
                ctx.complete(error::bad_handle);
                return false;
            }
            // The handle is opened for the sender's process, and its value is itself the reply.
            const u32 h =
                ws->get_kernel_system()->open_handle_with_thread(sender, q, kernel::owner_type::process);
            ctx.complete(static_cast<int>(h));
            return false;
        }
        case dsa_new_get_sync_thread:
            get_sync_info(ctx, cmd);
            return false;
        default:
            break;
        }
    } else {
        switch (cmd.type) {
        case dsa_old_free:
            destroy(ctx, cmd);
            return true;
        case dsa_old_get_sync_thread:
            get_sync_info(ctx, cmd);
            return false;
        case dsa_old_request:
            request_access(ctx, cmd);
            return false;
        case dsa_old_get_region:
            get_region(ctx, cmd);
            return false;
        case dsa_old_cancel:
            cancel(ctx, cmd);
            return false;
        default:
            break;
        }
    }
    LOG_ERROR(service_window, "Unimplemented DSA opcode {}", cmd.type);
    ctx.complete(error::not_supported);
    return false;
}

// Serves both saving and loading. The locals start with the current values and the archive
// overwrites them on load, so one field order covers both directions.
void dsa::snapshot_state(kernel::state_archive &archive) {
    auto scr_word = reinterpret_cast<std::uintptr_t>(scr);
    auto husband_word = reinterpret_cast<std::uintptr_t>(husband);
    u64 abort_id = abort_queue ? abort_queue->unique_id() : 0;
    u64 complete_id = complete_queue ? complete_queue->unique_id() : 0;
    u64 thread_id = sync_thread.thread_id;
    auto st = static_cast<u32>(state_);
    archive(scr_word, husband_word, abort_id, complete_id, thread_id, sync_status, abort_notify);
    archive(visible_region, st);
    if (!archive.is_loading()) {
        return;
    }
    // The same objects live at the same addresses; the kernel's by their ids.
    scr = reinterpret_cast<screen *>(scr_word);
    husband = reinterpret_cast<canvas_base *>(husband_word);
    // A stored number beyond the last state becomes completed, in which abort does nothing and a
    // new request is accepted.
    state_ = st <= static_cast<u32>(state::completed) ? static_cast<state>(st) : state::completed;
    window_server *ws = get_ws();
    kernel_system *kern = ws ? ws->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    abort_queue = abort_id ? kern->get_by_id<kernel::msg_queue>(kernel::object_type::msg_queue, abort_id) : nullptr;
    complete_queue =
        complete_id ? kern->get_by_id<kernel::msg_queue>(kernel::object_type::msg_queue, complete_id) : nullptr;
    // The reference is rebuilt only when the id differs; an id that no longer finds a thread
    // leaves it empty.
    if (thread_id != sync_thread.thread_id) {
        kernel::thread *thr = thread_id ? kern->get_by_id<kernel::thread>(kernel::object_type::thread, thread_id)
                                        : nullptr;
        sync_thread = thr ? kernel::thread_ref(thr) : kernel::thread_ref();
    }
}

} // namespace tavrin::epoc
