#pragma once

// How the sound rows (clip players, DSP streams, tone players) are
// registered: each row's guest values are bounded before any host memory is
// sized by them, and a host allocation that still fails inside a row answers
// -4 (KErrNoMemory), or a null handle from a creation row, through the media
// rows' guard. OS thread, under the kernel lock.

#include <dispatch/table.h>

#include "../media_row_guard.h"

namespace tavrin::dispatch {

template <auto Fn>
void add_sound_row(table_builder &rows, u32 number) {
    rows.add(number, guarded_media_row<Fn>);
}

} // namespace tavrin::dispatch
