#pragma once

// The one spelling of a guest name that io_system opens. Servers that check a
// client's name against the protected folders check this spelling and then
// open it, so the check sees the folder the host reaches.
//
// Threads: any; pure.

#include <common/epocver.h>
#include <common/path.h>

namespace tavrin::vfs {

// Either separator read as "\", runs of them as one, "." dropped and ".."
// popped (never above the root), a drive-relative "X:name" read as "X:\name"
// as the drives do, and above epoc81a a leading "System\Libs" or
// "System\Programs" turned into "sys\bin" as the drives do. A trailing
// separator is kept. A name without a drive stays without one (io_system
// opens nothing there), and a relative one stays relative.
guest_path guest_open_path(const guest_path &path, epocver ver);

} // namespace tavrin::vfs
