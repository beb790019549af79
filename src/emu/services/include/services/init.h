#pragma once

#include <common/types.h>

#include <array>
#include <cstddef>

namespace tavrin {
class system;
}

namespace tavrin::service {

// Creates every HLE server of the running OS version, the system properties
// and the host launch of guest applications; called at each reset.
void init_services(system *sys);
// Starts what needs the guest's boot to have begun: the boot servers of a
// UIQ 3 phone.
void init_services_post_bootup(system *sys);

} // namespace tavrin::service

namespace tavrin::epoc {

constexpr std::size_t locale_info_size = 208;

// The locale record the system starts with (UTC offset, separators).
std::array<u8, locale_info_size> get_locale_info();
// The publish-and-subscribe properties every phone has from boot on.
void initialize_system_properties(system *sys);

} // namespace tavrin::epoc
