#pragma once

// The dispatch rows of the OpenGL ES 1 entry functions.

#include "libraries/gles1/gles1_context.h"

#include <dispatch/table.h>

namespace tavrin::dispatch {

bool convert_gl_texenv_src_to_our_enum(u32 source, gles_texture_env_info::source_type &out);

void register_gles1_functions(table_builder &rows);

} // namespace tavrin::dispatch
