#pragma once

#include <bridge/bridge.h>
#include <kernel/import_func.h>

#include <string>
#include <unordered_map>

namespace tavrin::epoc::svc {

// Every executive-call handler by the name the numbering tables give it; the
// registration functions bind the numbers of a version to these.
using handler_map = std::unordered_map<std::string, hle::epoc_import_func>;

void add_process_handlers(handler_map &handlers);
void add_thread_handlers(handler_map &handlers);
void add_sync_handlers(handler_map &handlers);
void add_exception_handlers(handler_map &handlers);
void add_ipc_handlers(handler_map &handlers);
void add_handle_handlers(handler_map &handlers);
void add_timer_handlers(handler_map &handlers);
void add_queue_handlers(handler_map &handlers);
void add_memory_handlers(handler_map &handlers);
void add_property_handlers(handler_map &handlers);
void add_library_handlers(handler_map &handlers);
void add_device_handlers(handler_map &handlers);
void add_debug_handlers(handler_map &handlers);
void add_executor_handlers(handler_map &handlers);
void add_user_library_handlers(handler_map &handlers);

// Registers a handler, bridged, under its numbering-file name.
template <auto fn>
void add_handler(handler_map &handlers, const char *name) {
    handlers.insert_or_assign(name, hle::epoc_import_func{hle::bridge<fn>(), name});
}

// All of the above, made once.
const handler_map &all_handlers();

} // namespace tavrin::epoc::svc
