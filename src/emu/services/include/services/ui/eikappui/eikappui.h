#pragma once

// The UI framework's application-UI server: each session has a companion
// session in the UI capability app server and forwards most requests there;
// only the debug preferences are answered here.
//
// Threads: the OS thread under the kernel lock.

#include <services/framework.h>

#include <common/types.h>

#include <array>
#include <memory>
#include <string>

namespace tavrin {

class oom_ui_app_server;
class oom_ui_app_session;

// u16 0, then the preference flags.
struct debug_preferences {
    u8 flags = 0;

    std::array<u8, 3> to_buf() const { return {0, 0, flags}; }
};

// "EikAppUiServer" up to epoc81a, then with a leading "!".
std::string get_eikappui_server_name_by_epocver(int epocver);

class eikappui_server : public service::typical_server {
    std::weak_ptr<oom_ui_app_server *> oom;

public:
    // As the kernel makes it: kern->create<eikappui_server>(sys).
    eikappui_server(kernel_system *kern, system *sys);

    void connect(service::ipc_context &ctx) override;
    void disconnect(service::ipc_context &ctx) override;
    void get_debug_preferences(service::ipc_context &ctx);
    // Null once the UI capability app server has gone, or before it is found.
    oom_ui_app_server *get_oom_server() const;
};

class eikappui_session : public service::typical_session {
    // The companion's server may go first (at a reset): held weakly.
    std::weak_ptr<oom_ui_app_server *> oom;

    oom_ui_app_session *companion() const;

public:
    eikappui_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~eikappui_session() override;

    void fetch(service::ipc_context *ctx) override;
};

} // namespace tavrin
