// The accessory server over IPC, with guard bytes after every descriptor:
// the subsession numbering of each OS generation, the empty connection
// status, handles given again once closed, and notifications that wait.
#include "audio_world.h"

#include <services/accessory/accessory.h>

#include <kernel/snapshot.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <tuple>
#include <vector>

namespace tavrin::audio_test {
namespace {

constexpr int epoc93fp2 = 11;
constexpr int epoc94 = 12;

struct acc_client {
    audio_world w;
    service::accessory_server *svr;
    service::session *ss;

    explicit acc_client(int version)
        : w(version) {
        svr = w.kern->create<service::accessory_server>(nullptr);
        ss = w.open(svr);
        EXPECT_EQ(w.connect(ss), 0);
    }

    // A create request: the new handle, or 0 with the status in `status`.
    u32 create(int function, s32 *status = nullptr) {
        const u32 des = w.des_buf(nullptr, 0, 4);
        const s32 got = w.call(ss, function, ipc_arg(0, 0, 0, static_cast<s32>(w.at(des)), arg_flags(3, type_des8)));
        if (status) {
            *status = got;
        }
        if (got != 0) {
            return 0;
        }
        EXPECT_EQ(w.buf_length(des), 4u);
        return w.read_buf<u32>(des);
    }
    // A subsession request with its handle in argument 3 and a buffer of
    // `max` bytes in argument 0, whose offset goes to `des`.
    s32 on(u32 handle, int function, u32 max = 8, u32 *des = nullptr, u32 slot = 0) {
        const u32 buf = w.des_buf(nullptr, 0, max);
        if (des) {
            *des = buf;
        }
        return w.call(ss, function,
            ipc_arg(static_cast<s32>(w.at(buf)), 0, 0, static_cast<s32>(handle),
                arg_flags(0, type_des8) | arg_flags(3, type_value)),
            slot);
    }
};

TEST(accessory_server, subsessions_are_numbered_by_os_generation) {
    struct row {
        int version;
        int function;
        // The subsession made, or -5 when the request needed a handle.
        bool creates;
    };
    const row rows[] = {
        {epoc93fp2, 0, true}, {epoc93fp2, 7, true}, {epoc93fp2, 9, false}, {epoc93fp2, 23, false},
        {epoc94, 0, true}, {epoc94, 7, false}, {epoc94, 9, true}, {epoc94, 23, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << " function " << r.function);
        acc_client c(r.version);
        s32 status = 1;
        const u32 handle = c.create(r.function, &status);
        if (r.creates) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(handle, 1u);
        } else {
            EXPECT_EQ(status, -5);
            EXPECT_TRUE(c.w.log.contains("[Service.Accessory]: Unimplemented opcode for accessory session 0x"));
        }
        EXPECT_TRUE(c.w.guards_intact());
    }
}

TEST(accessory_server, the_connection_status_holds_ten_empty_entries_ending_in_minus_one) {
    struct row {
        int version;
        int create;
        int status;
    };
    for (const row &r : {row{epoc93fp2, 7, 9}, row{epoc94, 23, 7}, row{epoc94, 9, 25}}) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << " status " << r.status);
        acc_client c(r.version);
        const u32 handle = c.create(r.create);
        ASSERT_EQ(handle, 1u);
        u32 des = 0;
        ASSERT_EQ(c.on(handle, r.status, 1040, &des), 0);
        ASSERT_EQ(c.w.buf_length(des), 1040u);
        const u8 *bytes = c.w.host + des + 8;
        for (int entry = 0; entry < 10; ++entry) {
            std::array<u8, 104> expected{};
            const u32 info = 0x30000000, max = 32;
            const s32 end = -1;
            std::memcpy(expected.data() + 20, &info, 4);
            std::memcpy(expected.data() + 24, &max, 4);
            std::memcpy(expected.data() + 100, &end, 4);
            EXPECT_EQ(std::memcmp(bytes + entry * 104, expected.data(), 104), 0) << "entry " << entry;
        }
        // A buffer too small for the record gets nothing and an error.
        u32 small = 0;
        EXPECT_LT(c.on(handle, r.status, 1039, &small), 0);
        EXPECT_EQ(c.w.buf_length(small), 0u);
        EXPECT_TRUE(c.w.guards_intact());
    }
}

TEST(accessory_server, closed_handles_are_given_again_and_unknown_ones_answer_minus_5) {
    acc_client c(epoc94);
    const u32 first = c.create(23);
    const u32 second = c.create(0);
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 2u);
    // Closing the single-connection subsession (24) frees handle 1.
    EXPECT_EQ(c.on(first, 24), 0);
    EXPECT_EQ(c.svr->session<service::accessory_session>(c.ss->unique_id())->subsession(first), nullptr);
    EXPECT_EQ(c.on(first, 8), -5);
    EXPECT_EQ(c.create(0), 1u);
    EXPECT_EQ(c.create(9), 3u);
    // Closing a mode subsession (1) frees its handle too.
    EXPECT_EQ(c.on(2, 1), 0);
    EXPECT_EQ(c.create(23), 2u);

    for (const u32 bad : {0u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(c.on(bad, 8), -5) << bad;
    }
    // A subsession's unknown function is its own error, not a close.
    EXPECT_EQ(c.on(3, 99), -5);
    EXPECT_TRUE(c.w.log.has("error", "Unimplemented opcode for Accessory connection subsession 0x63",
        "Service.Accessory"));
    EXPECT_EQ(c.on(3, 8), 0);
    // A handle that cannot be written back leaves no subsession behind.
    const s32 refused = c.w.call(c.ss, 0, ipc_arg(0, 0, 0, 0x1234, arg_flags(3, type_value)));
    EXPECT_LT(refused, 0);
    EXPECT_EQ(c.create(0), 4u);
    EXPECT_TRUE(c.w.guards_intact());
}

