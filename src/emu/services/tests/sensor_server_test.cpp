// The sensor server over the IPC world and the drivers' test sensor: channel
// queries into buffers of every size, opening and closing, data requests
// answered by the test, inside receive_data and from the sensor's thread
// (the 60 us floor), property reads, writes and change notifications, and
// requests whose thread has died.

#include "sensor_world.h"

#include <services/sensor/sensor.h>

#include <kernel/snapshot.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::sensor_test;
using drivers::test::test_sensor_driver;

namespace {

// Packs the types of the first three IPC arguments into one flags word; the fourth argument adds
// no bits. Requests with fewer arguments combine arg_flags() themselves.
constexpr u32 flags3(u32 a0, u32 a1, u32 a2) { return arg_flags(0, a0) | arg_flags(1, a1) | arg_flags(2, a2); }

// One client session on its own server in its own world, so a test that builds a new one starts
// with no open channels and no kept requests. The helpers below build guest descriptors in the
// world's memory and pass offsets around; w.at() turns an offset into the address a request
// carries.
struct sensor_client {
    // Before the world: the kernel's sessions destroy its controllers.
    test_sensor_driver sensors;
    device_world w;
    sensor_server *svr = nullptr;
    service::session *ss = nullptr;

    // Without a driver the server is created in a system that was given none, which is how the
    // refusals for that case are reached. The connect is checked with EXPECT because gtest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    explicit sensor_client(bool with_driver = true) {
        if (with_driver) {
            w.sys->set_sensor_driver(&sensors);
        }
        svr = w.kern->create<sensor_server>(w.sys.get());
        ss = w.open(svr);
        EXPECT_EQ(w.connect(ss), 0);
    }
    // The body runs before the members are destroyed: the guards are checked while guest memory
    // still exists, and the sensor is stopped while the world and the server its callback reaches
    // are still there.
    ~sensor_client() {
        EXPECT_TRUE(w.guards_intact());
        sensors.stop();
    }

    // Returns the completion code when the request was answered during the call, otherwise
    // `pending`; the later code is then read with w.status(slot). A request that is to stay
    // pending needs a slot of its own, or the next call on that slot would make its status
    // unreadable.
    s32 op(int function, const ipc_arg &args, u32 slot = 0) { return w.call(ss, function, args, slot); }
    s32 open(u32 channel, u32 *packet = nullptr) {
        const u32 a = w.des_buf(nullptr, 0, 4);
        const u32 b = w.des_buf(nullptr, 0, 4);
        const s32 code = op(1, ipc_arg(static_cast<s32>(channel), static_cast<s32>(w.at(a)), static_cast<s32>(w.at(b)),
            flags3(type_value, type_des8, type_des8)));
        // The first word is checked on success alone, since a refused open need not have written
        // it. Its 4 is also the bound to which listening clamps its counts.
        if (code == 0) {
            EXPECT_EQ(w.read_buf<u32>(a), 4u);
        }
        // Handed out whatever the code was, so a caller may rely on it only after an open that
        // returned 0.
        if (packet) {
            *packet = w.read_buf<u32>(b);
        }
        return code;
    }
    s32 close(u32 channel, u32 slot = 0) { return op(2, ipc_arg(static_cast<s32>(channel), arg_flags(0, type_value)), slot); }
    // The three numbers travel as one 12-byte record, and their order matters: the test sensor
    // notes them in the same order.
    s32 listen(u32 channel, u32 desired, u32 maximum, u32 period) {
        const u32 rec[3] = {desired, maximum, period};
        const u32 d = w.des_record(rec);
        return op(3, ipc_arg(static_cast<s32>(channel), static_cast<s32>(w.at(d)),
            arg_flags(0, type_value) | arg_flags(1, type_des8)));
    }
    // A data request with room for `items` records of `packet` bytes; the
    // offsets of its two descriptors.
    std::pair<u32, u32> data_buffers(u32 bytes, u32 count_room = 8) {
        // First the samples' buffer, then the count's. The usual 8 bytes of the second hold two
        // words, the samples delivered and the samples lost; a room of 4 lacks the second word and
        // is used to provoke a refusal.
        return {w.des_buf(nullptr, 0, bytes), w.des_buf(nullptr, 0, count_room)};
    }
    // The caller keeps the offset pair, because the answer may arrive after this returns and is
    // then read from those same buffers.
    s32 request_data(u32 channel, std::pair<u32, u32> des, u32 slot) {
        return op(5, ipc_arg(static_cast<s32>(channel), static_cast<s32>(w.at(des.first)),
            static_cast<s32>(w.at(des.second)), flags3(type_value, type_des8, type_des8)), slot);
    }
    // Functions 6 (read), 7 (wait for a change) and 17 (write) share this form: the channel by
    // value and one property record, which is the input of a write and receives the answer of the
    // other two.
    s32 property_op(int function, u32 channel, u32 des, u32 slot = 0) {
        return op(function, ipc_arg(static_cast<s32>(channel), static_cast<s32>(w.at(des)),
            arg_flags(0, type_value) | arg_flags(1, type_des8)), slot);
    }
};

