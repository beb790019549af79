#include <drivers/hwrm/vibration.h>

namespace tavrin::drivers::hwrm {

std::unique_ptr<vibrator> make_suitable_vibrator() { return std::make_unique<vibrator_null>(); }

} // namespace tavrin::drivers::hwrm
