/*
 * Sets up a server whose name depends on the system version and gives each client that connects a
 * placeholder session.
 */
#include <services/bt/btman.h>

#include <services/framework/placeholder.h>

#include <kernel/kernel.h>

namespace tavrin {

std::string get_btman_server_name_by_epocver(int epocver) {
    // Version 5 gives "BTManServer", version 6 gives "!BTManServer".
    return epocver > 5 ? "!BTManServer" : "BTManServer";
}

btman_server::btman_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, get_btman_server_name_by_epocver(kern->get_epoc_version()))
    , midman_(std::make_unique<epoc::bt::midman_inet>()) {}

void btman_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<service::placeholder_session>(*this, ctx);
}

} // namespace tavrin