// The texts and the item size are derived from the id, so a record mixed up with another channel's
// shows at once: id 3 gives "Loc3", "Vendor3" and an item size of 11.
drivers::sensor_info channel(u32 id, u32 type, s32 quantity) {
    drivers::sensor_info info;
    info.channel_type = info.data_type = type;
    info.quantity = quantity;
    info.name = "Name" + std::to_string(id);
    info.vendor = "Vendor" + std::to_string(id);
    info.location = "Loc" + std::to_string(id);
    info.channel_id = id;
    info.data_item_size = 8 + id;
    return info;
}

// A zero matches everything: type 0 finds channels of both types, and quantity 0 finds channels
// whose quantities run from 1 to 10.
epoc::sensor_channel_info query(u32 type, u32 quantity = 0) {
    epoc::sensor_channel_info q;
    q.channel_type = type;
    q.quantity = quantity;
    return q;
}

// The length is the low 24 bits of the word; the bits above carry something else and must be
// masked off. A word of 0x30000006 means six characters.
std::string text_of(const epoc::sensor_text_buffer<16> &t) {
    return std::string(reinterpret_cast<const char *>(t.data), t.length_word & 0xFFFFFF);
}

} // namespace

// The count tells how many channels match, the list's length how many whole records were written,
// so a client can see from the two that its buffer was too small. For the first row the buffer has
// 3 * 84 + 83 = 335 bytes: 252 are filled, the count still says 10, and the last 83 stay zero.
TEST(sensor_server, a_query_writes_what_fits_and_reports_every_match) {
    struct row {
        const char *what;
        u32 type;
        u32 room_records;
        u32 count;
        u32 written;
    };
    const row rows[] = {
        {"all ten into room for three", 0, 3, 10, 3},
        {"all ten into room for ten", 0, 10, 10, 10},
        {"a type that five channels have", 0xA, 8, 5, 5},
        {"a type none has", 0xC, 3, 0, 0},
        {"room for less than one record", 0, 0, 10, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sensor_client c;
        // The test sensor comes with a channel of its own, which would add to the matches.
        c.sensors.channels.clear();
        for (u32 id = 1; id <= 10; ++id) {
            // Odd ids get type 0xA, so that type belongs to channels 1, 3, 5, 7 and 9, and the
            // even five have 0xB.
            c.sensors.channels.push_back(channel(id, id % 2 ? 0xA : 0xB, static_cast<s32>(id)));
        }
        const u32 q = c.w.des_record(query(r.type));
        // Room for the records plus 83 bytes: never a part record.
        const u32 list = c.w.des_buf(nullptr, 0, r.room_records * 84 + 83);
        const u32 count = c.w.des_buf(nullptr, 0, 4);
        ASSERT_EQ(c.op(0, ipc_arg(static_cast<s32>(c.w.at(q)), static_cast<s32>(c.w.at(list)),
                              static_cast<s32>(c.w.at(count)), flags3(type_des8, type_des8, type_des8))),
            0);
        EXPECT_EQ(c.w.read_buf<u32>(count), r.count);
        EXPECT_EQ(c.w.buf_length(list), r.written * 84);
        // The descriptor's length and maximum take the first 8 bytes; the records follow, 84 bytes
        // apart.
        const u8 *records = c.w.host + list + 8;
        for (u32 i = 0; i < r.written; ++i) {
            epoc::sensor_channel_info got;
            std::memcpy(&got, records + i * 84, 84);
            // Matches come in the order the driver lists them. Filtered by 0xA, record 0 is
            // channel 1 and record 4 is channel 9; unfiltered, record i is channel i + 1.
            const u32 id = r.type == 0xA ? 2 * i + 1 : i + 1;
            EXPECT_EQ(got.channel_id, id);
            EXPECT_EQ(got.quantity, id);
            EXPECT_EQ(got.channel_type, id % 2 ? 0xAu : 0xBu);
            EXPECT_EQ(got.data_type, got.channel_type);
            EXPECT_EQ(got.item_size, 8 + id);
            // The first text comes from the driver's location and the second from its vendor. The
            // driver's name is in neither.
            EXPECT_EQ(text_of(got.first_text), "Loc" + std::to_string(id));
            EXPECT_EQ(text_of(got.second_text), "Vendor" + std::to_string(id));
            EXPECT_EQ(got.first_text.max_length, 16u);
        }
        // Nothing past what was written.
        for (u32 i = r.written * 84; i < r.room_records * 84 + 83; ++i) {
            ASSERT_EQ(records[i], 0) << "byte " << i;
        }
    }
}

TEST(sensor_server, without_a_driver_lists_nothing_and_opens_nothing) {
    sensor_client c(false);
    const u32 q = c.w.des_record(query(0));
    // The list and the count start with stale contents, two characters and a 7, so the zeros
    // expected below prove that the server wrote them and did not merely leave the buffers alone.
    const u32 list = c.w.des_buf("xx", 2, 84);
    const u32 count = c.w.des_buf("\x07\0\0\0", 4, 4);
    ASSERT_EQ(c.op(0, ipc_arg(static_cast<s32>(c.w.at(q)), static_cast<s32>(c.w.at(list)),
                          static_cast<s32>(c.w.at(count)), flags3(type_des8, type_des8, type_des8))),
        0);
    EXPECT_EQ(c.w.read_buf<u32>(count), 0u);
    EXPECT_EQ(c.w.buf_length(list), 0u);
    EXPECT_EQ(c.open(1), -5);
    EXPECT_TRUE(c.w.log.has("error", "No sensor driver available, unable to open channel 1", "Service.Sensor"));
    // A query without a list descriptor is refused.
    EXPECT_EQ(c.op(0, ipc_arg(static_cast<s32>(c.w.at(q)), 5, flags3(type_des8, type_value, type_value))), -6);
}

TEST(sensor_server, open_close_and_their_refusals) {
    sensor_client c;
    u32 packet = 0;
    c.sensors.packet_size = 40;
    ASSERT_EQ(c.open(1, &packet), 0);
    EXPECT_EQ(packet, 40u);
    // Opening a channel that is already open is refused and leaves the first opening as it was;
    // the single live controller below confirms it.
    EXPECT_EQ(c.open(1), -11);
    EXPECT_EQ(c.open(2), -2) << "no such channel";
    c.sensors.channels.push_back(channel(2, 0xB, 1));
    c.sensors.packet_size = 0;
    // The channel exists by now, so this refusal comes from the packet size of 0, though the code
    // is the same as for an unknown channel.
    EXPECT_EQ(c.open(2), -2) << "empty records";
    // The failed open left nothing behind: channel 2 counts as not open, and the one live
    // controller is channel 1's.
    EXPECT_EQ(c.close(2), -18);
    EXPECT_EQ(c.sensors.live_controllers, 1);
    EXPECT_EQ(c.close(1), 0);
    EXPECT_EQ(c.sensors.live_controllers, 0);
    EXPECT_EQ(c.close(1), -18);
    // Requests on a channel that is not open.
    EXPECT_EQ(c.listen(1, 1, 1, 0), -1);
    EXPECT_EQ(c.op(4, ipc_arg(1, arg_flags(0, type_value))), -1);
    EXPECT_EQ(c.request_data(1, c.data_buffers(24), 1), -1);
    EXPECT_EQ(c.property_op(7, 1, c.w.des_record(epoc::sensor_property{}), 2), -1);
    // A missing driver also answers -5, so it is the logged opcode, 42 as 0x2A, that shows the
    // request was refused for being unknown.
    EXPECT_EQ(c.op(42, ipc_arg(1, arg_flags(0, type_value))), -5);
    EXPECT_TRUE(c.w.log.has("error", "Unimplemented opcode for Sensor server 0x2A", "Service.Sensor"));
}

TEST(sensor_server, listening_clamps_the_buffering_counts) {
    struct row {
        u32 desired, maximum, want_desired, want_maximum;
    };
    // A desired count of 0 or above 4 becomes 4. A maximum above 4, or below the desired count
    // after that step, becomes 4 too rather than being raised to the desired count: {3, 2} gives 3
    // and 4, and {9, 1} gives 4 and 4.
    const row rows[] = {{0, 0, 4, 4}, {2, 3, 2, 3}, {3, 2, 3, 4}, {9, 1, 4, 4}, {1, 9, 1, 4}, {4, 4, 4, 4}};
    sensor_client c;
    ASSERT_EQ(c.open(1), 0);
    for (const row &r : rows) {
        ASSERT_EQ(c.listen(1, r.desired, r.maximum, 77), 0);
    }
    // The test sensor notes three numbers for each call, so six rows leave 18, and row i starts at
    // i * 3.
    ASSERT_EQ(c.sensors.listens.size(), std::size(rows) * 3);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(c.sensors.listens[i * 3], rows[i].want_desired) << i;
        EXPECT_EQ(c.sensors.listens[i * 3 + 1], rows[i].want_maximum) << i;
        EXPECT_EQ(c.sensors.listens[i * 3 + 2], 77u) << i;
    }
    c.sensors.accept_listening = false;
    // A driver that will not listen answers -2, unlike the -1 of a channel that is not open.
    EXPECT_EQ(c.listen(1, 1, 1, 0), -2);
}

