#pragma once

// Host TLS sessions of guest processes, by handle. The guest moves the
// encrypted bytes over its own sockets; the commands feed and drain them.
//
// Threads: everything runs on the OS thread under the kernel lock, from a
// dispatch call or from the dispatcher's process-exit callback.

#include <bridge/guest_view.h>
#include <common/types.h>
#include <drivers/tls/tls_session.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace tavrin {
class system;
namespace config {
struct state;
}
namespace kernel {
class process;
}
} // namespace tavrin

namespace tavrin::dispatch {

class table_builder;

class tls_controller {
public:
    static constexpr std::size_t max_sessions = 256;
    static constexpr std::size_t max_sessions_per_process = 64;

    struct entry {
        u64 owner = 0;
        std::unique_ptr<drivers::tls_session> session;
    };

    // `trust` outlives the controller; null means the host's own store.
    explicit tls_controller(const drivers::trust_store *trust = nullptr)
        : trust_(trust) {}

    // The new handle, -4 at a limit, -18 when the session cannot be set up.
    s32 create(u64 process_id, const std::string &host, const std::string &address);
    drivers::tls_session *get(u64 process_id, u32 handle) const;
    bool erase(u64 process_id, u32 handle);
    void erase_process(u64 process_id);

    std::size_t size() const { return sessions_.size(); }

private:
    s32 next_handle_ = 1;
    std::unordered_map<u32, entry> sessions_;
    const drivers::trust_store *trust_;
};

enum class tls_command : u32 {
    handshake = 0,
    feed = 1,
    drain = 2,
    read = 3,
    write = 4,
    protocol = 5,
    cipher_suite = 6,
    peer_certificate = 7,
    close_notify = 8,
    transport_closed = 9,
};

// Longest guest transfer of one command.
inline constexpr u32 max_tls_transfer = 0x10000;

// The dispatch functions over a controller, for the calling process `pr`;
// descriptors are guest addresses in its memory (0 for a null one). The
// host-name override comes from `conf` when it is given.
s32 etls_create_in(tls_controller &tls, kernel::process *pr, const config::state *conf, address host_des,
                   address address_des);
s32 etls_destroy_in(tls_controller &tls, kernel::process *pr, u32 handle);
s32 etls_command_in(tls_controller &tls, kernel::process *pr, u32 handle, u32 command, address input_des,
                    address output_des);

// The rows: the dispatcher's controller and the kernel's current process.
s32 etls_create(system *sys, u32 ignored, hle::guest_view<> host_des, hle::guest_view<> address_des);
s32 etls_destroy(system *sys, u32 ignored, u32 handle);
s32 etls_command(system *sys, u32 ignored, u32 handle, u32 command, hle::guest_view<> input_des,
                 hle::guest_view<> output_des);

void register_tls_functions(table_builder &rows);

} // namespace tavrin::dispatch
