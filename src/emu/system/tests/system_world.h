#pragma once

// A system over the test kit's devices written into a temporary data
// directory, with fake neighbours that record what the system asks of them.

#include <system/neighbours.h>
#include <system/system.h>

#include <config/app_settings.h>
#include <config/config.h>
#include <support/config_test_support.h>
#include <guestkit/built_programs.h>
#include <guestkit/device.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/server.h>
#include <kernel/thread.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::system_test {

// What the fakes saw, in order.
struct journal {
    std::vector<std::string> calls;
    bool has(const std::string &call) const {
        for (const auto &c : calls) {
            if (c == call) {
                return true;
            }
        }
        return false;
    }
    int count(const std::string &call) const {
        int n = 0;
        for (const auto &c : calls) {
            n += c == call;
        }
        return n;
    }
};

struct fake_packages : manager::packages {
    journal *log;
    s32 result = 7;
    std::u16string last_path;
    drive_number last_drive = drive_a;
    // The bytes of the file the last install was given, read while it ran;
    // empty when it could not be read.
    std::string last_bytes;
    // Registry entries by UID, answered in ascending order; an install that
    // succeeds adds those of `registers`.
    std::vector<u32> uids;
    std::vector<u32> registers;
    // The executables' secure ids of index 0 of each package.
    std::map<u32, std::vector<u32>> executables;

    explicit fake_packages(journal *j)
        : log(j) {}

