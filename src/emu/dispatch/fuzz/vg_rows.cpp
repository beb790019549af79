// OpenVG (and VGU) rows, with the EGL rows that make and bind their
// contexts, from hostile guest threads: the first two threads start with an
// OpenVG context current on a pbuffer each, the third with none.
#include "row_world.h"

#include "libraries/egl/egl_entries.h"

#include <dispatch/vg.h>

using namespace tavrin;

namespace {

row_fuzz::family vg_family() {
    row_fuzz::family f;
    f.register_rows = [](dispatch::table_builder &rows) {
        dispatch::register_vg_functions(rows);
        dispatch::register_egl_functions(rows);
    };
    // eglBindAPI(EGL_OPENVG_API), then an OpenVG-renderable config, on each.
    f.build = [](row_fuzz::world &w) { row_fuzz::make_contexts(w, {{2, 0, 0x30A1}, {2, 0, 0x30A1}}); };
    return f;
}

const row_fuzz::family family = vg_family();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return row_fuzz::prepare(family); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return row_fuzz::run_input(family, data, size);
}
