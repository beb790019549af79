#pragma once

// The location server ("PosServer", "!PosServer" from OS 9.5 on): two fixed
// positioning modules, and positioners whose position requests complete from
// the host location driver's fixes, paced by the event timer. Without a host
// driver a request completes as a partial update, times out or keeps
// waiting, checked again every second.
//
// Threads: requests run on the OS thread under the kernel lock; the timer
// event runs on the timing thread and takes the kernel lock; the driver's fix
// callback runs on the driver's thread and takes only `fix_lock_`, which
// every reader of the fixes takes too.

#include <services/framework.h>

#include <drivers/location/location.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class ntimer;

constexpr u32 lbs_gps_module = 0x2000EA21;
constexpr u32 lbs_network_module = 0x2000EA22;

struct lbs_positioner {
    u64 id = 0;
    u32 module_id = lbs_gps_module;
    s64 update_interval = 0;
    s64 update_timeout = 0;
    s64 max_update_age = 0;
    bool accept_partial = false;
    std::unique_ptr<service::ipc_context> request;
    u64 deadline = 0;
    // When the pending request's check is due.
    u64 due = 0;
    u64 last_update = 0;
    bool updated = false;
};

// Fills a guest position-info buffer in place (see the source for the layout).
void write_position_info(std::vector<u8> &buffer, const std::optional<drivers::location_fix> &fix, u64 time,
    u32 module_id);

// What the timer event reaches: cleared by the server's destructor, under
// the kernel lock, so that a check already taken off the timer finds nothing.
class lbs_server;

struct lbs_update_guard {
    kernel_system *kern = nullptr;
    lbs_server *owner = nullptr;
};

class lbs_server : public service::typical_server {
    ntimer *timing_;
    std::shared_ptr<lbs_update_guard> guard_;
    int update_event_ = -1;
    std::map<u64, lbs_positioner *> positioners_;
    u64 last_positioner_id_ = 0;
    std::unique_ptr<drivers::location_driver> driver_;
    bool started_ = false;
    std::mutex fix_lock_;
    std::optional<drivers::location_fix> current_fix_;
    std::optional<drivers::location_fix> last_known_fix_;

    void on_fix(const drivers::location_fix &fix);

public:
    // As the kernel makes it: kern->create<lbs_server>(sys, name).
    lbs_server(kernel_system *kern, system *sys, const std::string &name);
    ~lbs_server() override;

    void connect(service::ipc_context &ctx) override;

    lbs_positioner *new_positioner(std::unique_ptr<lbs_positioner> &owner, u32 module_id);
    void close_positioner(lbs_positioner &p);
    // Starts the driver once, before the first position request waits.
    void start_driver();
    void schedule_update(lbs_positioner &p);
    // At most one pending check per positioner: the timer removes only the
    // first matching event, so every schedule unschedules first.
    void schedule_at(lbs_positioner &p, u64 due);
    // After a whole state is back: the sessions' restored requests go on.
    void on_snapshot_restored() override;
    void schedule_check(lbs_positioner &p, u64 time);
    void cancel_update(lbs_positioner &p, std::optional<int> code);
    void unschedule(lbs_positioner &p);
    // Kernel lock held.
    void check_update(u64 positioner_id);
    std::optional<drivers::location_fix> last_known_fix();
    bool driver_started() const { return started_; }
};

class lbs_client_session : public service::typical_session {
    std::map<u32, std::unique_ptr<lbs_positioner>> positioners_;
    u32 last_handle_ = 0;
    std::unique_ptr<service::ipc_context> status_request_;
    // What a load leaves for on_state_loaded: positioners whose restored
    // request is checked again, and requests of positioners closed since.
    std::vector<u32> reschedule_after_load_;
    std::vector<std::unique_ptr<service::ipc_context>> answer_after_load_;

    lbs_server *lbs() const { return static_cast<lbs_server *>(server); }
    void fetch_server(service::ipc_context *ctx, u32 request);
    void fetch_positioner(service::ipc_context *ctx, u32 request);
    void open_positioner(service::ipc_context *ctx, u32 module_id);
    void module_info(service::ipc_context *ctx, std::optional<u32> index);
    void set_update_options(service::ipc_context *ctx, lbs_positioner &p);
    void get_update_options(service::ipc_context *ctx, lbs_positioner &p);
    void last_known_position(service::ipc_context *ctx);
    void notify_position_update(service::ipc_context *ctx, lbs_positioner &p);

public:
    lbs_client_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~lbs_client_session() override;
    void fetch(service::ipc_context *ctx) override;
    // A state load brings back the requests the state kept and forgets,
    // unanswered, those made since: the restored guest owns their messages
    // again. Positioners and their options stay. Once the state is whole
    // (on_state_loaded) a restored position request is checked when it was
    // due, and one whose positioner was closed since is answered -3, as the
    // close does.
    void snapshot_state(kernel::state_archive &archive) override;
    void on_state_loaded();
};

} // namespace tavrin
