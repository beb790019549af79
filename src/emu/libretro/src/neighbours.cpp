/*
 * Builds the table of functions through which a system reaches its subsystems: debugger stub,
 * packages, dispatcher, scripts, services and the host's dialogs. Each entry passes its arguments
 * on to the real implementation, and a caller may replace entries in the table it gets back before
 * using it. The lambdas capture nothing, so the table stays usable after this function returns.
 */
#include <libretro/emulator.h>
#include <libretro/host_ui.h>

#include <dispatch/dispatcher.h>
#include <gdbstub/stub.h>
#include <j2me/applist.h>
#include <ldd/neighbours.h>
#include <package/manager.h>
#include <scripting/manager.h>
#include <services/applist/aif.h>
#include <services/init.h>
#include <services/window/window.h>

namespace tavrin::libretro {

system_neighbours make_system_neighbours() {
    system_neighbours n;
    n.make_gdb_stub = [](const config::state *conf) { return make_gdb_stub(conf); };
    n.make_packages = [](io_system *io, config::state *conf, drive_number registry) {
        return manager::make_packages(io, conf, registry);
    };
    n.make_dispatcher = [](kernel_system *kern, ntimer *timing) { return dispatch::make_dispatcher(kern, timing); };
    n.register_functions = [](kernel_system *kern, dispatch::dispatcher *disp) {
        dispatch::libraries::register_functions(kern, disp);
    };
    n.make_scripts = [](system *sys) { return manager::make_scripts(sys); };
    n.make_j2me_list = [](const config::state &conf) { return j2me::make_app_list(conf); };
    n.init_services = [](system *sys) { service::init_services(sys); };
    n.init_services_post_bootup = [](system *sys) { service::init_services_post_bootup(sys); };
    n.screen_size = &window_server_screen_size;
    n.read_aif_registration = [](common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
                                  language lang) { return read_registeration_info_aif(stream, reg, drive, lang); };
    n.show_yes_no_dialog = drivers::ui::show_yes_no_dialog;
    n.open_input_view = drivers::ui::open_input_view;
    n.close_input_view = drivers::ui::close_input_view;
    // Comes last, on a table whose other entries are already set, so whatever it writes to n is
    // what the caller receives.
    ldd::add_to_neighbours(n);
    return n;
}

} // namespace tavrin::libretro
