/*
 * Picks the window server's name by system version, with a leading exclamation mark after epoc81a,
 * and searches the kernel's servers for exactly that name, returning null without a match.
 */
#include <system/neighbours.h>

#include <kernel/server.h>

namespace tavrin {

const char *get_winserv_name_by_epocver(epocver ver) {
    return ver <= epocver::epoc81a ? "Windowserver" : "!Windowserver";
}

service::server *find_window_server(kernel_system *kern) {
    if (!kern) {
        return nullptr;
    }
    const char *name = get_winserv_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
    for (const auto &obj : kern->list(kernel::object_type::server)) {
        if (obj->name() == name) {
            return static_cast<service::server *>(obj.get());
        }
    }
    return nullptr;
}

} // namespace tavrin
