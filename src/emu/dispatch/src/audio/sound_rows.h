#pragma once

// How the sound rows (clip players, DSP streams, tone players) are
// registered: each row's guest values are bounded before any host memory is
// sized by them, and a host allocation that still fails inside a row answers
// -4 (KErrNoMemory), or a null handle from a creation row, instead of
// leaving the row and ending the run. OS thread, under the kernel lock.

#include <dispatch/table.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>

#include <new>
#include <stdexcept>
#include <type_traits>

namespace tavrin::dispatch {

template <auto Fn>
struct sound_row;

template <typename R, typename... Args, R (*Fn)(system *, Args...)>
struct sound_row<Fn> {
    static R call(system *sys, Args... args) {
        try {
            return Fn(sys, args...);
        } catch (const std::bad_alloc &) {
        } catch (const std::length_error &) {
        }
        LOG_ERROR(hle_audio, "A sound function ran out of host memory");
        if constexpr (std::is_integral_v<R>) {
            return static_cast<R>(epoc::error::no_memory);
        } else {
            return R{};
        }
    }
};

template <auto Fn>
void add_sound_row(table_builder &rows, u32 number) {
    rows.add(number, &sound_row<Fn>::call);
}

} // namespace tavrin::dispatch
