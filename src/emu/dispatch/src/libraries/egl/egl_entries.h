#pragma once

// The host functions behind the guest's EGL library. Guest OS thread, inside
// dispatch calls under the kernel lock; the pixmap write-back also runs in
// the window server's bitmap cache, on the timing thread during a redraw.

#include "libraries/egl/egl_config.h"
#include "row_escape.h"

#include <dispatch/table.h>

#include <services/window/common.h>

#include <common/types.h>
#include <common/vecx.h>

#include <new>
#include <stdexcept>

namespace tavrin {
class system;
}

namespace tavrin::dispatch {

inline constexpr u32 egl_false = 0;
inline constexpr u32 egl_true = 1;

namespace egl_error {
inline constexpr u32 success = 0x3000;
inline constexpr u32 bad_alloc = 0x3003;
inline constexpr u32 bad_attribute = 0x3004;
inline constexpr u32 bad_config = 0x3005;
inline constexpr u32 bad_context = 0x3006;
inline constexpr u32 bad_display = 0x3008;
inline constexpr u32 bad_match = 0x3009;
inline constexpr u32 bad_native_pixmap = 0x300A;
inline constexpr u32 bad_native_window = 0x300B;
inline constexpr u32 bad_parameter = 0x300C;
inline constexpr u32 bad_surface = 0x300D;
} // namespace egl_error

// Attribute lists are read in pairs up to this many; a longer list is refused.
inline constexpr u32 egl_max_attribute_pairs = 256;

// Stores the code as the calling guest thread's pending EGL error.
void egl_push_error(system *sys, u32 code);

// Every EGL row is registered through this: an allocation that fails
// despite the bounds ends the call with EGL_BAD_ALLOC and a zero result
// (EGL_FALSE, no handle) instead of the system.
template <auto Row>
struct egl_row;

template <typename R, typename... Args, R (*Row)(system *, Args...)>
struct egl_row<Row> {
    static R call(system *sys, Args... args) {
        try {
            return Row(sys, args...);
        } catch (const std::bad_alloc &) {
            row_escape("the EGL guard");
        } catch (const std::length_error &) {
            row_escape("the EGL guard");
        }
        egl_push_error(sys, egl_error::bad_alloc);
        return R{};
    }
};

// Read-back pixels (4 bytes each, red first, bottom row first) into a guest
// bitmap of that display mode, top row first, rows `stride` bytes apart.
void copy_egl_pixmap_pixels(const u8 *source, u8 *destination, const vec2 &size, int stride,
                            epoc::display_mode mode);

// The draw surface's write-back into its guest bitmap; OpenVG's finish uses it.
s32 egl_wait_gl_emu(system *sys);

void register_egl_functions(table_builder &rows);

} // namespace tavrin::dispatch
