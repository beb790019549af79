#pragma once

#include <common/types.h>

namespace tavrin::hle {

// What a host look-up of guest pages is for: a write needs pages the guest
// may write, so a server never writes where its client could not (a
// read-only file mapping, code, the ROM).
enum class guest_access : u8 { read, write };

} // namespace tavrin::hle
