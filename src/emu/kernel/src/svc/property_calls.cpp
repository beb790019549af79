#include <kernel/svc/handlers.h>
#include <kernel/svc/executor.h>

namespace tavrin::epoc::svc {

void add_property_handlers(handler_map &handlers) { (void)handlers; }

} // namespace tavrin::epoc::svc
