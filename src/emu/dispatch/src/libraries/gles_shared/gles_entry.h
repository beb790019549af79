#pragma once

// How a GL entry function finds the context current on the calling guest
// thread, with the controller, driver and process it works with. Guest OS
// thread, inside dispatch calls under the kernel lock.

#include "libraries/egl/egl_controller.h"
#include "libraries/gles_shared/gles_context.h"
#include "row_escape.h"

#include <dispatch/table.h>

#include <common/host_memory_ledger.h>
#include <common/types.h>

#include <memory>

#include <new>
#include <stdexcept>
#include <utility>

namespace tavrin {
class system;
class kernel_system;
} // namespace tavrin

namespace tavrin::dispatch {

class host_dispatcher;

// The dispatcher of a system; without one (tests call rows with no system)
// the one set below.
host_dispatcher *gles_host_dispatcher(system *sys);
void set_gles_dispatcher_without_system(host_dispatcher *dispatcher);

template <typename Context>
struct gles_call {
    Context *ctx = nullptr;
    egl_controller *controller = nullptr;
    drivers::graphics_driver *driver = nullptr;
    kernel::process *process = nullptr;
    kernel_system *kern = nullptr;

    explicit operator bool() const { return ctx != nullptr; }
    Context *operator->() const { return ctx; }
    void error(u32 code) const { controller->push_error(ctx, code); }
    // The calling process's account of host memory.
    std::shared_ptr<common::host_memory_account> memory_account() const;
    // Holds `bytes` on the charge for the calling process; false, with
    // GL_OUT_OF_MEMORY stored, past the budget.
    bool charge(common::host_memory_charge &held, u64 bytes) const;
};

// The process's account of host memory; null without a kernel.
std::shared_ptr<common::host_memory_account> gles_memory_account(kernel_system *kern, kernel::process *pr);

template <typename Context>
std::shared_ptr<common::host_memory_account> gles_call<Context>::memory_account() const {
    return gles_memory_account(kern, process);
}

template <typename Context>
bool gles_call<Context>::charge(common::host_memory_charge &held, u64 bytes) const {
    if (held.hold(memory_account(), bytes)) {
        return true;
    }
    error(gl_error::out_of_memory);
    return false;
}

// The thread's current OpenGL ES context made its namespace's active one;
// nothing without a current context, and GL_INVALID_OPERATION stored for
// the thread when the current context is not of a wanted type.
gles_call<egl_context_es_shared> get_es_shared_active_context(system *sys);
gles_call<egl_context_es_shared> get_es_context_of_type(system *sys, egl_context_type wanted);

// Runs fn(call, context) with the thread's current context of the wanted
// type (vg: either OpenGL ES version), seen as a Context; nothing without one.
// Every GL row runs through here: an allocation that fails despite the
// bounds ends the call with GL_OUT_OF_MEMORY instead of the system.
template <typename Context = egl_context_es_shared, typename F>
void with_gles_context(system *sys, egl_context_type wanted, F &&fn) {
    const gles_call<egl_context_es_shared> shared = get_es_context_of_type(sys, wanted);
    if (!shared) {
        return;
    }
    const gles_call<Context> call{static_cast<Context *>(shared.ctx), shared.controller, shared.driver,
                                  shared.process, shared.kern};
    try {
        fn(call, *call.ctx);
    } catch (const std::bad_alloc &) {
        row_escape("the OpenGL ES guard");
        call.error(gl_error::out_of_memory);
    } catch (const std::length_error &) {
        row_escape("the OpenGL ES guard");
        call.error(gl_error::out_of_memory);
    }
}

using shared_call = gles_call<egl_context_es_shared>;

// with_gles_context for a row both OpenGL ES versions have.
template <typename F>
void with_any_gles_context(system *sys, F &&fn) {
    with_gles_context(sys, egl_context_type::vg, std::forward<F>(fn));
}

// Hands the context's list over past the threshold, after clears and draws.
void flush_if_full(const shared_call &call);

// The shared entry functions and the texture functions.
void register_gles_shared_functions(table_builder &rows);
void register_gles_texture_functions(table_builder &rows);

} // namespace tavrin::dispatch
