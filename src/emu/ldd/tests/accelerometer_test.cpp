// The accelerometer driver on the real world's kernel and timer, driven
// from the host: what a start publishes without a sensor, with the sensor
// driver's override and with a host accelerometer that delivers 24-byte
// records, the listener count, and the requests.

#include "ldd_world.h"

#include <ldd/accelerometer.h>
#include <system/ldd.h>
#include <support/log_capture.h>
#include <support/test_sensor.h>

#include <drivers/sensor/sensor.h>
#include <drivers/sensor/sensor_null.h>
#include <kernel/property.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <mutex>
#include <vector>

using namespace tavrin;
using tavrin::ldd_test::ldd_options;
using tavrin::ldd_test::ldd_world;

namespace {

// Checks how accelerations are encoded as three signed bytes and when the driver publishes them in
// a kernel property. Most tests build an accel_world, open a channel, start it with control 6 and
// read the property back; control 0 stops it. Samples come from a fake sensor, from an override in
// the sensor driver, or from the resting value when there is neither. The world's helpers take the
// kernel lock themselves, so a test must not hold it when it calls them.
constexpr double g = 9.80665;

// The shared test sensor: one accelerometer channel of 24-byte records whose
// delivery callbacks the test answers; its range setting is optional.
struct fake_sensor_driver : drivers::test::test_sensor_driver {
    // Without a range the property list is left as it is, which is how a row asks for a sensor
    // that has no range setting.
    void set_range(std::optional<double> range) {
        if (!range) {
            return;
        }
        // Both entries carry property 5: the first is set up as the status of an array, the second
        // is the element at index 1, whose limits run from -range to +range.
        drivers::sensor_property_data status;
        status.property_id = 5;
        status.set_as_array_status(drivers::sensor_property_data::type_int, 2, 1);
        drivers::sensor_property_data setting;
        setting.property_id = 5;
        setting.set_double(0, -1);
        setting.array_index = 1;
        setting.set_double_range(-*range, *range);
        properties = {status, setting};
        // A plain ask of the range gives its array description.
        range_as_array = true;
    }
};

struct accel_world : ldd_world {
    bool caller_ok = false;
    ldd::accelerometer_factory *factory = nullptr;

    explicit accel_world(drivers::sensor_driver *sensors = nullptr)
        : ldd_world(ldd_options{.programs = {{"hal_v94.e32", "hal94.exe"}}}) {
        caller_ok = ready && make_caller(u"C:\\sys\\bin\\hal94.exe");
        // The sensor driver is set before the factory is made. It is passed as a plain pointer, so
        // tests declare it ahead of the world and it outlives the world.
        sys->set_sensor_driver(sensors);
        const ldd_factory_function make = ldd::get_factory_func("accelerometer");
        std::unique_ptr<ldd::factory> f = make ? make(sys.get()) : nullptr;
        if (f) {
            f->install();
            // The kernel owns the factory from here on, and the member is only a view of it. It
            // stays null when the table has no such driver.
            factory = static_cast<ldd::accelerometer_factory *>(kern()->adopt(std::move(f)));
        }
    }

    // The kernel owns the channel too, so callers get a plain pointer and do not delete it. The
    // factory must exist by now.
    ldd::channel *open_channel() {
        return kern()->adopt(factory->make_channel(epoc::version{1, 0, 0}));
    }

    // Under the kernel lock, as the executive calls run.
    int control(ldd::channel *c, u32 number) {
        // The lock is not recursive: a caller that already held it would deadlock here.
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        return c->do_control(pr->primary_thread, number, 0, 0);
    }

    // Gives an empty vector while the property does not exist, which is how a test sees that
    // nothing has been published yet. The bytes are reread as signed, so 200 comes back as -56.
    std::vector<s8> published() {
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        service::property *p = service::get_prop(kern(), 0x20000581, 0);
        if (!p) {
            return {};
        }
        const std::vector<u8> bytes = p->get_bin();
        return std::vector<s8>(bytes.begin(), bytes.end());
    }
    // Publishes at once, so a test need not wait for the timer to take the next sample.
    void publish_now() {
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        factory->stream().publish_sample();
    }
    // Writes 127, 127, 127 so that a later publication shows as a change. The property must exist,
    // so a start has to come first.
    void overwrite_published() {
        const std::lock_guard<std::mutex> guard(kern()->kern_lock);
        const u8 sentinel[3] = {0x7F, 0x7F, 0x7F};
        service::get_prop(kern(), 0x20000581, 0)->set(sentinel, 3);
    }
};

using bytes = std::vector<s8>;

} // namespace

