// The location server over the IPC world on the frozen event timer: request
// numbering, the module records, update options, position requests without a
// host position source (partial updates, time-outs, waiting) and with the
// drivers' test source, cancels, and requests whose thread has died.

#include "sensor_world.h"
#include "support/test_location.h"

#include <services/lbs/lbs.h>

#include <kernel/snapshot.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::sensor_test;

namespace {

// Drives the location server through IPC calls and checks the status codes, the bytes it writes
// back and when its answers come. Each test builds a client that owns a world, the server and a
// connected session, then sends requests with descriptors laid out in guest memory. A request that
// can't be answered yet returns pending and is followed by its slot, while the test moves a frozen
// clock forward by exact amounts. Most request helpers pass the positioner handle in argument 3
// and a record in argument 0. A handle must be opened before requests can be made on it, and the
// snapshot tests depend on the clock being frozen again after a save or load.
constexpr u32 type_des8_at(int i) { return arg_flags(i, type_des8); }
constexpr u32 value_at(int i) { return arg_flags(i, type_value); }
// Positioner requests are 8192 plus a small number, and module requests in the tests are 4096 plus
// one. The cancel calls take the full number of the request to end, so 8202 means 8192 + 10, the
// update request.
constexpr u32 open_default = 8192 + 1;
constexpr u32 notify_update = 8192 + 10;
constexpr u32 set_options = 8192 + 7;
constexpr u32 get_options = 8192 + 8;
constexpr u32 last_known = 8192 + 9;
constexpr u32 cancel_positioner = 8192 + 0;
// In microseconds, the unit of the frozen clock and of the times in the options record.
constexpr u64 second = 1000000;

// The session is connected in the constructor, so a test can send requests at once. A test that
// needs a position source declares it before this object, which makes the source outlive the
// client.
struct lbs_client {
    device_world w;
    lbs_server *svr = nullptr;
    service::session *ss = nullptr;

    lbs_client() {
        svr = w.kern->create<lbs_server>(w.sys.get(), "!PosServer");
        ss = w.open(svr);
        EXPECT_EQ(w.connect(ss), 0);
    }
    // Checked at the end of each test, so a write past a descriptor's buffer fails the test even
    // when the status codes were right.
    ~lbs_client() { EXPECT_TRUE(w.guards_intact()); }

    // Kernel snapshots want the timer paused; the checks run on the frozen
    // clock again after, from the time the snapshot was taken at.
    std::shared_ptr<kernel::snapshot> save() {
        w.timing.set_paused(true);
        kernel::snapshot_error err = kernel::snapshot_error::unsupported;
        auto snap = w.kern->capture_snapshot(err);
        EXPECT_EQ(err, kernel::snapshot_error::none);
        // Buffers made after the save have guards that the saved state does not hold. Loading lays
        // them again from this count on, or the destructor's check would find them gone.
        guards_at_save = w.guards.size();
        freeze_at(w.now);
        return snap;
    }
    // The caller passes the clock value of the save, because freezing again sets the time
    // outright. The timer has to be paused for the restore just as for the capture.
    void load(kernel::snapshot &snap, u64 saved_at) {
        w.timing.set_paused(true);
        EXPECT_EQ(w.kern->restore_snapshot(snap), kernel::snapshot_error::none);
        w.lay_guards_from(guards_at_save);
        freeze_at(saved_at);
    }
    std::size_t guards_at_save = 0;
    // Unpausing comes first and the clock is then stopped at the given time. The world's own time
    // is set to the same value, so later advances count from there.
    void freeze_at(u64 us) {
        w.timing.set_paused(false);
        w.timing.clock()->stop();
        w.timing.clock()->set_frozen_microseconds(us);
        w.now = us;
    }

