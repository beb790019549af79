#pragma once

// The step every installer ends with: a Z: dump folder identified and made
// a device. Runs on the installer's thread.

#include <common/path.h>
#include <common/types.h>

#include <optional>
#include <string>

namespace tavrin {
class device_manager;
}

namespace tavrin::loader::detail {

struct installed_device {
    std::string firmware_code; // as the dump gives it
};

// Identifies the dump and moves it to z_drives_folder/{fw} before the device
// is added (the languages are read from there): an install_result. The dump
// folder is gone afterwards, whatever the result; on failure nothing of the
// device is left.
int register_dump(device_manager &manager, const host_path &dump, const host_path &z_drives_folder,
    std::optional<u32> machine_uid, bool isolated_drives, installed_device &out);

} // namespace tavrin::loader::detail
