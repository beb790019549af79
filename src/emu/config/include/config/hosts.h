#pragma once

#include <common/types.h>

#include <optional>
#include <string>

namespace tavrin::config {

// Where an overridden host name goes instead.
struct host_target {
    std::string host; // a normalised name, an IPv4 literal or an IPv6 literal without brackets
    u16 port = 0;     // 1 to 65535 when has_port
    bool has_port = false;

    friend bool operator==(const host_target &, const host_target &) = default;
};

// Trims space, tab, CR and LF, drops one trailing dot, lower-cases ASCII.
std::string normalize_host_name(std::string text);

// A DNS-style name: 1 to 253 bytes, labels of 1 to 63 letters, digits, "-" or "_".
bool valid_host_name(const std::string &name);

// A valid name, or "*." followed by one.
bool valid_host_pattern(const std::string &pattern);

// An IPv4 dotted quad or an IPv6 literal, as the host's inet_pton reads them.
bool numeric_host_address(const std::string &text);

// "host", "host:port", "[v6]:port" or a bare IPv4/IPv6 literal; empty when refused.
std::optional<host_target> parse_host_target(const std::string &text);
bool valid_host_target(const std::string &text);

} // namespace tavrin::config