    // The slot names the status that a later check reads. A request that stays pending needs a
    // slot of its own, or another call would share its status.
    s32 op(u32 function, const ipc_arg &args, u32 slot = 0) {
        return w.call(ss, static_cast<int>(function), args, slot);
    }
    // The server writes the new handle into a four-byte descriptor passed in argument 3, where
    // later requests pass the handle itself by value.
    u32 open() {
        const u32 h = w.des_buf(nullptr, 0, 4);
        EXPECT_EQ(op(open_default, ipc_arg(0, 0, 0, static_cast<s32>(w.at(h)), type_des8_at(3))), 0);
        return w.read_buf<u32>(h);
    }
    // A position-info buffer of `size` bytes with the class word, every
    // other byte 0xCC.
    u32 position_buffer(u32 class_word, u32 size = 152) {
        // The class word chooses the parts to be filled in: 1 asks for the position and 4 for the
        // course, so 5 asks for both. The 0xCC bytes show which fields the server left alone.
        std::vector<u8> bytes(size, 0xCC);
        std::memcpy(bytes.data(), &class_word, 4);
        return w.des_buf(bytes.data(), size, size);
    }
    s32 on_positioner(u32 function, u32 handle, u32 des, u32 slot = 0) {
        return op(function, ipc_arg(static_cast<s32>(w.at(des)), 0, 0, static_cast<s32>(handle),
                                 type_des8_at(0) | value_at(3)),
            slot);
    }
    // The record holds the interval at offset 8, the timeout at 16 and the maximum age at 24. The
    // partial-update word at 40 exists only in the 44-byte form, so leaving out the argument also
    // tests the shorter record.
    s32 options(u32 handle, s64 interval, s64 timeout, s64 age, std::optional<u32> partial = std::nullopt) {
        std::vector<u8> rec(partial ? 44 : 40, 0);
        std::memcpy(rec.data() + 8, &interval, 8);
        std::memcpy(rec.data() + 16, &timeout, 8);
        std::memcpy(rec.data() + 24, &age, 8);
        if (partial) {
            std::memcpy(rec.data() + 40, &*partial, 4);
        }
        return on_positioner(set_options, handle, w.des_buf(rec.data(), static_cast<u32>(rec.size()),
                                                      static_cast<u32>(rec.size())));
    }
    template <typename T>
    T at(u32 des, u32 offset) const {
        // The 8 skips the descriptor's header, so offsets count from the start of the record.
        // Copying the bytes avoids any demand on the alignment of the guest address.
        T v{};
        std::memcpy(&v, w.host + des + 8 + offset, sizeof(T));
        return v;
    }
};

// The values all differ, so two fields swapped in the output can't go unnoticed. The float values
// are exact in binary, which lets the tests compare for equality.
drivers::location_fix test_fix() {
    drivers::location_fix f;
    f.latitude = 60.17;
    f.longitude = 24.94;
    f.altitude = 12.5f;
    f.horizontal_accuracy = 3.0f;
    f.vertical_accuracy = 4.0f;
    f.speed = 1.5f;
    f.speed_accuracy = 0.5f;
    f.heading = 90.0f;
    f.heading_accuracy = 2.0f;
    return f;
}

// A NaN is unequal to itself, so the bits are compared. This also fixes the exact pattern written,
// where isnan would accept any NaN.
bool is_quiet_nan64(double d) { return std::bit_cast<u64>(d) == 0x7FF8000000000000ull; }
bool is_quiet_nan32(float f) { return std::bit_cast<u32>(f) == 0x7FC00000u; }

} // namespace

