#include <drivers/location/location.h>

namespace tavrin::drivers {

std::unique_ptr<location_driver> make_location_driver() { return nullptr; }

} // namespace tavrin::drivers
