#include <kernel/libmanager.h>
#include <kernel/svc_registration.h>

// The tables fill as the executive-call handlers land; each version inserts
// its own rows first and then those of the version it builds on, so that an
// entry of its own is never replaced.

namespace tavrin::epoc {

void register_epocv6(hle::lib_manager *mngr) { (void)mngr; }

void register_epocv80(hle::lib_manager *mngr) { (void)mngr; }

void register_epocv81a(hle::lib_manager *mngr) { (void)mngr; }

void register_epocv93(hle::lib_manager *mngr) { (void)mngr; }

void register_epocv91(hle::lib_manager *mngr) {
    // The 9.1-only entries go first, then the 9.3 table.
    register_epocv93(mngr);
}

void register_epocv94(hle::lib_manager *mngr) { (void)mngr; }

void register_epocv10(hle::lib_manager *mngr) { (void)mngr; }

void register_epocv10_belle_fp2(hle::lib_manager *mngr) { mngr->clear_svc_table(); }

} // namespace tavrin::epoc
