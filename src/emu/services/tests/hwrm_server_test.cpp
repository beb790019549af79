// The hardware resource manager over IPC, with guard bytes after every
// descriptor: the light, vibration and power properties, the vibration
// setting written into its repository, commands that reach the recording
// vibrator, and requests it cannot answer.
#include "audio_world.h"
#include "fs_world.h"

#include <services/centralrepo/centralrepo.h>
#include <services/hwrm/hwrm.h>
#include <services/hwrm/light/light.h>

#include <guestkit/device.h>
#include <kernel/property.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"
#include "support/test_vibrator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tavrin::audio_test {
namespace {

namespace fs = std::filesystem;

// The light status property changes its form between the first two of these versions.
constexpr int epoc93fp1 = 10;
constexpr int epoc93fp2 = 11;
constexpr int epoc94 = 12;
// The same number names the repository's files, 10200c8b.txt in the ROM and 10200c8b.cre once
// persisted.
constexpr u32 profile_repo = 0x10200C8B;

using drivers::test::stopped;
using drivers::test::vibrated;
using drivers::test::vibration_call;

// The kit's device with its drives, the repository server over them, and
// the profile repository in the ROM with vibration off.
struct hwrm_world : framework_test::fs_test::kit_drives {
    // The base class comes first, so the drives and devices exist before any server uses them. The
    // recorder precedes the world, and so outlives the world's kernel.
    drivers::test::vibrator_recorder vibrations;
    audio_world w;
    central_repo_server *repos = nullptr;
    service::hwrm_server *svr = nullptr;
    service::session *ss = nullptr;

    // The default text gives key 1 the value 0, which is vibration off. A null text leaves the
    // repository out altogether.
    explicit hwrm_world(int version = epoc94, const char *repo_text = "cenrep\nversion 1\n[main]\n1 int 0 0\n")
        : w(version) {
        if (repo_text) {
            test::write_text(dir.file("drives/z/xy-01/private/10202be9/10200c8b.txt"), repo_text);
        }
        // The repository text is already written by now, and this server exists before the
        // resource manager that depends on it. The session is opened but not connected: the first
        // connect creates state that the tests look at before and after.
        repos = w.kern->create<central_repo_server>(&io, devices.get(), [](central_repo &) {});
        svr = w.kern->create<service::hwrm_server>(nullptr);
        ss = w.open(svr);
    }

    // Where the device's changed copy goes; the file is absent until a setting has been written.
    fs::path persisted() const { return dir.file("drives/c/Private/10202be9/persists/xy-01/10200c8b.cre"); }

