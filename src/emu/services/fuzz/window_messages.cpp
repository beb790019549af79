// Messages to the window server from a hostile client: command buffers for
// groups, windows, graphics contexts (with the font and bitmap server's
// fonts and bitmaps, and bitmap records in the ROM), event and redraw
// requests, over sessions that close, reset and load saved states between
// them; the redraw tick runs as time passes. Nothing may write into the ROM.
#include "host_drives.h"
#include "message_world.h"

#include "../tests/rom_bitmaps.h"

#include <services/fbs/fbs.h>
#include <services/window/window.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

using namespace tavrin;

namespace {

msg_fuzz::drives host;
msg_fuzz::null_driver driver;
// Records at the ROM addresses the window and bitmap servers resolve
// bitmap handles by, each world's; mapped again after every reset.
std::map<const kernel_system *, std::unique_ptr<test::rom_bitmaps>> roms;
test::rom_bitmaps &rom_of(const msg_fuzz::world &w) { return *roms.at(w.kern.get()); }

msg_fuzz::family window_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 13};
    f.prepare = [](msg_fuzz::world &w) {
        host.rom_files = msg_fuzz::add_rom_font;
        host.prepare(w.kern.get());
        auto &rom = roms[w.kern.get()];
        rom = std::make_unique<test::rom_bitmaps>(
            w.kern.get(),
            std::vector<test::rom_bitmap_shape>{{vec2(16, 16), epoc::display_mode_color64k},
                                               {vec2(8, 8), epoc::display_mode_color16mu},
                                               {vec2(12, 4), epoc::display_mode_color256}},
            false);
        if (msg_fuzz::tracing()) {
            for (const address at : rom->records()) {
                std::fprintf(stderr, "ROM bitmap record at 0x%08X\n", at);
            }
        }
    };
    f.before_reset = [](msg_fuzz::world &w) {
        if (!rom_of(w).unchanged()) {
            std::fprintf(stderr, "message fuzzer: a server wrote into the ROM\n");
            std::abort();
        }
    };
    f.enter = [](msg_fuzz::world &, u8) { host.lay_out(); };
    f.start = [](msg_fuzz::world &w, u8) {
        if (!rom_of(w).map()) {
            msg_fuzz::setup_failed("the ROM does not map");
        }
        auto *ws = w.add_server<window_server>(nullptr, [] { return static_cast<drivers::graphics_driver *>(&driver); });
        w.add_server<fbs_server>(nullptr);
        // The screens and their buffers, as the first client's request
        // makes them: part of the start.
        ws->do_base_init();
    };
    return f;
}

const msg_fuzz::family family = window_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_on_drives(family, host, data, size);
}
