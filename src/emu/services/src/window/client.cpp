// A window-server session: command buffers, the object table and handles.
// Threads: see client.h.

#include <services/window/client.h>

#include <services/window/window.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/server.h>
#include <kernel/session.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <services/context.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace tavrin::epoc {

// Turns a guest's command buffer into calls on the objects of one session, and owns those objects.
// parse_command_buffer splits the buffer, and execute_commands sends each command to the session
// itself or to the object its handle names, telling an object when its run of commands ends. If
// nothing answered the request by then, it is completed here unless the batch was kept open. A
// handle joins a table slot with an instance number, so one left from an earlier occupant can be
// told apart. Objects are destroyed under the screen mutexes, except during kernel shutdown when
// no scheduled events were left to cancel.
client_opcode_handler client_opcode_hook = execute_client_opcode;

namespace {

// Every screen mutex, in screen-list order: the timing thread composes from
// the tree that object destruction changes.
std::vector<std::unique_lock<std::mutex>> lock_all_screens(window_server *ws) {
    std::vector<std::unique_lock<std::mutex>> locks;
    // One fixed order keeps two threads that lock all screens from blocking each other. The
    // mutexes are not recursive, so the caller must not already hold one of them.
    for (screen *scr = ws ? ws->first_screen() : nullptr; scr; scr = scr->next) {
        locks.emplace_back(scr->screen_mutex);
    }
    return locks;
}

// Copied bytewise because payloads of any length may leave the next header unaligned.
u32 read_word(const u8 *p) {
    u32 v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

// The upper 16 bits of a header give the payload length and the low 15 the opcode: 0x00080005 is
// opcode 5 with 8 bytes. A handle stays in force for later commands until another one follows a
// header. The commands point into data, which must outlive them. On false, out still holds the
// complete commands found before the bad one.
bool split_command_buffer(u8 *data, std::size_t size, std::vector<ws_cmd> &out) {
    std::size_t at = 0;
    u32 handle = 0;
    while (at < size) {
        if (size - at < 4) {
            return false;
        }
        const u32 header = read_word(data + at);
        at += 4;
        if (header & ws_cmd_handle_follows) {
            if (size - at < 4) {
                return false;
            }
            handle = read_word(data + at);
            at += 4;
        }
        const std::size_t length = header >> 16;
        // Checked against what is left before the command is made.
        if (length > size - at) {
            return false;
        }
        ws_cmd cmd;
        cmd.type = static_cast<u16>(header & 0x7FFF);
        cmd.cmd_len = static_cast<u16>(length);
        cmd.obj_handle = handle;
        cmd.data_ptr = data + at;
        out.push_back(cmd);
        at += length;
    }
    return true;
}

// The second test sees the number the first may have raised. With ver 3, opcode 80 becomes 82 and
// then 83, while 79 stops at 81.
u16 renumber_client_opcode(u16 op, u64 protocol) {
    const u32 version = static_cast<u32>(protocol >> 32);
    if ((version & 0xFFFF) != 1) {
        return op;
    }
    const u32 build = version >> 16;
    const u32 ver = static_cast<u32>(protocol);
    u32 n = op;
    if ((build < 140 || ver == 3) && n > 27) {
        n += 2;
    }
    if (ver == 3 && n > 81) {
        ++n;
    }
    return static_cast<u16>(n);
}

// Only exact values match; 0, 360 and negative angles all give 0.
int number_to_orientation(int degrees) {
    switch (degrees) {
    case 90:
        return 1;
    case 180:
        return 2;
    case 270:
        return 3;
    default:
        return 0;
    }
}

window_server_client::window_server_client(window_server *ws, service::session *session,
                                           kernel::thread *client_thread, epoc::version version)
    : session(session)
    , client_thread(client_thread)
    , version(version)
    , ws_(ws)
    , session_id_(session ? session->unique_id() : 0) {
    kernel_system *kern = ws ? ws->get_kernel_system() : nullptr;
    kernel::process *pr = client_thread ? client_thread->owning_process() : nullptr;
    // The account is what add_object charges for each table entry.
    if (kern && pr) {
        memory_account_ = kern->host_memory_account(pr);
    }
}

window_server_client::~window_server_client() { destroy_objects(); }

void window_server_client::destroy_objects() {
    // While the kernel goes, the scheduler's events go first; only when some
    // were still there can a redraw be running on the screens.
    bool lock_screens = true;
    kernel_system *kern = ws_ ? ws_->get_kernel_system() : nullptr;
    if (kern && kern->is_wiping_out() && ws_->anim_scheduler) {
        lock_screens = ws_->anim_scheduler->cancel_all();
    }
    const auto locks = lock_screens ? lock_all_screens(ws_) : std::vector<std::unique_lock<std::mutex>>{};
    // Cleared before the objects go, so it does not dangle while their destructors run.
    last_obj = nullptr;
    // In reverse slot order: a later object may refer to an earlier one.
    for (std::size_t i = objects.size(); i-- > 0;) {
        objects[i].reset();
    }
    objects.clear();
    instances_.clear();
}

// Packs the client's version into the high word and the system's into the low word, the layout
// both renumbering functions take apart. The bit cast requires the version type to be exactly four
// bytes.
u64 window_server_client::protocol() const {
    const u64 word = std::bit_cast<u32>(version);
    const kernel_system *kern = ws_ ? ws_->get_kernel_system() : nullptr;
    const u32 os = kern ? static_cast<u32>(kern->get_epoc_version()) : 0;
    return (word << 32) | os;
}

void window_server_client::parse_command_buffer(service::ipc_context &ctx) {
    std::optional<std::string> buffer = ctx.get_argument_value<std::string>(0);
    std::vector<ws_cmd> cmds;
    bool whole = true;
    if (buffer) {
        // The commands refer to bytes inside the local string, so it must stay alive and unchanged
        // until execute_commands returns. Complete commands are still run when the tail overruns.
        whole = split_command_buffer(reinterpret_cast<u8 *>(buffer->data()), buffer->size(), cmds);
        if (!whole) {
            LOG_WARN(service_window, "Command buffer of {} bytes overruns after {} commands; the rest is dropped",
                     buffer->size(), cmds.size());
        }
    }
    batch_kept_ = false;
    execute_commands(ctx, cmds);
    if (batch_kept_) {
        // The message stays open for a ready request without an address.
        return;
    }
    if (!whole) {
        ctx.complete(error::argument);
    } else if (!ctx.signalled) {
        // Nothing answered (empty buffer, only dead handles): the guest
        // waits on this request.
        ctx.complete(error::none);
    }
}

void window_server_client::execute_commands(service::ipc_context &ctx, std::span<const ws_cmd> cmds) {
    // The handle last_obj was found by: a run of commands to one object
    // looks it up once. Deleting an object clears last_obj, and with it this.
    u32 last_handle = 0;
    // The drawing budget is shared by the whole buffer, so it starts afresh here and not for each
    // object.
    fill_ledger = batch_fill_ledger{};
    for (std::size_t i = 0; i < cmds.size();) {
        const ws_cmd &cmd = cmds[i];
        window_client_obj *obj = last_obj;
        // An empty last_obj forces a new lookup even for the same handle, since the object may
        // have been deleted by the previous command.
        if (!last_obj || cmd.obj_handle != last_handle) {
            if (static_cast<u64>(cmd.obj_handle) == session_id_) {
                // The object's batch is closed before the session's command runs, so work it held
                // back keeps its place in the order. For commands to A, A, B, A, the batch-done
                // call likewise goes to A, B and A.
                if (last_obj) {
                    last_obj->on_command_batch_done(ctx);
                    last_obj = nullptr;
                }
                execute_command(ctx, cmd);
                ++i;
                continue;
            }
            obj = get_object(cmd.obj_handle);
            // A command to a dead handle is skipped without ending the current object's run, so
            // further commands to that object continue it.
            if (!obj) {
                ++i;
                continue;
            }
            last_handle = cmd.obj_handle;
            if (obj != last_obj) {
                if (last_obj) {
                    last_obj->on_command_batch_done(ctx);
                }
                last_obj = obj;
            }
        }
        // The object takes as many of its commands as it can run together.
        bool destroyed = false;
        i += obj->execute_run(ctx, cmds.subspan(i), destroyed);
        // A destroyed object gets no batch-done call, because the pointer is no longer valid.
        if (destroyed) {
            last_obj = nullptr;
        }
    }
    if (last_obj) {
        last_obj->on_command_batch_done(ctx);
        last_obj = nullptr;
    }
    if (fill_ledger.cut) [[unlikely]] {
        // The ledger counts down from its limits, so the difference is what was used.
        LOG_WARN(service_window, "Filled shapes of a command buffer were cut after {} spans and {} edge tests",
                 batch_fill_ledger::max_spans - fill_ledger.spans,
                 batch_fill_ledger::max_edge_rows - fill_ledger.edge_rows);
    }
}

// Takes the command by value, so renumbering leaves the parsed batch alone. The hook sees the
// renumbered opcode first, and the switch handles just what it declines.
void window_server_client::execute_command(service::ipc_context &ctx, ws_cmd cmd) {
    cmd.type = renumber_client_opcode(cmd.type, protocol());
    if (client_opcode_hook && client_opcode_hook(*this, ctx, cmd)) {
        return;
    }
    switch (cmd.type) {
    case 1:
    case 19:
    case 45:
    case 52:
    case 76:
        ctx.complete(error::none);
        return;
    case 3:
        LOG_WARN(service_window, "Unknown restore key op.");
        // Answered, so that the guest waiting on the flush goes on.
        ctx.complete(error::not_supported);
        return;
    case 4:
        LOG_TRACE(service_window, "Setting compute mode not supported, instead stubbed");
        ctx.complete(error::none);
        return;
    case 8:
        LOG_TRACE(service_window, "Purge pointer events stubbed");
        ctx.complete(error::none);
        return;
    default:
        complete_unimplemented(ctx, cmd);
        return;
    }
}

void window_server_client::complete_unimplemented(service::ipc_context &ctx, const ws_cmd &cmd) {
    LOG_INFO(service_window, "Unimplemented ClOp: 0x{:x}", cmd.type);
    ctx.complete(error::not_supported);
}

// Slots count from 1 in a handle: 0x00030002 means objects[1] with instance 3. An emptied slot and
// a changed instance both give null, without a log line.
window_client_obj *window_server_client::get_object(u32 handle) {
    const u32 slot = handle & 0xFFFF;
    if (slot == 0 || slot > objects.size()) {
        LOG_WARN(service_window, "Object handle is invalid {}", handle);
        return nullptr;
    }
    // A stale handle (another instance in the slot) counts as a free slot.
    if (!objects[slot - 1] || instances_[slot - 1] != static_cast<u16>(handle >> 16)) {
        return nullptr;
    }
    return objects[slot - 1].get();
}

// Takes the lowest free slot. On refusal it returns 0 and the caller's pointer still owns the
// object; on success the pointer is left empty.
u32 window_server_client::add_object(std::unique_ptr<window_client_obj> &obj) {
    if (!obj) {
        return 0;
    }
    std::size_t index = 0;
    while (index < objects.size() && objects[index]) {
        ++index;
    }
    if (index >= max_objects) {
        LOG_ERROR(service_window, "Object table of the session is full; nothing created");
        return 0;
    }
    // Charged before the table grows, so a refusal leaves the table as it was.
    if (!obj->entry_memory.hold(memory_account_, window_client_obj::entry_host_bytes)) {
        LOG_WARN(service_window, "An object is refused: the process holds its budget of host memory");
        return 0;
    }
    if (index == objects.size()) {
        objects.emplace_back();
        instances_.push_back(0);
    }
    objects[index] = std::move(obj);
    const u32 instance = ++next_instance;
    instances_[index] = static_cast<u16>(instance);
    // Adding 1 to the index keeps a valid handle from being 0, the failure value. Index 1 with
    // instance 3 gives 0x00030002. The shift drops the counter's upper half just as the stored
    // 16-bit instance does, so the two agree after a wrap. max_objects must not exceed 0xFFFF, or
    // slots would run into the instance bits.
    return (instance << 16) | static_cast<u32>(index + 1);
}

// Owns the object by value, so one that add_object refuses is destroyed here and the guest gets
// no_memory.
u32 window_server_client::add_object_and_complete(service::ipc_context &ctx, std::unique_ptr<window_client_obj> obj) {
    const u32 handle = add_object(obj);
    ctx.complete(handle ? static_cast<int>(handle) : error::no_memory);
    return handle;
}

bool window_server_client::delete_object(u32 handle) {
    const u32 slot = handle & 0xFFFF;
    if (slot == 0 || slot > objects.size()) {
        LOG_WARN(service_window, "Object handle is invalid {}", handle);
        return false;
    }
    std::unique_ptr<window_client_obj> gone;
    {
        const auto locks = lock_all_screens(ws_);
        // If the batch in progress is running this object, the pointer is cleared so that the
        // batch loop does not call into freed memory.
        if (last_obj == objects[slot - 1].get()) {
            last_obj = nullptr;
        }
        // The slot is emptied before the destructor runs, so a lookup made during destruction
        // finds nothing. The table does not shrink, which keeps the other handles valid, and the
        // reset must stay inside the block while the screens are locked.
        gone = std::move(objects[slot - 1]);
        gone.reset();
    }
    return true;
}

// Searches the table and rebuilds the value add_object returned; null or an object outside this
// table gives 0.
u32 window_server_client::handle_of(const window_client_obj *obj) const {
    for (std::size_t i = 0; obj && i < objects.size(); ++i) {
        if (objects[i].get() == obj) {
            return (static_cast<u32>(instances_[i]) << 16) | static_cast<u32>(i + 1);
        }
    }
    return 0;
}

void window_server_client::queue_redraw(window *win, const rect &r, u32 priority) {
    if (!win) {
        return;
    }
    redraw_event evt;
    evt.handle = win->client_handle;
    evt.left = r.top.x;
    evt.top = r.top.y;
    // In 64 bits, then cut: the guest's rectangle is its own business.
    evt.right = static_cast<s32>(static_cast<s64>(r.top.x) + r.size.x);
    evt.bottom = static_cast<s32>(static_cast<s64>(r.top.y) + r.size.y);
    redraws.queue_event(win, evt, static_cast<u16>(priority));
}

u32 window_server_client::add_capture_key_notifier_to_server(event_capture_key_notifier &notifier) {
    notifier.id = ++ws_->next_capture_notifier_id;
    auto &queue = ws_->key_capture_notifiers[notifier.keycode];
    // Priority 0 asks for a place above the current top: with a top of 4 the notifier gets 5. In
    // an empty queue it stays 0. The value must be settled before the push, which places the
    // entry.
    if (!queue.empty() && notifier.priority == 0) {
        notifier.priority = queue.top()->priority + 1;
    }
    queue.push(notifier);
    return notifier.id;
}

std::optional<common::region> window_server_client::get_region_from_context(service::ipc_context &ctx, ws_cmd &cmd) {
    const u8 *bytes = ctx.get_descriptor_argument_ptr(2);
    const std::size_t size = ctx.get_argument_data_size(2);
    // A region of separate pieces holds at most a piece a pixel of the
    // largest screen mode.
    u64 pixels = 0;
    for (const screen *scr = ws_ ? ws_->first_screen() : nullptr; scr; scr = scr->next) {
        for (const screen_mode &m : scr->config.modes) {
            // Negative sizes count as 0, since converted to unsigned they would become a huge
            // limit. Modes of 360x640 and 640x360 both give 230400.
            pixels = std::max<u64>(pixels, static_cast<u64>(std::max(m.size.x, 0)) * std::max(m.size.y, 0));
        }
    }
    // Without a screen or a usable mode the limit would be 0 pieces, so the default screen size
    // stands in.
    if (pixels == 0) {
        pixels = static_cast<u64>(window_server::screen_width) * window_server::screen_height;
    }
    return read_region_rects(cmd, bytes, size, pixels);
}

} // namespace tavrin::epoc
