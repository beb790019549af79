#include <kernel/svc/handlers.h>

namespace tavrin::epoc::svc {

void add_ipc_handlers(handler_map &handlers) { (void)handlers; }

} // namespace tavrin::epoc::svc
