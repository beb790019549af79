// Messages to the UI servers from a hostile client: the application UI and
// its out-of-memory and Eikon servers, views, icons, skins and notifiers
// with their plugins, beside the window server and the font and bitmap
// server they reach, over the drives of host_drives.h laid anew for every
// input.
#include "host_drives.h"
#include "message_world.h"

#include <services/fbs/fbs.h>
#include <services/notifier/notifier.h>
#include <services/ui/appserver/appserver.h>
#include <services/ui/cap/oom_app.h>
#include <services/ui/eikappui/eikappui.h>
#include <services/ui/icon/icon.h>
#include <services/ui/skin/server.h>
#include <services/ui/view/view.h>
#include <services/window/window.h>

using namespace tavrin;

namespace {

constexpr u32 own_sid = 0x100039E3;
// What the drives hold at every start: the family's files as laid out.
constexpr u64 laid_out_drives = 1;

msg_fuzz::drives host;
msg_fuzz::null_driver driver;

void lay_out_vouched() {
    host.io.drives_unvouched();
    host.lay_out();
    host.io.vouch_for_drives(laid_out_drives);
}

msg_fuzz::family ui_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 6, 9, 13};
    f.prepare = [](msg_fuzz::world &w) {
        host.writable_files = [](const msg_fuzz::drives &d) { d.write("drives/c/data/f.txt", "data"); };
        host.rom_files = msg_fuzz::add_rom_font;
        host.prepare(w.kern.get());
    };
    // The drives as at every start from the device reset on: the clients'
    // threads and the servers' starts look for the same missing files each
    // time, and the answers they found before serve again until something
    // changes the drives.
    f.wiped = [](msg_fuzz::world &) { lay_out_vouched(); };
    f.enter = [](msg_fuzz::world &w, u8 choice) {
        // Laid out on the host, behind the io system's back.
        host.io.drives_unvouched();
        host.lay_out();
        w.set_client(choice, own_sid);
    };
    f.start = [](msg_fuzz::world &w, u8) {
        // Just laid out again.
        host.io.vouch_for_drives(laid_out_drives);
        w.add_server<app_ui_based_server>(nullptr, 0x1234, 0xABCD);
        w.add_server<eikappui_server>(nullptr);
        auto *oom = w.add_server<oom_ui_app_server>(nullptr);
        w.add_server<view_server>(nullptr);
        w.add_server<akn_icon_server>(nullptr);
        w.add_server<akn_skin_server>(nullptr);
        w.add_server<notifier_server>(nullptr);
        auto *ws = w.add_server<window_server>(nullptr, [] { return static_cast<drivers::graphics_driver *>(&driver); });
        w.add_server<fbs_server>(nullptr);
        // The screens and their buffers, as the first client's request
        // makes them: part of the start.
        ws->do_base_init();
        // Its state keepers, which the first request that needs them makes
        // with properties of their own: made by an input, those would
        // refuse the start's load and every such input rebuild the world.
        oom->get_sgc_server();
    };
    // The first connections are made: from here inputs change the drives.
    f.connected = [](msg_fuzz::world &) { host.io.drives_unvouched(); };
    return f;
}

const msg_fuzz::family family = ui_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_on_drives(family, host, data, size);
}