TEST(lbs_server, request_numbers_map_to_server_requests) {
    struct row {
        u32 function;
        s32 code;
        u32 written; // into argument 0 when code is 0; ~0 for none
    };
    // The rows pair two numberings of the same requests: 0x40000001 with 4098, 0x40000002 with
    // 4099 and 0x40000007 with 4104. The last three rows are numbers the server refuses with -5.
    const row rows[] = {
        {0x40000001, 0, 0x2000EA21}, {4098, 0, 0x2000EA21}, {4099, 0, 2}, {0x40000002, 0, 2},
        {0x40000007, 0, ~0u}, {4104, 0, ~0u}, {4097, 0, ~0u}, {4105, -5, ~0u}, {0x12345, -5, ~0u},
        {12288, -5, ~0u},
    };
    lbs_client c;
    for (const row &r : rows) {
        const u32 out = c.w.des_buf(nullptr, 0, 4);
        // The marker goes just past the descriptor header, into the data. It tells a request that
        // wrote nothing from one that wrote zero.
        c.w.put(out + 8, 0xDEAD);
        EXPECT_EQ(c.op(r.function, ipc_arg(static_cast<s32>(c.w.at(out)), type_des8_at(0))), r.code) << r.function;
        EXPECT_EQ(c.w.read_buf<u32>(out), r.written == ~0u ? 0xDEADu : r.written) << r.function;
    }
    // 4105 is 4096 + 9, so it is logged by its number within the module group, while 0x12345 falls
    // in no known group and is logged whole.
    EXPECT_TRUE(c.w.log.has("error", "Unimplemented location server request 9", "Service.Lbs"));
    EXPECT_TRUE(c.w.log.has("error", "Unimplemented location server opcode 0x12345", "Service.Lbs"));
}

TEST(lbs_server, module_records) {
    lbs_client c;
    // Fetches a module record by index into a buffer of the given size and returns the descriptor,
    // so the caller can look at single fields.
    const auto info = [&](u32 index, u32 size, s32 want) {
        std::vector<u8> bytes(size, 0xCC);
        const u32 des = c.w.des_buf(bytes.data(), size, size);
        EXPECT_EQ(c.op(4096 + 4, ipc_arg(static_cast<s32>(index), static_cast<s32>(c.w.at(des)),
                                     value_at(0) | type_des8_at(1))),
            want)
            << index << " " << size;
        return des;
    };
    const u32 gps = info(0, 436, 0);
    EXPECT_EQ(c.at<u32>(gps, 0), 0xCCCCCCCCu) << "bytes not listed keep the client's";
    EXPECT_EQ(c.at<u32>(gps, 8), 0x2000EA21u);
    EXPECT_EQ(c.at<u32>(gps, 12), 1u);
    EXPECT_EQ(c.at<u32>(gps, 16), 0x30000000u | 10);
    EXPECT_EQ(c.at<u32>(gps, 20), 64u);
    std::u16string name(10, u'\0');
    // The name starts at offset 24 of the record, after the 8 header bytes. Ten UTF-16 units take
    // 20 bytes.
    std::memcpy(name.data(), c.w.host + gps + 8 + 24, 20);
    EXPECT_EQ(name, u"TAVRIN GPS");
    EXPECT_EQ(c.at<u32>(gps, 340), 1u);
    for (const auto &[offset, value] : {std::pair<u32, u32>{344, 1}, {348, 15}, {352, 7}, {356, 1}, {376, 1},
             {432, 1}}) {
        EXPECT_EQ(c.at<u32>(gps, offset), value) << offset;
    }
    const u32 network = info(1, 436, 0);
    EXPECT_EQ(c.at<u32>(network, 8), 0x2000EA22u);
    EXPECT_EQ(c.at<u32>(network, 340), 2u);
    // Indexes 0 and 1 are the modules there are, so 2 gives -1. The next call uses a good index
    // with a record that is too short and gets -6 instead.
    info(2, 436, -1);
    info(0, 400, -6);

    // By id, and the status.
    const u32 id = 0x2000EA22;
    const u32 unknown = 0x1234;
    const std::vector<u8> blank(436, 0);
    const u32 by_id = c.w.des_buf(blank.data(), 436, 436);
    EXPECT_EQ(c.op(4096 + 5, ipc_arg(static_cast<s32>(c.w.at(c.w.des_const(&id, 4))), static_cast<s32>(c.w.at(by_id)),
                                 type_des8_at(0) | type_des8_at(1))),
        0);
    EXPECT_EQ(c.at<u32>(by_id, 8), id);
    EXPECT_EQ(c.op(4096 + 5, ipc_arg(static_cast<s32>(c.w.at(c.w.des_const(&unknown, 4))),
                                 static_cast<s32>(c.w.at(by_id)), type_des8_at(0) | type_des8_at(1))),
        -1);
    const u32 status = c.w.des_buf("0123456789abcdef", 16, 16);
    EXPECT_EQ(c.op(4096 + 6, ipc_arg(static_cast<s32>(c.w.at(c.w.des_const(&id, 4))), static_cast<s32>(c.w.at(status)),
                                 type_des8_at(0) | type_des8_at(1))),
        0);
    EXPECT_EQ(c.at<u32>(status, 8), 6u);
    EXPECT_EQ(c.at<u32>(status, 12), 1u);
    // The last status word lies at offset 12, so the record needs 16 bytes; eight are refused.
    const u32 short_status = c.w.des_buf("01234567", 8, 8);
    EXPECT_EQ(c.op(4096 + 6, ipc_arg(static_cast<s32>(c.w.at(c.w.des_const(&id, 4))),
                                 static_cast<s32>(c.w.at(short_status)), type_des8_at(0) | type_des8_at(1))),
        -6);
}

