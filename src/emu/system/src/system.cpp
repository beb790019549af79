/*
 * Runs one emulated device behind a thin handle that forwards to system_impl. startup() comes
 * first, as it creates the kernel, core and timer; a reset then installs memory, ROM, services and
 * dispatcher for a device, and initialize_user_parties() needs that dispatcher. Afterwards the
 * loop is called repeatedly, each call running at most one slice under the system mutex. Pauses,
 * resets, driver swaps and rescans raise paused_now before taking that mutex, so the loop steps
 * aside. Saved sessions sit in a list with its own lock and are dropped by a reset or a change of
 * graphics driver.
 */
#include <system/epoc/ngage_card.h>
#include <system/neighbours.h>
#include <system/system.h>

#include <common/language.h>
#include <common/log.h>
#include <common/path.h>
#include <config/app_settings.h>
#include <config/config.h>
#include <cpu/arm.h>
#include <cpu/arm_factory.h>
#include <cpu/arm_utils.h>
#include <disasm/disasm.h>
#include <drivers/audio/audio.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/snapshot.h>
#include <kernel/thread.h>
#include <loader/rom.h>
#include <mem/control.h>
#include <mem/memory_system.h>
#include <utils/device.h>
#include <utils/guest_diagnostics.h>
#include <utils/panic.h>
#include <vfs/physical.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tavrin {

namespace {

constexpr u32 timer_frequency = 484000000;
// The drives whose folders belong to the current device. Their order matches the slots of
// device_drive_mounts, which are indexed by drv - drive_c.
constexpr std::array<drive_number, 3> DEVICE_DRIVES = {drive_c, drive_d, drive_e};

// Gives the clock rate in Hz that the kernel is told for a version. Versions without a case, such
// as 7 and 12, fall to the default of 434 MHz.
u32 cpu_clock_for(epocver ver) {
    switch (static_cast<s32>(ver)) {
    case 1:
    case 2:
        return 104000000;
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
        return 220000000;
    case 9:
    case 10:
    case 11:
        return 369000000;
    case 13:
        return 680000000;
    case 14:
        return 1200000000;
    default:
        return 434000000;
    }
}

// The parameter is an unsigned char because std::tolower is undefined for the negative values a
// plain char may hold.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Never returns null, so the result can go straight into a log line.
const char *language_name(int code) {
    const char *name = common::num_to_lang(code);
    return name ? name : "Unknown";
}

// What a rescan learns about the dump in one Z: folder. The identification
// of dumps by their own files is not emulated yet, so a folder is named by
// the entry devices.yml held for it before the rescan (its lower-case
// firmware code); any other folder stays unidentified.
struct dump_identity {
    epocver ver = epocver::epoc94;
    std::string manufacturer;
    std::string firmware_code;
    std::string model;
};

// The folder name is compared as it stands and only the code is lowered, so "ab-12" finds the
// entry "AB-12" while a folder called "AB-12" finds nothing. Needs the device list as it was
// before the rescan cleared it.
std::optional<dump_identity> identify_dump(const std::vector<device> &known, const std::string &folder_name) {
    for (const auto &dev : known) {
        if (lower(dev.firmware_code) == folder_name) {
            return dump_identity{dev.ver, dev.manufacturer, dev.firmware_code, dev.model};
        }
    }
    return std::nullopt;
}

} // namespace

// Remembers what mount_device_drive asked for and what the I/O system then reported as mounted.
// The second path tells a later reset whether the drive still holds this mount; the first tells
// whether the device now wants another folder. Both are empty when there is no mount of ours.
struct device_drive_mount {
    std::string requested_path;
    std::string mounted_path;
};

struct system_impl {
    // Held for a whole loop step and for each pause or change, so whoever owns it knows that no
    // guest slice is running.
    std::mutex mutex;
    std::unique_ptr<arm::core> cpu;
    std::unique_ptr<arm::exclusive_monitor> exmonitor;
    arm_emulator_type cpu_type = arm_emulator_dynarmic;
    // Read by the window server on the timing thread while the front end swaps it.
    std::atomic<drivers::graphics_driver *> graphics_driver{nullptr};
    drivers::audio_driver *audio_driver = nullptr;
    drivers::sensor_driver *sensor_driver = nullptr;
    // The memory system is given the address of this member, so it must outlive `memory`.
    mem::settings mem_settings;
    std::unique_ptr<memory_system> memory;
    std::unique_ptr<kernel_system> kernel;
    std::unique_ptr<device_manager> device_mgr;
    std::unique_ptr<ntimer> timing;
    std::unique_ptr<io_system> io;
    std::unique_ptr<disasm> disassembler;
    std::unique_ptr<gdbstub> gdb_stub;
    std::unique_ptr<dispatch::dispatcher> dispatcher;
    std::unique_ptr<manager::packages> packages;
    std::unique_ptr<j2me::app_list> j2me_apps;
    std::array<device_drive_mount, 3> device_drive_mounts;
    std::unique_ptr<manager::scripts> scripts;
    debugger_base *debugger = nullptr;
    // The ROM file system and the kernel are given this object's address. A reset therefore moves
    // the new image into it instead of replacing the object.
    loader::rom rom;
    // Not owned. Looked up again by each reset and cleared when startup() retires the old kernel.
    service::server *winserv = nullptr;
    config::state *config = nullptr;
    config::app_settings *app_settings = nullptr;
    std::string cache_folder;
    // A table of optional hooks into other modules. The table and each entry may be null, and the
    // feature behind a null entry is simply left out.
    const system_neighbours *neighbours = nullptr;

    std::atomic<bool> exit_requested{false};
    // Tells the loop to keep out, for a pause or for a short change. `paused` is set only by a
    // real pause, so during a change paused_now is true while `paused` may be false; the loop
    // picks its waiting time from that difference.
    std::atomic<bool> paused_now{false};
    std::atomic<bool> paused{false};
    // Counts the pauses ever made and is never lowered by an unpause. Saving and loading compare
    // it to notice that someone else paused meanwhile.
    std::atomic<s32> pause_count{0};
    // Wakes a loop step that waits out a pause or a change.
    std::condition_variable loop_event;
    static constexpr std::chrono::milliseconds paused_wait{5};
    static constexpr std::chrono::milliseconds change_wait{1};

    // Saved states. Lock order: the system mutex, the kernel lock, then
    // states_mutex; the list changes only with the first and the last held.
    struct session_state {
        std::shared_ptr<kernel::snapshot> snapshot; // null: no state
        dispatch::host_state host;
        std::shared_ptr<dispatch::egl_snapshot> graphics;
    };
    struct saved_state {
        session_state state;
        system::state_info info;
        u64 bytes = 0; // the host memory its copies hold
    };
    std::deque<saved_state> saved_states;
    std::mutex states_mutex;
    // The most states kept at once. set_state_capacity() holds it at 1 or more, and the next save
    // enforces it.
    std::atomic<u64> state_capacity{3};
    // Only ever grows, even when states are dropped, so an old id cannot come to mean a newer
    // state.
    u64 next_state_id = 1;

    std::unordered_map<u32, std::unique_ptr<epoc::hal>> hals;
    std::optional<std::size_t> rom_fs_id;
    std::optional<std::size_t> physical_fs_id;
    system *parent;
    std::size_t breakpoint_callback_id = 0;
    std::size_t ldd_factory_callback_id = 0;
    common::identity_container<system_reset_callback> reset_callbacks;

    system_impl(system *owner, system_create_components &comps);
    ~system_impl();

    // A change to what the loop works on: keeps the loop out for its
    // lifetime and then lets it run again unless the system is paused.
    class change_guard {
        system_impl &sys_;
        std::unique_lock<std::mutex> lock_;

