#pragma once

// Feeds a simplified path's subpaths to a tessellator as contours, curves
// flattened on the way (within one budget of points per fill, and split
// only where they can reach the target), through one process-wide scratch
// buffer (grown by doubling, cut back after a large path). Guest OS thread
// only; not reentrant.

#include "libraries/vg/simplified_path.h"
#include "libraries/vg/tess/tess.h"

namespace tavrin::gnuVG {

// Every subpath is filled as closed; a move drops a lone move before it.
// With an area, curve pieces outside it are not split.
void tesselate_fill_shape(tess::tessellator *t, const SimplifiedPath &path, const Point &tolerance,
                          const visible_area *area);

// A tessellator of the pooled allocator; delete it with tess::delete_tess.
tess::tessellator *new_pooled_tessellator();

} // namespace tavrin::gnuVG
