#pragma once

// The entry of the sound, video and camera rows: a guest call never ends the
// run.
// Their host allocations are bounded before they are made; one that still
// fails (the host itself short of memory) answers KErrNoMemory instead of
// leaving the row, a row that makes an object answers no handle, and the
// OS thread goes on.
//
// Threads: the OS thread, under the kernel lock, as every row.

#include "row_escape.h"

#include <common/log.h>
#include <kernel/svc/call_support.h>

#include <new>
#include <stdexcept>
#include <type_traits>

namespace tavrin {
class system;
}

namespace tavrin::dispatch {

template <auto row>
struct media_row_guard;

template <typename R, typename... Args, R (*row)(system *, Args...)>
struct media_row_guard<row> {
    static R call(system *sys, Args... args) {
        try {
            return row(sys, args...);
        } catch (const std::bad_alloc &) {
            row_escape("the media guard");
        } catch (const std::length_error &) {
            row_escape("the media guard");
        }
        LOG_ERROR(hle_dispatcher, "A media function ran out of host memory");
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_signed_v<R>) {
            return static_cast<R>(epoc::error::no_memory);
        } else {
            return R{};
        }
    }
};

// What a family registers in place of the row itself.
template <auto row>
inline constexpr auto guarded_media_row = &media_row_guard<row>::call;

} // namespace tavrin::dispatch
