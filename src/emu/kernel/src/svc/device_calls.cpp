#include <kernel/svc/handlers.h>
#include <kernel/svc/executor.h>

namespace tavrin::epoc::svc {

void add_device_handlers(handler_map &handlers) { (void)handlers; }
void add_executor_device_functions(executor_map &functions) { (void)functions; }

} // namespace tavrin::epoc::svc