TEST(sensor_server, samples_beyond_the_buffer_are_reported_lost) {
    sensor_client c;
    c.sensors.packet_size = 16;
    ASSERT_EQ(c.open(1), 0);
    // Room for six samples of 16 bytes. Ten are delivered, so the count says 10, the lost word
    // says 10 - 6 = 4, and 96 bytes are copied.
    const auto des = c.data_buffers(6 * 16);
    ASSERT_EQ(c.request_data(1, des, 1), static_cast<s32>(pending));
    // A channel keeps one data request at a time. The second is turned away without disturbing the
    // first, which the delivery below still completes.
    EXPECT_EQ(c.request_data(1, c.data_buffers(16), 2), -14);
    std::vector<u8> samples(10 * 16);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Bytes run from 1 to 160 without repeating, so a copy that started at the wrong sample
        // would fail the comparison.
        samples[i] = static_cast<u8>(i + 1);
    }
    // From the test's thread, as from the sensor's: the callback takes the kernel lock.
    ASSERT_TRUE(c.sensors.deliver(samples.data(), 10, -1));
    EXPECT_EQ(c.w.status(1), 0);
    EXPECT_EQ(c.w.read_buf<u32>(des.second), 10u);
    // The second word of the count buffer: 8 bytes of descriptor header, then 4 of the delivered
    // count.
    EXPECT_EQ(c.w.word(des.second + 12), 4u);
    EXPECT_EQ(c.w.buf_length(des.first), 96u);
    EXPECT_EQ(std::memcmp(c.w.host + des.first + 8, samples.data(), 96), 0);
    // A count descriptor shorter than its two words is refused at once.
    EXPECT_EQ(c.request_data(1, c.data_buffers(16, 4), 3), -38);
}