// Closing a subsession answers what it kept: nobody could cancel it after.
TEST(accessory_server, closing_a_subsession_cancels_its_waiting_notification) {
    acc_client c(epoc94);
    for (const auto &[create, notify, close] : {std::tuple{23, 26, 24}, std::tuple{0, 4, 1}}) {
        const u32 handle = c.create(create);
        EXPECT_EQ(static_cast<u32>(c.on(handle, notify, 8, nullptr, 1)), pending);
        EXPECT_EQ(c.on(handle, close), 0);
        EXPECT_EQ(c.w.status(1), -3) << create;
    }
    EXPECT_TRUE(c.w.guards_intact());
}

TEST(accessory_server, notifications_wait_until_cancelled) {
    struct row {
        int version;
        int create;
        int notify;
        int cancel;
    };
    // Mode subsessions alike in both numberings; the single connection's own.
    const row rows[] = {{epoc93fp2, 0, 4, 5}, {epoc94, 0, 4, 5}, {epoc93fp2, 7, 11, 12}, {epoc94, 23, 26, 27}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << " notify " << r.notify);
        acc_client c(r.version);
        const u32 handle = c.create(r.create);
        ASSERT_EQ(handle, 1u);
        EXPECT_EQ(static_cast<u32>(c.on(handle, r.notify, 8, nullptr, 1)), pending);
        // A second one while the first waits is refused; the first still waits.
        EXPECT_EQ(c.on(handle, r.notify, 8, nullptr, 2), -14);
        EXPECT_EQ(static_cast<u32>(c.w.status(1)), pending);
        EXPECT_EQ(c.on(handle, r.cancel, 8, nullptr, 3), 0);
        EXPECT_EQ(c.w.status(1), -3);
        // Cancelling with nothing waiting answers only the cancel.
        c.w.put(8, 0x1234);
        EXPECT_EQ(c.on(handle, r.cancel, 8, nullptr, 3), 0);
        EXPECT_EQ(c.w.status(1), 0x1234);
        // Waiting again works after a cancel.
        EXPECT_EQ(static_cast<u32>(c.on(handle, r.notify, 8, nullptr, 4)), pending);
        EXPECT_EQ(c.on(handle, r.cancel, 8, nullptr, 5), 0);
        EXPECT_EQ(c.w.status(4), -3);
        EXPECT_TRUE(c.w.guards_intact());
    }
}

TEST(accessory_server, the_accessory_mode_is_eight_zero_bytes) {
    acc_client c(epoc94);
    const u32 handle = c.create(0);
    for (const int function : {2, 3}) {
        const u32 des = c.w.des_buf(nullptr, 0, 8);
        std::memset(c.w.host + des + 8, 0xEE, 8);
        ASSERT_EQ(c.w.call(c.ss, function,
                      ipc_arg(static_cast<s32>(c.w.at(des)), 0, 0, static_cast<s32>(handle),
                          arg_flags(0, type_des8) | arg_flags(3, type_value))),
            0);
        EXPECT_EQ(c.w.buf_length(des), 8u);
        EXPECT_EQ(c.w.read_buf<u64>(des), 0u) << function;
    }
    EXPECT_EQ(c.on(handle, 6), 0);
    EXPECT_TRUE(c.w.guards_intact());
}


TEST(accessory_server, a_saved_state_keeps_the_notifications_it_held_and_forgets_later_ones) {
    constexpr u32 reused = 0x5EED5EED;
    acc_client c(epoc94);
    const u32 mode = c.create(0);
    const u32 connection = c.create(23);
    c.w.timing.set_paused(true);
    ASSERT_EQ(static_cast<u32>(c.on(mode, 4, 8, nullptr, 1)), pending);
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    auto saved = c.w.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    ASSERT_EQ(static_cast<u32>(c.on(connection, 26, 8, nullptr, 2)), pending);
    // A subsession made after the save keeps nothing either.
    const u32 later = c.create(0);
    ASSERT_EQ(static_cast<u32>(c.on(later, 4, 8, nullptr, 5)), pending);
    ASSERT_EQ(c.w.kern->restore_snapshot(*saved), kernel::snapshot_error::none);

    c.w.put(2 * 8, reused);
    c.w.put(5 * 8, reused);
    EXPECT_EQ(c.on(connection, 27, 8, nullptr, 3), 0);
    EXPECT_EQ(c.on(later, 5, 8, nullptr, 3), 0);
    EXPECT_EQ(c.w.word(2 * 8), reused);
    EXPECT_EQ(c.w.word(5 * 8), reused);
    EXPECT_EQ(c.on(mode, 5, 8, nullptr, 4), 0);
    EXPECT_EQ(c.w.status(1), -3);
}

} // namespace
} // namespace tavrin::audio_test
