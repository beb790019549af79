#pragma once

// Every EGL context and surface of the emulated system, the context current
// on each guest thread and each thread's pending GL and EGL error. Runs on
// the guest OS thread inside dispatch calls, under the kernel lock; no lock
// of its own. Guest threads are keyed by their kernel object's unique id.

#include "libraries/egl/egl_context.h"

#include <common/container.h>
#include <common/types.h>

#include <map>
#include <memory>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
}

namespace tavrin::gnuVG {
class ShaderMan;
}

namespace tavrin::dispatch {

class gles1_shaderman;
class gles_object_namespace;
class graphics_snapshot;

// Makes an OpenGL ES 2 context (sharing the namespace, or with its own for
// null). The ES 2 library registers it; without one eglCreateContext refuses
// version 2 requests.
using es2_context_maker = std::unique_ptr<egl_context> (*)(std::shared_ptr<gles_object_namespace> ns);
void set_es2_context_maker(es2_context_maker maker);
es2_context_maker get_es2_context_maker();

class egl_controller {
public:
    static constexpr u32 gl_no_error = 0;
    static constexpr u32 egl_success = 0x3000;

    explicit egl_controller(drivers::graphics_driver *driver);
    ~egl_controller();
    egl_controller(const egl_controller &) = delete;
    egl_controller &operator=(const egl_controller &) = delete;

    // The shader caches keep their programs and follow the new driver.
    void set_graphics_driver(drivers::graphics_driver *driver);
    drivers::graphics_driver *graphics_driver() const { return driver_; }

    // Handles are slot + 1, the lowest free slot first; the caller's pointer
    // is emptied.
    u32 add_context(std::unique_ptr<egl_context> &context);
    egl_context *get_context(u32 handle);
    // A context current on some thread is only marked; the last thread to
    // release it destroys it.
    void remove_context(u32 handle);

    u32 add_managed_surface(std::unique_ptr<egl_surface> &surface);
    egl_surface *get_managed_surface(u32 handle);
    // A surface bound to a current context is only marked; its context's
    // release destroys it.
    void destroy_managed_surface(u32 handle);
    void remove_managed_surface_from_management(const egl_surface *surface);

    // Releases the thread's previous context and makes the handle's context
    // (none for 0 or a stale handle) current. Binds no surfaces.
    bool make_current(u64 thread_uid, u32 context_handle);
    void clear_current(u64 thread_uid) { current_contexts_.erase(thread_uid); }
    egl_context *current_context(u64 thread_uid) const;
    bool is_current_anywhere(const egl_context *context) const;
    // Calls fn(context) for every context that exists.
    template <typename F>
    void for_each_context(F &&fn) {
        for (auto &context : contexts_) {
            if (context) {
                fn(*context);
            }
        }
    }
    // A context lets go of one of its surfaces: another current context
    // still drawing to or reading from it keeps it bound; otherwise it is
    // unbound, and destroyed when the guest destroyed it meanwhile, its
    // bitmap's destruction recorded into `builder`. True when destroyed.
    bool let_go_of_surface(const egl_context *context, egl_surface *surface,
                           drivers::graphics_command_builder &builder);

    // A pending error is replaced by the next one and removed when read.
    void push_error(u64 thread_uid, u32 code) { gl_errors_[thread_uid] = code; }
    u32 pop_error(u64 thread_uid) { return take(gl_errors_, thread_uid, gl_no_error); }
    void push_error(egl_context *context, u32 code);
    u32 pop_error(egl_context *context);
    void push_egl_error(u64 thread_uid, u32 code) { egl_errors_[thread_uid] = code; }
    u32 pop_egl_error(u64 thread_uid) { return take(egl_errors_, thread_uid, egl_success); }

    // Destroys every context and surface, handing their destruction to the
    // driver; the per-thread maps stay.
    void shutdown();

    // Saved states. The shape names every context and surface slot by id;
    // a snapshot applies only while it is unchanged, with the same driver.
    std::vector<u64> snapshot_shape() const;
    // Empty when the driver objects could not be copied.
    std::shared_ptr<graphics_snapshot> capture_snapshot();
    bool can_restore(const graphics_snapshot &snapshot) const;
    // Destroys the contexts and surfaces that a shape does not name, so that
    // a snapshot of that shape can be restored; false, with nothing done,
    // when a context it names is bound to a surface it does not.
    bool drop_objects_outside(const std::vector<u64> &shape);
    // Every snapshot still alive gives back its driver copies; at shutdown
    // and before the driver changes.
    void release_snapshots();
    bool restore_snapshot(graphics_snapshot &snapshot);
    // True when every copy and every object's finishing step succeeded; the
    // snapshot stays usable for another apply.
    bool apply_snapshot(graphics_snapshot &snapshot);

    // Generated OpenGL ES 1 shaders, made with the controller.
    gles1_shaderman &es1_shaderman() { return *es1_shaderman_; }

    // The OpenVG shader cache of the system, made on first use; it goes
    // with the controller, after shutdown.
    gnuVG::ShaderMan &vg_shaderman();

private:
    static u32 take(std::map<u64, u32> &errors, u64 thread_uid, u32 none);
    bool is_bound_to_current(const egl_surface *surface) const;
    void release(u64 thread_uid, egl_context *old);
    void free_surface_slot(const egl_surface *surface);
    void free_context_slot(const egl_context *context);

    common::identity_container<std::unique_ptr<egl_context>> contexts_;
    common::identity_container<std::unique_ptr<egl_surface>> managed_surfaces_;
    std::map<u64, egl_context *> current_contexts_;
    std::map<u64, u32> gl_errors_;
    std::map<u64, u32> egl_errors_;
    drivers::graphics_driver *driver_;
    std::vector<std::weak_ptr<graphics_snapshot>> snapshots_;
    std::unique_ptr<gles1_shaderman> es1_shaderman_;
    std::unique_ptr<gnuVG::ShaderMan> vg_shaderman_;
};

// For the dispatcher, which owns one controller for the life of a system.
std::unique_ptr<egl_controller> make_egl_controller(drivers::graphics_driver *driver);

} // namespace tavrin::dispatch