TEST(sensor_server, a_data_request_completes_no_sooner_than_60_us) {
    for (const auto mode : {test_sensor_driver::answer::inside_receive, test_sensor_driver::answer::from_thread}) {
        SCOPED_TRACE(mode == test_sensor_driver::answer::inside_receive ? "inside receive_data" : "from its thread");
        sensor_client c;
        c.sensors.mode = mode;
        c.sensors.samples.assign(24, 0x5A);
        c.sensors.sample_count = 1;
        ASSERT_EQ(c.open(1), 0);
        // Each round reuses slot 1, which is free again because the round before waited for its
        // answer.
        for (int round = 0; round < 20; ++round) {
            const auto des = c.data_buffers(24);
            // Taken before the request is sent, so the span also covers the way to the server. As
            // only a lower bound is checked, a slow machine cannot make the test fail.
            const auto asked = std::chrono::steady_clock::now();
            const s32 at_once = c.request_data(1, des, 1);
            // Answers are counted over the whole client, so round 0 waits for the first and round
            // 19 for the twentieth.
            ASSERT_TRUE(c.sensors.wait_answered(static_cast<std::size_t>(round) + 1));
            std::chrono::steady_clock::time_point answered;
            {
                // The list of answer times may be appended to from the sensor's thread, so it is
                // read under the driver's own lock.
                const std::lock_guard<std::mutex> guard(c.sensors.lock);
                answered = c.sensors.answered.back();
            }
            // From the sensor's thread the answer can come before or after the call returns, so
            // the immediate result is fixed in the other mode alone.
            if (mode == test_sensor_driver::answer::inside_receive) {
                EXPECT_EQ(at_once, 0);
            }
            {
                // The callback completes the request under this lock, possibly on another thread,
                // so the status and the buffers are read while holding it. The scope ends before
                // the next round, whose callback needs the lock again.
                const std::lock_guard<std::mutex> guard(c.w.kern->kern_lock);
                EXPECT_EQ(c.w.status(1), 0);
                EXPECT_EQ(c.w.read_buf<u32>(des.second), 1u);
                EXPECT_EQ(c.w.read_buf<u8>(des.first), 0x5A);
            }
            // The cast drops fractions, so 59.9 us counts as 59 and fails.
            EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(answered - asked).count(), 60);
        }
    }
}

TEST(sensor_server, closing_cancels_what_the_channel_keeps) {
    sensor_client c;
    ASSERT_EQ(c.open(1), 0);
    ASSERT_EQ(c.request_data(1, c.data_buffers(24), 1), static_cast<s32>(pending));
    ASSERT_EQ(c.property_op(7, 1, c.w.des_record(epoc::sensor_property{}), 2), static_cast<s32>(pending));
    // Change requests are limited to one kept per channel, like data requests, but the two kinds
    // do not block each other: slots 1 and 2 are both pending here.
    EXPECT_EQ(c.property_op(7, 1, c.w.des_record(epoc::sensor_property{}), 3), -14);
    // The close completes on a slot of its own, so the -3 read from slots 1 and 2 can come only
    // from the cancelled requests.
    EXPECT_EQ(c.close(1, 4), 0);
    EXPECT_EQ(c.w.status(1), -3);
    EXPECT_EQ(c.w.status(2), -3);
    // The sensor's late answer finds nothing.
    c.w.put(8, 0x1234);
    EXPECT_TRUE(c.sensors.deliver(1, 2, 3));
    EXPECT_EQ(c.w.word(8), 0x1234u);
}

