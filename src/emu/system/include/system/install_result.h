#pragma once

// Results of the firmware, ROM and RPKG installers.

namespace tavrin::loader {

enum install_result : int {
    install_ok = 0,
    install_no_file = 1,           // the ROM, RPKG or input file is missing or cannot be opened
    install_rpkg_too_short = 2,    // shorter than its signature
    install_rpkg_malformed = 3,    // header, an entry, a file not written, or the entry count
    install_no_product = 4,        // no product identity in the dump
    install_already_installed = 5, // the firmware code is taken
    install_refused = 6,           // cancelled, bad variant, or the device manager said no
    install_rom_not_copied = 7,
    install_vpl_unreadable = 8,
    install_rofs_failed = 9,
    install_rom_failed = 10, // not defragmented, loaded or dumped
    install_fpsx_unreadable = 11,
    install_rpkg_missing = 12 // the ROM needs an RPKG file and none was given
};

} // namespace tavrin::loader