    public:
        explicit change_guard(system_impl &sys)
            : sys_(sys) {
            // Raised before the mutex is requested: a loop that is called back to back would
            // otherwise keep retaking the mutex. Ending the core's idling lets a step that is in
            // progress finish and release it.
            sys_.paused_now = true;
            if (sys_.kernel) {
                sys_.kernel->stop_cores_idling();
            }
            lock_ = std::unique_lock<std::mutex>(sys_.mutex);
        }
        ~change_guard() {
            // Runs while lock_ is still held, because members are destroyed after the destructor's
            // body. The loop thus sees the restored flag before it can get the mutex. Copying
            // `paused` keeps a paused system paused after the change.
            sys_.paused_now = sys_.paused.load();
            sys_.loop_event.notify_all();
        }
    };

    void startup();
    // The timing thread stops, and the host's audio and sensor callbacks are
    // fenced out, before the kernel they reach is wiped out.
    void quiesce_host_threads();
    // A negative index stands for the current device. `take_lock` must be false when the caller
    // already holds the system mutex, since a std::mutex cannot be locked twice by one thread.
    bool reset(bool take_lock, s32 index);
    bool reset_locked(s32 index);
    void set_symbian_version_use(epocver ver);
    bool load_rom(const host_path &path);
    void setup_outsider();
    void initialize_user_parties();

    std::string get_device_drive_path(drive_number drv);
    bool mount_device_drive(drive_number drv);
    bool remount_device_drives();
    bool rescan_devices(drive_number drv);

    s32 hal_value(u32 attribute);
    s32 choose_language(const s32 *languages, s32 count);
    void breakpoint_hit(arm::core *core, kernel::thread *thr, u32 addr);

    void invoke_system_reset_callbacks();

    kernel::snapshot_error save_state();
    kernel::snapshot_error load_state(u64 id);
    std::vector<system::state_info> list_states();
    void drop_states_after(u64 id);
    // Moves the states saved after the one with this id into `out`; none
    // when no state has it.
    void take_states_after(u64 id, std::deque<saved_state> &out);
    kernel::snapshot_error capture_state(session_state &state);
    bool apply_state(const session_state &state);
    static u64 state_bytes(const session_state &state);
    kernel::snapshot_error load_snapshot(session_state state);
    void capture_thumbnail(system::state_info &info);
    // Without release_graphics the graphics copies forget their driver, so
    // that destroying them submits nothing to it.
    void drop_states(bool release_graphics);

    bool loop();
    void run_slice(kernel::thread *thr);
    bool pause();
    bool unpause();

    void set_graphics_driver(drivers::graphics_driver *driver);

    // What the game-card code works with: E: and the drives, the cache
    // folder, the kernel's language and the application list's AIF reader.
    ngage_card_context card_context() const;

    host_path data_storage() const { return config ? config->data_storage : host_path(); }
};

// Builds only what outlives a startup: device list, disassembler, I/O system, and the GDB stub and
// package manager where hooks exist. Kernel, core and timer stay null until startup(), and memory
// until a device is set, so other methods must allow for null.
system_impl::system_impl(system *owner, system_create_components &comps)
    : graphics_driver(comps.graphics_driver)
    , audio_driver(comps.audio_driver)
    , config(comps.conf)
    , app_settings(comps.app_settings)
    , cache_folder(comps.cache_folder)
    , neighbours(comps.neighbours)
    , parent(owner)
    , reset_callbacks(common::default_data_free_check_func<system_reset_callback>,
                      common::default_data_free_func<system_reset_callback>) {
    cpu_type = arm::string_to_arm_emulator_type(config ? config->cpu : std::string());
    device_mgr = std::make_unique<device_manager>(config);
    disassembler = std::make_unique<disasm>();
    io = std::make_unique<io_system>();
    if (neighbours && neighbours->make_gdb_stub) {
        gdb_stub = neighbours->make_gdb_stub(config);
    }
    if (neighbours && neighbours->make_packages) {
        packages = neighbours->make_packages(io.get(), config, drive_c);
    }
}

void system_impl::quiesce_host_threads() {
    if (timing) {
        // Joins the timing thread; a reset starts it again.
        timing->stop();
    }
    if (kernel) {
        kernel->fence_host_callbacks();
    }
}

// Goes from the users to what they use. Scripts, saved states and the dispatcher leave while the
// kernel still exists; the kernel is wiped out once host threads can no longer enter it; memory,
// timer and I/O follow.
system_impl::~system_impl() {
    if (timing) {
        timing->stop();
    }
    scripts.reset();
    // The graphics copies forget their driver here, so destroying them sends it no work.
    drop_states(false);
    if (dispatcher) {
        dispatcher->shutdown(graphics_driver);
        dispatcher.reset();
    }
    if (kernel) {
        quiesce_host_threads();
        kernel->wipeout();
        kernel.reset();
    }
    memory.reset();
    timing.reset();
    j2me_apps.reset();
    packages.reset();
    gdb_stub.reset();
    disassembler.reset();
    io.reset();
    device_mgr.reset();
    exmonitor.reset();
    cpu.reset();
}

// Creates a fresh timer, core and kernel, and may be called again on a running system. It loads no
// device: memory, ROM, services and dispatcher come with the next reset. On the first call the old
// pointers are all null and the second half does almost nothing.
void system_impl::startup() {
    exit_requested = false;

    // The previous components go only once their replacements exist, and the
    // kernel before what it was built on.
    std::unique_ptr<kernel_system> old_kernel;
    std::unique_ptr<arm::core> old_cpu;
    std::unique_ptr<arm::exclusive_monitor> old_monitor;
    std::unique_ptr<ntimer> old_timing;

    auto new_timing = std::make_unique<ntimer>(timer_frequency);
    new_timing->set_realtime_level(get_realtime_level_from_string(config ? config->rtos_level.c_str() : ""));
    old_timing = std::exchange(timing, std::move(new_timing));

    auto physical = create_physical_filesystem(epocver::epoc94, "");
    const auto old_physical_id = physical_fs_id;
    // The new file system is added before the old one is removed, so the I/O system is never
    // without a physical one.
    physical_fs_id = io->add_filesystem(physical);
    if (old_physical_id) {
        io->remove_filesystem(*old_physical_id);
    }

    // The monitor comes first, because the core is created on top of it, and the kernel last,
    // because it takes the core and the timer.
    old_monitor = std::exchange(exmonitor, arm::create_exclusive_monitor(cpu_type, 1));
    old_cpu = std::exchange(cpu, arm::create_core(exmonitor.get(), cpu_type));
    old_kernel = std::exchange(kernel, std::make_unique<kernel_system>(parent, timing.get(), io.get(), config,
                                                                       cpu.get(), disassembler.get(), app_settings));

    // What the kernel tells of a thread's panic comes from here.
    kernel::neighbour_services &hooks = kernel->neighbours();
    // These hooks belong to the kernel object just created, so they have to be set again whenever
    // startup() replaces it.
    hooks.panic_description = [](const std::string &category, int reason) {
        return epoc::get_panic_description(category, reason);
    };
    hooks.dump_active_scheduler = [](kernel::process *pr, address at) {
        if (const auto scheduler = utils::active_scheduler::read(pr, at)) {
            scheduler->dump(pr);
        }
    };

    // The old timer's thread is stopped before the old kernel is dismantled, as its callbacks
    // reach that kernel.
    if (old_timing) {
        old_timing->stop();
    }
    if (old_kernel) {
        // What the last reset built on the old kernel goes with it; the next
        // reset builds it again.
        scripts.reset();
        if (dispatcher) {
            dispatcher->shutdown(graphics_driver);
            dispatcher.reset();
        }
        winserv = nullptr;
        // Host audio and sensor callbacks are shut out before the kernel they would enter is
        // destroyed.
        old_kernel->fence_host_callbacks();
        old_kernel.reset();
        // The I/O system lets go of the memory pointer before the memory behind it is freed.
        io->install_memory(nullptr);
        memory.reset();
    }
    old_cpu.reset();
    old_monitor.reset();
    old_timing.reset();

    epoc::init_panic_descriptions();
}

