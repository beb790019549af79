#pragma once

// The skin server "!AknSkinServer": on its first connect it makes the shared
// skin chunk with its semaphore and mutex, reads the skin settings and merges
// the active skin over the base skin into the chunk; then it answers change
// notifications, scalable graphics and the icon-configuration check.
//
// Threads: the OS thread under the kernel lock; the font and bitmap server's
// object lock is taken around the bitmap look-ups of opcode 10 only.

#include <services/framework.h>
#include <services/ui/skin/chunk.h>
#include <services/ui/skin/settings.h>

#include <kernel/thread.h>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace tavrin {

class fbs_server;
class io_system;
class guest_path;

namespace kernel {
class chunk;
class semaphore;
class mutex;
} // namespace kernel

namespace epoc {

inline constexpr skin_pid akn_base_skin_pid{0x101F84B9, 0};

// The opcode's name for the log; null above 28.
const char *akn_skin_server_opcode_to_str(int opcode);

} // namespace epoc

class akn_skin_server_session : public service::typical_session {
    address notify_handler = 0;
    // Completed through its requester record, which skips a client gone.
    kernel::notify_info next_event;
    std::deque<s32> notifications;

    void do_set_notify_handler(service::ipc_context *ctx);
    void do_next_event(service::ipc_context *ctx);
    void do_cancel(service::ipc_context *ctx);
    void store_scalable_gfx(service::ipc_context *ctx);
    void check_icon_config(service::ipc_context *ctx);

public:
    akn_skin_server_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    bool holds_next_event() const { return !next_event.empty(); }
};

class akn_skin_server : public service::typical_server {
public:
    // Makes the settings at initialisation; the default reads them from the
    // kernel's central repository server.
    using settings_maker = std::function<std::unique_ptr<epoc::akn_ss_settings>()>;

private:
    // Counts the font and bitmap server's bitmaps held by the chunk's store.
    class bitmap_references : public epoc::skin_bitmap_references {
        akn_skin_server *owner_;

    public:
        explicit bitmap_references(akn_skin_server *owner)
            : owner_(owner) {}
        void add_ref(u32 handle) override;
        void release(u32 handle) override;
    };

    std::unique_ptr<epoc::akn_ss_settings> settings;
    std::unique_ptr<epoc::akn_skin_icon_config_map> icon_config_map;
    bitmap_references references{this};
    std::unique_ptr<epoc::akn_skin_chunk_maintainer> chunk_maintainer;
    kernel::chunk *skin_chunk = nullptr;
    kernel::semaphore *wait_semaphore = nullptr;
    kernel::mutex *render_mutex = nullptr;
    fbs_server *fbss = nullptr;
    settings_maker make_settings;
    int imports = 0;

    void do_initialisation();
    void destroy_state();
    void import_skin(io_system *io, const epoc::skin_pid &pid, const guest_path &file);

public:
    // As the kernel makes it: kern->create<akn_skin_server>(sys).
    akn_skin_server(kernel_system *kern, system *sys);
    ~akn_skin_server() override;

    void connect(service::ipc_context &ctx) override;
    // Gives the chunk's bitmap references back while the font and bitmap
    // server still exists: the kernel destroys every server before it
    // deletes any.
    void destroy() override;
    void snapshot_state(kernel::state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;

    void merge_active_skin(io_system *io);
    // False when the item could not be stored (no area for it).
    bool store_scalable_gfx(const epoc::skn_item_id &id, const epoc::skn_layout_info &layout, u32 bitmap_handle,
        u32 mask_handle);
    int is_icon_configured(u32 app_uid);

    // Before the first connect only.
    void set_settings_maker(settings_maker maker) { make_settings = std::move(maker); }
    bool initialised() const { return chunk_maintainer != nullptr; }
    epoc::akn_ss_settings *get_settings() { return settings.get(); }
    epoc::akn_skin_chunk_maintainer *get_chunk_maintainer() { return chunk_maintainer.get(); }
    kernel::chunk *get_skin_chunk() { return skin_chunk; }
    fbs_server *get_fbs_server() { return fbss; }
    // Skin files imported into the chunk so far.
    int import_count() const { return imports; }
};

} // namespace tavrin
