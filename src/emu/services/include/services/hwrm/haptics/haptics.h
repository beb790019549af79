#pragma once

// "!hwrmhapticsserver": force feedback. Each session drives its own emulated
// haptics device; the server decides which session's effect drives the one
// host vibrator, through a reservation queue (the first session in it holds
// the reservation) and the devices' priorities, and tells the sessions that
// asked about reservation and device changes.
//
// Threads: the OS thread, under the kernel lock.

#include <services/framework.h>
#include <services/hwrm/haptics/device.h>

#include <memory>
#include <vector>

namespace tavrin::drivers::hwrm {
class vibrator;
}

namespace tavrin::service {

class haptics_session;

class haptics_server : public typical_server {
    friend class haptics_session;

    // Oldest first; the first one holds the reservation.
    std::vector<haptics_session *> queue_;
    haptics_session *driving_ = nullptr;
    std::unique_ptr<drivers::hwrm::vibrator> vibrator_;
    // Every live session, told about reservation changes.
    std::vector<haptics_session *> members_;

    drivers::hwrm::vibrator *vibrator();
    void stop_vibrator();
    void notify_reservations();
    void shutdown();

public:
    enum status : u32 { holds = 0, not_reserved = 1, waiting = 2 };

    haptics_server(kernel_system *kern, system *sys);
    ~haptics_server() override;

    void connect(ipc_context &ctx) override;
    void disconnect(ipc_context &ctx) override;
    void destroy() override;

    u32 reservation_status(const haptics_session *s) const;
    void update_output(haptics_session *s, u64 now);
    void reserve(haptics_session *s);
    void release(haptics_session *s);
    // Stops the vibrator when the session drives it, then releases it.
    void detach(haptics_session *s);

    const haptics_session *driving() const { return driving_; }
    std::size_t queue_size() const { return queue_.size(); }
};

class haptics_session : public typical_session {
    friend class haptics_server;

    epoc::haptics::device device_;
    bool status_on_ = false;
    bool reservation_changed_ = false;
    bool device_changed_ = false;
    u32 last_status_ = 0;
    u32 device_state_ = 0;
    // The status notification, kept until there is something to report.
    std::unique_ptr<ipc_context> pending_status_;

    haptics_server *hs() const { return static_cast<haptics_server *>(server); }
    u64 now_ms() const;

    void execute(ipc_context *ctx);
    void write_u32_answer(ipc_context *ctx, u32 value);
    void hold_status_request(ipc_context *ctx);
    void notify_status();

public:
    haptics_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~haptics_session() override;

    void fetch(ipc_context *ctx) override;
    // The device, the flags and the kept status request go with a saved
    // state; a load forgets, unanswered, a request kept since. The server's
    // reservation queue is not saved.
    void snapshot_state(kernel::state_archive &archive) override;
    // The state of a session ending or starting over; runs once per end.
    void cleanup();

    epoc::haptics::device &device() { return device_; }
    bool has_pending_status() const { return pending_status_ != nullptr; }
};

} // namespace tavrin::service
