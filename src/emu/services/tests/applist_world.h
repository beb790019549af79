#pragma once

// A system over one of the test kit's devices written into a temporary data
// directory, with the real service creation, reset and its drives mounted
// as the front end mounts them.

#include <support/config_test_support.h>
#include <services/applist/applist.h>
#include <services/init.h>
#include <services/window/window.h>

#include <config/config.h>
#include <guestkit/built_programs.h>
#include <guestkit/device.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <system/neighbours.h>
#include <system/system.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavrin::applist_test {

// Skips without the cross compiler; fails when the build should have made
// the preset's programs and did not.
#define REQUIRE_KIT(preset) \
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, ::tavrin::guestkit::device_program_files({preset}))

struct world {
    test::data_dir dir;
    config::state conf;
    system_neighbours neighbours;
    std::unique_ptr<tavrin::system> sys;
    bool ready = false;

    // Reset onto the device, then C: to E: and Z: mounted after it, as the
    // front end does: the server made by that reset saw none of them.
    explicit world(const std::string &preset)
        : world(guestkit::device_preset(preset)) {}

    // A kit device changed by the test; `add_files` runs on the written data
    // directory before the system starts.
    explicit world(const guestkit::device_spec &plan,
        const std::function<void(const std::string &root)> &add_files = {},
        const std::function<void(config::state &)> &configure = {}) {
        guestkit::write_device(plan, dir.path(), TAVRIN_GUEST_DIR);
        if (add_files) {
            add_files(dir.path());
        }
        conf.data_storage = host_path(dir.path());
        // Without guest threads the scheduler must not sleep on its idle event.
        conf.cpu_load_save = false;
        if (configure) {
            configure(conf);
        }
        neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
        neighbours.init_services_post_bootup = [](tavrin::system *s) { service::init_services_post_bootup(s); };
        neighbours.screen_size = [](service::server *ws, int n) { return window_server_screen_size(ws, n); };
        system_create_components comps;
        comps.conf = &conf;
        comps.cache_folder = dir.path() + "/cache/";
        comps.neighbours = &neighbours;
        sys = std::make_unique<tavrin::system>(comps);
        sys->startup();
        ready = sys->set_device(0);
        if (ready) {
            sys->mount_device_drives();
            sys->mount(drive_z, drive_media::rom, dir.path() + "/drives/z/", 0x18);
        }
    }
    ~world() { sys.reset(); }

    world(const world &) = delete;
    world &operator=(const world &) = delete;

    kernel_system *kern() { return sys->get_kernel_system(); }

    // Servers under this exact name.
    int count_servers(const std::string &name) {
        int n = 0;
        for (const auto &obj : kern()->list(kernel::object_type::server)) {
            n += obj->full_name() == name;
        }
        return n;
    }
    applist_server *applist() {
        const std::string name = get_app_list_server_name_by_epocver(sys->get_symbian_version_use());
        for (const auto &obj : kern()->list(kernel::object_type::server)) {
            if (obj->full_name() == name) {
                return dynamic_cast<applist_server *>(obj.get());
            }
        }
        return nullptr;
    }
    std::string host_drive(char letter) { return dir.path() + "/drives/" + std::string(1, letter); }

    // What the front end does when it registers its screen callbacks before
    // the first frame: the window server's screens and buffers exist before
    // any guest program asks for them.
    window_server *start_screens() {
        auto *ws = dynamic_cast<window_server *>(sys->get_window_server());
        if (ws) {
            ws->do_base_init_from_host_thread();
        }
        return ws;
    }
};

} // namespace tavrin::applist_test
