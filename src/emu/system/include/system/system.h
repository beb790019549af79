#pragma once

#include <common/epocver.h>
#include <common/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum arm_emulator_type : tavrin::u32;

namespace tavrin {

enum class drive_media : s32;
class kernel_system;
class memory_system;
class io_system;
class ntimer;
class disasm;
class device_manager;
class gdbstub;
class debugger_base;
struct system_neighbours;
struct system_impl;
struct apa_app_registry;

namespace arm {
class core;
}
namespace config {
struct state;
class app_settings;
}
namespace drivers {
class graphics_driver;
class audio_driver;
class sensor_driver;
}
namespace dispatch {
class dispatcher;
}
namespace manager {
class packages;
class scripts;
}
namespace j2me {
class app_list;
}
namespace hle {
class lib_manager;
}
namespace loader {
struct rom;
}
namespace service {
class server;
}
namespace epoc {
class hal;
}
namespace kernel {
enum class snapshot_error : int;
}

// What the front end hands to the system; borrowed pointers may be null.
struct system_create_components {
    drivers::graphics_driver *graphics_driver = nullptr;
    drivers::audio_driver *audio_driver = nullptr;
    config::state *conf = nullptr;
    config::app_settings *app_settings = nullptr;
    std::string cache_folder;
    // Makers of the components that live in later subsystems (dispatcher,
    // servers, package registry, scripts, debugging stub); borrowed, may be
    // null, in which case those components are never made.
    const system_neighbours *neighbours = nullptr;
};

using system_reset_callback = std::function<void(class system *)>;

// The one handle through which everything reaches the emulated phone.
class system {
    std::unique_ptr<system_impl> impl;

public:
    explicit system(system_create_components &comps);
    ~system();

    system(const system &) = delete;
    system &operator=(const system &) = delete;

    void startup();
    bool set_device(u8 index);
    // Resets onto the current device, taking the system mutex.
    bool reset();
    void set_symbian_version_use(epocver ver);
    void initialize_user_parties();

    bool loop();
    bool pause();
    bool unpause();
    void prepare_reschedule();

    kernel_system *get_kernel_system();
    memory_system *get_memory_system();
    io_system *get_io_system();
    ntimer *get_ntimer();
    arm::core *get_cpu();
    disasm *get_disasm();
    gdbstub *get_gdb_stub();
    dispatch::dispatcher *get_dispatcher();
    device_manager *get_device_manager();
    manager::packages *get_packages();
    manager::scripts *get_scripts();
    j2me::app_list *get_j2me_applist();
    hle::lib_manager *get_lib_manager();
    // The window server found at the last reset, or null.
    service::server *get_window_server();

    config::state *get_config();
    void set_config(config::state *conf);
    // Per-application settings from the front end; null when none were given.
    config::app_settings *get_app_settings();
    // The later subsystems' makers and hooks the front end gave; null when none.
    const system_neighbours *get_neighbours() const;
    drivers::graphics_driver *get_graphics_driver();
    drivers::audio_driver *get_audio_driver();
    drivers::sensor_driver *get_sensor_driver();
    void set_graphics_driver(drivers::graphics_driver *driver);
    void set_audio_driver(drivers::audio_driver *driver);
    void set_sensor_driver(drivers::sensor_driver *driver);
    void set_debugger(debugger_base *debugger);
    ::arm_emulator_type get_cpu_executor_type();
    void set_cpu_executor_type(::arm_emulator_type type);

    loader::rom *get_rom_info();
    epocver get_symbian_version_use() const;
    int get_system_language() const;
    void set_system_language(int lang);
    void validate_current_device();

    void mount(drive_number drv, drive_media media, const std::string &host_path, u32 attributes);
    void mount_device_drives();
    bool mount_device_drive(drive_number drv);
    std::string get_device_drive_path(drive_number drv);
    bool rescan_devices(drive_number drv);

    s32 install_package(const std::u16string &host_path, drive_number drv);

    // N-Gage 1.0 game cards, a host folder or a zip, 7z or rar archive:
    // copied onto E:, or unpacked and mounted as a drive.
    using card_name_callback = std::function<void(std::string name)>;
    using card_progress_callback = std::function<void(u64 current, u64 maximum)>;
    int install_ngage_game_card(const std::string &card, card_name_callback on_name,
        card_progress_callback progress);
    int mount_game_zip(drive_number drv, drive_media media, const std::string &archive, u32 attributes,
        card_progress_callback progress, std::function<bool()> cancel);
    bool get_ngage_game_info_mounted(apa_app_registry &registration);
    drive_number get_default_install_drive();
    bool is_s80_device_active();
    bool is_uiq_2_device_active();
    bool is_uiq_3_device_active();

    // Keeps an existing HAL of the category; the new one is then left with
    // the caller.
    void add_new_hal(u32 category, std::unique_ptr<epoc::hal> &hal);
    epoc::hal *get_hal(u32 category);

    std::size_t add_system_reset_callback(system_reset_callback cb);
    bool remove_system_reset_callback(std::size_t id);

    void request_exit();
    bool should_exit() const;
    bool load(const std::u16string &path, const std::u16string &command_line);

    // In-memory saved states, oldest first; a reset or a change of graphics
    // driver discards them all.
    struct state_info {
        u64 id = 0;
        s64 time = 0; // seconds since 1970-01-01 UTC
        // width x height pixels of 4 bytes, rows top to bottom, in the screen
        // bitmap's channel order, the fourth byte 255; null without one.
        std::shared_ptr<std::vector<u8>> thumbnail;
        s32 width = 0;
        s32 height = 0;
    };
    kernel::snapshot_error save_state();
    kernel::snapshot_error load_state(u64 id);
    std::vector<state_info> list_states();
    // Discards the states saved after the one with this id (all that are
    // newer), as a load of it does; nothing when no state has it.
    void drop_states_after(u64 id);
    // The most states kept after a save (1 for 0 or 1).
    void set_state_capacity(u64 n);

    // Pauses counted since construction; never decreases.
    s32 get_pause_count() const;
    bool is_paused() const;
};

} // namespace tavrin
