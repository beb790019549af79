// Threads: the OS thread, under the kernel lock.
#include <services/hwrm/power/power.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/property.h>

#include <array>
#include <utility>

namespace tavrin::epoc::hwrm::power {

resource_data::resource_data(kernel_system *kern) {
    // Key and value: the guest reads them, this server only publishes them.
    constexpr std::array<std::pair<u32, s32>, 3> states = {{{1, 7}, {2, 0}, {3, 1}}};
    std::array<service::property *, 3> props{};
    for (std::size_t i = 0; i < props.size(); ++i) {
        props[i] = kern ? kern->create<service::property>() : nullptr;
        if (!props[i]) {
            LOG_ERROR(service_hwrm, "Failed to create power service's properties! Abort.");
            return;
        }
    }
    for (std::size_t i = 0; i < props.size(); ++i) {
        props[i]->first = static_cast<s32>(state_category);
        props[i]->second = static_cast<s32>(states[i].first);
        props[i]->define(service::property_type::int_data, 4);
        props[i]->set_int(states[i].second);
    }
}

} // namespace tavrin::epoc::hwrm::power
