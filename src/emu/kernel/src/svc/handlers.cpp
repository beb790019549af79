/*
 * Gathers the handlers and the executor functions that the add_ functions register into two maps,
 * which callers get by const reference and cannot change.
 */
#include <kernel/svc/executor.h>
#include <kernel/svc/handlers.h>

namespace tavrin::epoc::svc {

const handler_map &all_handlers() {
    // The lambda runs on the first call only, and the language makes concurrent first callers
    // wait, so nobody sees a half-filled map. The executor map works alike.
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
        add_memory_handlers(m);
        add_property_handlers(m);
        add_library_handlers(m);
        add_device_handlers(m);
        add_debug_handlers(m);
        add_executor_handlers(m);
        add_user_library_handlers(m);
        return m;
    }();
    return handlers;
}

const executor_map &all_executor_functions() {
    static const executor_map functions = [] {
        executor_map m;
        add_executor_object_functions(m);
        add_executor_service_functions(m);
        add_executor_device_functions(m);
        return m;
    }();
    return functions;
}

} // namespace tavrin::epoc::svc
