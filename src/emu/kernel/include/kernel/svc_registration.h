#pragma once

#include <kernel/import_func.h>
#include <system/epoc/security.h>

namespace tavrin::hle {
class lib_manager;
}

namespace tavrin::epoc {

// ProtServ, checked for server names starting with '!'.
extern const security_policy prot_serv_policy;
// PowerMgmt, checked before ending another process or thread.
extern const security_policy power_mgmt_policy;

// The executive-call tables by OS release family; each holds the entries
// whose handler exists.
const hle::func_map &svc_register_funcs_v6();
const hle::func_map &svc_register_funcs_v80();
const hle::func_map &svc_register_funcs_v81a();
const hle::func_map &svc_register_funcs_v91_diff();
const hle::func_map &svc_register_funcs_v93();
const hle::func_map &svc_register_funcs_v94();
const hle::func_map &svc_register_funcs_v10();
const hle::func_map &svc_register_funcs_v10_belle_fp2();

// Each inserts its OS version's executive calls into the library manager's
// table; a number already present keeps its entry.
void register_epocv6(hle::lib_manager &mngr);
void register_epocv80(hle::lib_manager &mngr);
void register_epocv81a(hle::lib_manager &mngr);
// The 9.1 differences first, then the 9.3 table, so the differences win.
void register_epocv91(hle::lib_manager &mngr);
void register_epocv93(hle::lib_manager &mngr);
void register_epocv94(hle::lib_manager &mngr);
void register_epocv10(hle::lib_manager &mngr);
// Empties the table, then fills it with the renumbered Belle FP2 calls.
void register_epocv10_belle_fp2(hle::lib_manager &mngr);

} // namespace tavrin::epoc