TEST(sensor_server, stop_listening_cancels_the_data_request) {
    sensor_client c;
    ASSERT_EQ(c.open(1), 0);
    ASSERT_EQ(c.request_data(1, c.data_buffers(24), 1), static_cast<s32>(pending));
    // Slot 2 carries the answer to the stop itself, leaving slot 1 to show the cancellation. The
    // channel stays open.
    EXPECT_EQ(c.op(4, ipc_arg(1, arg_flags(0, type_value)), 2), 0);
    EXPECT_EQ(c.w.status(1), -3);
    // Stopping change requests with none kept is no error.
    EXPECT_EQ(c.op(8, ipc_arg(1, arg_flags(0, type_value)), 3), 0);
}

TEST(sensor_server, property_changes_arrive_in_order) {
    sensor_client c;
    ASSERT_EQ(c.open(1), 0);
    // A listener exists from the first change request on.
    const u32 first = c.w.des_record(epoc::sensor_property{});
    // This one request meets three writes. The first change, 11, completes it; 22 and 33 find no
    // request waiting and are queued for the requests made later.
    ASSERT_EQ(c.property_op(7, 1, first, 1), static_cast<s32>(pending));
    for (s32 value : {11, 22, 33}) {
        epoc::sensor_property p;
        p.property_id = 0x1001;
        p.item_index = 1;
        p.array_index = -1;
        p.type = epoc::sensor_property_int;
        std::memcpy(p.value, &value, 4);
        ASSERT_EQ(c.property_op(17, 1, c.w.des_record(p), 2), 0);
    }
    EXPECT_EQ(c.w.status(1), 0);
    // The value is a plain byte array in the record, so its four bytes are copied out rather than
    // read through a cast pointer.
    const auto value_of = [&](u32 des) {
        const auto got = c.w.read_buf<epoc::sensor_property>(des);
        EXPECT_EQ(got.property_id, 0x1001u);
        EXPECT_EQ(got.type, epoc::sensor_property_int);
        s32 v = 0;
        std::memcpy(&v, got.value, 4);
        return v;
    };
    EXPECT_EQ(value_of(first), 11);
    for (s32 want : {22, 33}) {
        const u32 next = c.w.des_record(epoc::sensor_property{});
        // A queued change is handed over during the call, so the result is 0 and not `pending`.
        // The queue gives the oldest first.
        ASSERT_EQ(c.property_op(7, 1, next, 3), 0) << "a change already waits";
        EXPECT_EQ(value_of(next), want);
    }
    // The queue is empty again, so this request has to wait, which gives function 8 something to
    // cancel.
    ASSERT_EQ(c.property_op(7, 1, c.w.des_record(epoc::sensor_property{}), 4), static_cast<s32>(pending));
    EXPECT_EQ(c.op(8, ipc_arg(1, arg_flags(0, type_value)), 5), 0);
    EXPECT_EQ(c.w.status(4), -3);
}