TEST(lbs_server, a_module_status_request_waits_for_its_cancel) {
    lbs_client c;
    ASSERT_EQ(c.op(4096 + 7, ipc_arg(), 1), static_cast<s32>(pending));
    // One module-status request can be kept at a time, and the other numbering counts as the same
    // request, so this one gets -14 and leaves the first waiting.
    EXPECT_EQ(c.op(0x40000006, ipc_arg(), 2), -14);
    EXPECT_EQ(c.op(4096, ipc_arg(1234, value_at(0)), 3), -5) << "a number that cancels nothing";
    // 4103 is 4096 + 7, the request being waited for. The cancel succeeds and the waiting request
    // ends with -3.
    EXPECT_EQ(c.op(4096, ipc_arg(4103, value_at(0)), 4), 0);
    EXPECT_EQ(c.w.status(1), -3);
    // 1006 is accepted as a number that can be cancelled, but nothing is kept any more, so the
    // answer is -1 and not the -5 that 1234 got.
    EXPECT_EQ(c.op(0x40000000, ipc_arg(1006, value_at(0)), 5), -1);
}

TEST(lbs_server, update_options_are_checked_and_read_back) {
    struct row {
        const char *what;
        s64 interval, timeout, age;
        s32 code;
    };
    // With an interval set, the timeout must be greater than it and the maximum age less: for 5 s,
    // a timeout of 5 s fails and 6 s passes, while an age of 5 s fails and 4 s passes. Without an
    // interval the age has no such limit.
    const row rows[] = {
        {"timeout equal to the interval", 5 * second, 5 * second, 0, -6},
        {"maximum age equal to the interval", 5 * second, 6 * second, 5 * second, -6},
        {"maximum age below the interval", 5 * second, 6 * second, 4 * second, 0},
        {"a negative interval", -1, 0, 0, -6},
        {"a negative age", 0, 0, -1, -6},
        {"an age without an interval", 0, 0, 9 * second, 0},
        {"nothing", 0, 0, 0, 0},
    };
    lbs_client c;
    const u32 h = c.open();
    for (const row &r : rows) {
        EXPECT_EQ(c.options(h, r.interval, r.timeout, r.age), r.code) << r.what;
    }
    // The accepted rows above changed this same positioner, so known values are set before reading
    // back. Each differs from the others, which shows a mixed-up offset.
    ASSERT_EQ(c.options(h, 2 * second, 3 * second, second, 1), 0);
    std::vector<u8> rec(44, 0xCC);
    const u32 des = c.w.des_buf(rec.data(), 44, 44);
    ASSERT_EQ(c.on_positioner(get_options, h, des), 0);
    EXPECT_EQ(c.at<s64>(des, 8), static_cast<s64>(2 * second));
    EXPECT_EQ(c.at<s64>(des, 16), static_cast<s64>(3 * second));
    EXPECT_EQ(c.at<s64>(des, 24), static_cast<s64>(second));
    EXPECT_EQ(c.at<u32>(des, 40), 1u);
    EXPECT_EQ(c.at<u32>(des, 0), 0xCCCCCCCCu);
    // Forty bytes set no partial updates; shorter ones are refused.
    ASSERT_EQ(c.options(h, 0, 0, 0), 0);
    ASSERT_EQ(c.on_positioner(get_options, h, des), 0);
    EXPECT_EQ(c.at<u32>(des, 40), 0u);
    EXPECT_EQ(c.on_positioner(get_options, h, c.w.des_buf(rec.data(), 36, 36)), -6);
    EXPECT_EQ(c.on_positioner(set_options, h, c.w.des_buf(rec.data(), 36, 36)), -6);
    EXPECT_EQ(c.on_positioner(get_options, h + 7, des), -8) << "an unknown handle";
}

