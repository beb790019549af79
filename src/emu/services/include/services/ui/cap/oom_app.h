#pragma once

// The UI capability app server "101fdfae_10207218_AppServer": screen-group
// parameters, the screen layout the guest's layout code reads, the
// system-faded flag, blanking, status-pane redraws and the key-block mode.
// Its state keepers are made on the first request that needs them.
//
// Threads: the OS thread under the kernel lock; init also holds the
// server's own mutex.

#include <services/framework.h>
#include <services/ui/cap/state.h>

#include <common/epocver.h>
#include <common/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

class window_server;
class system;

namespace kernel {
class process;
}

namespace epoc {
struct window_group;
namespace config {
struct screen;
}

// The client's screen-group parameters.
struct sgc_params {
    u32 window_group_id = 0;
    u32 flags = 0;
    s32 first_layout = 0;
    s32 second_layout = 0;
    s32 screen_mode = -1;
};
static_assert(sizeof(sgc_params) == 20);

// Mode entries are 28 bytes on epoc91, else 36 with the style-name hash.
std::vector<u8> build_layout_buf(const config::screen &conf, epocver ver);
// h = h * 131 + b over the name's bytes taken as signed.
u32 style_name_hash(const std::string &name);
} // namespace epoc

inline constexpr const char *oom_ui_app_server_name = "101fdfae_10207218_AppServer";

class oom_ui_app_server : public service::typical_server {
    std::vector<u8> layout_buf;
    std::unique_ptr<epoc::cap::sgc_server> sgc;
    std::unique_ptr<epoc::cap::eik_server> eik;
    std::unique_ptr<epoc::coe_data_storage> coe;
    window_server *winserv = nullptr;
    bool system_faded = false;
    std::mutex init_lock;
    // Companion sessions of other servers hold this weakly.
    std::shared_ptr<oom_ui_app_server *> self_;

    bool init_done() const { return sgc && eik; }
    void ensure_init();

public:
    // As the kernel makes it: kern->create<oom_ui_app_server>(sys).
    oom_ui_app_server(kernel_system *kern, system *sys);
    ~oom_ui_app_server() override;

    void connect(service::ipc_context &ctx) override;
    // The faded flag and, once made, the state keepers' choices.
    void snapshot_state(kernel::state_archive &archive) override;
    void init(kernel_system *kern, io_system *io, device_manager *devices);

    epoc::cap::sgc_server *get_sgc_server();
    epoc::cap::eik_server *get_eik_server();
    epoc::coe_data_storage *get_coe_data_storage() { return coe.get(); }
    // Empty when no screen has focus.
    std::vector<u8> get_layout_buf();
    const std::vector<u8> &last_layout_buf() const { return layout_buf; }
    bool is_system_faded() const { return system_faded; }
    std::weak_ptr<oom_ui_app_server *> liveness() const { return self_; }

    void get_layout_config_size(service::ipc_context &ctx);
    void get_layout_config(service::ipc_context &ctx);
    void set_sgc_params(service::ipc_context &ctx, bool legacy);
    void set_system_faded(service::ipc_context &ctx);
    void is_system_faded(service::ipc_context &ctx);
    void update_key_block_mode(service::ipc_context &ctx);
    void redraw_status_pane();
};

class oom_ui_app_session : public service::typical_session {
    s32 blank_count = 0;
    bool legacy_params = false;

public:
    oom_ui_app_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version,
        bool legacy_params);

    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;
    void blank_screen(service::ipc_context *ctx);
    void unblank_screen(service::ipc_context *ctx);
    void redraw_status_pane(service::ipc_context *ctx);
    s32 get_blank_count() const { return blank_count; }
};

// One running application, from a window group whose name holds its flags,
// UID and caption between NULs.
struct akn_running_app_info {
    std::u16string caption;
    u32 app_uid = 0;
    s32 screen_number = 0;
    kernel::process *owner = nullptr;
    u16 flags = 0;
};

std::optional<akn_running_app_info> get_akn_app_info_from_window_group(epoc::window_group *group);
std::vector<akn_running_app_info> get_akn_app_infos(window_server *winserv);

} // namespace tavrin
