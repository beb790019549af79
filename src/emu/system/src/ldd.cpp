/*
 * Offers no driver factories: each lookup returns null, whatever the name.
 */
#include <system/ldd.h>

namespace tavrin::ldd {

ldd_factory_function get_factory_func(const char *) { return nullptr; }

} // namespace tavrin::ldd
