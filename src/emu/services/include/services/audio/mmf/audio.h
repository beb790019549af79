#pragma once

// "!MMFAudioServer": hands each guest client a ready-made DevSound session,
// which the client's proxy then talks to directly.
//
// Threads: the OS thread under the kernel lock; the DevSound connect is
// processed synchronously inside this server's connect.

#include <services/framework.h>

namespace tavrin::service {

class mmf_dev_server;

class mmf_audio_server : public typical_server {
    static constexpr u8 flag_initialised = 1;
    static constexpr u8 flag_newer_numbering = 2;
    u8 flags_ = 0;

protected:
    // Exports of the guest's proxy library; 0 when it cannot be loaded.
    virtual u32 proxy_export_count();

public:
    mmf_audio_server(kernel_system *kern, system *sys);

    void init(kernel_system *kern);
    void connect(ipc_context &ctx) override;
    kernel_system *get_kernel_system() const { return kern; }
    mmf_dev_server *dev_server() const;
    bool newer_numbering() const { return flags_ & flag_newer_numbering; }
};

class mmf_audio_server_session : public typical_session {
    // The session opened to DevSound; null once handed to the client.
    service::session *dev_session_ = nullptr;

public:
    mmf_audio_server_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~mmf_audio_server_session() override;

    void fetch(ipc_context *ctx) override;

private:
    void set_devsound_info(ipc_context *ctx);
    void get_dev_session(ipc_context *ctx);
};

} // namespace tavrin::service