TEST(sensor_server, properties_read_written_and_listed) {
    sensor_client c;
    drivers::sensor_property_data range;
    range.property_id = 5;
    range.set_double(2.5, 0);
    range.set_double_range(-4.0, 4.0);
    drivers::sensor_property_data name;
    name.property_id = 0x77;
    name.set_buffer("a name", 0);
    drivers::sensor_property_data too_long;
    too_long.property_id = 0x78;
    // One character more than the 20 that a property's text buffer holds.
    too_long.set_buffer(std::string(21, 'x'), 0);
    c.sensors.properties = {range, name, too_long};
    ASSERT_EQ(c.open(1), 0);

    // `supplied` is the length the descriptor claims for its contents, while the room stays at 96
    // bytes for the answer; the two are varied apart to test short questions.
    const auto get = [&](u32 id, s32 item, s32 array, u32 supplied = 96) {
        epoc::sensor_property ask;
        ask.property_id = id;
        ask.item_index = item;
        ask.array_index = array;
        const u32 des = c.w.des_buf(&ask, supplied, 96);
        EXPECT_EQ(c.property_op(6, 1, des), 0);
        return c.w.read_buf<epoc::sensor_property>(des);
    };
    const auto real = get(5, 0, -1);
    EXPECT_EQ(real.type, epoc::sensor_property_real);
    double v = 0, lo = 0, hi = 0;
    std::memcpy(&v, real.value, 8);
    std::memcpy(&hi, real.maximum, 8);
    std::memcpy(&lo, real.minimum, 8);
    EXPECT_EQ(v, 2.5);
    EXPECT_EQ(hi, 4.0);
    EXPECT_EQ(lo, -4.0);
    const auto text = get(0x77, 0, -1);
    EXPECT_EQ(text.type, epoc::sensor_property_text);
    EXPECT_EQ(text.text.length_word & 0xFFFFFF, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.text.data), 6), "a name");
    // Twelve bytes supplied: the text buffer takes its default maximum.
    const auto short_ask = get(0x77, 0, -1, 12);
    EXPECT_EQ(short_ask.text.max_length, 20u);
    EXPECT_EQ(short_ask.text.length_word, 0x30000006u);
    const auto long_text = get(0x78, 0, -1);
    EXPECT_EQ(long_text.type, epoc::sensor_property_text);
    // Reading drops an overlong text whole and leaves a length of 0. Writing, further down, cuts
    // it to 20 bytes instead.
    EXPECT_EQ(long_text.text.length_word & 0xFFFFFF, 0u) << "a text past the buffer is not copied";
    // A descriptor with no room for the whole record is refused, not answered 0.
    {
        epoc::sensor_property ask;
        ask.property_id = 5;
        ask.item_index = 0;
        ask.array_index = -1;
        // The same twelve supplied bytes as above, but now the room is twelve too, and the 96-byte
        // answer cannot be stored.
        EXPECT_EQ(c.property_op(6, 1, c.w.des_buf(&ask, 12, 12)), -6);
    }

    // The list into room for two keeps the count and the bytes the
    // conversion leaves alone.
    std::vector<u8> held(2 * 96 + 50, 0xEE);
    const u32 list = c.w.des_buf(held.data(), 0, static_cast<u32>(held.size()));
    // The descriptor starts with length 0, so the pattern is laid into guest memory directly,
    // where untouched bytes can be recognised afterwards.
    std::memset(c.w.host + list + 8, 0xEE, held.size());
    const u32 count = c.w.des_buf(nullptr, 0, 4);
    ASSERT_EQ(c.op(9, ipc_arg(1, static_cast<s32>(c.w.at(list)), static_cast<s32>(c.w.at(count)),
                          flags3(type_value, type_des8, type_des8))),
        0);
    // A second controller on the same test sensor gives the full list to compare with. The count
    // must match its size even though the buffer of 242 bytes takes just two records, 192 bytes.
    const auto expected = drivers::test::test_sensor_driver::controller(&c.sensors, c.sensors.channels[0])
                              .get_all_properties(nullptr);
    EXPECT_EQ(c.w.read_buf<u32>(count), static_cast<u32>(expected.size()));
    EXPECT_EQ(c.w.buf_length(list), 192u);
    epoc::sensor_property first;
    std::memcpy(&first, c.w.host + list + 8, 96);
    EXPECT_EQ(first.property_id, expected[0].property_id);
    // The server converts into the bytes already in the buffer, so a field it does not set keeps
    // the client's value.
    EXPECT_EQ(first.reserved0, 0xEEEEEEEEu);
    // The first of the 50 spare bytes after the second record.
    EXPECT_EQ(c.w.host[list + 8 + 192], 0xEE);
    // A text write keeps at most 20 bytes; a real one the double.
    epoc::sensor_property write;
    write.property_id = 0x79;
    write.type = epoc::sensor_property_text;
    // The length claims 25 characters while the array has 20. The server must not trust it, or it
    // would read beyond the text; the driver receives exactly the 20.
    write.text.length_word = 0x30000000u | 25;
    std::memset(write.text.data, 'y', 20);
    ASSERT_EQ(c.property_op(17, 1, c.w.des_record(write)), 0);
    write.property_id = 5;
    write.type = epoc::sensor_property_real;
    const double half = 0.5;
    std::memcpy(write.value, &half, 8);
    ASSERT_EQ(c.property_op(17, 1, c.w.des_record(write)), 0);
    ASSERT_EQ(c.sensors.writes.size(), 2u);
    EXPECT_EQ(c.sensors.writes[0].type, drivers::sensor_property_data::type_buffer);
    EXPECT_EQ(c.sensors.writes[0].buffer, std::string(20, 'y'));
    EXPECT_EQ(c.sensors.writes[1].type, drivers::sensor_property_data::type_double);
    EXPECT_EQ(c.sensors.writes[1].double_value, 0.5);

    // The second argument is marked as a plain value, so there is no descriptor to take a record
    // from.
    EXPECT_EQ(c.op(6, ipc_arg(1, 5, arg_flags(0, type_value) | arg_flags(1, type_value))), -6) << "no record";
}

