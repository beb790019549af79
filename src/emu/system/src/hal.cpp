#include <system/hal.h>

namespace tavrin::epoc {

void init_hal(system *) {}

} // namespace tavrin::epoc
