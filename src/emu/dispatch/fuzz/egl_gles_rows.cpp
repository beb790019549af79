// EGL, OpenGL ES 1 and OpenGL ES 2 rows from hostile guest threads: the
// first thread starts with an ES 1 context current on a pbuffer, the second
// with an ES 2 one, the third (another process) with none.
#include "row_world.h"

#include "libraries/egl/egl_entries.h"
#include "libraries/gles1/gles1_entries.h"
#include "libraries/gles2/gles2_entries.h"
#include "libraries/gles_shared/gles_entry.h"

using namespace tavrin;

namespace {

row_fuzz::family gl_family() {
    row_fuzz::family f;
    f.register_rows = [](dispatch::table_builder &rows) {
        dispatch::register_gles_shared_functions(rows);
        dispatch::register_gles1_functions(rows);
        dispatch::register_gles2_functions(rows);
        dispatch::register_egl_functions(rows);
    };
    f.build = [](row_fuzz::world &w) {
        // ES 1 on the first thread, ES 2 on the second (renderable bits 1, 4).
        for (u32 t = 0; t < 2; ++t) {
            w.switch_thread(static_cast<u8>(t));
            if (!row_fuzz::make_current(w, t ? 4 : 1, t ? 2 : 1)) {
                row_fuzz::setup_failed("no OpenGL ES context current");
            }
        }
        w.switch_thread(0);
    };
    // A program current at a load is read after it was freed (glUseProgram);
    // a float parameter past the int range is cast unchecked (glTexParameterf).
    f.held_back = {0x1206, 0x117D};
    return f;
}

const row_fuzz::family family = gl_family();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return row_fuzz::run_input(family, data, size);
}
