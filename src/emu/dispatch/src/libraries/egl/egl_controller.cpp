// Guest OS thread, under the kernel lock.

#include "libraries/egl/egl_controller.h"
#include "libraries/gles1/gles1_shaderman.h"
#include "libraries/vg/shader.h"

#include <drivers/graphics/cmd_builder.h>

#include <algorithm>
#include <atomic>

namespace tavrin::dispatch {

namespace {
// Null covers two cases, a handle for which the container gives no slot and a slot whose pointer
// is empty, so callers need to test one pointer only.
template <typename T>
T *live_slot(common::identity_container<std::unique_ptr<T>> &container, u32 handle) {
    std::unique_ptr<T> *slot = container.get(handle);
    return slot ? slot->get() : nullptr;
}

// Finds the slot by the object's address, counting handles along with the walk: they start at 1,
// so an object in the third slot is removed as handle 3. The walk ends at the removal, so the
// container is not iterated after it changed.
template <typename T>
void free_slot_of(common::identity_container<std::unique_ptr<T>> &container, const T *object) {
    u32 handle = 1;
    for (auto &slot : container) {
        if (slot.get() == object) {
            container.remove(handle);
            return;
        }
        ++handle;
    }
}
// One pointer for the whole process, not one per controller. Being atomic, it can be stored and
// loaded without the kernel lock.
std::atomic<es2_context_maker> registered_es2_maker{nullptr};
} // namespace

void set_es2_context_maker(es2_context_maker maker) {
    registered_es2_maker.store(maker);
}

es2_context_maker get_es2_context_maker() {
    return registered_es2_maker.load();
}

egl_controller::egl_controller(drivers::graphics_driver *driver)
    : driver_(driver)
    , es1_shaderman_(std::make_unique<gles1_shaderman>(driver)) {}

// Shutdown runs while both shader caches still exist, so no context is left when they go.
egl_controller::~egl_controller() {
    shutdown();
    vg_shaderman_.reset();
}

gnuVG::ShaderMan &egl_controller::vg_shaderman() {
    if (!vg_shaderman_) {
        vg_shaderman_ = std::make_unique<gnuVG::ShaderMan>();
    }
    return *vg_shaderman_;
}

void egl_controller::set_graphics_driver(drivers::graphics_driver *driver) {
    // Snapshots hold copies made by the old driver, so they are released while driver_ still
    // points to it. Setting the same driver again keeps them.
    if (driver != driver_) {
        release_snapshots();
    }
    driver_ = driver;
    es1_shaderman_->set_graphics_driver(driver);
}

u32 egl_controller::add_context(std::unique_ptr<egl_context> &context) {
    // Taken before the add empties the caller's pointer; it is needed afterwards to write the
    // handle into the context.
    egl_context *added = context.get();
    if (!added) {
        return 0;
    }
    const u32 handle = static_cast<u32>(contexts_.add(context));
    added->handle = handle;
    return handle;
}

egl_context *egl_controller::get_context(u32 handle) {
    return live_slot(contexts_, handle);
}

u32 egl_controller::add_managed_surface(std::unique_ptr<egl_surface> &surface) {
    if (!surface) {
        return 0;
    }
    return static_cast<u32>(managed_surfaces_.add(surface));
}

egl_surface *egl_controller::get_managed_surface(u32 handle) {
    return live_slot(managed_surfaces_, handle);
}

egl_context *egl_controller::current_context(u64 thread_uid) const {
    const auto it = current_contexts_.find(thread_uid);
    return it == current_contexts_.end() ? nullptr : it->second;
}

bool egl_controller::is_current_anywhere(const egl_context *context) const {
    return std::any_of(current_contexts_.begin(), current_contexts_.end(),
                       [context](const auto &entry) { return entry.second == context; });
}

// Only contexts current on some thread count. This decides whether destroy_managed_surface frees a
// surface at once or leaves it to release.
bool egl_controller::is_bound_to_current(const egl_surface *surface) const {
    return std::any_of(current_contexts_.begin(), current_contexts_.end(), [surface](const auto &entry) {
        return entry.second && (entry.second->draw_surface == surface || entry.second->read_surface == surface);
    });
}

void egl_controller::free_surface_slot(const egl_surface *surface) {
    free_slot_of(managed_surfaces_, surface);
}

void egl_controller::free_context_slot(const egl_context *context) {
    free_slot_of(contexts_, context);
}

void egl_controller::remove_managed_surface_from_management(const egl_surface *surface) {
    free_surface_slot(surface);
}

// Ends a thread's use of a context. The thread's entry is erased first, so that the checks here
// and in let_go_of_surface see the remaining users only. The surfaces are let go of once no thread
// has the context current.
void egl_controller::release(u64 thread_uid, egl_context *old) {
    current_contexts_.erase(thread_uid);
    if (is_current_anywhere(old)) {
        // Another thread still renders with it: keep its surfaces and its
        // life, hand over what was recorded with its uploads ahead of it.
        // Other contexts' lists may run before its next one, which starts
        // from its own state again.
        if (old->draw_surface && old->read_surface && !old->dead_pending) {
            old->flush_to_driver(*this, driver_, false);
        } else {
            hand_over_commands(driver_, old->cmd_builder);
            old->on_list_restarted();
        }
        return;
    }
    egl_surface *draw = old->draw_surface;
    egl_surface *read = old->read_surface;
    if (draw && read && !old->dead_pending) {
        old->flush_to_driver(*this, driver_, false);
    }
    if (draw) {
        let_go_of_surface(old, draw, old->cmd_builder);
    }
    // A surface in both roles is let go of once: the first call may already have freed it.
    if (read && read != draw) {
        let_go_of_surface(old, read, old->cmd_builder);
    }
    old->read_surface = nullptr;
    old->draw_surface = nullptr;
    if (old->dead_pending) {
        // The destruction is recorded behind whatever the context's own list still holds. Freeing
        // the slot then ends the context, so nothing may touch `old` after it.
        old->destroy(driver_, old->cmd_builder);
        free_context_slot(old);
    } else {
        hand_over_commands(driver_, old->cmd_builder);
        old->on_list_restarted();
    }
}

bool egl_controller::let_go_of_surface(const egl_context *context, egl_surface *surface,
                                       drivers::graphics_command_builder &builder) {
    // A surface current on two threads' contexts stays while either uses it.
    for (const auto &[thread, other] : current_contexts_) {
        // With contexts A and B both using the surface, A letting go makes B the bound context,
        // and swaps then flush B.
        if (other && other != context && (other->draw_surface == surface || other->read_surface == surface)) {
            surface->bound_context = other;
            return false;
        }
    }
    surface->bound_context = nullptr;
    if (!surface->dead_pending) {
        return false;
    }
    // Recorded into the caller's list, so it runs after the commands already there that use the
    // bitmap. The surface pointer is invalid once the slot is freed.
    builder.destroy_bitmap(surface->driver_bitmap);
    free_surface_slot(surface);
    return true;
}

bool egl_controller::make_current(u64 thread_uid, u32 context_handle) {
    egl_context *next = get_context(context_handle);
    const auto it = current_contexts_.find(thread_uid);
    // Making the thread's own context current again skips the release, so its surfaces stay bound.
    if (it != current_contexts_.end() && it->second && it->second != next) {
        release(thread_uid, it->second);
    }
    if (next) {
        current_contexts_[thread_uid] = next;
        // A context current on two threads reports its errors to the one that made it current
        // last, since push_error and pop_error go by this id.
        next->associated_thread_uid = thread_uid;
        next->on_being_set_current();
    } else {
        current_contexts_.erase(thread_uid);
    }
    return true;
}

void egl_controller::remove_context(u32 handle) {
    egl_context *context = get_context(handle);
    if (!context) {
        return;
    }
    // The slot stays taken while the context is marked, so its handle still resolves until the
    // last release.
    if (is_current_anywhere(context)) {
        context->dead_pending = true;
        return;
    }
    drivers::graphics_command_builder local;
    context->destroy(driver_, local);
    hand_over_commands(driver_, local);
    contexts_.remove(handle);
}

void egl_controller::destroy_managed_surface(u32 handle) {
    egl_surface *surface = get_managed_surface(handle);
    if (!surface) {
        return;
    }
    if (is_bound_to_current(surface)) {
        surface->dead_pending = true;
        return;
    }
    if (surface->driver_bitmap != 0) {
        drivers::graphics_command_builder local;
        local.destroy_bitmap(surface->driver_bitmap);
        hand_over_commands(driver_, local);
    }
    managed_surfaces_.remove(handle);
}

void egl_controller::push_error(egl_context *context, u32 code) {
    if (context) {
        push_error(context->associated_thread_uid, code);
    }
}

u32 egl_controller::pop_error(egl_context *context) {
    return context ? pop_error(context->associated_thread_uid) : gl_no_error;
}

// Reading an error removes it, so a second read in a row answers `none`.
u32 egl_controller::take(std::map<u64, u32> &errors, u64 thread_uid, u32 none) {
    const auto it = errors.find(thread_uid);
    if (it == errors.end()) {
        return none;
    }
    const u32 code = it->second;
    errors.erase(it);
    return code;
}

void egl_controller::shutdown() {
    release_snapshots();
    // One list collects everything. Contexts go first, as they hold plain pointers to the
    // surfaces.
    drivers::graphics_command_builder local;
    bool found = false;
    for (auto &context : contexts_) {
        if (context) {
            context->destroy(driver_, local);
            found = true;
        }
    }
    for (auto &surface : managed_surfaces_) {
        if (surface) {
            local.destroy_bitmap(surface->driver_bitmap);
            found = true;
        }
    }
    if (found) {
        hand_over_commands(driver_, local);
    }
    for (std::size_t handle = 1; handle <= contexts_.size(); ++handle) {
        contexts_.remove(handle);
    }
    // Fresh containers make the handles start from 1 again.
    contexts_ = common::identity_container<std::unique_ptr<egl_context>>();
    for (std::size_t handle = 1; handle <= managed_surfaces_.size(); ++handle) {
        managed_surfaces_.remove(handle);
    }
    managed_surfaces_ = common::identity_container<std::unique_ptr<egl_surface>>();
}

std::unique_ptr<egl_controller> make_egl_controller(drivers::graphics_driver *driver) {
    return std::make_unique<egl_controller>(driver);
}

} // namespace tavrin::dispatch
