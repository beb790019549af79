#pragma once

namespace tavrin {
class system;
}

namespace tavrin::service {

// Creates every HLE server of the running OS version; called at each reset.
void init_services(system *sys);
// Starts what needs the guest's boot to have begun.
void init_services_post_bootup(system *sys);

} // namespace tavrin::service
