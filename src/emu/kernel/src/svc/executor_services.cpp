#include <kernel/svc/handlers.h>
#include <kernel/svc/executor.h>

namespace tavrin::epoc::svc {

void add_executor_service_functions(executor_map &functions) { (void)functions; }

} // namespace tavrin::epoc::svc
