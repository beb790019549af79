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
    // ES 1 on the first thread, ES 2 on the second (renderable bits 1, 4).
    f.build = [](row_fuzz::world &w) { row_fuzz::make_contexts(w, {{1, 1, 0}, {4, 2, 0}}); };
    return f;
}

const row_fuzz::family family = gl_family();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return row_fuzz::prepare(family); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return row_fuzz::run_input(family, data, size);
}
