#pragma once

#include <common/path.h>
#include <config/files.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::config::detail {

// The path of a settings file under the data directory (the runtime resource
// root). Empty while no root is set: settings never go to the process's
// current directory.
std::optional<host_path> data_file(std::string_view relative);

using config::read_whole_file;
using config::write_file_replacing;

} // namespace tavrin::config::detail
