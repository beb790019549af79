// Messages to the application list, the SIS registry and the central
// repository from a hostile client, with or without capabilities: listings,
// registrations, recognitions and notifications, package queries and
// subsessions, repositories opened, changed, watched and committed, over
// the drives of host_drives.h laid anew for every input.
#include "../tests/applist_records.h"
#include "host_drives.h"
#include "message_world.h"

#include <services/applist/applist.h>
#include <services/centralrepo/centralrepo.h>
#include <services/sisregistry/sisregistry.h>

#include <config/config.h>
#include <guestkit/device.h>
#include <package/manager.h>
#include <package/registry.h>
#include <utils/device.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

using applist_test::app;

// The family's hooks split the work by lifetime: prepare describes the drives and makes the device
// manager once for the run, enter lays the drives out and sets the client, and start adds the
// three servers with their starting data. The servers are given plain pointers to the objects
// below, which therefore live at namespace scope.
constexpr u32 own_sid = 0x100039E3;

msg_fuzz::drives host;
config::state conf;
// Made by the first prepare and then shared by the worlds. It holds a pointer to conf, which is
// declared before it and so destroyed after it.
std::unique_ptr<device_manager> devices;
// Each world's, for its package registry server.
std::map<const msg_fuzz::world *, std::unique_ptr<manager::package_registry>> packages;

msg_fuzz::family apps_family() {
    msg_fuzz::family f;
    f.versions = {12, 5, 6, 9, 13};
    f.prepare = [](msg_fuzz::world &w) {
        // Both file writers are assigned before host.prepare is called, which comes after them in
        // this hook.
        host.rom_files = [](const msg_fuzz::drives &d) {
            guestkit::device_spec preset = guestkit::bare_device_preset("epoc94");
            preset.firmware_code = "XY-01";
            guestkit::write_device(preset, d.dir->path(), "");
            d.write("drives/z/xy-01/private/10202be9/101f876d.txt", "cenrep\nversion 1\n[main]\n1 int 5 0\n2 string \"a\" 0\n");
            d.write("drives/z/xy-01/private/10202be9/10000001.txt", "cenrep\nversion 1\n[defaultmeta]\n0\n[main]\n7 real 1.5 0\n");
        };
        host.writable_files = [](const msg_fuzz::drives &d) {
            d.write("drives/c/data/one.txt", "one");
            d.write("drives/c/data/two.txt", "two");
            // The same repository as in the ROM files with another value for key 1, 9 instead of
            // 5, so a stored change exists from the start.
            d.write("drives/c/Private/10202be9/persists/101f876d.txt",
                    "cenrep\nversion 1\n[main]\n1 int 9 0\n");
        };
        host.prepare(w.kern.get());
        if (devices) {
            return;
        }
        // Set before the device manager is constructed on this configuration. The code given to
        // set_current has to match the preset's firmware code.
        conf.data_storage = host_path(host.dir->path());
        devices = std::make_unique<device_manager>(&conf);
        if (!devices->set_current("XY-01")) {
            msg_fuzz::setup_failed("no device");
        }
    };
    f.enter = [](msg_fuzz::world &w, u8 choice) {
        host.lay_out();
        w.set_client(choice, own_sid);
    };
    f.start = [](msg_fuzz::world &w, u8) {
        auto *apps = w.add_server<applist_server>(nullptr);
        // The two paths name files that the writable drive really holds.
        apps->add_registration(app(0x10, 0, {}, {u"C:\\data\\one.txt", u"C:\\data\\two.txt"}));
        apps->add_registration(app(0x20, apa_capability::not_counted, {}, {}));
        apps->add_registration(app(0x30, 0, {1}, {}));
        auto &registry = packages[&w];
        // Stored in the map before the server receives the raw pointer. Another start on the same
        // world replaces the registry and destroys the earlier one.
        registry = std::make_unique<manager::package_registry>(&host.io, &conf, drive_c);
        w.add_server<sisregistry_server>(nullptr, registry.get());
        w.add_server<central_repo_server>(&host.io, devices.get(), [](central_repo &) {});
    };
    return f;
}

// Built during static initialisation, after the objects above that its hooks use.
const msg_fuzz::family family = apps_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_on_drives(family, host, data, size);
}
