#include <kernel/svc/handlers.h>

namespace tavrin::epoc::svc {

const handler_map &all_handlers() {
    static const handler_map handlers = [] {
        handler_map m;
        add_process_handlers(m);
        add_thread_handlers(m);
        add_sync_handlers(m);
        add_exception_handlers(m);
        add_ipc_handlers(m);
        add_handle_handlers(m);
        add_timer_handlers(m);
        add_queue_handlers(m);
        return m;
    }();
    return handlers;
}

} // namespace tavrin::epoc::svc
