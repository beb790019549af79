#pragma once

// Choosing an application icon by size. Pure: any thread.

#include <common/types.h>
#include <common/vecx.h>

#include <optional>
#include <vector>

namespace tavrin {

// The pictures' sizes in icon order (none when a picture has no bitmap).
// The last exact match wins; else the largest area not above the one asked,
// the earlier icon on a tie; -1 for none.
int choose_icon_by_size(const std::vector<std::optional<vec2>> &pictures, vec2 size);

inline constexpr int legacy_icon_sides[] = {24, 32, 48};
inline constexpr vec2 list_icon_size{42, 29};

} // namespace tavrin
