#pragma once

// "!AccServer": the accessory framework of a phone to which nothing is ever
// attached. Connection status lists no accessory, the accessory mode is 0,
// and notifications of a new accessory or mode wait until cancelled. Clients
// work through subsessions of two kinds, addressed by 1-based handles that
// are given again once closed.
//
// Threads: the OS thread, under the kernel lock.

#include <services/framework.h>

#include <common/container.h>
#include <kernel/thread.h>

#include <memory>

namespace tavrin::epoc::acc {

// One entry of a connection status: an empty capability descriptor (buffer
// kind, maximum 32) among zeros, and -1 at its end.
struct generic_id {
    u8 header[20] = {};
    u32 descriptor_info = 0x30000000;
    u32 descriptor_max = 32;
    u8 rest[72] = {};
    s32 end = -1;
};
static_assert(sizeof(generic_id) == 104);

struct generic_id_array {
    generic_id entries[10];
};
static_assert(sizeof(generic_id_array) == 1040);

} // namespace tavrin::epoc::acc

namespace tavrin::service {

class accessory_server : public typical_server {
public:
    accessory_server(kernel_system *kern, system *sys);
    void connect(ipc_context &ctx) override;
};

class accessory_subsession {
public:
    virtual ~accessory_subsession() = default;
    // True when the subsession is to be closed.
    virtual bool fetch(ipc_context *ctx) = 0;

    // Its kind (1 mode, 2 single connection) and the notifications it may
    // keep, for saved states.
    virtual u8 kind() const = 0;
    virtual std::size_t request_count() const = 0;
    virtual kernel::notify_info &request(std::size_t index) = 0;
};

class accessory_single_connection_subsession : public accessory_subsession {
    bool newer_;
    kernel::notify_info new_accessory_old_;
    kernel::notify_info new_accessory_new_;

    void get_accessory_connection_status(ipc_context *ctx);
    bool fetch_newer(ipc_context *ctx);
    bool fetch_older(ipc_context *ctx);

public:
    explicit accessory_single_connection_subsession(bool newer_numbering)
        : newer_(newer_numbering) {}
    bool fetch(ipc_context *ctx) override;

    u8 kind() const override { return 2; }
    std::size_t request_count() const override { return 2; }
    kernel::notify_info &request(std::size_t index) override {
        return index == 0 ? new_accessory_old_ : new_accessory_new_;
    }
};

class accessory_mode_subsession : public accessory_subsession {
    kernel::notify_info mode_changed_;

public:
    bool fetch(ipc_context *ctx) override;

    u8 kind() const override { return 1; }
    std::size_t request_count() const override { return 1; }
    kernel::notify_info &request(std::size_t) override { return mode_changed_; }
};

class accessory_session : public typical_session {
    common::identity_container<std::unique_ptr<accessory_subsession>> subsessions_;

    bool newer_numbering() const;
    void create_subsession(ipc_context *ctx, std::unique_ptr<accessory_subsession> sub);

public:
    accessory_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(ipc_context *ctx) override;
    // The waiting notifications go with a saved state; a load forgets,
    // unanswered, those made since.
    void snapshot_state(kernel::state_archive &archive) override;

    // The live subsession of a handle, or null.
    accessory_subsession *subsession(u32 handle);
};

} // namespace tavrin::service
