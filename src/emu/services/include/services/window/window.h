#pragma once

// The window server: the host server that answers the guest's window-server
// sessions, owns their clients, the screens and the settings read from the
// firmware, and is what the front end reaches screens and input through.
//
// Threads: IPC on the OS thread under the kernel lock. The front end, input
// and timing threads may reach the base initialisation first: it runs once,
// under init_lock, which is always taken after the kernel lock.

#include <common/epocver.h>
#include <common/types.h>
#include <common/vecx.h>
#include <drivers/input.h>
#include <services/framework.h>
#include <services/window/classes/plugins/animdll.h>
#include <services/window/client.h>
#include <services/window/common.h>
#include <services/window/config.h>
#include <services/window/input.h>
#include <services/window/scheduler.h>
#include <services/window/screen.h>
#include <services/window/surface.h>
#include <system/neighbours.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {
class system;
class kernel_system;
class ntimer;
class window_server;
namespace drivers {
class graphics_driver;
class graphics_command_builder;
}
namespace kernel {
class chunk;
}
namespace epoc {
class chunk_allocator;
class bitmap_cache;
struct canvas_base;
} // namespace epoc
} // namespace tavrin

namespace tavrin {

class window_server : public service::server, public epoc::screen_host {
public:
    using driver_source = std::function<drivers::graphics_driver *()>;

    static constexpr int screen_width = 240;
    static constexpr int screen_height = 320;
    static constexpr s64 redraw_interval_us = 16666; // 60 Hz

    // Bit 0 of flags: the firmware asks not to store redraws.
    static constexpr u32 flag_no_redraw_storing = 0x1;

    // Session functions; the ready requests arrive as unknown ones.
    static constexpr int function_command_buffer = 0;
    static constexpr int function_init = 2;
    static constexpr int function_mess_sync_buf = 4;
    static constexpr u32 async_function_bit = 0x10000;
    static constexpr u32 async_event_ready = 0x10005;
    static constexpr u32 async_redraw_ready = 0x10009;

    // Sessions by the unique id of their kernel session.
    std::unordered_map<u64, std::unique_ptr<epoc::window_server_client>> clients;
    std::vector<epoc::config::screen> screen_configs;
    // Set once the base initialisation has run; init_lock serialises it.
    std::atomic<bool> loaded{false};
    std::mutex init_lock;
    std::atomic<u32> next_capture_notifier_id{0};
    std::atomic<u32> next_window_object_id{0};
    std::unordered_map<u32, epoc::cp_queue<epoc::event_capture_key_notifier>> key_capture_notifiers;
    epoc::screen *focus_screen = nullptr;
    s32 pointer_cursor_mode = 1;
    bool key_block_mode = true;
    u64 repeat_initial_delay_us = 0;
    u64 repeat_interval_us = 0;
    std::set<u64> cancelled_repeats;
    // Keys whose repeat is scheduled or ticking, until their key up: the
    // scan code pressed, before rotation, to the repeat's timer data.
    std::map<u32, u64> repeating_keys;
    u32 flags = 0;
    std::array<std::optional<vec2>, 8> last_pointer_positions;
    // Host key code (a mouse button with bit 28 set) or (controller, button)
    // to guest scan code.
    std::map<u32, u32> key_input_map;
    std::map<std::pair<int, int>, u32> button_input_map;
    int repeatable_key_event = -1;
    int visibility_report_event = -1;
    epoc::window_pointer_focus_walker pointer_walker;
    std::unique_ptr<epoc::window_key_shipper> key_shipper;
    // Redraws asked for by the tree and the windows; null without an event timer.
    std::unique_ptr<epoc::animation_scheduler> anim_scheduler;
    // Surfaces the guest names by id (video, EGL).
    epoc::surface_registry surfaces;
    // Driver bitmaps of the guest bitmaps windows draw; made on first use.
    std::unique_ptr<epoc::bitmap_cache> bmp_cache;
    // The animation DLLs imitated on the host, by ROM path.
    epoc::anim_executor_factory_list anim_executor_factories = epoc::make_anim_executor_factory_list();

    // As the kernel makes it: kern->create<window_server>(sys). The graphics
    // driver is the system's.
    window_server(kernel_system *kern, system *sys);
    // The same with the driver taken from `drivers` (a null system is fine).
    window_server(kernel_system *kern, system *sys, driver_source drivers);
    ~window_server() override;