TEST(sensor_server, a_request_whose_thread_died_completes_nobody) {
    sensor_client c;
    ASSERT_EQ(c.open(1), 0);
    // The requests come from a second thread over the same session, so the first thread can go on
    // using the channel after that one is killed.
    kernel::thread *other = c.w.make_thread("Other");
    const auto des = c.data_buffers(24);
    ASSERT_EQ(c.w.call_as(other, c.ss, 5,
                  ipc_arg(1, static_cast<s32>(c.w.at(des.first)), static_cast<s32>(c.w.at(des.second)),
                      flags3(type_value, type_des8, type_des8)),
                  1),
        static_cast<s32>(pending));
    ASSERT_EQ(c.w.call_as(other, c.ss, 7,
                  ipc_arg(1, static_cast<s32>(c.w.at(c.w.des_record(epoc::sensor_property{}))),
                      arg_flags(0, type_value) | arg_flags(1, type_des8)),
                  2),
        static_cast<s32>(pending));
    c.w.kill(other);
    EXPECT_TRUE(c.sensors.deliver(1, 2, 3));
    epoc::sensor_property p;
    p.property_id = 9;
    // The write succeeds for the live thread even though the change it causes finds the dead
    // thread's request.
    ASSERT_EQ(c.property_op(17, 1, c.w.des_record(p), 3), 0);
    // Both statuses stay as they were and the count buffer stays empty: neither the samples nor
    // the change is written for a dead thread.
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    EXPECT_EQ(c.w.status(2), static_cast<s32>(pending));
    EXPECT_EQ(c.w.read_buf<u32>(des.second), 0u);
    // Nothing is kept any more: a new request from the live thread is taken.
    EXPECT_EQ(c.request_data(1, c.data_buffers(24), 4), static_cast<s32>(pending));
}

TEST(sensor_server, a_state_load_forgets_the_kept_requests) {
    sensor_client c;
    ASSERT_EQ(c.open(1), 0);
    kernel::state_archive archive;
    // Saved before the requests below are made, so the archive holds none of them.
    c.svr->snapshot_state(archive);
    ASSERT_EQ(c.request_data(1, c.data_buffers(24), 1), static_cast<s32>(pending));
    ASSERT_EQ(c.property_op(7, 1, c.w.des_record(epoc::sensor_property{}), 2), static_cast<s32>(pending));
    archive.set_loading(true);
    // The same function saves and loads, depending on the archive's direction. Reading has to
    // begin at the start, where the save began.
    archive.rewind();
    c.svr->snapshot_state(archive);
    // Their messages are the restored guest's: nothing completes into them.
    EXPECT_TRUE(c.sensors.deliver(1, 2, 3));
    epoc::sensor_property p;
    p.property_id = 9;
    ASSERT_EQ(c.property_op(17, 1, c.w.des_record(p), 3), 0);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    EXPECT_EQ(c.w.status(2), static_cast<s32>(pending));
    // The channel stays open and takes new requests.
    EXPECT_EQ(c.request_data(1, c.data_buffers(24), 4), static_cast<s32>(pending));
}

// Answers with nowhere to go: a count or an open's words that do not fit
// their descriptors answer -6, with nothing written and no channel opened.
TEST(sensor_server, answers_that_do_not_fit_their_descriptors_answer_6) {
    sensor_client c;
    // Two bytes of room for a four-byte word. Both bytes are 7, so a partial write would change
    // the 0x0707 checked after each refusal.
    const u32 two = c.w.des_buf("\x07\x07", 2, 2);
    const u32 four = c.w.des_buf(nullptr, 0, 4);
    const struct {
        const char *what;
        ipc_arg args;
    } rows[] = {
        {"open: the first word", ipc_arg(1, static_cast<s32>(c.w.at(two)), static_cast<s32>(c.w.at(four)),
                                     flags3(type_value, type_des8, type_des8))},
        {"open: the packet size", ipc_arg(1, static_cast<s32>(c.w.at(four)), static_cast<s32>(c.w.at(two)),
                                      flags3(type_value, type_des8, type_des8))},
        {"open: no descriptor", ipc_arg(1, static_cast<s32>(c.w.at(four)), 9, flags3(type_value, type_des8, type_value))},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(c.op(1, r.args), -6) << r.what;
        EXPECT_EQ(c.w.read_buf<u16>(two), 0x0707u) << r.what;
        EXPECT_EQ(c.sensors.live_controllers, 0) << r.what << ": the channel stays closed";
    }
    // Had one of the refused opens left channel 1 open, this would answer -11.
    ASSERT_EQ(c.open(1), 0);
    const u32 q = c.w.des_record(query(0));
    const u32 list = c.w.des_buf(nullptr, 0, 84);
    EXPECT_EQ(c.op(0, ipc_arg(static_cast<s32>(c.w.at(q)), static_cast<s32>(c.w.at(list)),
                          static_cast<s32>(c.w.at(two)), flags3(type_des8, type_des8, type_des8))),
        -6)
        << "the channel count";
    const u32 props = c.w.des_buf(nullptr, 0, 96);
    EXPECT_EQ(c.op(9, ipc_arg(1, static_cast<s32>(c.w.at(props)), static_cast<s32>(c.w.at(two)),
                          flags3(type_value, type_des8, type_des8))),
        -6)
        << "the property count";
    EXPECT_EQ(c.w.read_buf<u16>(two), 0x0707u);
    // The count's descriptor is checked without a driver as well: the empty result still needs
    // somewhere to go.
    sensor_client none(false);
    const u32 none_two = none.w.des_buf("\x07\x07", 2, 2);
    const u32 none_list = none.w.des_buf(nullptr, 0, 84);
    EXPECT_EQ(none.op(0, ipc_arg(static_cast<s32>(none.w.at(none.w.des_record(query(0)))),
                             static_cast<s32>(none.w.at(none_list)), static_cast<s32>(none.w.at(none_two)),
                             flags3(type_des8, type_des8, type_des8))),
        -6)
        << "no driver, no count";
}

