#pragma once

namespace tavrin::hle {
class lib_manager;
}

namespace tavrin::epoc {

// Each inserts its OS version's executive calls into the library manager's
// table; a number already present keeps its entry.
void register_epocv6(hle::lib_manager *mngr);
void register_epocv80(hle::lib_manager *mngr);
void register_epocv81a(hle::lib_manager *mngr);
void register_epocv91(hle::lib_manager *mngr);
void register_epocv93(hle::lib_manager *mngr);
void register_epocv94(hle::lib_manager *mngr);
void register_epocv10(hle::lib_manager *mngr);
// Empties the table, then fills it with the renumbered Belle FP2 calls.
void register_epocv10_belle_fp2(hle::lib_manager *mngr);

} // namespace tavrin::epoc