    // Gives null for a property that is not defined, which the tests use to see when one is made.
    service::property *prop(u32 category, u32 key) {
        return service::get_prop(w.kern.get(), static_cast<s32>(category), static_cast<s32>(key));
    }
    s32 call(int function, const ipc_arg &args = ipc_arg()) { return w.call(ss, function, args); }
    // Sends both arguments as plain values, zeros included, whether or not the command reads them.
    s32 command(int function, s32 a0 = 0, s32 a1 = 0) {
        return call(function, ipc_arg(a0, a1, arg_flags(0, type_value) | arg_flags(1, type_value)));
    }
};

TEST(hwrm_server, the_light_status_property_takes_the_form_of_its_os_version) {
    struct row {
        int version;
        bool packed;
    };
    // Version 10 packs the states into one integer, while 11 and 12 use a binary table.
    for (const row &r : {row{epoc93fp1, true}, row{epoc93fp2, false}, row{epoc94, false}}) {
        SCOPED_TRACE(testing::Message() << "version " << r.version);
        hwrm_world h(r.version);
        // Made at the first connect, not with the server.
        EXPECT_EQ(h.prop(0x101F7A01, 0x2001), nullptr);
        ASSERT_EQ(h.w.connect(h.ss), 0);
        service::property *light = h.prop(0x101F7A01, 0x2001);
        ASSERT_NE(light, nullptr);
        if (r.packed) {
            EXPECT_EQ(light->data_type, service::property_type::int_data);
            // Eight targets at four bits each, all with status 2.
            EXPECT_EQ(static_cast<u32>(light->get_int()), 0x22222222u);
            continue;
        }
        EXPECT_EQ(light->data_type, service::property_type::bin_data);
        const std::vector<u8> bytes = light->get_bin();
        // 31 entries of 8 bytes, a target word and a status word: 31 * 8 = 248.
        ASSERT_EQ(bytes.size(), 248u);
        for (u32 i = 0; i < 31; ++i) {
            u32 target = 0, status = 0;
            std::memcpy(&target, bytes.data() + i * 8, 4);
            std::memcpy(&status, bytes.data() + i * 8 + 4, 4);
            // Targets are single bits, from bit 0 for the first entry to bit 30 for the last.
            EXPECT_EQ(target, 1u << i) << i;
            EXPECT_EQ(status, 2u) << i;
        }
    }
}

TEST(hwrm_server, publishing_a_light_status_changes_its_entry_in_either_form) {
    for (const int version : {epoc93fp1, epoc94}) {
        SCOPED_TRACE(version);
        hwrm_world h(version);
        ASSERT_EQ(h.w.connect(h.ss), 0);
        auto *data = h.svr->light_data();
        ASSERT_NE(data, nullptr);
        // The target is a bit, not an index: 1 << 3 names entry 3, while a plain 3 has two bits
        // set and matches no entry, so it is refused and logged.
        EXPECT_TRUE(data->publish_light(1u << 3, 1));
        EXPECT_FALSE(data->publish_light(3, 1));
        EXPECT_TRUE(h.w.log.has("error", "Can't find light target: 3", "Service.HWRM"));
        service::property *light = h.prop(0x101F7A01, 0x2001);
        if (version == epoc93fp1) {
            // Entry 3 is the fourth hexadecimal digit from the right: 0x22222222 becomes
            // 0x22221222.
            EXPECT_EQ(static_cast<u32>(light->get_int()), 0x22221222u);
        } else {
            u32 status = 0;
            // Entry 3 starts at byte 24 and its status word at byte 28.
            std::memcpy(&status, light->get_bin().data() + 3 * 8 + 4, 4);
            EXPECT_EQ(status, 1u);
        }
    }
}

TEST(hwrm_server, power_and_vibration_states_are_published_and_vibration_is_enabled) {
    hwrm_world h;
    // The power states come with the server.
    const std::pair<u32, s32> power[] = {{1, 7}, {2, 0}, {3, 1}};
    for (const auto &[key, value] : power) {
        service::property *p = h.prop(0x10205041, key);
        ASSERT_NE(p, nullptr) << key;
        EXPECT_EQ(p->get_int(), value) << key;
    }
    // Absent before the connect and present after it, so the connect is what writes the file.
    EXPECT_FALSE(fs::exists(h.persisted()));
    ASSERT_EQ(h.w.connect(h.ss), 0);
    service::property *vibration = h.prop(0x101F7A01, 0x1001);
    ASSERT_NE(vibration, nullptr);
    EXPECT_EQ(vibration->get_int(), 2);

    // The setting is on, and written to the device's persisted copy.
    central_repo *repo = h.repos->load_repo_with_lookup(&h.io, h.devices.get(), profile_repo);
    ASSERT_NE(repo, nullptr);
    ASSERT_NE(repo->find_entry(1), nullptr);
    EXPECT_EQ(repo->find_entry(1)->data.int_value, 1);
    ASSERT_TRUE(fs::exists(h.persisted()));
    // The file is parsed into a separate repository, so the check cannot be met by the value the
    // server holds in memory. The extra parentheses on the next line keep it from being read as a
    // function declaration.
    std::ifstream in(h.persisted(), std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    central_repo written;
    ASSERT_EQ(read_cre(bytes, written), 0);
    ASSERT_NE(written.find_entry(1), nullptr);
    EXPECT_EQ(written.find_entry(1)->data.int_value, 1);

    // A second client makes nothing again.
    service::session *second = h.w.open(h.svr);
    ASSERT_EQ(h.w.connect(second), 0);
    // Counts over the kernel's objects, because a lookup by key would return one property even if
    // a second had been made.
    int light_props = 0;
    for (const auto &obj : h.w.kern->list(kernel::object_type::prop)) {
        auto *p = static_cast<service::property *>(obj.get());
        light_props += p->first == 0x101F7A01 && p->second == 0x2001;
    }
    EXPECT_EQ(light_props, 1);
}

TEST(hwrm_server, a_repository_without_the_setting_is_left_alone) {
    // This text has key 7 and not key 1. The setting is not added and no copy is persisted, but
    // the vibration property is still published.
    hwrm_world h(epoc94, "cenrep\nversion 1\n[main]\n7 int 0 0\n");
    ASSERT_EQ(h.w.connect(h.ss), 0);
    EXPECT_FALSE(fs::exists(h.persisted()));
    EXPECT_NE(h.prop(0x101F7A01, 0x1001), nullptr);
    // With no repository at all, connecting still succeeds.
    hwrm_world none(epoc94, nullptr);
    EXPECT_EQ(none.w.connect(none.ss), 0);
}

TEST(hwrm_server, vibration_commands_reach_the_host_vibrator_with_intensity_clamped) {
    hwrm_world h;
    ASSERT_EQ(h.w.connect(h.ss), 0);
    // Function 0 opens the vibration resource, and one host vibrator is made for it.
    ASSERT_EQ(h.call(0), 0);
    EXPECT_EQ(h.vibrations.made(), 1u);
    struct row {
        int function;
        s32 duration;
        s32 intensity;
        std::vector<vibration_call> heard;
    };
    // 2000 takes no intensity, so the 77 is ignored and 0 is passed on. 2001 limits it to -100 to
    // 100 and keeps the sign, also at both ends of the s32 range. 2003 and 2050 complete with 0
    // without touching the vibrator.
    const row rows[] = {
        {2000, 300, 77, {vibrated(300, 0)}},
        {2001, 100, 250, {vibrated(100, 100)}},
        {2001, 100, -250, {vibrated(100, -100)}},
        {2001, 40, 55, {vibrated(40, 55)}},
        {2001, 40, 0x7FFFFFFF, {vibrated(40, 100)}},
        {2001, 40, static_cast<s32>(0x80000000), {vibrated(40, -100)}},
        {2002, 0, 0, {stopped()}},
        {2003, 0, 0, {}},
        {2050, 0, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.function << " " << r.intensity);
        EXPECT_EQ(h.command(r.function, r.duration, r.intensity), 0);
        EXPECT_EQ(h.vibrations.take(), r.heard);
    }
    EXPECT_TRUE(h.w.log.has("error", "Unimplemented operation for vibration resource: (2050)", "Service.HWRM"));
    EXPECT_TRUE(h.w.log.has("info", "Vibrating the phone for 300 milliseconds //-(o_o)-\\", "Service.HWRM"));
}

TEST(hwrm_server, light_commands_are_taken_and_the_extended_numbers_map_onto_them) {
    hwrm_world h;
    ASSERT_EQ(h.w.connect(h.ss), 0);
    // Function 1 opens the light resource, which then receives the commands from 1000 up.
    ASSERT_EQ(h.call(1), 0);
    // Numbers from 2000 up are taken down by 1000 first: 2007 is logged as 1007. 1999 lies below
    // that range and is logged as it stands.
    for (const int function : {1000, 1003, 2000, 2003, 1001, 2007, 1999}) {
        EXPECT_EQ(h.command(function), 0) << function;
    }
    EXPECT_TRUE(h.w.log.has("error", "Unimplemented operation for light resource: 1001 (Light off)", "Service.HWRM"));
    EXPECT_TRUE(
        h.w.log.has("error", "Unimplemented operation for light resource: 1007 (Set light color)", "Service.HWRM"));
    EXPECT_TRUE(h.w.log.has("error", "Unimplemented operation for light resource: 1999 (Unknown ?)", "Service.HWRM"));
    EXPECT_FALSE(h.w.log.contains("Clean lights service")) << "2003 is the clean-up, answered quietly";

    // Supported targets: -1 in a 4-byte buffer, by either number.
    for (const int function : {1006, 2006}) {
        const u32 des = h.w.des_buf(nullptr, 0, 4);
        EXPECT_EQ(h.call(function, ipc_arg(static_cast<s32>(h.w.at(des)), arg_flags(0, type_des8))), 0);
        EXPECT_EQ(h.w.buf_length(des), 4u);
        EXPECT_EQ(h.w.read_buf<s32>(des), -1);
    }
    // Without room for the answer, or without a descriptor at all: -6.
    const u32 short_des = h.w.des_buf("\x07\x07", 2, 2);
    EXPECT_EQ(h.call(1006, ipc_arg(static_cast<s32>(h.w.at(short_des)), arg_flags(0, type_des8))), -6);
    EXPECT_EQ(h.w.buf_length(short_des), 2u);
    EXPECT_EQ(h.w.read_buf<u16>(short_des), 0x0707u);
    EXPECT_EQ(h.call(1006, ipc_arg(5, arg_flags(0, type_value))), -6);
    // Opening vibration replaces the light resource.
    ASSERT_EQ(h.call(0), 0);
    // The same 2000 that the light resource took above now vibrates: a command goes to the
    // resource opened last.
    EXPECT_EQ(h.command(2000, 10), 0);
    EXPECT_EQ(h.vibrations.take(), (std::vector<vibration_call>{vibrated(10, 0)}));
    EXPECT_TRUE(h.w.guards_intact());
}

TEST(hwrm_server, requests_it_cannot_answer_complete_minus_5) {
    hwrm_world h;
    ASSERT_EQ(h.w.connect(h.ss), 0);
    // No resource yet: commands have nothing to go to.
    for (const int function : {1000, 2000, 2001, 5000}) {
        // The numbers are valid ones for an open resource, apart from 5000, so the missing
        // resource is what refuses them.
        EXPECT_EQ(h.command(function, 10, 10), -5) << function;
    }
    // Below 1000 only 0 and 1 open a resource. The log shows the number in hexadecimal: 999 is
    // 0x3E7.
    for (const int function : {2, 3, 500, 998, 999}) {
        EXPECT_EQ(h.command(function), -5) << function;
    }
    EXPECT_TRUE(h.w.log.has("error", "Unimplemented opcode for HWMR session 0x3E7", "Service.HWRM"));
    EXPECT_TRUE(h.vibrations.take().empty());
    ASSERT_EQ(h.call(0), 0);
    // An open resource does not change the answer to 999, and the earlier refusals do not stop the
    // vibration command that follows.
    EXPECT_EQ(h.command(999), -5);
    EXPECT_EQ(h.command(2001, 1, 1), 0);
}

} // namespace
} // namespace tavrin::audio_test