// Builds a fresh view on each call, since startup() and resets replace what it points to. A cache
// folder that is not valid UTF-8 leaves that field empty. The language comes from the kernel if
// there is one, else from the settings, else it is 1.
ngage_card_context system_impl::card_context() const {
    ngage_card_context ctx;
    ctx.io = io.get();
    ctx.devices = device_mgr.get();
    if (auto folder = host_path::try_from_utf8(cache_folder)) {
        ctx.cache_folder = std::move(*folder);
    }
    ctx.lang = kernel ? kernel->get_current_language() : (config ? config->language : 1);
    if (neighbours) {
        ctx.read_aif = neighbours->read_aif_registration;
    }
    return ctx;
}

// Replaces the whole memory system, because the memory model depends on the version: 13 and above
// get the flexible model, 12 and below the multiple one, and versions under 7 also pass true as
// the last argument. Guest memory from before the call is lost.
void system_impl::set_symbian_version_use(epocver ver) {
    io->set_epoc_ver(ver);
    if (config) {
        mem_settings.log_read = config->log_read;
        mem_settings.log_write = config->log_write;
    }
    const auto model = static_cast<s32>(ver) > 12 ? mem::mem_model_type_flexible : mem::mem_model_type_multiple;
    auto fresh = std::make_unique<mem::memory_system_impl>(exmonitor.get(), &mem_settings, model,
                                                           static_cast<s32>(ver) < 7);
    // The old memory is kept until the I/O system and the kernel have been given the new one, so
    // neither points at freed memory in between.
    auto old = std::exchange(memory, std::move(fresh));
    io->install_memory(memory.get());
    if (kernel) {
        kernel->install_memory(memory.get());
        kernel->set_epoc_version(static_cast<s32>(ver));
        kernel->set_cpu_clock_rate(cpu_clock_for(ver));
    }
    old.reset();
}

// False if the file is missing, cannot be parsed, has no current device to belong to, or cannot be
// mapped. Needs a kernel and the memory system that set_symbian_version_use() installs.
bool system_impl::load_rom(const host_path &path) {
    auto f = physical_file_proxy(path, open_mode_read | open_mode_binary);
    if (!f || !f->valid()) {
        LOG_ERROR(system, "ROM file not present: {}", path.string());
        return false;
    }
    ro_file_stream stream(f.get());
    auto parsed = loader::load_rom(stream);
    if (!parsed) {
        return false;
    }
    // Assigned only after the parse succeeded, so an unreadable file leaves the previous image in
    // place.
    rom = std::move(*parsed);
    if (!rom_fs_id) {
        device *dev = device_mgr->get_current();
        if (!dev) {
            return false;
        }
        auto romfs = create_rom_filesystem(&rom, memory.get(), static_cast<epocver>(kernel->get_epoc_version()),
                                           dev->firmware_code);
        rom_fs_id = io->add_filesystem(romfs);
    }
    kernel->set_rom_info(&rom);
    return kernel->map_rom(rom.header.rom_base, path);
}

bool system_impl::reset(bool take_lock, s32 index) {
    if (take_lock) {
        // The guard lives until reset_locked returns, which keeps the loop out for the entire
        // reset.
        change_guard guard(*this);
        return reset_locked(index);
    }
    return reset_locked(index);
}

// The caller holds the system mutex. The index is checked before anything is taken down, so a bad
// one leaves the running session alone; a failure after that returns false with the old session
// already gone. Teardown runs from scripts to kernel, then the device is chosen and everything is
// built again for it.
bool system_impl::reset_locked(s32 index) {
    const std::size_t count = device_mgr->total();
    if (index < 0) {
        // The stored index may be negative or lie past the end of a shortened list; for example,
        // index 2 is refused when only two devices remain.
        const s32 current = device_mgr->get_current_index();
        if (current < 0 || static_cast<std::size_t>(current) >= count) {
            return false;
        }
    } else if (static_cast<std::size_t>(index) >= count) {
        return false;
    }

    exit_requested = false;
    scripts.reset();
    if (kernel) {
        // The callbacks are removed while the kernel still holds the ones registered by the last
        // setup_outsider(), which will register new ones.
        kernel->unregister_ldd_factory_request_callback(ldd_factory_callback_id);
        kernel->unregister_breakpoint_hit_callback(breakpoint_callback_id);
    }
    // The graphics copies release their resources through the driver, so they go before the
    // dispatcher is shut down.
    drop_states(true);
    if (dispatcher) {
        dispatcher->shutdown(graphics_driver);
    }
    if (cpu) {
        cpu->clear_instruction_cache();
    }
    quiesce_host_threads();
    if (kernel) {
        kernel->reset();
    }
    if (timing) {
        timing->reset();
        // A reset made during a pause must not start the clock, so the paused state is applied to
        // the timer again.
        if (paused) {
            timing->set_paused(true);
        }
    }
    // Cleared so that init_hal can file new groups: add_new_hal keeps whatever already occupies a
    // category.
    hals.clear();

    if (index >= 0 && !device_mgr->set_current(static_cast<u8>(index))) {
        return false;
    }
    device *dev = device_mgr->get_current();
    if (!dev || !kernel) {
        return false;
    }

    if (config) {
        // A configured language the device does not have, or -1, is replaced by the device's
        // default and saved at once. With languages {1, 3}, default 1 and a setting of 5, the
        // setting becomes 1; a setting of 3 stays.
        const bool known = std::find(dev->languages.begin(), dev->languages.end(),
                                     static_cast<u32>(config->language)) != dev->languages.end();
        if (config->language == -1 || !known) {
            config->language = dev->default_language;
            config->serialize(false);
        }
    }

    io->set_product_code(dev->firmware_code);
    set_symbian_version_use(dev->ver);
    if (cpu) {
        // Cleared a second time because the memory system has just been replaced, and code cached
        // from the old one must not run.
        cpu->clear_instruction_cache();
    }

    // The code is lowered because the installer names its folders that way: "AB-12" is looked up
    // as roms/ab-12/SYM.ROM.
    const host_path rom_path = data_storage().join("roms").join(lower(dev->firmware_code)).join("SYM.ROM");
    if (!load_rom(rom_path)) {
        return false;
    }

    if (neighbours && neighbours->make_scripts) {
        scripts = neighbours->make_scripts(parent);
    }
    if (drivers::graphics_driver *gd = graphics_driver.load()) {
        gd->set_upscale_shader("");
    }

    // Comes after set_current, because the wanted folders depend on the new device. The package
    // registries live on these drives and are read again only if a drive really moved, and only
    // once the services are up.
    const bool remounted = remount_device_drives();
    setup_outsider();
    if (remounted && packages) {
        packages->load_registries();
    }
    // Last, so that a callback finds the new device completely set up.
    invoke_system_reset_callbacks();
    return true;
}

