#include <kernel/svc/handlers.h>

namespace tavrin::epoc::svc {

void add_sync_handlers(handler_map &handlers) { (void)handlers; }

void add_exception_handlers(handler_map &handlers) { (void)handlers; }

} // namespace tavrin::epoc::svc
