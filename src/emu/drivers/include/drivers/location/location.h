#pragma once

// A host position source. The host has none: the factory gives nothing and
// the location server runs without one.

#include <memory>

namespace tavrin::drivers {

class location_driver {
public:
    virtual ~location_driver() = default;
};

// Always empty.
std::unique_ptr<location_driver> make_location_driver();

} // namespace tavrin::drivers
