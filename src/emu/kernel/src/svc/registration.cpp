/*
 * Fills the library manager's table of system calls, with one function per system version that
 * installs a map from call number to entry. The first entry installed for a number stays, so the
 * order of installs decides which one is used.
 */
#include <kernel/libmanager.h>
#include <kernel/svc_registration.h>

namespace tavrin::epoc {

const security_policy prot_serv_policy{std::vector<capability>{capability::prot_server}};
const security_policy power_mgmt_policy{std::vector<capability>{capability::power_mgmt}};

namespace {
// An existing number keeps its entry (register_svc's rule).
void install(hle::lib_manager &mngr, const hle::func_map &table) {
    for (const auto &[number, entry] : table) {
        mngr.register_svc(number, entry);
    }
}
} // namespace

void register_epocv6(hle::lib_manager &mngr) { install(mngr, svc_register_funcs_v6()); }

void register_epocv80(hle::lib_manager &mngr) { install(mngr, svc_register_funcs_v80()); }

void register_epocv81a(hle::lib_manager &mngr) { install(mngr, svc_register_funcs_v81a()); }

void register_epocv91(hle::lib_manager &mngr) {
    // The differences go in first: where both tables hold a number, the entry from this one stays
    // and the v93 one is ignored.
    install(mngr, svc_register_funcs_v91_diff());
    install(mngr, svc_register_funcs_v93());
}

void register_epocv93(hle::lib_manager &mngr) { install(mngr, svc_register_funcs_v93()); }

void register_epocv94(hle::lib_manager &mngr) { install(mngr, svc_register_funcs_v94()); }

void register_epocv10(hle::lib_manager &mngr) { install(mngr, svc_register_funcs_v10()); }

void register_epocv10_belle_fp2(hle::lib_manager &mngr) {
    // The table is emptied first, since entries already present would otherwise keep their numbers
    // and block the new ones.
    mngr.clear_svc_table();
    install(mngr, svc_register_funcs_v10_belle_fp2());
}

} // namespace tavrin::epoc