// Connects the rebuilt kernel to the modules around it. Services come first, since the window
// server is looked up among them further down; the HAL hooks follow init_hal, which files the
// groups they reach.
void system_impl::setup_outsider() {
    if (neighbours && neighbours->init_services) {
        neighbours->init_services(parent);
    }
    if (config) {
        kernel->set_current_language(config->language);
    }
    if (neighbours && neighbours->init_hal) {
        neighbours->init_hal(parent);
    }
    // The kernel's HAL calls reach the groups just filed; without a HAL they
    // answer "not supported".
    kernel::neighbour_services &hooks = kernel->neighbours();
    // Emptied first, so that a missing entry in the table leaves no hook from an earlier setup
    // behind.
    hooks.do_hal = nullptr;
    hooks.do_hal_by_data_num = nullptr;
    if (neighbours && neighbours->do_hal) {
        hooks.do_hal = [this](u32 category, u32 function, kernel::process *pr, address a1, address a2) {
            return neighbours->do_hal(parent, category, function, pr, a1, a2);
        };
    }
    if (neighbours && neighbours->do_hal_by_data_num) {
        hooks.do_hal_by_data_num = [this](u32 key, kernel::process *pr, address out) {
            return neighbours->do_hal_by_data_num(parent, key, pr, out);
        };
    }

    if (neighbours && neighbours->make_dispatcher) {
        auto fresh = neighbours->make_dispatcher(kernel.get(), timing.get());
        auto old = std::exchange(dispatcher, std::move(fresh));
        old.reset();
        // A new dispatcher knows no driver. When the front end has not supplied one yet,
        // set_graphics_driver() passes it on later.
        if (drivers::graphics_driver *gd = graphics_driver.load(); dispatcher && gd) {
            dispatcher->set_graphics_driver(gd);
        }
    } else {
        // Without a factory there is no dispatcher, and initialize_user_parties() will then refuse
        // to run.
        dispatcher.reset();
    }

    winserv = find_window_server(kernel.get());

    if (packages) {
        // The package manager outlives resets, so its callbacks go through this object and read
        // the current device at the time of the call.
        packages->hal_value = [this](u32 attribute) { return hal_value(attribute); };
        packages->choose_language = [this](const s32 *languages, s32 count) {
            return choose_language(languages, count);
        };
    }

    // A stub that already listens is left as it is, so a reset neither opens it twice nor switches
    // it off.
    if (gdb_stub && !gdb_stub->is_server_enabled() && config && config->enable_gdb_stub) {
        // The stub must not hold the reset up: it listens and the guest goes on.
        if (gdb_stub->init(kernel.get(), io.get())) {
            gdb_stub->toggle_server(true);
        } else {
            LOG_ERROR(gdbstub, "The GDB stub could not listen; it stays off");
        }
    }
    // Breakpoint hits are forwarded only while the server is on; nothing is registered otherwise.
    if (gdb_stub && gdb_stub->is_server_enabled()) {
        breakpoint_callback_id = kernel->register_breakpoint_hit_callback(
            [this](arm::core *core, kernel::thread *thr, u32 addr) { breakpoint_hit(core, thr, addr); });
    }
    ldd_factory_callback_id = kernel->register_ldd_factory_request_callback(
        [this](const char *name) -> ldd_factory_function {
            // A null factory is the answer when the table or its entry is absent.
            return neighbours && neighbours->ldd_factories ? neighbours->ldd_factories(name) : nullptr;
        });

    if (neighbours && neighbours->make_j2me_list && config) {
        auto fresh = neighbours->make_j2me_list(*config);
        auto old = std::exchange(j2me_apps, std::move(fresh));
        old.reset();
    }
}

// Answers the attribute queries of package installation. Attribute 5 is the current device's
// machine UID, 31 the screen width and 32 its height; anything unknown, or lacking the device or
// window server it needs, gives 0.
s32 system_impl::hal_value(u32 attribute) {
    switch (attribute) {
    case 0:
        return static_cast<s32>(0x101F7E7B);
    case 5: {
        device *dev = device_mgr->get_current();
        return dev ? static_cast<s32>(dev->machine_uid) : 0;
    }
    case 31:
    case 32: {
        if (!winserv || !neighbours || !neighbours->screen_size) {
            return 0;
        }
        const auto [width, height] = neighbours->screen_size(winserv, 0);
        return attribute == 31 ? width : height;
    }
    default:
        return 0;
    }
}

// Prefers the configured language, then the device's default, then the first one offered. For {2,
// 4, 7}: a setting of 4 picks 4; a setting of 9 with default 7 picks 7; with default 8 it falls
// back to 2. An empty or null list gives -1, and without a device the first entry is taken
// regardless of the settings.
s32 system_impl::choose_language(const s32 *languages, s32 count) {
    if (!languages || count <= 0) {
        return -1;
    }
    const s32 *end = languages + count;
    device *dev = device_mgr->get_current();
    if (!dev) {
        LOG_WARN(system, "No device is currently available, language choosen for package is: {}",
                 language_name(languages[0]));
        return languages[0];
    }
    s32 picked = languages[0];
    if (config && std::find(languages, end, config->language) != end) {
        picked = config->language;
    } else if (std::find(languages, end, dev->default_language) != end) {
        picked = dev->default_language;
    }
    LOG_INFO(system, "Picked language for package: {}", language_name(picked));
    return picked;
}

// Does nothing unless a debugger is connected, so the guest runs on when nobody could resume it.
void system_impl::breakpoint_hit(arm::core *core, kernel::thread *thr, u32 addr) {
    if (!gdb_stub || !gdb_stub->is_connected() || !core) {
        return;
    }
    core->stop();
    // The program counter is set before the context is saved, so the thread's saved registers show
    // the breakpoint's own address. Execution is halted before the debugger is told of the trap.
    core->set_pc(addr);
    if (thr) {
        core->save_context(thr->ctx);
    }
    gdb_stub->break_exec(false);
    gdb_stub->send_trap_gdb(thr, 5, nullptr);
}

// Needs a successful reset, which makes the dispatcher. Libraries are adapted and patched,
// functions registered and scripts imported before the boot load starts, so that the first guest
// code already finds them.
void system_impl::initialize_user_parties() {
    if (!dispatcher) {
        LOG_ERROR(system, "No device has been set up, skipping user-side initialisation");
        return;
    }
    if (hle::lib_manager *lm = kernel->get_lib_manager()) {
        lm->adapt_svcs_to_rom();
        lm->load_patch_libraries(runtime_resource_path(host_path(std::string("patch"))));
    }
    if (neighbours && neighbours->register_functions) {
        neighbours->register_functions(kernel.get(), dispatcher.get());
    }
    if (neighbours && neighbours->init_services_post_bootup) {
        neighbours->init_services_post_bootup(parent);
    }
    if (scripts) {
        scripts->import_all_modules();
    }
    kernel->start_bootload();
}

// An empty result means no path: the drive is not C:, D: or E:, or no device is current. Callers
// test for it before they use the drive as an index.
std::string system_impl::get_device_drive_path(drive_number drv) {
    if (drv < drive_c || drv > drive_e) {
        return {};
    }
    device *dev = device_mgr->get_current();
    if (!dev) {
        return {};
    }
    return data_storage().join(device_drive_folder(dev->firmware_code, dev->isolated_drives, drv)).string();
}

bool system_impl::mount_device_drive(drive_number drv) {
    const std::string path = get_device_drive_path(drv);
    if (path.empty()) {
        return false;
    }
    std::error_code ec;
    // The error is ignored on purpose of control flow: a folder that could not be made shows up as
    // a failed mount below.
    std::filesystem::create_directories(path, ec);
    // In range because an empty path, the answer for any other drive, has already returned: C: is
    // slot 0, D: slot 1 and E: slot 2.
    device_drive_mount &record = device_drive_mounts[drv - drive_c];
    // Cleared before the old mount is removed, so a failed mount leaves no record claiming the
    // drive.
    record = {};
    io->unmount(drv);
    if (!io->mount_physical_path(drv, drive_media::physical, drv == drive_e ? 32 : 16, host_path(path))) {
        return false;
    }
    if (auto entry = io->get_drive_entry(drv)) {
        record.requested_path = path;
        record.mounted_path = entry->real_path.string();
    }
    return true;
}

