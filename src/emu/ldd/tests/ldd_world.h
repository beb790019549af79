#pragma once

// The system tests' world with the HAL and the drivers handed to it and the
// real window server recording its screen-buffer presents (or none), reset onto one of the kit's devices. Host
// calls go through the kernel's hooks for a spawned process that does not
// run, with a scratch chunk of its own for their guest records.

#include "system_world.h"

#include <ldd/neighbours.h>
#include <services/window/window.h>

#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <mem/mem.h>

#include <cstring>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::ldd_test {

// A UIQ 3 kit device: epoc91 with \sys\bin\qikctl.dll in its ROM.
inline guestkit::device_spec uiq3_device() {
    guestkit::device_spec d = guestkit::device_preset("epoc94");
    d.platver = "epoc91";
    d.firmware_code = "SYN-91";
    d.model = "Synthetic UIQ 3";
    d.programs = {{"hal_v94.e32", "", "hal94.exe", 0xE000100C}};
    d.shortcut_program = "hal94.exe";
    d.rom_files = {{"\\sys\\bin\\qikctl.dll", {'U', 'I', 'Q'}}};
    return d;
}

// The real window server, keeping every screen-buffer present it is asked
// for (screen and rectangles) before doing it.
class recording_window_server : public window_server {
public:
    struct present {
        int screen;
        std::vector<rect> rects;
    };
    std::vector<present> presents;

    using window_server::window_server;
    void present_screen_buffer(int n, const rect *rects, std::size_t count) override {
        presents.push_back({n, std::vector<rect>(rects, rects + count)});
        window_server::present_screen_buffer(n, rects, count);
    }
};

struct ldd_options {
    std::vector<std::string> presets = {"epoc94"};
    bool winserv = true;
    // Kit programs copied onto C: as (image in the guest folder, phone name).
    std::vector<std::pair<std::string, std::string>> programs = {};
    // A device of the test's own, listed after the presets.
    std::optional<guestkit::device_spec> extra = std::nullopt;
    int device = 0;
};

struct ldd_world : system_test::world {
    bool ready = false;
    kernel::process *pr = nullptr;
    kernel::chunk *scratch = nullptr;
    address scratch_base = 0;

    explicit ldd_world(const ldd_options &opts = {})
        : world(system_test::world_options{opts.presets, true, false}) {
        ldd::add_to_neighbours(neighbours);
        const bool winserv = opts.winserv;
        neighbours.init_services = [winserv](tavrin::system *s) {
            if (winserv) {
                s->get_kernel_system()->create<recording_window_server>(s);
            }
        };
        neighbours.screen_size = &window_server_screen_size;
        for (const auto &[image, name] : opts.programs) {
            const auto folder = std::filesystem::path(dir.path()) / "drives" / "c" / "sys" / "bin";
            std::filesystem::create_directories(folder);
            std::filesystem::copy_file(std::string(TAVRIN_GUEST_DIR) + "/" + image, folder / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        if (opts.extra) {
            const std::string staging = dir.path() + "/staging-extra";
            const std::string listed = read(dir.path() + "/devices.yml");
            guestkit::write_device(*opts.extra, staging, TAVRIN_GUEST_DIR);
            std::filesystem::copy(staging, dir.path(), std::filesystem::copy_options::recursive |
                                                           std::filesystem::copy_options::overwrite_existing);
            write(dir.path() + "/devices.yml", listed + read(staging + "/devices.yml"));
            std::filesystem::remove_all(staging);
            make_system();
        }
        sys->startup();
        ready = sys->set_device(static_cast<u8>(opts.device));
        if (ready) {
            sys->mount_device_drives();
            mount_rom_drive();
        }
    }

    // A process to make host calls for, with a page of scratch memory.
    bool make_caller(const std::u16string &program) {
        auto path = guest_path::try_from_utf16(program);
        pr = path ? kern()->spawn_new_process(*path, u"", 0, 0, nullptr) : nullptr;
        if (!pr) {
            return false;
        }
        scratch = kern()->create<kernel::chunk>(kern()->get_memory_system(), pr, "scratch", 0, 0x2000, 0x2000,
                                                prot::read_write, kernel::chunk_type::normal,
                                                kernel::chunk_access::local, kernel::chunk_attrib::none);
        scratch_base = scratch ? scratch->base(pr) : 0;
        return scratch_base != 0 && scratch->host_base();
    }

    u8 *host(address at) { return static_cast<u8 *>(scratch->host_base()) + (at - scratch_base); }
    u32 word(address at) {
        u32 v = 0;
        std::memcpy(&v, host(at), 4);
        return v;
    }
    void put(address at, u32 v) { std::memcpy(host(at), &v, 4); }
    void put_words(address at, const std::vector<u32> &words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            put(at + static_cast<address>(4 * i), words[i]);
        }
    }

    int hal(u32 category, u32 function, address a1, address a2 = 0) {
        return kern()->neighbours().do_hal(category, function, pr, a1, a2);
    }
    int hal_attribute(u32 key, address out) { return kern()->neighbours().do_hal_by_data_num(key, pr, out); }

    window_server *winserv() {
        return dynamic_cast<window_server *>(sys->get_window_server());
    }
    // What the window server was asked to present; null without one.
    recording_window_server *screen_host() {
        return dynamic_cast<recording_window_server *>(sys->get_window_server());
    }
};

} // namespace tavrin::ldd_test
