#include <kernel/svc/handlers.h>

namespace tavrin::epoc::svc {

void add_process_handlers(handler_map &handlers) { (void)handlers; }

void add_thread_handlers(handler_map &handlers) { (void)handlers; }

} // namespace tavrin::epoc::svc