// Moves the device drives to the folders of a newly chosen device and tells whether any moved.
// Drives never mounted through mount_device_drive are left alone.
bool system_impl::remount_device_drives() {
    bool any = false;
    for (drive_number drv : DEVICE_DRIVES) {
        device_drive_mount &record = device_drive_mounts[drv - drive_c];
        if (record.mounted_path.empty()) {
            continue;
        }
        auto entry = io->get_drive_entry(drv);
        // Something else now occupies the drive, such as a card mounted by the user. The record is
        // forgotten, so this and later resets leave that mount in place.
        if (!entry || entry->real_path.string() != record.mounted_path) {
            record = {};
            continue;
        }
        const std::string path = get_device_drive_path(drv);
        // An unchanged path means the same folder serves the new device too, and the mount is
        // kept.
        if (!path.empty() && path != record.requested_path && mount_device_drive(drv)) {
            any = true;
        }
    }
    return any;
}

// Rebuilds the device list from the folders on disk. A folder is accepted if the old list can name
// it and its ROM image exists. Only when a device was added does the system move to the first one
// and reset.
bool system_impl::rescan_devices(drive_number drv) {
    bool added = false;
    {
        change_guard guard(*this);
        // A copy taken before the list is cleared, since it is the only source from which folders
        // can be named.
        const std::vector<device> known = device_mgr->get_devices();
        device_mgr->clear();

        std::error_code ec;
        const host_path root = data_storage().absolute(host_path(std::filesystem::current_path(ec).string()));
        // The folder is named by the drive letter in lower case, so Z: is scanned at drives/z
        // under the data storage.
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(drive_to_char16(drv))));
        const std::filesystem::path scan = std::filesystem::path(root.string()) / "drives" / std::string(1, letter);

        std::filesystem::directory_iterator it(scan, ec);
        if (ec) {
            return false;
        }
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            // Separate from the iterator's error code, so a failed check on one entry skips just
            // that entry and does not end the scan.
            std::error_code type_ec;
            if (!it->is_directory(type_ec)) {
                continue;
            }
            const std::string name = it->path().filename().string();
            const auto identity = identify_dump(known, name);
            if (!identity || identity->firmware_code.empty()) {
                // Never deleted here: a folder that cannot be named may still
                // be someone's device.
                LOG_ERROR(system, "Unable to identify the device in {}, skipping it", it->path().string());
                continue;
            }
            const std::string fw = lower(identity->firmware_code);
            const host_path rom_file = root.join("roms").join(fw).join("SYM.ROM");
            if (!std::filesystem::exists(rom_file.string(), type_ec)) {
                LOG_ERROR(system, "Device without its ROM image, skipping it: {} ({})", identity->model,
                          identity->firmware_code);
                continue;
            }
            LOG_INFO(system, "Found a device: {} ({})", identity->model, identity->firmware_code);
            // Whether the device has drives of its own is read from the disk: the presence of its
            // isolated folder decides.
            const bool isolated =
                std::filesystem::is_directory(root.join(device_isolated_drives_folder(fw)).string(), type_ec);
            const int result = device_mgr->add_new_device(identity->firmware_code, identity->model,
                                                          identity->manufacturer, identity->ver, 0, isolated);
            if (result == device_manager::add_already_installed) {
                LOG_ERROR(system, "Unable to add this device, silently ignore!");
            } else if (result == device_manager::add_ok) {
                added = true;
            }
        }
        device_mgr->save_devices();
    }
    if (added) {
        if (config) {
            config->device = 0;
            config->serialize(false);
        }
        // The first guard ended with its block above. Two at once would block forever on the same
        // mutex, and for that reason reset_locked is called here rather than reset(true, 0).
        change_guard guard(*this);
        reset_locked(0);
    }
    return true;
}

void system_impl::invoke_system_reset_callbacks() {
    // Slots are walked by index: a callback may add another.
    for (std::size_t id = 1; id <= reset_callbacks.size(); ++id) {
        // A copy, so that the function being run stays valid even if it changes the container. Ids
        // start at 1, and slots without a function are passed over.
        system_reset_callback cb = *reset_callbacks.get(id);
        if (cb) {
            cb(parent);
        }
    }
}

// Runs the thread for what is left of its slice, or for a full slice when nothing is left. The
// kernel lock is released before the core runs, so other host threads can use the kernel
// meanwhile.
void system_impl::run_slice(kernel::thread *thr) {
    s32 count = 0;
    {
        // Another host thread may wake this one (and refill its slice) under the kernel lock.
        const std::lock_guard<std::mutex> kernel_guard(kernel->kern_lock);
        count = thr->timeslice_remaining > 0 ? thr->timeslice_remaining : thr->time_slice;
    }
    // Limited to zero before the cast, because a negative count such as -5 would become 4294967291
    // instructions.
    cpu->run(static_cast<u32>(std::max<s32>(count, 0)));
}

// One step: wait if asked to keep out, else run at most one slice and reschedule. It returns true
// on each path, and the mutex is held throughout except during the waits.
bool system_impl::loop() {
    std::unique_lock<std::mutex> guard(mutex);
    if (paused_now) {
        // The OS thread calls the loop back to back; while paused it waits
        // here a little (the mutex released) rather than spin a host core.
        // An unpause ends the wait at once.
        if (paused) {
            loop_event.wait_for(guard, paused_wait, [this] { return !paused.load(); });
        } else {
            // A change waits for the mutex: step aside (the mutex released)
            // until it is done, rather than race it for the mutex.
            loop_event.wait_for(guard, change_wait, [this] { return !paused_now.load(); });
        }
        return true;
    }
    if (!kernel || !cpu || kernel->should_terminate()) {
        return true;
    }
    if (dispatcher) {
        // Done between slices with the mutex held, when no guest code is running.
        dispatcher->flush_pending_teardown();
    }
    kernel::thread *thr = kernel->crr_thread();
    bool ran = false;
    if (gdb_stub && gdb_stub->is_server_enabled()) {
        // Packets are handled before the guest runs, so a halt or step request takes effect in
        // this very step.
        gdb_stub->handle_packet();
        if (gdb_stub->get_cpu_halt_flag()) {
            // Halted without a step request: the thread neither runs nor is rescheduled, so the
            // debugger keeps seeing the same one.
            if (!gdb_stub->get_cpu_step_flag()) {
                return true;
            }
            if (thr) {
                cpu->step();
                ran = true;
            }
        } else if (thr) {
            run_slice(thr);
            ran = true;
        }
    } else if (thr) {
        if (scripts && scripts->last_breakpoint_hit(thr)) {
            // A thread that stopped at a script breakpoint executes a single instruction to get
            // past it, and only then is the breakpoint put back through reset_breakpoint_hit.
            cpu->step();
            scripts->reset_breakpoint_hit(cpu.get(), thr);
        } else {
            run_slice(thr);
        }
        ran = true;
    }
    if (ran) {
        // The slice ran without the kernel lock; a server thread completing a request may
        // have woken this thread meanwhile and refilled its slice.
        const std::lock_guard<std::mutex> kernel_guard(kernel->kern_lock);
        // The executed instructions are charged to the thread before the reschedule below, which
        // can then take the used slice into account.
        thr->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
    }
    kernel->reschedule();
    return true;
}

// Returns once no loop step is running. Pauses do not nest: a single unpause ends them, however
// many were made.
bool system_impl::pause() {
    paused_now = true;
    if (kernel) {
        kernel->stop_cores_idling();
    }
    const std::lock_guard<std::mutex> guard(mutex);
    // Set again under the mutex, because an unpause or the end of a change may have cleared it
    // while this call waited.
    paused_now = true;
    paused = true;
    pause_count++;
    if (timing) {
        timing->set_paused(true);
    }
    if (audio_driver) {
        // Audio keeps a set of reasons for being suspended. Only the bit for the paused system is
        // added here, and unpause() names the same reason.
        audio_driver->suspend_reasons.fetch_or(drivers::audio_suspend_reason_system_paused);
    }
    return true;
}

