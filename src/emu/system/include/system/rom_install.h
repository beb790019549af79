#pragma once

// Installing a device from a raw ROM image, alone or with an RPKG dump of
// its file tree. Runs on the caller's thread (the front end's at start-up);
// two installations must not share a Z: drives folder at the same time,
// since both use its "temp" folder.

#include <system/install_result.h>

#include <common/foldertree.h>
#include <common/path.h>
#include <common/types.h>

#include <string>

namespace tavrin {
class device_manager;
}

namespace tavrin::loader {

// An install_result. An empty rpkg path asks whether the ROM carries its own
// naming files.
int install_rom_with_optional_rpkg(device_manager &manager, const host_path &rom, const host_path &rpkg,
    const host_path &rom_folder, const host_path &z_drives_folder, bool isolated_drives,
    const common::tree_progress &progress = {}, const common::tree_cancel &cancel = {});

// True when the ROM cannot name its phone by itself: a second-generation
// image, or one without any of the naming files. False for what does not load.
bool should_install_requires_additional_rpkg(const host_path &rom);

int install_rom(device_manager &manager, const host_path &rom, const host_path &rom_folder,
    const host_path &z_drives_folder, bool isolated_drives, const common::tree_progress &progress = {},
    const common::tree_cancel &cancel = {});

// On success firmware_code receives the new device's code in lower case.
int install_rpkg(device_manager &manager, const host_path &rpkg, const host_path &z_drives_folder,
    std::string &firmware_code, bool isolated_drives, const common::tree_progress &progress = {},
    const common::tree_cancel &cancel = {});

} // namespace tavrin::loader
