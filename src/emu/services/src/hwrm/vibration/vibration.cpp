// Threads: the OS thread, under the kernel lock.
#include <services/hwrm/vibration/vibration.h>

#include <services/centralrepo/centralrepo.h>

#include <common/log.h>
#include <drivers/hwrm/vibration.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/svc/call_support.h>

#include <algorithm>

namespace tavrin::epoc::hwrm::vibration {

// Publishes the vibration status property, switches vibration on in the settings repository and
// passes vibration commands to the host's vibrator. The constructor does the first two in that
// order and stops at the first failure, so without a status property the setting is left alone.
// vibration_resource is independent of that: execute_command picks a handler by function number,
// and each path completes the request. The vibrator may be null, in which case commands still
// succeed without any effect.
resource_data::resource_data(kernel_system *kern)
    : kern_(kern) {
    auto *prop = kern_ ? kern_->create<service::property>() : nullptr;
    if (!prop) {
        LOG_ERROR(service_hwrm, "Failed to create vibration service's status property! Abort.");
        return;
    }
    prop->first = static_cast<s32>(status_category);
    prop->second = static_cast<s32>(status_key);
    prop->define(service::property_type::int_data, 4);
    if (!prop->set_int(status_default)) {
        LOG_ERROR(service_hwrm, "Failed to publish default value of vibration status property. Abort.");
        return;
    }
    auto *repos = kern_->get_by_name_and_type<central_repo_server>("!CentralRepository",
        kernel::object_type::server);
    if (!repos) {
        LOG_ERROR(service_hwrm, "No central repository server to enable vibration in");
        return;
    }
    enable_vibration(repos->io(), repos->devices());
}

// Each lookup runs only if the one before it found something; a missing server, repository or key
// gives false and changes nothing.
bool resource_data::enable_vibration(io_system *io, device_manager *devices) {
    auto *repos = kern_ ? kern_->get_by_name_and_type<central_repo_server>("!CentralRepository",
                              kernel::object_type::server)
                        : nullptr;
    central_repo *repo = repos ? repos->load_repo_with_lookup(io, devices, settings_repository) : nullptr;
    central_repo_entry *entry = repo ? repo->find_entry(vibration_enabled_key) : nullptr;
    if (!entry) {
        return false;
    }
    entry->data.int_value = 1;
    // The entry is changed in the loaded repository first, since this call is what writes the
    // change out.
    repos->write_repo_if_changed(io, devices, *repo);
    return true;
}

} // namespace tavrin::epoc::hwrm::vibration

namespace tavrin::epoc {

vibration_resource::vibration_resource(kernel_system *kern)
    : kern_(kern)
    , vibrator_(drivers::hwrm::make_suitable_vibrator()) {}

vibration_resource::~vibration_resource() = default;

void vibration_resource::vibrate_with_default_intensity(service::ipc_context &ctx) {
    const auto duration = ctx.get_argument_value<u32>(0);
    // This tests whether the argument could be read, not its value: a duration of 0 still goes to
    // the vibrator.
    if (!duration) {
        ctx.complete(epoc::error::argument);
        return;
    }
    LOG_INFO(service_hwrm, "Vibrating the phone for {} milliseconds //-(o_o)-\\", *duration);
    if (vibrator_) {
        // Intensity 0 asks for the default strength; a client that passes 0 to vibrate makes the
        // same driver call.
        vibrator_->vibrate(*duration, 0);
    }
    ctx.complete(0);
}

void vibration_resource::vibrate(service::ipc_context &ctx) {
    const auto duration = ctx.get_argument_value<u32>(0);
    const auto intensity = ctx.get_argument_value<s32>(1);
    if (!duration || !intensity) {
        ctx.complete(epoc::error::argument);
        return;
    }
    LOG_INFO(service_hwrm, "Vibrating the phone for {} milliseconds //-(o_o)-\\", *duration);
    if (vibrator_) {
        // The clamp comes before the narrowing: 40000 becomes 100, while a bare cast to s16 would
        // turn it into -25536.
        vibrator_->vibrate(*duration, static_cast<s16>(std::clamp(*intensity, -100, 100)));
    }
    ctx.complete(0);
}

void vibration_resource::stop_vibrate(service::ipc_context &ctx) {
    if (vibrator_) {
        vibrator_->stop_vibrate();
    }
    ctx.complete(0);
}

void vibration_resource::execute_command(service::ipc_context &ctx) {
    switch (ctx.msg->function) {
    case 2000:
        vibrate_with_default_intensity(ctx);
        return;
    case 2001:
        vibrate(ctx);
        return;
    case 2002:
        stop_vibrate(ctx);
        return;
    case 2003: // vibrate_cleanup
        ctx.complete(0);
        return;
    default:
        LOG_ERROR(service_hwrm, "Unimplemented operation for vibration resource: ({})", ctx.msg->function);
        // An unknown command is logged but answered with success, so the client is not left
        // waiting.
        ctx.complete(0);
        return;
    }
}

} // namespace tavrin::epoc
