#pragma once

// Shared by the two NVG converters.

#include <common/types.h>

#include <optional>
#include <utility>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::loader {

// Toward zero, saturated to the 32-bit range; non-finite values give 0.
s64 nvg_float_to_int(float value);

// The picture size a TLV conversion without options would take, replaying
// the stream without writing anything; empty when none is known.
std::optional<std::pair<s32, s32>> nvg_tlv_target_size(common::ro_stream &in);

} // namespace tavrin::loader
