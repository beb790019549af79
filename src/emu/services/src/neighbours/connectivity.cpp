// The networking and telephony set-up that server creation runs; see the
// header for why each writes nothing yet.
#include <services/neighbours/connectivity.h>

#include <common/log.h>

namespace tavrin {

void provide_host_access_point(central_repo &, epocver) {}

void supply_plpvariant_machine_id(system *) {
    LOG_TRACE(service_etel, "No PC connectivity machine id is written: its server is not built");
}

namespace epoc::sms {
void supply_sim_settings(system *, const sim_settings *) {
    LOG_TRACE(service_msv, "No SIM SMS settings are written: the messaging servers are not built");
}
} // namespace epoc::sms

} // namespace tavrin
