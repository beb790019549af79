#include <services/init.h>

#include <services/applist/applist.h>
#include <services/window/window.h>

#include <kernel/kernel.h>
#include <system/system.h>

namespace tavrin::service {

// The kernel owns the servers in its server list; the next reset's wipe-out
// takes them, and this makes them again.
void init_services(system *sys) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    if (!kern) {
        return;
    }
    kern->create<window_server>(sys);
    kern->create<applist_server>(sys);
}

void init_services_post_bootup(system *) {}

} // namespace tavrin::service
