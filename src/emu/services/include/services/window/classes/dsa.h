#pragma once

// Direct screen access: the window server tells a client which rectangles
// of the screen its window covers, and aborts the access when that region
// or the screen changes, so that the client stops drawing and asks again.
// Newer clients read the abort reason from a kernel message queue; older
// ones get their request status completed and synchronise through a guest
// thread made in their process.
//
// Threads: no lock of its own. Reached from command batches and from the
// screen's visible-region recalculation and mode switch, all under the
// kernel lock.

#include <services/window/classes/wsobj.h>

#include <common/region.h>
#include <common/types.h>
#include <kernel/thread.h>

namespace tavrin {
namespace kernel {
class msg_queue;
}
} // namespace tavrin

namespace tavrin::epoc {

struct canvas_base;

class dsa : public window_client_obj {
public:
    enum class state : u32 {
        idle = 0,
        // Access granted, the region not handed out yet.
        prepare = 1,
        running = 2,
        // Aborted or cancelled.
        completed = 3,
    };

    enum abort_reason : s32 {
        abort_region_changed = 1,
        abort_display_mode_changed = 2,
        abort_size_changed = 3,
    };

    static constexpr u32 sync_status_pending = 0x80000001;

    canvas_base *husband = nullptr;
    kernel::msg_queue *abort_queue = nullptr;
    kernel::msg_queue *complete_queue = nullptr;
    // Kept by id: the guest may kill it.
    kernel::thread_ref sync_thread;
    address sync_status = 0; // 8 bytes of the server's global memory, or 0
    kernel::notify_info abort_notify;
    common::region visible_region;
    state state_ = state::idle;

    explicit dsa(window_server_client *client);
    ~dsa() override;

    bool execute_command(service::ipc_context &ctx, ws_cmd &cmd) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // OS 81a or later with a client of build 140 or above.
    bool is_new_client() const;
    // Built before 152 on an OS before 93fp2: the thread protocol, whether
    // or not a thread could start.
    bool has_sync_thread() const { return sync_protocol_; }

    // The husband's visible region was recomputed: a running access whose
    // region changed is aborted with reason 1.
    void visible_region_changed(const common::region &region);
    void abort(int reason);

    void request_access(service::ipc_context &ctx, ws_cmd &cmd);
    void get_region(service::ipc_context &ctx, ws_cmd &cmd);
    void get_sync_info(service::ipc_context &ctx, ws_cmd &cmd);
    void cancel(service::ipc_context &ctx, ws_cmd &cmd);
    void destroy(service::ipc_context &ctx, ws_cmd &cmd);

private:
    // Old clients keep their protocol (a sync status and the thread's
    // answers) even when no thread could be started.
    bool sync_protocol_ = false;

    // State 3, detached from the husband, the sync thread suspended; the
    // pending abort notification completed with -3 or dropped.
    void do_cancel(bool complete_notify);
    void detach();
    void make_sync_thread();
};

} // namespace tavrin::epoc
