#pragma once

#include <common/types.h>

#include <cstring>
#include <vector>

namespace tavrin::epoc {

// One platform-security capability; bit n of a capability set holds number n.
enum class capability : s32 {
    denied = -2,
    unknown = -1,
    tcb = 0,
    comm_dd = 1,
    power_mgmt = 2,
    multimedia_dd = 3,
    read_device_data = 4,
    write_device_data = 5,
    drm = 6,
    trusted_ui = 7,
    prot_server = 8,
    disk_admin = 9,
    network_control = 10,
    all_files = 11,
    sw_event = 12,
    network_services = 13,
    local_services = 14,
    read_user_data = 15,
    write_user_data = 16,
    location = 17,
    surroundings_dd = 18,
    user_environment = 19,
};

inline const char *capability_to_string(const capability &cap) {
    static const char *const names[] = {"TCB",          "CommDD",         "PowerMgmt",     "MultiMediaDD",
                                        "ReadDeviceData", "WriteDeviceData", "DRM",         "TrustedUI",
                                        "ProtServer",   "DiskAdmin",      "NetworkCtrl",   "AllFiles",
                                        "SwEvent",      "NetworkSvr",     "LocalService",  "ReadUserData",
                                        "WriteUserData", "Location",      "SurroundingDD", "UserEnv"};
    const s32 value = static_cast<s32>(cap);
    if (value == -2) {
        return "Denied";
    }
    if (value >= 0 && value < static_cast<s32>(sizeof(names) / sizeof(names[0]))) {
        return names[value];
    }
    return "Unknown";
}

// What a process is: its ids and its capability set.
struct security_info {
    u32 secure_id = 0;
    u32 vendor_id = 0;
    u64 caps = 0;

    security_info() = default;
    security_info(u32 sid, u32 vid, u64 cap_set)
        : secure_id(sid)
        , vendor_id(vid)
        , caps(cap_set) {}
    // Numbers outside 0..63 stand for no capability.
    explicit security_info(const std::vector<capability> &cap_list) {
        for (capability c : cap_list) {
            const s32 n = static_cast<s32>(c);
            if (n >= 0 && n < 64) {
                caps |= u64{1} << n;
            }
        }
    }

    void reset() { *this = security_info{}; }
};

static_assert(sizeof(security_info) == 16);

// What a server demands, in the 8-byte form guests pass and repository
// files store.
struct security_policy {
    enum policy_type : u8 {
        always_fail = 0,
        always_pass = 1,
        cap3 = 2,
        cap7 = 3,
        secure_id_cap3 = 4,
        vendor_id_cap3 = 5,
    };

    // A capability byte above this is an empty place.
    static constexpr u8 last_capability = 63;
    static constexpr u8 no_capability = 0xFF;

    u8 type = always_pass;
    u8 caps[3] = {};
    // Four more capabilities (cap7), or the secure or vendor id, little-endian.
    u8 extra[4] = {};

    security_policy() = default;

    explicit security_policy(const std::vector<capability> &cap_list) {
        std::memset(caps, no_capability, sizeof(caps));
        std::memset(extra, no_capability, sizeof(extra));
        type = cap_list.size() <= 3 ? cap3 : cap7;
        for (std::size_t i = 0; i < cap_list.size() && i < 7; ++i) {
            const u8 low = static_cast<u8>(static_cast<s32>(cap_list[i]) & 0xFF);
            if (i < 3) {
                caps[i] = low;
            } else {
                extra[i - 3] = low;
            }
        }
    }

    u32 id() const {
        return u32{extra[0]} | (u32{extra[1]} << 8) | (u32{extra[2]} << 16) | (u32{extra[3]} << 24);
    }

    // True when `info` satisfies the policy; `missing` gets the capabilities
    // it lacks and, for an id policy that did not match, the demanded id.
    bool check(const security_info &info, security_info &missing) const {
        missing.reset();
        const auto add = [&missing](const u8 *bytes, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                if (bytes[i] <= last_capability) {
                    missing.caps |= u64{1} << bytes[i];
                }
            }
        };
        add(caps, 3);
        missing.caps &= ~info.caps;
        const bool first_three = missing.caps == 0;

        switch (type) {
        case always_pass:
            return true;
        case cap3:
            return first_three;
        case cap7:
            add(extra, 4);
            missing.caps &= ~info.caps;
            return missing.caps == 0;
        case secure_id_cap3:
            if (id() == info.secure_id) {
                return first_three;
            }
            missing.secure_id = id();
            return false;
        case vendor_id_cap3:
            if (id() == info.vendor_id) {
                return first_three;
            }
            missing.vendor_id = id();
            return false;
        default:
            return false;
        }
    }
};

static_assert(sizeof(security_policy) == 8);

} // namespace tavrin::epoc
