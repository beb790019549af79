#pragma once

// A host position source. The host has none: the factory gives nothing and
// the location server runs without one, unless a test puts in a maker.
//
// Threads: `start`'s callback is called from the driver's own thread.

#include <common/types.h>

#include <functional>
#include <memory>

namespace tavrin::drivers {

struct location_fix {
    double latitude = 0;
    double longitude = 0;
    float altitude = 0;
    float horizontal_accuracy = 0;
    float vertical_accuracy = 0;
    float speed = 0;
    float speed_accuracy = 0;
    float heading = 0;
    float heading_accuracy = 0;
};
static_assert(sizeof(location_fix) == 48);

using location_fix_callback = std::function<void(const location_fix &fix)>;

class location_driver {
public:
    virtual ~location_driver() = default;
    virtual void start(location_fix_callback on_fix) = 0;
    virtual void stop() = 0;
};

// Empty unless a maker was put in.
std::unique_ptr<location_driver> make_location_driver();

using location_driver_maker = std::function<std::unique_ptr<location_driver>()>;
// For tests: what make_location_driver gives from now on; an empty maker
// restores the host's none. Not while a server is being made.
void set_location_driver_maker(location_driver_maker maker);

} // namespace tavrin::drivers