TEST(accelerometer, encodes_units_of_a_56th_of_g) {
    struct row {
        double x, y, z;
        std::array<s8, 3> expected;
    };
    // The sign is reversed and 1 g is 56 units, held within -128 to 127: 3 g would be -168 and is
    // cut to -128, -3 g would be 168 and is cut to 127. 19.6133 is 2 g and gives -112.
    const row rows[] = {
        {0, 0, g, {0, 0, -56}},
        {0, 0, -g, {0, 0, 56}},
        {3 * g, 0, 0, {-128, 0, 0}},
        {-3 * g, 3 * g, 0, {127, 127, 0}},
        {19.6133, 0, 0, {-112, 0, 0}},
        {0.5 * g / 56, -0.5 * g / 56, 0, {-1, -1, 0}}, // halves away from zero
        {0.49 * g / 56, 0, 0, {0, 0, 0}},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(ldd::encode_acceleration(r.x, r.y, r.z), r.expected) << r.x << " " << r.y << " " << r.z;
    }
}

TEST(accelerometer, without_a_sensor_a_start_publishes_a_phone_lying_flat) {
    REQUIRE_GUEST_PROGRAMS();
    accel_world w;
    ASSERT_TRUE(w.caller_ok);
    ASSERT_NE(w.factory, nullptr);
    EXPECT_EQ(w.factory->name(), "accelerometer");
    ldd::channel *first = w.open_channel();
    EXPECT_TRUE(w.published().empty());
    ASSERT_EQ(w.control(first, 6), 0);
    EXPECT_EQ(w.published(), (bytes{0, 0, -56}));
    // Starting a channel that already listens succeeds but does not count it twice.
    EXPECT_EQ(w.control(first, 6), 0);
    EXPECT_EQ(w.factory->stream().listeners(), 1);

    // A second listener does not publish at once.
    w.overwrite_published();
    ldd::channel *second = w.open_channel();
    ASSERT_EQ(w.control(second, 6), 0);
    EXPECT_EQ(w.factory->stream().listeners(), 2);
    EXPECT_EQ(w.published(), (bytes{127, 127, 127}));

    EXPECT_EQ(w.control(first, 0), 0);
    // A second stop of the same channel is harmless to the count, so the other channel's listener
    // remains.
    EXPECT_EQ(w.control(first, 0), 0);
    EXPECT_EQ(w.factory->stream().listeners(), 1);
    // A channel that goes while it listens takes its listener with it.
    {
        // The scope ends the lock before the count is read, and destroy runs under it as it would
        // in an executive call.
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        w.kern()->destroy(second);
    }
    EXPECT_EQ(w.factory->stream().listeners(), 0);
}

TEST(accelerometer, the_sensor_drivers_override_stands_in_for_a_sensor) {
    REQUIRE_GUEST_PROGRAMS();
    drivers::sensor_driver_null sensors; // its channels deliver 100-byte packets: none is used
    const double three_g[] = {3 * g, 0, -g};
    sensors.set_acceleration_override(three_g);
    accel_world w(&sensors);
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.control(w.open_channel(), 6), 0);
    EXPECT_EQ(w.published(), (bytes{-128, 0, 56}));
    // Null takes the override away. With no usable sensor behind it, the next sample is the
    // resting value again.
    sensors.set_acceleration_override(nullptr);
    w.publish_now();
    EXPECT_EQ(w.published(), (bytes{0, 0, -56}));
}