bool system_impl::unpause() {
    const std::lock_guard<std::mutex> guard(mutex);
    paused_now = false;
    paused = false;
    loop_event.notify_all();
    if (timing && kernel) {
        const std::lock_guard<std::mutex> kernel_guard(kernel->kern_lock);
        // The timer restarts and the value it returns goes straight into the kernel's base time.
        // Both happen under the kernel lock, so no kernel caller sees one change without the
        // other.
        kernel->advance_base_time(timing->set_paused(false));
    }
    if (audio_driver) {
        audio_driver->resume(drivers::audio_suspend_reason_system_paused);
    }
    return true;
}

void system_impl::set_graphics_driver(drivers::graphics_driver *driver) {
    change_guard guard(*this);
    // Graphics copies belong to the driver they were made with, so another driver makes the saved
    // states useless. They are dropped without contacting the old one. Setting the same driver
    // again keeps them.
    if (driver != graphics_driver) {
        drop_states(false);
    }
    graphics_driver = driver;
    if (dispatcher) {
        dispatcher->set_graphics_driver(driver);
    }
}

// Saved states.

namespace {

// Floor average of each of the first three bytes over b x b blocks; the
// fourth byte is opaque. Remainder rows and columns are dropped.
std::vector<u8> box_average(const u8 *pixels, int width, int height, int b, int &out_width, int &out_height) {
    out_width = width / b;
    out_height = height / b;
    std::vector<u8> out(static_cast<std::size_t>(out_width) * out_height * 4);
    const u64 area = static_cast<u64>(b) * b;
    for (int ty = 0; ty < out_height; ++ty) {
        for (int tx = 0; tx < out_width; ++tx) {
            u64 sum[3] = {0, 0, 0};
            for (int y = ty * b; y < (ty + 1) * b; ++y) {
                const u8 *row = pixels + (static_cast<std::size_t>(y) * width + tx * b) * 4;
                for (int x = 0; x < b; ++x) {
                    sum[0] += row[x * 4];
                    sum[1] += row[x * 4 + 1];
                    sum[2] += row[x * 4 + 2];
                }
            }
            u8 *dst = out.data() + (static_cast<std::size_t>(ty) * out_width + tx) * 4;
            for (int c = 0; c < 3; ++c) {
                dst[c] = static_cast<u8>(sum[c] / area);
            }
            dst[3] = 255;
        }
    }
    return out;
}

// A screen bitmap larger than this on either side is not a phone's.
constexpr double thumbnail_source_limit = 16384;
// The longer side of a thumbnail is at most this many pixels.
constexpr int thumbnail_side = 320;

} // namespace

// Leaves `info` without a picture whenever something is missing, and the save goes on regardless.
// Must be called without the kernel lock, which it takes itself.
void system_impl::capture_thumbnail(system::state_info &info) {
    drivers::graphics_driver *driver = graphics_driver.load();
    if (!kernel || !driver) {
        return;
    }
    epoc::screen_facts facts;
    bool described = false;
    {
        // Held only while the screen is described. The slower read of the bitmap happens after it
        // is released.
        const std::lock_guard<std::mutex> kernel_guard(kernel->kern_lock);
        auto *screens = dynamic_cast<epoc::screen_host *>(find_window_server(kernel.get()));
        described = screens && screens->describe_screen(-1, facts);
    }
    if (!described || !facts.bitmap) {
        return;
    }
    const double scaled_width = static_cast<double>(facts.mode_size.x) * facts.display_scale;
    const double scaled_height = static_cast<double>(facts.mode_size.y) * facts.display_scale;
    // Written as a negated conjunction so that NaN is refused too, every comparison with NaN being
    // false. The limits also keep the casts to int and the buffer size in range: 16384 x 16384 x 4
    // is 1 GiB.
    if (!(scaled_width >= 1 && scaled_height >= 1 && scaled_width <= thumbnail_source_limit &&
          scaled_height <= thumbnail_source_limit)) {
        return;
    }
    const int width = static_cast<int>(scaled_width);
    const int height = static_cast<int>(scaled_height);
    // Left uninitialised: the read writes every byte, and a screen-sized
    // buffer cleared first costs a fault per page before it.
    const auto pixels = std::make_unique_for_overwrite<u8[]>(static_cast<std::size_t>(width) * height * 4);
    if (!drivers::read_bitmap(driver, facts.bitmap, vec2(0, 0), vec2(width, height), 32, pixels.get())) {
        return;
    }
    // Rounded up so the longer side never exceeds the limit: 360 x 640 gives 959 / 320 = 2 and a
    // 180 x 320 picture, while 641 gives 3 and a side of 213.
    const int block = (std::max(width, height) + thumbnail_side - 1) / thumbnail_side;
    // A very thin screen would lose its short side entirely: 3 x 1000 needs blocks of 4, which
    // leaves no columns.
    if (width < block || height < block) {
        return;
    }
    int out_width = 0, out_height = 0;
    info.thumbnail =
        std::make_shared<std::vector<u8>>(box_average(pixels.get(), width, height, block, out_width, out_height));
    info.width = out_width;
    info.height = out_height;
}

// Needs the system mutex and the kernel lock held by the caller. All parts are gathered in locals
// and moved into `state` at the end, so a failure leaves it untouched.
kernel::snapshot_error system_impl::capture_state(session_state &state) {
    dispatch::host_state host;
    if (dispatcher) {
        host = dispatcher->save_host_state();
    }
    kernel::snapshot_error code = kernel::snapshot_error::none;
    auto snap = kernel->capture_snapshot(code);
    if (!snap) {
        // A missing snapshot must never be reported as success, so a code still at none becomes
        // unsupported.
        return code == kernel::snapshot_error::none ? kernel::snapshot_error::unsupported : code;
    }
    std::shared_ptr<dispatch::egl_snapshot> graphics;
    if (dispatcher && graphics_driver.load()) {
        graphics = dispatcher->save_graphics();
        if (!graphics) {
            return kernel::snapshot_error::unsupported;
        }
    }
    state.snapshot = std::move(snap);
    state.host = std::move(host);
    state.graphics = std::move(graphics);
    return kernel::snapshot_error::none;
}

// Adds up the kernel snapshot, the media buffers and the graphics copy. save_state() weighs this
// figure against the guests' memory budget.
u64 system_impl::state_bytes(const session_state &state) {
    u64 bytes = state.snapshot ? state.snapshot->memory_size() : 0;
    for (const auto &medium : state.host.medium_states) {
        bytes += medium.bytes.size();
    }
    if (state.graphics) {
        bytes += state.graphics->memory_size();
    }
    return bytes;
}

// Puts back only the dispatcher's side; the kernel's snapshot must have been restored before.
// Without a dispatcher there is nothing to do, and that counts as success.
bool system_impl::apply_state(const session_state &state) {
    if (!dispatcher) {
        return true;
    }
    dispatcher->restore_host_state(state.host, audio_driver);
    return !state.graphics || dispatcher->restore_graphics(*state.graphics);
}

// The caller holds the system mutex and the kernel lock. What can be refused is checked first,
// then the present session is captured, so a restore that fails halfway can be rolled back.
kernel::snapshot_error system_impl::load_snapshot(session_state state) {
    if (!state.snapshot) {
        return kernel::snapshot_error::stale;
    }
    // Asked before anything changes, so a refusal here costs the running session nothing.
    if (dispatcher && state.graphics && !dispatcher->can_restore(*state.graphics)) {
        return kernel::snapshot_error::objects_changed;
    }
    session_state backup;
    kernel::snapshot_error code = capture_state(backup);
    if (code != kernel::snapshot_error::none) {
        return code;
    }
    code = kernel->restore_snapshot(*state.snapshot);
    if (code != kernel::snapshot_error::none) {
        return code;
    }
    if (dispatcher) {
        dispatcher->restore_host_state(state.host, audio_driver);
        if (state.graphics && !dispatcher->restore_graphics(*state.graphics)) {
            LOG_ERROR(system, "The graphics state can't be restored, going back");
            // The way back follows the same order, kernel first and then host and graphics. Even
            // when it succeeds the load is reported as unsupported, since the requested state was
            // not reached.
            const bool back =
                kernel->restore_snapshot(*backup.snapshot) == kernel::snapshot_error::none && apply_state(backup);
            if (!back) {
                LOG_ERROR(system, "The state before the load can't be restored either");
            }
            return kernel::snapshot_error::unsupported;
        }
    }
    return kernel::snapshot_error::none;
}