    void destroy() override;

    // "Ws::Init": the base initialisation, then the low 32 bits of the
    // session id, which the guest uses as the session's handle.
    void init(service::ipc_context &ctx);
    void send_to_command_buffer(service::ipc_context &ctx);
    void connect(service::ipc_context &ctx) override;
    void disconnect(service::ipc_context &ctx) override;
    void on_unhandled_opcode(service::ipc_context &ctx) override;

    epoc::window_server_client *get_client(u64 session_id);

    // Reads the settings file and makes the screens, once. The caller holds
    // the kernel lock: the base initialisation makes kernel objects.
    void do_base_init();
    // The same for a host thread that holds no lock: the kernel lock, then
    // init_lock, in that order as everywhere.
    void do_base_init_from_host_thread();

    drivers::graphics_driver *get_graphics_driver();
    epoc::bitmap_cache *get_bitmap_cache();
    kernel_system *get_kernel_system() const { return kern; }
    ntimer *get_ntimer();
    // Number n, or the first screen for -1; null when there is none. These
    // run the base initialisation first, so before it has run the caller
    // holds the kernel lock.
    epoc::screen *get_screen(int n);
    epoc::screen *get_screens();
    // The head of the screen list, without the base initialisation.
    epoc::screen *first_screen();
    const epoc::config::screen *get_current_focus_screen_config();
    // The font and bitmap server, looked up by name once (a failed look-up
    // is kept too).
    service::server *get_fbs_server();
    // 2 on a UIQ 2 device, 3 on a UIQ 3 device, else 0.
    int get_uiq_kind();

    // Event 20 (21) to every window registered for screen (focus group)
    // changes on that screen.
    void send_screen_change_events(epoc::screen *scr);
    void send_focus_group_change_events(epoc::screen *scr);

    // The first top-level group with a client and that id, screens in list
    // order; child groups are not looked at.
    epoc::window *get_group_from_id(u32 id);
    epoc::window *get_starting_group();
    // Groups with a client of that ordinal priority (-1 any) on screen
    // number `screen` (-1 the first), children before parents; the list
    // forms fill at most max entries and answer how many they filled.
    u32 get_total_window_groups(int priority, int screen);
    u32 get_window_group_list(u32 *ids, u32 max, int priority, int screen);
    u32 get_window_group_list_and_chain(epoc::window_group_chain_info *entries, u32 max, int priority, int screen);
    // A copy carrying each receiving group's client handle; nothing for a
    // group without a client.
    void send_event_to_window_groups(const epoc::event &evt, bool one_per_client);
    void send_event_to_window_group(epoc::window_group *group, const epoc::event &evt);

    void set_keyboard_repeat_rate(u64 initial_us, u64 interval_us);
    void get_keyboard_repeat_rate(u64 &initial_us, u64 &interval_us) const;

    void map_direct_framebuffer(epoc::screen *scr);

    // Guest memory: the global chunk and its allocator, and the code chunk
    // with the thread code that older direct-screen-access clients run.
    static constexpr u32 thread_code_offset = 0;
    // Once; nothing when the chunks exist.
    void init_ws_mem();
    epoc::chunk_allocator *allocator();
    address sync_thread_code_address();
    // False when the code is an empty loop (no euser.dll or no export):
    // such a thread would only spin.
    bool sync_thread_code_calls_export();
    void emit_ws_thread_code();
    // Shows every mapped guest buffer; the periodic refresh of the OS
    // versions whose guests write the buffer without telling anyone.
    void refresh_direct_framebuffers();

