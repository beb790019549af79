// Threads: the OS thread, under the kernel lock.
#include <services/hwrm/light/light.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/svc/call_support.h>

#include <cstring>
#include <vector>

namespace tavrin::epoc::hwrm::light {

namespace {

// Keeps one status record per light target, publishes the records through a kernel property and
// answers light commands. The constructor defines the property as one packed integer or as the raw
// record array, so packed_ must be settled before publish_infos first runs. publish_light then
// changes one record and publishes the whole set again. The command handlers of light_resource do
// not touch these records; each of them completes its request at once.
constexpr u32 record_bytes = static_cast<u32>(target_count * sizeof(info));

} // namespace

resource_data::resource_data(kernel_system *kern)
    : kern_(kern) {
    for (std::size_t i = 0; i < target_count; ++i) {
        // A target is a single bit, so index 3 holds target 8; publish_light searches for that
        // bit, not for an index.
        infos_[i] = {1u << i, status_default};
    }
    bool ok = true;
    auto *prop = kern_ ? kern_->create<service::property>() : nullptr;
    if (!prop) {
        LOG_ERROR(service_hwrm, "Failed to create light service's status property! Abort.");
        ok = false;
    } else {
        prop->first = static_cast<s32>(status_category);
        prop->second = static_cast<s32>(status_key);
        // Versions up to epoc93fp1 get the packed integer, later ones the records; the type
        // defined below and the write in publish_infos both follow this flag.
        packed_ = kern_->get_epoc_version() <= static_cast<int>(epocver::epoc93fp1);
        if (packed_) {
            prop->define(service::property_type::int_data, 4);
        } else {
            prop->define(service::property_type::bin_data, record_bytes);
        }
        if (!publish_infos()) {
            LOG_ERROR(service_hwrm, "Failed to publish default value of light infos to created property. Abort.");
            ok = false;
        }
    }
    if (!ok) {
        LOG_ERROR(service_hwrm, "Unable to initialise light resource data!");
    }
}

// Rewrites the whole property from infos_; false means that the property was not found or did not
// take the value.
bool resource_data::publish_infos() {
    service::property *prop =
        kern_ ? service::get_prop(kern_, static_cast<s32>(status_category), static_cast<s32>(status_key)) : nullptr;
    if (!prop) {
        return false;
    }
    if (packed_) {
        u32 packed = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            // Four bits a light, the first one lowest: statuses 1 and 2 followed by zeros give
            // 0x21. The mask keeps a larger status out of its neighbour's bits.
            packed |= (infos_[i].status & 0xF) << (4 * i);
        }
        return prop->set_int(static_cast<int>(packed));
    }
    std::vector<u8> bytes(record_bytes);
    std::memcpy(bytes.data(), infos_.data(), record_bytes);
    return prop->set(bytes.data(), record_bytes);
}

bool resource_data::publish_light(u32 target, u32 status) {
    for (info &entry : infos_) {
        if (entry.target != target) {
            continue;
        }
        // The record changes before the publish, so after a failure infos_ still holds the new
        // status.
        entry.status = status;
        if (!publish_infos()) {
            LOG_ERROR(service_hwrm,
                "Failed to publish updated value of light infos to light status property. Abort.");
            return false;
        }
        return true;
    }
    LOG_ERROR(service_hwrm, "Can't find light target: {}", target);
    return false;
}

} // namespace tavrin::epoc::hwrm::light

namespace tavrin::epoc {

namespace {

const char *light_command_name(int function) {
    static const char *const names[] = {"Light on", "Light off", "Light blink", "Clean lights service",
        "Reserve lights", "Release lights", "Get supported targets", "Set light color"};
    return function >= 1000 && function <= 1007 ? names[function - 1000] : "Unknown ?";
}

} // namespace

void light_resource::turn_on(service::ipc_context &ctx) { ctx.complete(0); }

void light_resource::cleanup(service::ipc_context &ctx) { ctx.complete(0); }

void light_resource::get_supported_targets(service::ipc_context &ctx) {
    LOG_TRACE(service_hwrm, "Light resource's get supported targets stubbed with -1 (all permitted)");
    const s32 all = -1;
    ctx.complete(ctx.write_data_to_descriptor_argument(0, all) ? epoc::error::none : epoc::error::argument);
}

void light_resource::execute_command(service::ipc_context &ctx) {
    // The extended light API numbers the same commands from 2000.
    if (ctx.msg->function >= 2000 && ctx.msg->function <= 2999) {
        // 2006 becomes 1006. The message itself is changed, so the log below shows the lower
        // number too.
        ctx.msg->function -= 1000;
    }
    const int function = ctx.msg->function;
    switch (function) {
    case 1000:
        turn_on(ctx);
        return;
    case 1003:
        cleanup(ctx);
        return;
    case 1006:
        get_supported_targets(ctx);
        return;
    default:
        LOG_ERROR(service_hwrm, "Unimplemented operation for light resource: {} ({})", function,
            light_command_name(function));
        // Success is answered here as well, so the client is not left waiting.
        ctx.complete(0);
        return;
    }
}

} // namespace tavrin::epoc
