#pragma once

// The dispatcher of patched guest library calls. For now it only keeps the
// graphics driver it is handed: no library is patched and nothing is queued.

#include <system/neighbours.h>

#include <memory>

namespace tavrin {
class kernel_system;
class ntimer;
namespace drivers {
class graphics_driver;
}
} // namespace tavrin

namespace tavrin::dispatch {

class host_dispatcher : public dispatcher {
public:
    host_dispatcher(kernel_system *kern, ntimer *timing);

    void flush_pending_teardown() override {}
    void set_graphics_driver(drivers::graphics_driver *driver) override;
    void shutdown(drivers::graphics_driver *driver) override;

    // No media and no EGL state yet: an empty record and an empty copy,
    // which any restore accepts.
    host_state save_host_state() override { return {}; }
    void restore_host_state(const host_state &, drivers::audio_driver *) override {}
    std::shared_ptr<egl_snapshot> save_graphics() override;
    bool can_restore(const egl_snapshot &) override { return true; }
    bool restore_graphics(const egl_snapshot &) override { return true; }

    drivers::graphics_driver *get_graphics_driver() const { return driver_; }
    kernel_system *get_kernel_system() const { return kern_; }
    ntimer *get_ntimer() const { return timing_; }

private:
    kernel_system *kern_;
    ntimer *timing_;
    drivers::graphics_driver *driver_ = nullptr;
};

std::unique_ptr<dispatcher> make_dispatcher(kernel_system *kern, ntimer *timing);

} // namespace tavrin::dispatch

namespace tavrin::dispatch::libraries {

// Patches the guest libraries of the running OS version to jump to dispatch
// functions; there are none yet.
void register_functions(kernel_system *kern, dispatcher *disp);

} // namespace tavrin::dispatch::libraries
