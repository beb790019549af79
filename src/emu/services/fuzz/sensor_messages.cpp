// Messages to the sensor server from a hostile client: channels listed,
// opened and closed, data listened for and asked, properties read, written
// and waited for, over sessions that close, reset and load saved states
// between them. The drivers' test sensor keeps each data request; when time
// passes it answers every kept one with a record a millisecond (three at
// most), as a sensor's thread would.
#include "message_world.h"
#include "support/test_sensor.h"

#include <services/sensor/sensor.h>

#include <config/config.h>
#include <system/system.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

using namespace tavrin;

namespace {

// Kept for the whole run, as the worlds that hold its controllers are; the
// system only lends it to the server and never starts.
drivers::test::test_sensor_driver &sensors = *new drivers::test::test_sensor_driver();
config::state &conf = *new config::state();
tavrin::system *host_system = nullptr;

msg_fuzz::family sensor_family() {
    msg_fuzz::family f;
    f.versions = {12, 13};
    f.prepare = [](msg_fuzz::world &) {
        if (host_system) {
            return;
        }
        sensors.channels.push_back(drivers::test::test_accelerometer_channel(2));
        system_create_components comps;
        comps.conf = &conf;
        host_system = new tavrin::system(comps);
        host_system->set_sensor_driver(&sensors);
    };
    // What the sensor kept of other inputs is gone.
    f.enter = [](msg_fuzz::world &, u8) {
        const std::lock_guard<std::mutex> guard(sensors.lock);
        sensors.callbacks.clear();
        sensors.writes.clear();
        sensors.listens.clear();
        sensors.answered.clear();
    };
    f.start = [](msg_fuzz::world &w, u8) { w.add_server<sensor_server>(host_system); };
    f.passed = [](msg_fuzz::world &, u32 ms) {
        std::vector<drivers::sensor_data_callback> kept;
        {
            const std::lock_guard<std::mutex> guard(sensors.lock);
            kept.swap(sensors.callbacks);
        }
        u8 records[3 * 24] = {};
        for (u32 i = 0; i < 3; ++i) {
            const s32 xyz[3] = {static_cast<s32>(ms), -static_cast<s32>(i), 100};
            std::memcpy(records + 24 * i + 8, xyz, sizeof(xyz));
        }
        for (const drivers::sensor_data_callback &cb : kept) {
            cb(records, std::min<u32>(ms, 3));
        }
    };
    return f;
}

const msg_fuzz::family family = sensor_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return msg_fuzz::run_input(family, data, size);
}
