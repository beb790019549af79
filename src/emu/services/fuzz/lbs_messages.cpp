// Messages to the location server from a hostile client: modules listed and
// asked about, positioners opened, given update options, asked for
// positions and cancelled, module status waited for, over sessions that
// close, reset and load saved states between them. The drivers' test
// position source gives one fix whenever time passes and at every start, so
// that the last known position is the same for every input.
#include "message_world.h"
#include "support/test_location.h"

#include <services/lbs/lbs.h>


using namespace tavrin;

namespace {

// Kept for the whole run, as the worlds whose servers hold its drivers are.
drivers::test::scoped_test_location *location = nullptr;

drivers::location_fix the_fix() {
    drivers::location_fix fix;
    fix.latitude = 60.17;
    fix.longitude = 24.94;
    fix.altitude = 12;
    fix.horizontal_accuracy = 5;
    fix.vertical_accuracy = 8;
    fix.speed = 1.5f;
    fix.heading = 90;
    return fix;
}

// The driver running and the fix given, as at the start.
void fixed(msg_fuzz::world &w) {
    auto *lbs = static_cast<lbs_server *>(w.servers.at(0));
    lbs->start_driver();
    location->fix(the_fix());
}

msg_fuzz::family lbs_family() {
    msg_fuzz::family f;
    f.versions = {12, 13};
    f.prepare = [](msg_fuzz::world &) {
        if (!location) {
            location = new drivers::test::scoped_test_location();
        }
    };
    f.start = [](msg_fuzz::world &w, u8) {
        w.add_server<lbs_server>(nullptr, w.kern->get_epoc_version() >= 13 ? "!PosServer" : "PosServer");
    };
    f.connected = fixed;
    f.after_load = fixed;
    f.passed = [](msg_fuzz::world &, u32) { location->fix(the_fix()); };
    return f;
}

const msg_fuzz::family family = lbs_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_input(family, data, size);
}