    s32 install_package(const std::u16string &host_path, drive_number drv, progress_callback progress,
        cancel_callback cancel, bool silent, bool skip_checks) override {
        log->calls.push_back("install");
        last_path = host_path;
        last_drive = drv;
        std::ifstream in(std::filesystem::path(host_path), std::ios::binary);
        last_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (result == 0) {
            uids.insert(uids.end(), registers.begin(), registers.end());
        }
        return result;
    }
    void load_registries() override { log->calls.push_back("load_registries"); }
    void migrate_legacy_registries() override {}
    std::vector<u32> installed_uids() const override {
        std::vector<u32> sorted = uids;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::optional<std::vector<u32>> package_sids(u32 uid, s32 index) override {
        const auto it = executables.find(uid);
        if (index != 0 || it == executables.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

struct fake_gdbstub : gdbstub {
    journal *log;
    bool listens = true;
    bool enabled = false;
    bool connected = false;
    bool halted = false;
    bool stepping = false;

    explicit fake_gdbstub(journal *j)
        : log(j) {}

    bool init(kernel_system *, io_system *) override {
        log->calls.push_back("gdb_init");
        return listens;
    }
    void toggle_server(bool on) override { enabled = on; }
    bool is_server_enabled() const override { return enabled; }
    bool is_connected() const override { return connected; }
    void handle_packet() override { log->calls.push_back("gdb_packet"); }
    bool get_cpu_halt_flag() const override { return halted; }
    bool get_cpu_step_flag() const override { return stepping; }
    void break_exec(bool) override { log->calls.push_back("gdb_break_exec"); }
    void send_trap_gdb(kernel::thread *, int signal, const char *) override {
        log->calls.push_back("gdb_trap " + std::to_string(signal));
    }
};

// A graphics copy that says, when it goes, whether it still had its driver.
struct fake_graphics_copy : dispatch::egl_snapshot {
    journal *log;
    explicit fake_graphics_copy(journal *j)
        : log(j) {}
    ~fake_graphics_copy() override {
        log->calls.push_back(driver ? "graphics_copy_freed" : "graphics_copy_abandoned");
    }
};

struct fake_dispatcher : dispatch::dispatcher {
    journal *log;
    drivers::graphics_driver *driver = nullptr;
    // Saved states: refuse every graphics copy, or fail the next n restores.
    bool refuse_restore = false;
    int failing_graphics_restores = 0;

    explicit fake_dispatcher(journal *j)
        : log(j) {}
    ~fake_dispatcher() override { log->calls.push_back("dispatcher_gone"); }
    void flush_pending_teardown() override { log->calls.push_back("flush"); }
    void set_graphics_driver(drivers::graphics_driver *d) override { driver = d; }
    void shutdown(drivers::graphics_driver *) override { log->calls.push_back("dispatcher_shutdown"); }

    dispatch::host_state save_host_state() override {
        log->calls.push_back("save_host_state");
        return {};
    }
    void restore_host_state(const dispatch::host_state &, drivers::audio_driver *) override {
        log->calls.push_back("restore_host_state");
    }
    std::shared_ptr<dispatch::egl_snapshot> save_graphics() override {
        auto copy = std::make_shared<fake_graphics_copy>(log);
        copy->driver = driver;
        return copy;
    }
    bool can_restore(const dispatch::egl_snapshot &) override { return !refuse_restore; }
    bool restore_graphics(const dispatch::egl_snapshot &) override {
        log->calls.push_back("restore_graphics");
        if (failing_graphics_restores > 0) {
            --failing_graphics_restores;
            return false;
        }
        return true;
    }
};

struct fake_scripts : manager::scripts {
    journal *log;
    explicit fake_scripts(journal *j)
        : log(j) {}
    void import_all_modules() override { log->calls.push_back("import_all_modules"); }
    bool last_breakpoint_hit(kernel::thread *) override { return false; }
    void reset_breakpoint_hit(arm::core *, kernel::thread *) override {}
};

// A host server under the window server's name, so the system finds it; it
// describes the screen the world holds.
struct fake_winserv : service::server, epoc::screen_host {
    const epoc::screen_facts *facts;

    fake_winserv(kernel_system *kern, tavrin::system *sys, const std::string &name,
        const epoc::screen_facts *screen = nullptr)
        : service::server(kern, sys, nullptr, name, true, false, service::share_mode::share_global)
        , facts(screen) {}

    bool describe_screen(int, epoc::screen_facts &out) override {
        if (!facts) {
            return false;
        }
        out = *facts;
        return true;
    }
    epoc::display_mode_facts describe_display_mode(s32) override { return {32, 1 << 24, false}; }
    void map_screen_buffer(int) override {}
    void present_screen_buffer(int, const rect *, std::size_t) override {}
};

// Skips without the cross compiler; fails when the build should have made
// the programs of the kit's devices and did not.
#define REQUIRE_GUEST_PROGRAMS() \
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, ::tavrin::guestkit::device_program_files({"epoc94", "epoc80"}))

struct world_options {
    std::vector<std::string> presets = {"epoc94"};
    bool fakes = true;
    bool winserv = true;
};

// The data directory holds the devices of the presets; devices.yml lists
// them all, in that order.
struct world {
    test::data_dir dir;
    config::state conf;
    journal log;
    system_neighbours neighbours;
    fake_packages *packages = nullptr;
    fake_gdbstub *gdb = nullptr;
    fake_dispatcher *dispatcher = nullptr;
    std::pair<int, int> screen{240, 320};
    // What the window server tells of its screen.
    epoc::screen_facts screen_facts;
    static constexpr u32 screen_buffer_size = 32 + 240 * 320 * 4;
    kernel::chunk *screen_buffer = nullptr;
    // Read from the data directory's compat folder when the system is made.
    std::unique_ptr<config::app_settings> app_settings;
    std::unique_ptr<tavrin::system> sys;

    explicit world(world_options opts = {}) {
        std::string yml;
        for (const auto &preset : opts.presets) {
            const std::string staging = dir.path() + "/staging-" + preset;
            guestkit::write_device(guestkit::device_preset(preset), staging, TAVRIN_GUEST_DIR);
            std::filesystem::copy(staging, dir.path(),
                std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
            yml += read(staging + "/devices.yml");
            std::filesystem::remove_all(staging);
        }
        write(dir.path() + "/devices.yml", yml);
        conf.data_storage = host_path(dir.path());
        // Without guest threads the scheduler must not sleep on its idle event.
        conf.cpu_load_save = false;
        if (opts.fakes) {
            neighbours.make_packages = [this](io_system *, config::state *, drive_number) {
                auto p = std::make_unique<fake_packages>(&log);
                packages = p.get();
                return p;
            };
            neighbours.make_gdb_stub = [this](const config::state *) {
                auto g = std::make_unique<fake_gdbstub>(&log);
                gdb = g.get();
                return g;
            };
            neighbours.make_dispatcher = [this](kernel_system *, ntimer *) {
                log.calls.push_back("make_dispatcher");
                auto d = std::make_unique<fake_dispatcher>(&log);
                dispatcher = d.get();
                return d;
            };
            neighbours.make_scripts = [this](tavrin::system *) { return std::make_unique<fake_scripts>(&log); };
            const bool winserv = opts.winserv;
            neighbours.init_services = [this, winserv](tavrin::system *s) {
                log.calls.push_back("init_services");
                if (winserv) {
                    kernel_system *k = s->get_kernel_system();
                    k->create<fake_winserv>(s, get_winserv_name_by_epocver(s->get_symbian_version_use()),
                                            &screen_facts);
                    // The screen buffer the kit's screen program fills.
                    screen_buffer = k->create<kernel::chunk>(k->get_memory_system(), nullptr, "ScreenBuffer0", 0,
                        screen_buffer_size, screen_buffer_size, prot::read_write, kernel::chunk_type::normal,
                        kernel::chunk_access::io_mapping, kernel::chunk_attrib::none, 0xFF);
                    // Held as the window server holds it, past the client's handle.
                    screen_buffer->increase_access_count();
                }
            };
            neighbours.init_services_post_bootup = [this](tavrin::system *) { log.calls.push_back("post_bootup"); };
            neighbours.register_functions = [this](kernel_system *, dispatch::dispatcher *) {
                log.calls.push_back("register_functions");
            };
            neighbours.screen_size = [this](service::server *, int) { return screen; };
        }
        make_system();
    }

    void make_system() {
        sys.reset();
        app_settings = std::make_unique<config::app_settings>(&conf);
        system_create_components comps;
        comps.conf = &conf;
        comps.app_settings = app_settings.get();
        comps.cache_folder = dir.path() + "/cache/";
        comps.neighbours = &neighbours;
        sys = std::make_unique<tavrin::system>(comps);
    }

    ~world() { sys.reset(); }

    world(const world &) = delete;
    world &operator=(const world &) = delete;

    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void write(const std::string &path, const std::string &text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    kernel_system *kern() { return sys->get_kernel_system(); }
    device_manager *devices() { return sys->get_device_manager(); }

    // Z: over the device's ROM folders, as the front end mounts it.
    void mount_rom_drive() {
        sys->mount(drive_z, drive_media::rom, dir.path() + "/drives/z/", 0x18);
    }
};

} // namespace tavrin::system_test
