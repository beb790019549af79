// Capabilities, security info and policies. This program does not include the
// process header, so that it builds whichever header holds the security info.
#include "support/mock_core.h"

#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/property.h>

#include <system/epoc/security.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <type_traits>

using namespace tavrin;
using epoc::capability;
using epoc::security_info;
using epoc::security_policy;

namespace {

// Copies the object's bytes, so that policies compare byte for byte, unused places included. The
// fixed 8 is right only while the size asserted in the first test holds.
std::array<u8, 8> bytes_of(const security_policy &p) {
    std::array<u8, 8> out{};
    std::memcpy(out.data(), &p, 8);
    return out;
}

// The way back from bytes_of. It goes round the list constructor, so a table row can set the type
// byte and the id bytes directly, the unknown type 6 among them.
security_policy policy_from(const std::array<u8, 8> &b) {
    security_policy p;
    std::memcpy(&p, b.data(), 8);
    return p;
}

// Valid for numbers 0 to 63; shifting by a negative or larger number would be undefined. The one
// is 64 bits wide because an int could not hold the higher bits.
constexpr u64 bit(capability c) { return u64{1} << static_cast<int>(c); }

} // namespace

TEST(security, layouts_are_the_guest_ones) {
    // Trivial copying is what makes the memcpy calls in this file well defined, and the sizes are
    // the byte counts they pass.
    static_assert(std::is_trivially_copyable_v<security_info> && sizeof(security_info) == 16);
    static_assert(std::is_trivially_copyable_v<security_policy> && sizeof(security_policy) == 8);
    const security_info info(0x11223344, 0x55667788, 0x0102030405060708ull);
    std::array<u8, 16> raw{};
    std::memcpy(raw.data(), &info, 16);
    // The secure id lies first, then the vendor id, then the capability mask, each with its low
    // byte first: 0x11223344 is stored as 44 33 22 11.
    EXPECT_EQ(raw, (std::array<u8, 16>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(security, capability_names) {
    struct row {
        s32 value;
        const char *name;
    };
    // The rows sit on both sides of the named range, 0 to 19. Of the negative numbers tried, -2
    // has a name of its own, while -1 and -3 fall to "Unknown".
    for (const row &r : {row{-2, "Denied"}, row{-1, "Unknown"}, row{0, "TCB"}, row{3, "MultiMediaDD"},
                         row{10, "NetworkCtrl"}, row{13, "NetworkSvr"}, row{14, "LocalService"},
                         row{18, "SurroundingDD"}, row{19, "UserEnv"}, row{20, "Unknown"}, row{-3, "Unknown"},
                         row{64, "Unknown"}}) {
        // Compares the text, not the pointers. The number is streamed because several rows share
        // the name "Unknown".
        EXPECT_STREQ(epoc::capability_to_string(static_cast<capability>(r.value)), r.name) << r.value;
    }
}

TEST(security, info_from_a_list_keeps_capabilities_0_to_63_only) {
    // -1 and 64 have no place in a 64-bit mask and must be dropped before they reach a shift; 63
    // is the last number that fits.
    const security_info info({static_cast<capability>(-1), static_cast<capability>(64), capability::multimedia_dd,
                              static_cast<capability>(63)});
    EXPECT_EQ(info.caps, bit(capability::multimedia_dd) | (u64{1} << 63));
    EXPECT_EQ(info.secure_id, 0u);
    EXPECT_EQ(info.vendor_id, 0u);
}

TEST(security, policies_built_from_capability_lists) {
    struct row {
        std::vector<capability> caps;
        std::array<u8, 8> bytes;
    };
    using c = capability;
    // Byte 0 is the type: the lists of up to three entries give type 2, the longer ones type 3,
    // and unused places hold 0xFF. An empty list is thus type 2 with seven empty places.
    // Capabilities 15 and 16 become 0x0F and 0x10, and denied, which is -2, becomes 0xFE.
    const row rows[] = {
        {{}, {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{c::read_user_data, c::write_user_data}, {2, 0x0F, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{c::tcb, c::drm, c::location}, {2, 0, 6, 17, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{c::tcb, c::comm_dd, c::power_mgmt, c::drm, c::location}, {3, 0, 1, 2, 6, 17, 0xFF, 0xFF}},
        // Past the seventh nothing is kept; every entry is its low byte.
        {{c::tcb, c::comm_dd, c::power_mgmt, c::drm, c::location, c::sw_event, c::all_files, c::user_environment},
         {3, 0, 1, 2, 6, 17, 12, 11}},
        {{c::denied}, {2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const row &r : rows) {
        EXPECT_EQ(bytes_of(security_policy(r.caps)), r.bytes) << r.caps.size();
    }
    // The default policy is type 1, which passes anyone. It is not the same as the policy of an
    // empty list, although that one demands nothing either.
    EXPECT_EQ(bytes_of(security_policy()), (std::array<u8, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(security, checks_by_policy_type) {
    using c = capability;
    // Holds capabilities 15 and 13, which the rows meant to pass ask for; 4, 16 and 19 are among
    // those it lacks.
    const security_info holder(0x1000ABCD, 0x70000001, bit(c::read_user_data) | bit(c::network_services));
    struct row {
        const char *what;
        std::array<u8, 8> policy;
        bool pass;
        // Expected in the output after a passing check too: a type 1 policy passes and still
        // reports its listed capabilities as missing.
        u64 missing_caps;
        u32 missing_sid;
        u32 missing_vid;
    };
    // Types 4 and 5 hold three capabilities in bytes 1 to 3 and an id in bytes 4 to 7, low byte
    // first, so CD AB 00 10 is 0x1000ABCD. On a mismatch the missing id is the one the policy
    // wanted, not the one the holder has.
    const row rows[] = {
        {"always fails", {0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false, 0, 0, 0},
        {"always passes", {1, 5, 6, 7, 0, 0, 0, 0}, true, bit(c::write_device_data) | bit(c::drm) | bit(c::trusted_ui),
         0, 0},
        {"three held", {2, 15, 13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0, 0, 0},
        {"one of two lacking", {2, 15, 16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, bit(c::write_user_data), 0, 0},
        // Type 2 ignores bytes 4 to 7.
        {"three, rest ignored", {2, 15, 0xFF, 0xFF, 0, 1, 2, 3}, true, 0, 0, 0},
        {"seven: one lacking in the tail", {3, 15, 13, 0xFF, 0xFF, 0xFF, 19, 0xFF}, false, bit(c::user_environment),
         0, 0},
        {"seven held", {3, 15, 0xFF, 0xFF, 13, 0xFF, 0xFF, 0xFF}, true, 0, 0, 0},
        {"secure id matches", {4, 15, 0xFF, 0xFF, 0xCD, 0xAB, 0x00, 0x10}, true, 0, 0, 0},
        {"secure id matches, cap lacking", {4, 15, 4, 0xFF, 0xCD, 0xAB, 0x00, 0x10}, false,
         bit(c::read_device_data), 0, 0},
        // A mismatching id fails even when every capability is held.
        {"secure id differs", {4, 15, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x20}, false, 0, 0x20000001, 0},
        {"vendor id matches", {5, 13, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x70}, true, 0, 0, 0},
        {"vendor id differs", {5, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x70}, false, 0, 0, 0x70000002},
        {"unknown type", {6, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, false, 0, 0, 0},
        {"capability numbers above 63 are empty places", {2, 64, 200, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0, 0, 0},
    };
    for (const row &r : rows) {
        // Stale contents must not leak into the answer.
        security_info missing(1, 2, ~u64{0});
        EXPECT_EQ(policy_from(r.policy).check(holder, missing), r.pass) << r.what;
        EXPECT_EQ(missing.caps, r.missing_caps) << r.what;
        EXPECT_EQ(missing.secure_id, r.missing_sid) << r.what;
        EXPECT_EQ(missing.vendor_id, r.missing_vid) << r.what;
    }
}

TEST(security, built_policy_checks_what_it_lists) {
    using c = capability;
    // Ties the list constructor to the check: these two entries become a type 2 policy with bytes
    // 15 and 16.
    const security_policy rw({c::read_user_data, c::write_user_data});
    security_info missing;
    EXPECT_FALSE(rw.check(security_info({c::read_user_data}), missing));
    EXPECT_EQ(missing.caps, bit(c::write_user_data));
    // The order of the holder's list does not matter, as it becomes a bit mask. The same output
    // object is used again and must end up with no bit left from the failed check.
    EXPECT_TRUE(rw.check(security_info({c::write_user_data, c::read_user_data}), missing));
    EXPECT_EQ(missing.caps, 0u);
}

// A property keeps the policies it was defined with; the executive calls check them.
TEST(security, property_keeps_its_read_and_write_policies) {
    config::state settings;
    ntimer timing(484000000);
    kernel::test::mock_core core;
    auto kern = std::make_unique<kernel_system>(&timing, &core, &settings);
    auto *prop = kern->create<service::property>();
    // A default policy, the yardstick for a property that was given none.
    const security_policy pass;
    EXPECT_EQ(bytes_of(prop->read_policy()), bytes_of(pass));
    EXPECT_EQ(bytes_of(prop->write_policy()), bytes_of(pass));

    const security_policy rd({capability::read_user_data});
    const security_policy wr({capability::write_device_data, capability::sw_event});
    prop->define(service::property_type::int_data, 0, rd, wr);
    EXPECT_EQ(bytes_of(prop->read_policy()), bytes_of(rd));
    EXPECT_EQ(bytes_of(prop->write_policy()), bytes_of(wr));
    // Set on the object itself, with no caller whose capabilities could be checked, so the write
    // policy does not stand in the way.
    EXPECT_TRUE(prop->set_int(9));
    EXPECT_EQ(prop->get_int(), 9);

    // The policies travel with the snapshot state.
    kernel::state_archive archive;
    // One function serves both directions: it saves now, and once the archive is set to loading it
    // reads the same fields back.
    prop->snapshot_state(archive);
    // Defining without policies puts the defaults back, so the later comparison can succeed only
    // if loading really restored them.
    prop->define(service::property_type::int_data, 0);
    EXPECT_EQ(bytes_of(prop->write_policy()), bytes_of(pass));
    archive.set_loading(true);
    prop->snapshot_state(archive);
    EXPECT_EQ(bytes_of(prop->read_policy()), bytes_of(rd));
    EXPECT_EQ(bytes_of(prop->write_policy()), bytes_of(wr));
    // The kernel was given pointers to the timer, the core and the settings, so it goes before
    // them.
    kern.reset();
}
