#pragma once

// The dispatch rows of the OpenGL ES 2.0 entry functions.

#include <dispatch/table.h>

namespace tavrin::dispatch {

void register_gles2_functions(table_builder &rows);

} // namespace tavrin::dispatch
