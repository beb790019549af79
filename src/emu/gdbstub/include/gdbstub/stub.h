#pragma once

// The GDB remote stub. For now it listens on the loopback address, takes one
// client at a time and answers every command as unsupported; it never holds
// the CPU. Nothing here waits: the system loop polls it.

#include <system/neighbours.h>

#include <memory>
#include <string>

namespace tavrin {

namespace config {
struct state;
}

class loopback_gdb_stub : public gdbstub {
public:
    // The port comes from the gdb-port setting; 0 picks a free port when the
    // stub starts listening.
    explicit loopback_gdb_stub(int port = default_port);
    ~loopback_gdb_stub() override;

    loopback_gdb_stub(const loopback_gdb_stub &) = delete;
    loopback_gdb_stub &operator=(const loopback_gdb_stub &) = delete;

    bool init(kernel_system *kern, io_system *io) override;
    void toggle_server(bool enabled) override { enabled_ = enabled; }
    bool is_server_enabled() const override { return enabled_; }
    bool is_connected() const override { return enabled_ && client_fd_ >= 0; }
    void handle_packet() override;
    bool get_cpu_halt_flag() const override { return false; }
    bool get_cpu_step_flag() const override { return false; }
    void break_exec(bool value) override { stop_pending_ = value; }
    void send_trap_gdb(kernel::thread *thr, int signal, const char *reason) override {}

    bool is_listening() const { return listen_fd_ >= 0; }
    // The port it listens on (the chosen one after a 0 setting); 0 before init.
    int listening_port() const { return bound_port_; }

private:
    int port_;
    int bound_port_ = 0;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    bool enabled_ = false;
    bool stop_pending_ = false;
    std::string inbox_;

    void accept_client();
    void drop_client();
    // Reads what the client sent without waiting; false once it has gone.
    bool fill_inbox();
    // Takes one whole packet from the inbox and answers it; false when none is there.
    bool answer_one();
    void send_text(const std::string &text);
};

std::unique_ptr<gdbstub> make_gdb_stub(const config::state *conf);

} // namespace tavrin