TEST(lbs_server, without_a_source_a_partial_update_comes_after_a_second) {
    lbs_client c;
    const u32 h = c.open();
    ASSERT_EQ(c.options(h, 0, 0, 0, 1), 0);
    const u32 buf = c.position_buffer(5);
    ASSERT_EQ(c.on_positioner(notify_update, h, buf, 1), static_cast<s32>(pending));
    // A positioner keeps one update request. The second is refused with -14 and the first goes on
    // to complete below.
    EXPECT_EQ(c.on_positioner(notify_update, h, c.position_buffer(5), 2), -14);
    // Stops one microsecond short, at 999,999, so the next advance of 1 proves that the answer
    // comes at exactly one second.
    c.w.advance(second - 1);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    c.w.advance(1);
    // A partial update ends with status 2, where a full fix ends with 0. The numbers that are not
    // known are written as NaN.
    EXPECT_EQ(c.w.status(1), 2);
    EXPECT_EQ(c.at<u32>(buf, 8), 0x2000EA21u);
    EXPECT_EQ(c.at<u32>(buf, 12), 1u);
    EXPECT_TRUE(is_quiet_nan64(c.at<double>(buf, 32)));
    EXPECT_TRUE(is_quiet_nan64(c.at<double>(buf, 40)));
    for (u32 offset : {48u, 60u, 64u, 112u, 116u, 120u, 124u, 128u, 132u}) {
        EXPECT_TRUE(is_quiet_nan32(c.at<float>(buf, offset))) << offset;
    }
    // The two times can be compared for equality because the clock is frozen and has not moved
    // since the update was written.
    EXPECT_EQ(c.at<u64>(buf, 88), c.w.kern->universal_time());
    EXPECT_EQ(c.at<u32>(buf, 52), 0xCCCCCCCCu) << "bytes not listed keep the client's";
    EXPECT_EQ(c.w.timing.pending_count(), 0u);
}

TEST(lbs_server, without_a_source_a_timeout_ends_the_wait_and_otherwise_it_waits) {
    lbs_client c;
    const u32 timed = c.open();
    const u32 waiting = c.open();
    ASSERT_EQ(c.options(timed, 0, 3 * second, 0), 0);
    ASSERT_EQ(c.on_positioner(notify_update, timed, c.position_buffer(1), 1), static_cast<s32>(pending));
    ASSERT_EQ(c.on_positioner(notify_update, waiting, c.position_buffer(1), 2), static_cast<s32>(pending));
    // Covers the first and second seconds of a three-second timeout. The advance after the loop
    // reaches 3,000,000 and ends the request with -33.
    for (int s = 1; s < 3; ++s) {
        c.w.advance(second);
        EXPECT_EQ(c.w.status(1), static_cast<s32>(pending)) << s;
        // One check pending per positioner.
        EXPECT_EQ(c.w.timing.pending_count(), 2u);
    }
    c.w.advance(second);
    EXPECT_EQ(c.w.status(1), -33);
    // The request without a timeout is checked again and again, and each check leaves exactly one
    // more scheduled, so they don't pile up.
    for (int s = 0; s < 5; ++s) {
        c.w.advance(second);
        EXPECT_EQ(c.w.timing.pending_count(), 1u);
    }
    EXPECT_EQ(c.w.status(2), static_cast<s32>(pending));
    // Cancel by its numbers: none kept, then the kept one.
    EXPECT_EQ(c.op(cancel_positioner, ipc_arg(8202, 0, 0, static_cast<s32>(timed), value_at(0) | value_at(3)), 3), -1);
    // Cancelling completes the waiting request with -3 and must also take its scheduled check off
    // the timer, or the count below would stay at 1.
    EXPECT_EQ(c.op(cancel_positioner, ipc_arg(8202, 0, 0, static_cast<s32>(waiting), value_at(0) | value_at(3)), 4), 0);
    EXPECT_EQ(c.w.status(2), -3);
    EXPECT_EQ(c.w.timing.pending_count(), 0u);
}

