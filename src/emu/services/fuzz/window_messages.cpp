// Messages to the window server from a hostile client: command buffers for
// groups, windows, graphics contexts (with the font and bitmap server's
// fonts and bitmaps), event and redraw requests, over sessions that close,
// reset and load saved states between them; the redraw tick runs as time
// passes.
#include "host_drives.h"
#include "message_world.h"

#include <services/fbs/fbs.h>
#include <services/window/window.h>

using namespace tavrin;

namespace {

msg_fuzz::drives host;
msg_fuzz::null_driver driver;

msg_fuzz::family window_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 13};
    f.prepare = [](msg_fuzz::world &w) {
        host.rom_files = msg_fuzz::add_rom_font;
        host.prepare(w.kern.get());
    };
    f.start = [](msg_fuzz::world &w, u8) {
        host.lay_out();
        w.add_server<window_server>(nullptr, [] { return static_cast<drivers::graphics_driver *>(&driver); });
        w.add_server<fbs_server>(nullptr);
    };
    return f;
}

const msg_fuzz::family family = window_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_on_drives(family, host, data, size);
}
