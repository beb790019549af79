#pragma once

#include <common/path.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::config {

// The whole content of a regular file; empty when it cannot be opened.
// Throws std::runtime_error when reading fails after the open.
std::optional<std::string> read_whole_file(const host_path &path);

// Writes the text to a temporary file beside path and renames it over path,
// so the old file stays whole when anything fails. Failures are logged.
bool write_file_replacing(const host_path &path, std::string_view text, mode_t mode);

} // namespace tavrin::config