TEST(lbs_server, a_fix_completes_a_second_after_the_request_or_at_its_deadline) {
    drivers::test::scoped_test_location source;
    lbs_client c;
    const u32 h = c.open();
    const u32 first = c.position_buffer(5);
    ASSERT_EQ(c.on_positioner(notify_update, h, first, 1), static_cast<s32>(pending));
    EXPECT_EQ(source.state->starts, 1);
    // The fix arrives at time zero, yet the request is held until the full second has passed.
    ASSERT_TRUE(source.fix(test_fix()));
    c.w.advance(second / 2);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending)) << "not at once";
    c.w.advance(second / 2);
    EXPECT_EQ(c.w.status(1), 0);
    EXPECT_EQ(c.at<double>(first, 32), 60.17);
    EXPECT_EQ(c.at<double>(first, 40), 24.94);
    EXPECT_EQ(c.at<float>(first, 48), 12.5f);
    EXPECT_EQ(c.at<float>(first, 60), 3.0f);
    EXPECT_EQ(c.at<float>(first, 64), 4.0f);
    EXPECT_EQ(c.at<float>(first, 112), 1.5f);
    // The heading is written twice, at 116 and 128, and its accuracy at 124 and 132. The speed
    // accuracy sits between them at 120.
    EXPECT_EQ(c.at<float>(first, 116), 90.0f);
    EXPECT_EQ(c.at<float>(first, 120), 0.5f);
    EXPECT_EQ(c.at<float>(first, 124), 2.0f);
    EXPECT_EQ(c.at<float>(first, 128), 90.0f);
    EXPECT_EQ(c.at<float>(first, 132), 2.0f);

    // A deadline before the second: the fix at the deadline.
    ASSERT_EQ(c.options(h, 0, second / 2, 0), 0);
    const u32 course_only = c.position_buffer(4);
    ASSERT_EQ(c.on_positioner(notify_update, h, course_only, 2), static_cast<s32>(pending));
    c.w.advance(second / 2);
    EXPECT_EQ(c.w.status(2), 0);
    EXPECT_EQ(c.at<u32>(course_only, 32), 0xCCCCCCCCu) << "no position part asked for";
    EXPECT_EQ(c.at<float>(course_only, 116), 90.0f);
    // The source is still running from the first request, so the second one does not start it
    // again.
    EXPECT_EQ(source.state->starts, 1);

    // The last known position, with module id 0.
    const u32 known = c.position_buffer(1, 112);
    ASSERT_EQ(c.on_positioner(last_known, h, known, 3), 0);
    EXPECT_EQ(c.at<u32>(known, 8), 0u);
    EXPECT_EQ(c.at<double>(known, 32), 60.17);

    // Closing the last positioner stops the source and forgets the fix; the
    // last known one stays.
    EXPECT_EQ(c.op(8192 + 4, ipc_arg(0, 0, 0, static_cast<s32>(h), value_at(3)), 4), 0);
    EXPECT_EQ(source.state->stops, 1);
    const u32 again = c.open();
    // Partial updates are allowed here so that the status tells the cases apart: 0 would mean the
    // old fix was still used, 2 means there was none.
    ASSERT_EQ(c.options(again, 0, 0, 0, 1), 0);
    const u32 later = c.position_buffer(1);
    ASSERT_EQ(c.on_positioner(notify_update, again, later, 5), static_cast<s32>(pending));
    c.w.advance(second);
    EXPECT_EQ(c.w.status(5), 2) << "the current fix went with the stop";
    EXPECT_EQ(c.on_positioner(last_known, again, c.position_buffer(1, 112), 6), 0);
    EXPECT_EQ(source.state->starts, 2);
}