// Requests kept at the save are the restored guest's again: a load brings
// them back even when the guest that was got its answers since, and the
// channel is asked again; a request of a channel closed since is answered
// as the close does.
TEST(sensor_server, a_state_load_brings_back_the_requests_pending_at_the_save) {
    sensor_client c;
    c.sensors.channels.push_back(drivers::test::test_accelerometer_channel(2));
    ASSERT_EQ(c.open(1), 0);
    ASSERT_EQ(c.open(2), 0);
    const auto data = c.data_buffers(24);
    ASSERT_EQ(c.request_data(1, data, 1), static_cast<s32>(pending));
    const u32 change = c.w.des_record(epoc::sensor_property{});
    ASSERT_EQ(c.property_op(7, 1, change, 2), static_cast<s32>(pending));
    ASSERT_EQ(c.request_data(2, c.data_buffers(24), 3), static_cast<s32>(pending));
    c.w.timing.set_paused(true);
    // Starts as an error, so the check for `none` proves that the capture set it.
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    const auto snap = c.w.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    // Descriptors made after the save lose their guards when the restore puts the old memory back.
    // This marks where laying them again must start, or the destructor's check would fail.
    const std::size_t guards_at_save = c.w.guards.size();

    // Writes an integer property, which the sensor reports back as a change and so answers a
    // change request the channel keeps.
    const auto set_value = [&](s32 value, u32 slot) {
        epoc::sensor_property p;
        p.property_id = 0x1001;
        p.type = epoc::sensor_property_int;
        std::memcpy(p.value, &value, 4);
        return c.property_op(17, 1, c.w.des_record(p), slot);
    };
    // The guest that was: its samples and a change arrive, it closes channel 2.
    ASSERT_TRUE(c.sensors.deliver(1, 2, 3, 0));
    EXPECT_EQ(c.w.status(1), 0);
    ASSERT_EQ(set_value(7, 4), 0);
    EXPECT_EQ(c.w.status(2), 0);
    ASSERT_EQ(c.close(2, 5), 0);
    EXPECT_EQ(c.w.status(3), -3);

    // By now all three requests have been answered or cancelled, so whatever is pending afterwards
    // was brought back by the load.
    ASSERT_EQ(c.w.kern->restore_snapshot(*snap), kernel::snapshot_error::none);
    c.w.lay_guards_from(guards_at_save);
    EXPECT_EQ(c.w.status(1), static_cast<s32>(pending));
    EXPECT_EQ(c.w.status(2), static_cast<s32>(pending));
    // The load does not reopen channel 2, so its restored request has no channel to wait on and is
    // cancelled at once.
    EXPECT_EQ(c.w.status(3), -3) << "channel 2 was closed since";
    EXPECT_EQ(c.request_data(1, c.data_buffers(24), 6), -14) << "the restored request is kept";
    ASSERT_TRUE(c.sensors.deliver(4, 5, 6));
    EXPECT_EQ(c.w.status(1), 0);
    EXPECT_EQ(c.w.read_buf<u32>(data.second), 1u);
    ASSERT_EQ(set_value(9, 7), 0);
    EXPECT_EQ(c.w.status(2), 0);
    s32 got = 0;
    std::memcpy(&got, c.w.read_buf<epoc::sensor_property>(change).value, 4);
    // The restored request takes the change made after the load. The 7 went to the guest before it
    // and is not delivered again.
    EXPECT_EQ(got, 9);
}