TEST(accelerometer, host_records_scale_by_the_sensors_range) {
    REQUIRE_GUEST_PROGRAMS();
    struct row {
        const char *what;
        std::optional<double> range;
        s32 x;
        s8 published_x;
    };
    // A raw 127 stands for the full range: at 2 g it is 2 x 56 = 112 units, published as -112, and
    // at 4 g the 224 units are cut to -128. A raw -64 at 2 g is 64 / 127 x 112 = 56.4, so 56. The
    // range of 1.0 is in metres per second squared, about a tenth of a g; taken literally it would
    // give -6, not -112.
    const row rows[] = {
        {"no range setting: 2 g", std::nullopt, 127, -112},
        {"a 4 g setting", 4 * g, 127, -128},
        {"a 1 g setting", g, 127, -56},
        {"a setting too small for a phone: 2 g", 1.0, 127, -112},
        {"half of 2 g", std::nullopt, -64, 56},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake_sensor_driver sensors;
        sensors.set_range(r.range);
        accel_world w(&sensors);
        ASSERT_TRUE(w.caller_ok);
        ASSERT_EQ(w.control(w.open_channel(), 6), 0);
        // Nothing arrived yet: the resting value.
        EXPECT_EQ(w.published(), (bytes{0, 0, -56}));
        ASSERT_TRUE(sensors.deliver(r.x, 0, 0));
        w.publish_now();
        EXPECT_EQ(w.published(), (bytes{r.published_x, 0, 0}));
    }
}

TEST(accelerometer, a_delivery_asked_for_before_a_stop_is_dropped) {
    REQUIRE_GUEST_PROGRAMS();
    fake_sensor_driver sensors;
    accel_world w(&sensors);
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    ASSERT_EQ(w.control(c, 6), 0);
    ASSERT_EQ(w.control(c, 0), 0);
    ASSERT_EQ(w.control(c, 6), 0);
    // The first delivery callback belongs to the closed sensor.
    ASSERT_TRUE(sensors.deliver(127, 0, 0, 0));
    w.publish_now();
    EXPECT_EQ(w.published(), (bytes{0, 0, -56}));
    // The same sample through the current callback does count, which shows that the drop above was
    // due to the callback's age and not to the data.
    ASSERT_TRUE(sensors.deliver(127, 0, 0));
    w.publish_now();
    EXPECT_EQ(w.published(), (bytes{-112, 0, 0}));
}

TEST(accelerometer, requests_and_unknown_controls) {
    REQUIRE_GUEST_PROGRAMS();
    test::log_capture logs;
    accel_world w;
    ASSERT_TRUE(w.caller_ok);
    ldd::channel *c = w.open_channel();
    const address status = w.scratch_base + 0x300;
    // Pairs of request number and completion code. do_request itself returns 0 even for the
    // unknown request 1, whose -5 arrives through the status word alone.
    for (const auto &[number, code] : {std::pair<u32, s32>{0, 0}, {7, 0}, {9, 0}, {1, -5}}) {
        // A start value that equals none of the expected codes, so a request that was not
        // completed would show.
        w.put(status, 0x80000001);
        const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
        EXPECT_EQ(c->do_request(kernel::notify_info(status, w.pr->primary_thread), number, 0, 0, false), 0);
        EXPECT_EQ(static_cast<s32>(w.word(status)), code) << number;
    }
    EXPECT_TRUE(logs.has("warning", "Unimplemented accelerometer request opcode 1", "Kernel"));
    EXPECT_EQ(w.control(c, 3), -5);
    EXPECT_TRUE(logs.has("warning", "Unimplemented accelerometer control opcode 3", "Kernel"));
}

TEST(accelerometer, the_timer_keeps_publishing_what_the_sensor_thread_delivers) {
    REQUIRE_GUEST_PROGRAMS();
    fake_sensor_driver sensors;
    accel_world w(&sensors);
    ASSERT_TRUE(w.caller_ok);
    ASSERT_EQ(w.control(w.open_channel(), 6), 0);
    // Deliveries come from the sensor driver's own thread while the timing
    // thread samples every 40 ms.
    std::thread driver_thread([&] {
        // Fifty deliveries 2 ms apart take at least 100 ms, long enough to overlap with the
        // sampling.
        for (int i = 0; i < 50; ++i) {
            sensors.deliver(-64, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    driver_thread.join();
    // The sensor thread has ended by now, so the expected value can only come back through the
    // timer publishing the last sample it kept.
    w.overwrite_published();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls because the timer's moment is not known. It leaves at the first match, and the 10
    // seconds bound only a failing run.
    while (w.published() != bytes{56, 0, 0} && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(w.published(), (bytes{56, 0, 0}));
}
