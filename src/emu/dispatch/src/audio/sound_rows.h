#pragma once

// How the sound rows (clip players, DSP streams, tone players) are
// registered: each row's guest values are bounded before any host memory is
// sized by them, and a host allocation that still fails inside a row answers
// -4 (KErrNoMemory), or a null handle from a creation row, through the media
// rows' guard. What a guest value sizes and an object keeps (a clip's
// copy, queued buffers, a tone program) is charged to the calling process's
// account of host memory first; past its budget the row answers -4 too.
// OS thread, under the kernel lock.

#include <dispatch/table.h>

#include <common/host_memory_ledger.h>
#include <kernel/kernel.h>

#include "../media_row_guard.h"

#include <memory>

namespace tavrin::dispatch {

// The calling process's account; null without a kernel, where nothing is
// charged.
inline std::shared_ptr<common::host_memory_account> caller_memory_account(kernel_system *kern) {
    return kern ? kern->host_memory_account(kern->crr_process()) : nullptr;
}

template <auto Fn>
void add_sound_row(table_builder &rows, u32 number) {
    rows.add(number, guarded_media_row<Fn>);
}

} // namespace tavrin::dispatch
