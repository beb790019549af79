#pragma once

// What server creation asks of the networking and telephony servers that are
// not built yet: the host's access point in the comms database, the SIM's SMS
// settings and the machine id that PC connectivity reads. Until those
// servers exist these write nothing; the guest then finds no access point,
// default SMS settings and no machine id, as on a phone never set up.

#include <common/epocver.h>

namespace tavrin {

class system;
struct central_repo;

// Called with every repository the central repository loads.
void provide_host_access_point(central_repo &repo, epocver ver);
// Run once when the guest's user side comes up.
void supply_plpvariant_machine_id(system *sys);

namespace epoc::sms {
struct sim_settings;
// Null: the default settings.
void supply_sim_settings(system *sys, const sim_settings *settings);
} // namespace epoc::sms

} // namespace tavrin
