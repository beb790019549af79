// The guest camera rows over two test cameras from hostile guest threads:
// reservation, power, viewfinder and still captures into guest buffers.
#include "row_world.h"

#include <dispatch/camera.h>

using namespace tavrin;

namespace {

row_fuzz::family camera_family() {
    row_fuzz::family f;
    f.register_rows = [](dispatch::table_builder &rows) { dispatch::register_camera_functions(rows); };
    return f;
}

const row_fuzz::family family = camera_family();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return row_fuzz::prepare(family); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    return row_fuzz::run_input(family, data, size);
}