    // Drawable windows that asked for visibility events report 400 ms
    // later, once their region has settled.
    std::unordered_map<u64, epoc::canvas_base *> visibility_reports;
    u64 next_visibility_report_id = 0;
    u64 schedule_visibility_report(epoc::canvas_base *canvas);
    void cancel_visibility_report(u64 id);
    // The event's work, on the timing thread with the kernel lock held.
    void deliver_visibility_report(u64 id);
    // Host input, from the front end's input thread: ignored until the base
    // initialisation has run; takes the kernel lock, then the screen mutex.
    void queue_input_from_driver(const drivers::input_event &evt);
    // The caller holds the kernel lock.
    void handle_input_from_driver(drivers::input_event evt);
    void make_mouse_event(drivers::input_event &driver_evt, epoc::event &guest_evt, epoc::screen *scr);
    // False when the key (button) has no binding.
    bool make_key_event(std::map<u32, u32> &map, drivers::input_event &driver_evt, epoc::event &guest_evt);
    bool make_button_event(std::map<std::pair<int, int>, u32> &map, drivers::input_event &driver_evt,
                           epoc::event &guest_evt);
    // False for a move or drag to where the pointer already is.
    bool update_pointer_position(const epoc::event &evt);
    void init_key_mappings();
    void delete_key_mapping(u32 target);
    void init_repeatable();
    // The scan-code changes of UIQ devices alone.
    int uiq_scancode(int scancode);
    // Scan codes as the device's keyboard reports them (S80 and UIQ).
    int device_scancode(int scancode);
    bool is_s80_device();
    // Fixes the device kind otherwise read once from the system.
    void set_device_kind(int uiq_kind, bool s80);

    // The screens as the HAL and the LCD driver see them.
    bool describe_screen(int n, epoc::screen_facts &out) override;
    epoc::display_mode_facts describe_display_mode(s32 mode) override;
    void map_screen_buffer(int n) override;
    // Uploads the guest buffer when the screen has its bitmap, then runs the
    // redraw callbacks; the caller holds the kernel lock.
    void present_screen_buffer(int n, const rect *rects, std::size_t count) override;

    // Saved states (snapshot.cpp): the server's input state, the screens and
    // the clients, sealed with the server's shape so that a state that is
    // cut short, of another server or of other objects is refused before
    // anything changes. A restore repaints every screen in full.
    void snapshot_state(kernel::state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;
    void on_snapshot_restored() override;
    // The clients by ascending session id.
    std::vector<epoc::window_server_client *> sorted_clients() const;
    // Per screen, the mode index and focus group it had before the last
    // restore, for on_snapshot_restored.
    std::vector<std::pair<u8, epoc::window_group *>> restore_screen_states;

    // Screens from the ROM's wsini.ini. A kernel without a ROM drive (a
    // bare test world) gets one 240 x 320 screen.
    void init_screens();
    // 2 (on) syncs every screen's buffer, 0 (preferred) only up to epoc81a.
    void set_screen_sync_buffer_option(int option);

private:
    struct tick_state;
    struct input_guard;
    std::shared_ptr<input_guard> input_guard_;
    bool s80_ = false;

    driver_source drivers_;
    std::vector<std::unique_ptr<epoc::screen>> screens_; // linked through next, in number order
    std::shared_ptr<tick_state> tick_;
    int redraw_event_ = -1;
    std::vector<u32> buffer_handles_; // kept on the screen buffers
    kernel::chunk *global_mem_chunk_ = nullptr;
    kernel::chunk *code_chunk_ = nullptr;
    std::unique_ptr<epoc::chunk_allocator> allocator_;
    bool thread_code_calls_export_ = false;
    // The "directFramebufferRefresh" event, from the first mapping that
    // needs it until the server goes.
    struct refresh_state;
    std::shared_ptr<refresh_state> refresh_;
    void stop_direct_framebuffer_refresh();
    int uiq_kind_ = 0;
    bool uiq_kind_known_ = false;
    bool fbs_looked_up_ = false;
    service::server *fbs_ = nullptr;

    // The base initialisation's thread while it runs: what it calls may ask
    // for the screens again.
    std::atomic<std::thread::id> init_thread_{};

    void create_screen_buffer(epoc::screen &scr);
    // The state inside the seal, for both directions.
    void snapshot_body(kernel::state_archive &archive);
    void stop_redraws();
    void stop_input();
    void on_repeat_event(u64 key);
    static void on_redraw_event(const std::shared_ptr<tick_state> &state, s32 late_us);
};

// Width and height of a screen of the window server as the hardware has it
// (`epoc::screen::size`, the unrotated mode), whatever mode is current;
// (0, 0) when there is no such server or screen.
std::pair<int, int> window_server_screen_size(service::server *winserv, int screen);

} // namespace tavrin
