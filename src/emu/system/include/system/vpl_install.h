#pragma once

// Installing a device from a VPL variant list and the FPSX flash files beside
// it. Runs on the caller's thread (the front end's at start-up); two
// installations must not share a data storage folder at the same time, since
// both use the same scratch folders and file names.

#include <system/install_result.h>

#include <loader/output_budget.h>

#include <common/buffer.h>
#include <common/foldertree.h>
#include <common/path.h>
#include <common/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
class device_manager;
}

namespace tavrin::loader {

namespace firmware {
struct fpsx_header;
}

// One product variant of a VPL file.
struct firmware_variant_info {
    std::string name;               // Description, then " (ProductCode)" when there is one
    std::vector<host_path> files;   // relative to the VPL file's folder, in document order
    std::vector<s32> file_types;    // 2 for an Mcu file, 1 otherwise; one per file
};

// Gets the names of all variants, answers the index to install.
using variant_chooser = std::function<int(const std::vector<std::string> &names)>;

// install_ok or install_vpl_unreadable; on failure variants holds those read
// before the faulty one.
int read_firmware_variants(const std::vector<u8> &vpl_text, std::vector<firmware_variant_info> &variants);

// Whether a VPL file name stays beside the VPL: a relative path of plain
// components. The installer skips any other name.
bool is_vpl_name_confined(std::string_view name);

// An install_result. devices.yml is not written: the caller saves it.
int install_firmware(device_manager &manager, const host_path &vpl, const host_path &data_storage_folder,
    const host_path &rom_folder, bool isolated_drives, const variant_chooser &choose_variant = {},
    const common::tree_progress &progress = {}, const common::tree_cancel &cancel = {});

// The progress of the file that `finished` files precede, each of weight
// `share` out of 100: (finished * share + done * share / total, 100).
common::tree_progress file_share_progress(const common::tree_progress &progress, u64 finished, u64 share);

// One FPSX file's content into the ROM folder (the core image as SYM.ROM),
// the Z: dump folder (ROM and ROFS files) or the C: dump folder (FAT files):
// install_ok, install_refused (cancelled), install_rofs_failed (a partition,
// ROFS or FAT, not extracted), install_rom_failed or install_fpsx_unreadable
// (no partition named in the file). What every stage writes that stays (the
// flat ROM, the files of the ROM, ROFS or FAT image) comes from one budget:
// the installation's, or without one the FPSX file's own.
int dump_data_from_fpsx(const firmware::fpsx_header &header, common::ro_stream &fpsx, const host_path &rom_folder,
    const host_path &z_dump_folder, const host_path &c_dump_folder, const common::tree_progress &progress,
    const common::tree_cancel &cancel, output_budget *budget = nullptr);

} // namespace tavrin::loader
