#include <kernel/svc/handlers.h>
#include <kernel/svc/executor.h>

namespace tavrin::epoc::svc {

void add_executor_handlers(handler_map &handlers) { (void)handlers; }
void add_executor_object_functions(executor_map &functions) { (void)functions; }

} // namespace tavrin::epoc::svc