TEST(lbs_server, no_last_known_position_before_a_fix) {
    lbs_client c;
    const u32 h = c.open();
    EXPECT_EQ(c.on_positioner(last_known, h, c.position_buffer(1, 112)), -19);
    // A 31-byte record is too short for a position and is refused at once, so no request is kept
    // on the positioner.
    EXPECT_EQ(c.on_positioner(notify_update, h, c.position_buffer(1, 31)), -6);
    EXPECT_EQ(c.op(8192 + 11, ipc_arg(0, 0, 0, static_cast<s32>(h), value_at(3))), -5);
    EXPECT_EQ(c.op(8192 + 12, ipc_arg(0, 0, 0, static_cast<s32>(h), value_at(3))), -5);
    EXPECT_TRUE(c.w.log.has("error", "Unimplemented positioner request 12", "Service.Lbs"));
    const u32 unknown = 0x1234;
    const u32 handle = c.w.des_buf(nullptr, 0, 4);
    EXPECT_EQ(c.op(8192 + 2, ipc_arg(static_cast<s32>(c.w.at(c.w.des_const(&unknown, 4))), 0, 0,
                                 static_cast<s32>(c.w.at(handle)), type_des8_at(0) | type_des8_at(3))),
        -1);
    const u32 network = 0x2000EA22;
    EXPECT_EQ(c.op(8192 + 2, ipc_arg(static_cast<s32>(c.w.at(c.w.des_const(&network, 4))), 0, 0,
                                 static_cast<s32>(c.w.at(handle)), type_des8_at(0) | type_des8_at(3))),
        0);
    // The failed open with an unknown module used up no handle, so the network module's positioner
    // gets the number right after the first.
    EXPECT_EQ(c.w.read_buf<u32>(handle), h + 1);
}

TEST(lbs_server, a_position_request_whose_thread_died_completes_nobody) {
    lbs_client c;
    const u32 h = c.open();
    ASSERT_EQ(c.options(h, 0, 0, 0, 1), 0);
    kernel::thread *other = c.w.make_thread("Other");
    const u32 buf = c.position_buffer(5);
    // The request comes from a second thread, which can then be killed while the session and the
    // positioner live on.
    ASSERT_EQ(c.w.call_as(other, c.ss, static_cast<int>(notify_update),
                  ipc_arg(static_cast<s32>(c.w.at(buf)), 0, 0, static_cast<s32>(h), type_des8_at(0) | value_at(3)),
                  1),
        static_cast<s32>(pending));
    c.w.kill(other);
    c.w.advance(second);
    // The status slot still reads pending because nobody wrote to it, and the buffer keeps its
    // fill bytes. A late completion would have changed both.
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    EXPECT_EQ(c.at<u32>(buf, 8), 0xCCCCCCCCu);
    // The positioner takes a new request.
    EXPECT_EQ(c.on_positioner(notify_update, h, c.position_buffer(5), 2), static_cast<s32>(pending));
}

TEST(lbs_server, a_state_load_forgets_the_kept_requests) {
    lbs_client c;
    const u32 h = c.open();
    ASSERT_EQ(c.options(h, 0, 0, 0, 1), 0);
    kernel::state_archive archive;
    // The state is saved before any request is made. The same call later reads it back once the
    // archive is set to loading and rewound, so the two requests made in between are not part of
    // it.
    c.svr->snapshot_state(archive);
    ASSERT_EQ(c.on_positioner(notify_update, h, c.position_buffer(5), 1), static_cast<s32>(pending));
    ASSERT_EQ(c.op(4096 + 7, ipc_arg(), 2), static_cast<s32>(pending));
    archive.set_loading(true);
    archive.rewind();
    c.svr->snapshot_state(archive);
    // Their messages are the restored guest's: nothing completes into them.
    c.w.advance(second);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    // -1 shows that the server no longer keeps the module-status request, although the number
    // itself is one it can cancel.
    EXPECT_EQ(c.op(4096, ipc_arg(4103, value_at(0)), 3), -1);
    EXPECT_EQ(c.w.status(2), static_cast<s32>(pending));
    // The positioner and its options stay.
    ASSERT_EQ(c.on_positioner(notify_update, h, c.position_buffer(5), 4), static_cast<s32>(pending));
    c.w.advance(second);
    EXPECT_EQ(c.w.status(4), 2);
}

