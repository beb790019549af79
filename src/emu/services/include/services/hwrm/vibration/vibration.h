#pragma once

// The vibration resource: the vibration status property, vibration switched
// on in the profile repository, and vibrate and stop commands passed to the
// host vibrator.
//
// Threads: the OS thread, under the kernel lock.

#include <services/hwrm/hwrm.h>

#include <memory>

namespace tavrin {
class io_system;
class device_manager;
namespace drivers::hwrm {
class vibrator;
}
} // namespace tavrin

namespace tavrin::epoc::hwrm::vibration {

constexpr u32 status_category = 0x101F7A01;
constexpr u32 status_key = 0x1001;
constexpr s32 status_default = 2;
constexpr u32 settings_repository = 0x10200C8B;
constexpr u32 vibration_enabled_key = 1;

class resource_data {
    kernel_system *kern_;

public:
    explicit resource_data(kernel_system *kern);
    // Sets the repository's vibration entry to 1 and writes the repository;
    // false when it has no such entry.
    bool enable_vibration(io_system *io, device_manager *devices);
};

} // namespace tavrin::epoc::hwrm::vibration

namespace tavrin::epoc {

class vibration_resource : public resource_interface {
    kernel_system *kern_;
    std::unique_ptr<drivers::hwrm::vibrator> vibrator_;

    void vibrate_with_default_intensity(service::ipc_context &ctx);
    void vibrate(service::ipc_context &ctx);
    void stop_vibrate(service::ipc_context &ctx);

public:
    explicit vibration_resource(kernel_system *kern);
    ~vibration_resource() override;
    void execute_command(service::ipc_context &ctx) override;
};

} // namespace tavrin::epoc
