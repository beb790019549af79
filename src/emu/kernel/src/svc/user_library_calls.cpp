#include <kernel/svc/handlers.h>
#include <kernel/svc/executor.h>

namespace tavrin::epoc::svc {

void add_user_library_handlers(handler_map &handlers) { (void)handlers; }

} // namespace tavrin::epoc::svc
