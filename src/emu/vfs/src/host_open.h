#pragma once

#include <common/path.h>

#include <cstdio>

namespace tavrin::vfs {

// The host stdio mode of a set of open-mode bits; reopen keeps write modes
// from truncating.
const char *host_mode_string(int mode, bool reopen);

// no_follow refuses a path whose last component is a link (files on drives).
std::FILE *open_host_file(const host_path &path, const char *mode, bool no_follow);

} // namespace tavrin::vfs