// Requests kept at the save are the restored guest's again: a position
// request answered since comes back and is checked when it was due, the
// module-status request comes back for its cancel, and a request of a
// positioner closed since is answered as the close does.
TEST(lbs_server, a_state_load_brings_back_the_requests_pending_at_the_save) {
    lbs_client c;
    const u32 kept = c.open();
    const u32 closed = c.open();
    ASSERT_EQ(c.options(kept, 0, 0, 0, 1), 0);
    const u32 buf = c.position_buffer(5);
    ASSERT_EQ(c.on_positioner(notify_update, kept, buf, 1), static_cast<s32>(pending));
    ASSERT_EQ(c.on_positioner(notify_update, closed, c.position_buffer(5), 2), static_cast<s32>(pending));
    ASSERT_EQ(c.op(4096 + 7, ipc_arg(), 3), static_cast<s32>(pending));
    // Three requests are pending here: an update on each positioner and a module-status request.
    // The clock has not moved yet, which is why the load below passes 0 as the time of the save.
    const auto snap = c.save();

    // The guest that was: its update comes, it closes a positioner and
    // cancels the status request.
    c.w.advance(second);
    ASSERT_EQ(c.w.status(1), 2);
    // Closing a positioner ends its waiting request with -3, the same status that a cancel gives.
    ASSERT_EQ(c.on_positioner(8192 + 4, closed, c.position_buffer(5), 4), 0);
    ASSERT_EQ(c.w.status(2), -3);
    ASSERT_EQ(c.op(4096, ipc_arg(4103, value_at(0)), 5), 0);
    ASSERT_EQ(c.w.status(3), -3);

    c.load(*snap, 0);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    EXPECT_EQ(c.w.status(2), -3) << "its positioner was closed since";
    EXPECT_EQ(c.w.status(3), static_cast<s32>(pending));
    // The refusal shows that the server holds the restored request again, not merely that its
    // status reads pending.
    EXPECT_EQ(c.on_positioner(notify_update, kept, c.position_buffer(5), 6), -14);
    // The check keeps its original due time. From the restored time 0 the request is still waiting
    // at 999,999 and is answered at 1,000,000.
    c.w.advance(second - 1);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    c.w.advance(1);
    EXPECT_EQ(c.w.status(1), 2);
    EXPECT_EQ(c.at<u32>(buf, 8), 0x2000EA21u);
    EXPECT_EQ(c.op(4096, ipc_arg(4103, value_at(0)), 7), 0);
    EXPECT_EQ(c.w.status(3), -3);
}

// An answer with nowhere to go: a positioner whose handle the guest cannot
// be told is not made.
TEST(lbs_server, a_positioner_handle_that_does_not_fit_answers_6) {
    lbs_client c;
    // Goes through three ways of opening a positioner. Each gets a valid module id in argument 0,
    // so the two-byte handle buffer is what makes the call fail.
    for (const u32 function : {open_default, 8192u + 2u, 8192u + 3u}) {
        const u32 id = c.w.des_record(lbs_gps_module);
        const u32 two = c.w.des_buf("\x07\x07", 2, 2);
        EXPECT_EQ(c.op(function, ipc_arg(static_cast<s32>(c.w.at(id)), 0, 0, static_cast<s32>(c.w.at(two)),
                                     type_des8_at(0) | type_des8_at(3))),
            -6)
            << function;
        // The four-byte handle must not be written in part, so both bytes keep their fill.
        EXPECT_EQ(c.w.read_buf<u16>(two), 0x0707u) << function;
    }
    // Handles start at 1, so getting 1 here shows that none of the three failed opens used up a
    // number.
    EXPECT_EQ(c.open(), 1u) << "no positioner was made";
}