// Pauses the system if needed, captures it, and appends the result to the list, dropping the
// oldest states if there are too many. Without a kernel or timer the answer stays busy.
kernel::snapshot_error system_impl::save_state() {
    system::state_info info;
    // Taken before any lock is held, since it locks the kernel itself.
    capture_thumbnail(info);

    const bool was_paused = paused;
    // Read before the own pause, so that the count afterwards reveals any other pause. From 4, the
    // own pause makes 5; if it is 5 at the end, the system is resumed, while 6 means somebody else
    // paused too.
    const s32 pauses_before = pause_count;
    if (!was_paused) {
        pause();
    }
    kernel::snapshot_error result = kernel::snapshot_error::busy;
    // Destroyed once every lock is released: a graphics copy submits to its driver.
    std::deque<saved_state> taken_out;
    {
        const std::lock_guard<std::mutex> guard(mutex);
        if (kernel && timing) {
            const std::lock_guard<std::mutex> kernel_guard(kernel->kern_lock);
            session_state state;
            result = capture_state(state);
            if (result == kernel::snapshot_error::none) {
                const u64 bytes = state_bytes(state);
                LOG_INFO(system, "State saved, {} KB", bytes / 1024);
                // An id is used up only by a successful capture.
                info.id = next_state_id++;
                info.time = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
                const std::lock_guard<std::mutex> states_guard(states_mutex);
                saved_states.push_back({std::move(state), std::move(info), bytes});
                // The copies are of what the guests hold, so the states stay
                // within the guests' total together, the newest always kept:
                // many states of a guest near its budget would take the
                // host's memory otherwise.
                const u64 budget = kernel->host_memory().limits().total;
                u64 held = 0;
                for (const auto &saved : saved_states) {
                    held += saved.bytes;
                }
                // Removes from the oldest end until both limits hold. With a capacity of 3, a
                // fourth state pushes out the first; with a budget of 100 and three states of 40,
                // the total of 120 falls to 80 after one is dropped.
                while (saved_states.size() > 1 &&
                       (saved_states.size() > state_capacity.load() || held > budget)) {
                    held -= saved_states.front().bytes;
                    taken_out.push_back(std::move(saved_states.front()));
                    saved_states.pop_front();
                }
            }
        }
    }
    // Someone else who paused meanwhile keeps the system paused.
    if (!was_paused && pause_count == pauses_before + 1) {
        unpause();
    }
    return result;
}

// Loads the state with this id and forgets the ones saved after it. An unknown id gives stale, and
// a failed load keeps the whole list. Pausing and resuming follow the same counting as in
// save_state().
kernel::snapshot_error system_impl::load_state(u64 id) {
    const bool was_paused = paused;
    const s32 pauses_before = pause_count;
    if (!was_paused) {
        pause();
    }
    kernel::snapshot_error result = kernel::snapshot_error::busy;
    std::deque<saved_state> taken_out;
    {
        const std::lock_guard<std::mutex> guard(mutex);
        if (kernel && timing) {
            const std::lock_guard<std::mutex> kernel_guard(kernel->kern_lock);
            std::optional<session_state> found;
            {
                const std::lock_guard<std::mutex> states_guard(states_mutex);
                for (const auto &saved : saved_states) {
                    if (saved.info.id == id) {
                        // Copied, not moved, so the state stays in the list and can be loaded
                        // again. The snapshot and graphics are shared pointers, and only the host
                        // state is really duplicated.
                        found = saved.state;
                        break;
                    }
                }
            }
            result = found ? load_snapshot(std::move(*found)) : kernel::snapshot_error::stale;
            if (result == kernel::snapshot_error::none) {
                // The states saved after the loaded one describe a future that is gone.
                take_states_after(id, taken_out);
            }
        }
    }
    if (!was_paused && pause_count == pauses_before + 1) {
        unpause();
    }
    return result;
}

// With ids 1, 2, 3 and 4, an id of 2 moves 3 and 4 into `out` and keeps 2 itself. The caller
// decides when the moved states are destroyed.
void system_impl::take_states_after(u64 id, std::deque<saved_state> &out) {
    const std::lock_guard<std::mutex> states_guard(states_mutex);
    auto it = std::find_if(saved_states.begin(), saved_states.end(),
                           [id](const saved_state &saved) { return saved.info.id == id; });
    if (it != saved_states.end()) {
        std::move(std::next(it), saved_states.end(), std::back_inserter(out));
        saved_states.erase(std::next(it), saved_states.end());
    }
}

void system_impl::drop_states_after(u64 id) {
    std::deque<saved_state> taken_out;
    take_states_after(id, taken_out);
    // Destroyed outside the lock: a graphics copy submits to its driver.
}

// Returns copies made under the list's lock, so the caller may keep them while states come and go.
std::vector<system::state_info> system_impl::list_states() {
    const std::lock_guard<std::mutex> states_guard(states_mutex);
    std::vector<system::state_info> infos;
    infos.reserve(saved_states.size());
    for (const auto &saved : saved_states) {
        infos.push_back(saved.info);
    }
    return infos;
}

// The list is emptied by a swap under the lock, and the states die with `moved` when the function
// returns, after the lock is released.
void system_impl::drop_states(bool release_graphics) {
    std::deque<saved_state> moved;
    {
        const std::lock_guard<std::mutex> states_guard(states_mutex);
        moved.swap(saved_states);
    }
    if (!release_graphics) {
        for (auto &saved : moved) {
            if (saved.state.graphics) {
                saved.state.graphics->driver = nullptr;
            }
        }
    }
}

// The handle.

system::system(system_create_components &comps)
    : impl(std::make_unique<system_impl>(this, comps)) {}

// Defined here, where system_impl is a complete type, as the deleter of std::unique_ptr requires.
system::~system() = default;

void system::startup() { impl->startup(); }

// The index is checked against the device list, and false is also returned if the device's ROM
// cannot be loaded.
bool system::set_device(u8 index) { return impl->reset(true, index); }

// Resets onto the current device, which -1 stands for.
bool system::reset() { return impl->reset(true, -1); }

void system::set_symbian_version_use(epocver ver) { impl->set_symbian_version_use(ver); }

void system::initialize_user_parties() { impl->initialize_user_parties(); }

bool system::loop() { return impl->loop(); }

bool system::pause() { return impl->pause(); }

bool system::unpause() { return impl->unpause(); }

// Ends the running slice early, so that the loop step reaches its reschedule.
void system::prepare_reschedule() {
    if (impl->cpu) {
        impl->cpu->stop();
    }
}

