#pragma once

// What a phone is, read from the dump of its ROM drive: OS version, product
// identity and machine UID. Only reads files; the two tables are built once.
// Runs on the caller's thread (the installers', the rescan's).

#include <common/epocver.h>
#include <common/path.h>
#include <common/types.h>

#include <string>
#include <vector>

namespace tavrin::loader {

// Never fails: epoc94 when nothing tells.
epocver determine_rpkg_symbian_version(const host_path &folder);

// From the series60v{major}.{minor}.sis names, else the series80 markers;
// version is left alone on false.
bool determine_rpkg_symbian_version_through_series60_sis(const host_path &folder, epocver &version);

// 0 when no HAL library carries it.
u32 determine_rpkg_machine_uid(const host_path &folder);

// The files that name a phone, relative to its Z: folder.
const std::vector<std::u16string> &device_naming_files();

// True with the first method that yields a usable firmware code; the strings
// are left alone on false.
bool determine_rpkg_product_info(const host_path &folder, std::string &manufacturer, std::string &firmware_code,
    std::string &model);

} // namespace tavrin::loader
