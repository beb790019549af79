// The Linnea application server over IPC, with guard bytes after every
// descriptor: plugin handles and the vibration plugin on the recording
// vibrator.
#include "audio_world.h"

#include <services/linnea/linnea.h>

#include "support/test_vibrator.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace tavrin::audio_test {
namespace {

using drivers::test::stopped;
using drivers::test::vibrated;
using calls = std::vector<drivers::test::vibration_call>;

struct linnea_client {
    drivers::test::vibrator_recorder vibrations;
    audio_world w;
    service::linnea_server *svr;
    service::session *ss;

    linnea_client()
        : w(3) {
        svr = w.kern->create<service::linnea_server>(nullptr);
        ss = w.open(svr);
        // Before epoc7 the client's version comes as a record in argument 1.
        const u32 version = 0x00030201;
        const u32 des = w.des_const(&version, 4);
        EXPECT_EQ(w.call(ss, -1, ipc_arg(0, static_cast<s32>(w.at(des)), arg_flags(1, type_des8))), 0);
        EXPECT_NE(svr->session<service::linnea_session>(ss->unique_id()), nullptr);
    }
    // The handle, or 0 with the status in `status`.
    u32 open(u32 plugin, s32 *status = nullptr, u32 room = 4) {
        const u32 des = w.des_buf(nullptr, 0, room);
        const s32 got = w.call(ss, 2,
            ipc_arg(static_cast<s32>(plugin), 0, 0, static_cast<s32>(w.at(des)),
                arg_flags(0, type_value) | arg_flags(3, type_des8)));
        if (status) {
            *status = got;
        }
        return got == 0 ? w.read_buf<u32>(des) : 0;
    }
    s32 on(int function, u32 handle) {
        return w.call(ss, function, ipc_arg(0, 0, 0, static_cast<s32>(handle), arg_flags(3, type_value)));
    }
};

TEST(linnea_server, plugin_handles_count_up_and_are_not_given_again) {
    linnea_client c;
    EXPECT_EQ(c.vibrations.made(), 1u) << "one vibrator, made with the server";
    EXPECT_EQ(c.open(0x1A87), 1u);
    EXPECT_EQ(c.on(3, 1), 0);
    EXPECT_EQ(c.open(0x1A87), 2u);
    // An unknown plugin hands out nothing; a handle that cannot be written uses one up.
    s32 status = 0;
    EXPECT_EQ(c.open(0x1A88, &status), 0u);
    EXPECT_EQ(status, -5);
    EXPECT_TRUE(c.w.log.has("warning", "Linnea plugin 0x1A88 is not available", "Service.UI"));
    EXPECT_EQ(c.open(0x1A87, &status, 2), 0u);
    EXPECT_EQ(status, -6);
    EXPECT_EQ(c.open(0x1A87), 4u);
    const auto *session = c.svr->session<service::linnea_session>(c.ss->unique_id());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->plugin_handles(), (std::unordered_set<u32>{2, 4}));
    // Closing an unknown handle is no error.
    EXPECT_EQ(c.on(3, 77), 0);
    EXPECT_TRUE(c.w.guards_intact());
}

TEST(linnea_server, vibration_needs_an_open_handle) {
    linnea_client c;
    struct row {
        const char *what;
        int function;
        u32 handle;
        s32 status;
        calls heard;
    };
    EXPECT_EQ(c.on(4, 1), -8) << "before any open";
    ASSERT_EQ(c.open(0x1A87), 1u);
    const row rows[] = {
        {"start", 4, 1, 0, {vibrated(100, 0)}},
        {"stop", 5, 1, 0, {stopped()}},
        {"start on another handle", 4, 2, -8, {}},
        {"stop on handle 0", 5, 0, -8, {}},
        {"nothing", 0, 0, 0, {}},
        {"nothing either", 7, 0, 0, {}},
        {"unknown", 6, 1, -5, {}},
    };
    for (const row &r : rows) {
        EXPECT_EQ(c.on(r.function, r.handle), r.status) << r.what;
        EXPECT_EQ(c.vibrations.take(), r.heard) << r.what;
    }
    EXPECT_TRUE(c.w.log.has("error", "Unimplemented Linnea opcode: 6", "Service.UI"));
    EXPECT_EQ(c.on(3, 1), 0);
    EXPECT_EQ(c.on(4, 1), -8) << "after closing";
}

} // namespace
} // namespace tavrin::audio_test