// The pointers returned by these getters stay owned by the system and may be null. startup()
// replaces kernel, core and timer, and each reset replaces memory and dispatcher, so they should
// be fetched again instead of being kept.
kernel_system *system::get_kernel_system() { return impl->kernel.get(); }
memory_system *system::get_memory_system() { return impl->memory.get(); }
io_system *system::get_io_system() { return impl->io.get(); }
ntimer *system::get_ntimer() { return impl->timing.get(); }
arm::core *system::get_cpu() { return impl->cpu.get(); }
disasm *system::get_disasm() { return impl->disassembler.get(); }
gdbstub *system::get_gdb_stub() { return impl->gdb_stub.get(); }
dispatch::dispatcher *system::get_dispatcher() { return impl->dispatcher.get(); }
device_manager *system::get_device_manager() { return impl->device_mgr.get(); }
manager::packages *system::get_packages() { return impl->packages.get(); }
manager::scripts *system::get_scripts() { return impl->scripts.get(); }
j2me::app_list *system::get_j2me_applist() { return impl->j2me_apps.get(); }
hle::lib_manager *system::get_lib_manager() { return impl->kernel ? impl->kernel->get_lib_manager() : nullptr; }
service::server *system::get_window_server() { return impl->winserv; }

config::state *system::get_config() { return impl->config; }
config::app_settings *system::get_app_settings() { return impl->app_settings; }
const system_neighbours *system::get_neighbours() const { return impl->neighbours; }
void system::set_config(config::state *conf) { impl->config = conf; }
drivers::graphics_driver *system::get_graphics_driver() { return impl->graphics_driver.load(); }
drivers::audio_driver *system::get_audio_driver() { return impl->audio_driver; }
drivers::sensor_driver *system::get_sensor_driver() { return impl->sensor_driver; }
void system::set_graphics_driver(drivers::graphics_driver *driver) { impl->set_graphics_driver(driver); }
void system::set_audio_driver(drivers::audio_driver *driver) { impl->audio_driver = driver; }
void system::set_sensor_driver(drivers::sensor_driver *driver) { impl->sensor_driver = driver; }
void system::set_debugger(debugger_base *debugger) { impl->debugger = debugger; }
::arm_emulator_type system::get_cpu_executor_type() { return impl->cpu_type; }
// Takes effect at the next startup(), which is where the core is created.
void system::set_cpu_executor_type(::arm_emulator_type type) { impl->cpu_type = type; }

loader::rom *system::get_rom_info() { return &impl->rom; }

// Answers epoc94 until startup() has made a kernel.
epocver system::get_symbian_version_use() const {
    return impl->kernel ? static_cast<epocver>(impl->kernel->get_epoc_version()) : epocver::epoc94;
}

int system::get_system_language() const { return impl->kernel ? impl->kernel->get_current_language() : -1; }

// Changes the running kernel only. The settings are untouched, so the next reset goes back to the
// configured language.
void system::set_system_language(int lang) {
    if (impl->kernel) {
        impl->kernel->set_current_language(lang);
    }
}

void system::validate_current_device() { impl->io->validate_for_host(); }

// Leaves no record in device_drive_mounts, so a reset does not move this mount to another device's
// folder.
void system::mount(drive_number drv, drive_media media, const std::string &host_path_text, u32 attributes) {
    impl->io->mount_physical_path(drv, media, attributes, host_path(host_path_text));
}

// Each drive is tried on its own; one that fails does not keep the others from being mounted.
void system::mount_device_drives() {
    for (drive_number drv : DEVICE_DRIVES) {
        impl->mount_device_drive(drv);
    }
}

bool system::mount_device_drive(drive_number drv) { return impl->mount_device_drive(drv); }

std::string system::get_device_drive_path(drive_number drv) { return impl->get_device_drive_path(drv); }

bool system::rescan_devices(drive_number drv) { return impl->rescan_devices(drv); }

s32 system::install_package(const std::u16string &host_path_text, drive_number drv) {
    if (!impl->packages) {
        return -1;
    }
    return impl->packages->install_package(host_path_text, drv, {}, {}, false, false);
}

int system::install_ngage_game_card(const std::string &card, card_name_callback on_name,
    card_progress_callback progress) {
    const auto path = host_path::try_from_utf8(card);
    if (!path) {
        return ngage_card_not_installed;
    }
    // Qualified with the namespace, because the plain name would find this member function instead
    // of the free one.
    return tavrin::install_ngage_game_card(impl->card_context(), *path, on_name, progress);
}

int system::mount_game_zip(drive_number drv, drive_media media, const std::string &archive, u32 attributes,
    card_progress_callback progress, std::function<bool()> cancel) {
    const auto path = host_path::try_from_utf8(archive);
    if (!path) {
        return ngage_mount_unreadable;
    }
    return tavrin::mount_game_zip(impl->card_context(), drv, media, *path, attributes, progress, cancel);
}

bool system::get_ngage_game_info_mounted(apa_app_registry &registration) {
    return tavrin::get_ngage_game_info_mounted(impl->card_context(), registration);
}

// D: for S80 and UIQ 3 devices and E: for the others, including when no device is current.
drive_number system::get_default_install_drive() {
    return (is_s80_device_active() || is_uiq_3_device_active()) ? drive_d : drive_e;
}

bool system::is_s80_device_active() {
    device *dev = impl->device_mgr->get_current();
    return dev && dev->is_s80();
}

// Recognised by its version together with a library on Z:, so the ROM files must be mounted for
// this to be true. The UIQ 3 test works alike with its own version and path.
bool system::is_uiq_2_device_active() {
    return get_symbian_version_use() == epocver::epoc70 && impl->kernel &&
           impl->io->exist(guest_path(std::u16string(u"Z:\\System\\Libs\\qikctl.dll")));
}

bool system::is_uiq_3_device_active() {
    return get_symbian_version_use() == epocver::epoc91 && impl->kernel &&
           impl->io->exist(guest_path(std::u16string(u"Z:\\sys\\bin\\qikctl.dll")));
}

// The first group filed for a category wins. If the slot is taken, `hal` is not moved from and the
// caller still owns it.
void system::add_new_hal(u32 category, std::unique_ptr<epoc::hal> &hal) {
    auto &slot = impl->hals[category];
    if (!slot) {
        slot = std::move(hal);
    }
}

epoc::hal *system::get_hal(u32 category) {
    auto it = impl->hals.find(category);
    return it == impl->hals.end() ? nullptr : it->second.get();
}

// Callbacks survive resets and run at the end of each successful one. The returned id is what
// removal needs.
std::size_t system::add_system_reset_callback(system_reset_callback cb) { return impl->reset_callbacks.add(cb); }

bool system::remove_system_reset_callback(std::size_t id) { return impl->reset_callbacks.remove(id); }

// Only raises a flag and ends the current slice; whoever drives the loop has to ask should_exit().
// startup() and resets lower the flag again.
void system::request_exit() {
    if (impl->cpu) {
        impl->cpu->stop();
    }
    impl->exit_requested = true;
}

bool system::should_exit() const { return impl->exit_requested; }

// Spawns a process and starts it at once. False if there is no kernel, the path is not valid
// UTF-16, or the process could not be created.
bool system::load(const std::u16string &path, const std::u16string &command_line) {
    if (!impl->kernel) {
        return false;
    }
    auto gp = guest_path::try_from_utf16(path);
    if (!gp) {
        return false;
    }
    kernel::process *pr = impl->kernel->spawn_new_process(*gp, command_line, 0, 0, nullptr);
    if (!pr) {
        return false;
    }
    pr->run();
    return true;
}

kernel::snapshot_error system::save_state() { return impl->save_state(); }

kernel::snapshot_error system::load_state(u64 id) { return impl->load_state(id); }

std::vector<system::state_info> system::list_states() { return impl->list_states(); }

void system::drop_states_after(u64 id) { impl->drop_states_after(id); }

// Both 0 and 1 give 1, since the newest state is always kept. A lower capacity removes nothing by
// itself; the next save trims the list.
void system::set_state_capacity(u64 n) { impl->state_capacity = n < 2 ? 1 : n; }

// The number of pauses made so far, not how many are still in force; is_paused() tells whether the
// system is paused now.
s32 system::get_pause_count() const { return impl->pause_count; }

bool system::is_paused() const { return impl->paused; }

} // namespace tavrin
