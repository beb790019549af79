#pragma once

// Feeds a simplified path's subpaths to a tessellator as contours, curves
// flattened on the way, through one process-wide scratch buffer (grown by
// doubling, never shrunk). Guest OS thread only; not reentrant.

#include "libraries/vg/simplified_path.h"
#include "libraries/vg/tess/tess.h"

namespace tavrin::gnuVG {

// Every subpath is filled as closed; a move drops a lone move before it.
void tesselate_fill_shape(tess::tessellator *t, const SimplifiedPath &path, const Point &tolerance);

// A tessellator of the pooled allocator; delete it with tess::delete_tess.
tess::tessellator *new_pooled_tessellator();

} // namespace tavrin::gnuVG
