#include <kernel/svc/handlers.h>

namespace tavrin::epoc::svc {

void add_queue_handlers(handler_map &handlers) { (void)handlers; }

} // namespace tavrin::epoc::svc
