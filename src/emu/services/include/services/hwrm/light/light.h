#pragma once

// The light resource: 31 targets, each with a status, published as the
// light status property (an integer of eight 4-bit statuses up to epoc93fp1,
// 248 bytes of target and status pairs after), and light commands that are
// taken without effect.
//
// Threads: the OS thread, under the kernel lock.

#include <services/hwrm/hwrm.h>

#include <array>

namespace tavrin::epoc::hwrm::light {

constexpr u32 status_category = 0x101F7A01;
constexpr u32 status_key = 0x2001;
constexpr std::size_t target_count = 31;
constexpr u32 status_default = 2;

struct info {
    u32 target = 0;
    u32 status = 0;
};
static_assert(sizeof(info) == 8);

class resource_data {
    kernel_system *kern_;
    std::array<info, target_count> infos_{};
    // The property is the packed integer rather than the record list.
    bool packed_ = false;

public:
    explicit resource_data(kernel_system *kern);

    // The current statuses in the property's form; false when that fails.
    bool publish_infos();
    // Stores the status of the entry with that target and publishes.
    bool publish_light(u32 target, u32 status);

    const std::array<info, target_count> &infos() const { return infos_; }
    bool packed() const { return packed_; }
};

} // namespace tavrin::epoc::hwrm::light

namespace tavrin::epoc {

class light_resource : public resource_interface {
    kernel_system *kern_;

    void turn_on(service::ipc_context &ctx);
    void cleanup(service::ipc_context &ctx);
    void get_supported_targets(service::ipc_context &ctx);

public:
    explicit light_resource(kernel_system *kern)
        : kern_(kern) {}
    void execute_command(service::ipc_context &ctx) override;
};

} // namespace tavrin::epoc
