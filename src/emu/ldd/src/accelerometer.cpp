// The accelerometer driver and the stream its channels share. Threads and
// locks: see ldd/accelerometer.h.

#include <ldd/accelerometer.h>

#include "guest_record.h"

#include <system/system.h>

#include <common/log.h>
#include <drivers/sensor/sensor.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/property.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin::ldd {

namespace {

constexpr double standard_gravity = 9.80665;
constexpr u32 accelerometer_channel_type = 0x1020507E;
constexpr u32 host_record_size = 24;
constexpr u32 range_property = 5;
// Ranges from 1 g to 16 g are believed; outside that, host_range falls back to the default.
constexpr double smallest_range = 9.80665;
constexpr double largest_range = 156.9064;
constexpr u32 control_start = 6;
constexpr u32 control_stop = 0;

// 1 g gives 56 and 2 g gives 112. Beyond about 2.29 g the result is clamped, because converting a
// double that doesn't fit into s8 is undefined.
s8 to_units(double value) {
    // std::round rounds halves away from zero.
    const double units = std::round(value / standard_gravity * 56.0);
    return static_cast<s8>(std::clamp(units, -128.0, 127.0));
}

// The range the sensor reports in its current setting, else 2 g.
double host_range(drivers::sensor &s) {
    // Two lookups: the first yields the index of the setting in use, the second the range stored
    // at that index.
    drivers::sensor_property_data current;
    if (!s.get_property(range_property, -1, -1, current) || current.type != drivers::sensor_property_data::type_int ||
        current.array_index != drivers::sensor_property_data::array_status || current.int_value < 0) {
        return accelerometer_stream::default_range;
    }
    drivers::sensor_property_data range;
    if (!s.get_property(range_property, -1, current.int_value, range) ||
        range.type != drivers::sensor_property_data::type_double || range.double_max < smallest_range ||
        range.double_max > largest_range) {
        return accelerometer_stream::default_range;
    }
    return range.double_max;
}

} // namespace

// The sign is turned before the conversion, so clamping applies to the final value: x = -30 gives
// 127. A phone lying flat, (0, 0, 9.80665), gives {0, 0, -56}.
std::array<s8, 3> encode_acceleration(double x, double y, double z) {
    return {to_units(-x), to_units(y), to_units(-z)};
}

accelerometer_stream::accelerometer_stream(kernel_system *kern, system *sys)
    : kern_(kern), sys_(sys), timing_(kern ? kern->get_ntimer() : nullptr) {}

accelerometer_stream::~accelerometer_stream() {
    if (timing_) {
        for (const int event : {sample_due_event_, host_rearm_event_}) {
            if (event >= 0) {
                timing_->unschedule_event(event, 0);
                timing_->remove_event(event);
            }
        }
    }
    close_host_sensor();
}

// Has to run after the shared pointer exists, hence not in the constructor. The events hold only
// weak references: they neither keep the stream alive nor run on one that is being destroyed.
// Without a timer the event ids stay -1, which the other methods check.
void accelerometer_stream::init(const std::shared_ptr<accelerometer_stream> &self) {
    self_ = self;
    if (!timing_) {
        return;
    }
    std::weak_ptr<accelerometer_stream> weak = self;
    sample_due_event_ = timing_->register_event("AccelerometerSampleDue", [weak](u64, s32) {
        if (auto stream = weak.lock()) {
            stream->on_sample_due();
        }
    });
    host_rearm_event_ = timing_->register_event("AccelerometerHostRearm", [weak](u64, s32) {
        if (auto stream = weak.lock()) {
            stream->request_host_sample();
        }
    });
}

// Only the first listener starts anything. It publishes at once, so the guest needn't wait 40 ms
// for a value; unless host data has already arrived, that is the override or the flat phone.
void accelerometer_stream::add_listener() {
    if (listeners_++ != 0) {
        return;
    }
    open_host_sensor();
    publish_sample();
    schedule_next_sample();
}

// The last listener stops the sampling. An event already waiting for the kernel lock is caught by
// the listener check in on_sample_due.
void accelerometer_stream::remove_listener() {
    if (listeners_ == 0) {
        return;
    }
    if (--listeners_ == 0) {
        if (timing_ && sample_due_event_ >= 0) {
            timing_->unschedule_event(sample_due_event_, 0);
        }
        close_host_sensor();
    }
}

// Each early return leaves host_sensor_ empty, which is no error: publish_sample then uses its
// fallbacks.
void accelerometer_stream::open_host_sensor() {
    drivers::sensor_driver *driver = sys_ ? sys_->get_sensor_driver() : nullptr;
    if (!driver) {
        return;
    }
    drivers::sensor_info query;
    query.channel_type = accelerometer_channel_type;
    query.data_type = accelerometer_channel_type;
    const auto found = driver->queries_active_sensor(query);
    if (found.empty()) {
        return;
    }
    std::unique_ptr<drivers::sensor> opened = driver->new_sensor_controller(found.front().channel_id);
    // on_host_data steps through the records by this fixed size, so a sensor with another layout
    // can't be used.
    if (!opened || opened->data_packet_size() != host_record_size) {
        return;
    }
    const double range = host_range(*opened);
    if (!opened->listen_for_data(1, 1, 0)) {
        LOG_WARN(kernel, "Unable to listen to the host accelerometer");
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(sensor_lock_);
        host_sensor_ = std::move(opened);
        range_ = range;
    }
    // Outside the block above, since this call locks sensor_lock_ itself and std::mutex isn't
    // recursive.
    request_host_sample();
}

// Takes the sensor out under its mutex but cancels with no mutex held, so a data callback that
// needs sample_lock_ isn't blocked by this thread. Raising the generation makes data requested
// before the close count as stale, even if a new sensor has been opened since.
void accelerometer_stream::close_host_sensor() {
    std::unique_ptr<drivers::sensor> closing;
    {
        const std::lock_guard<std::mutex> guard(sensor_lock_);
        closing = std::move(host_sensor_);
    }
    if (!closing) {
        return;
    }
    closing->cancel_data_listening();
    {
        const std::lock_guard<std::mutex> guard(sample_lock_);
        has_sample_ = false;
        ++generation_;
    }
}

// Asks for one delivery; on_host_data arms the next through the timer. The callback carries the
// generation and scale of this moment, so it needn't take sensor_lock_ to read range_.
void accelerometer_stream::request_host_sample() {
    const std::lock_guard<std::mutex> guard(sensor_lock_);
    if (!host_sensor_) {
        return;
    }
    u64 generation = 0;
    {
        const std::lock_guard<std::mutex> sample_guard(sample_lock_);
        generation = generation_;
    }
    // A raw 127 stands for the full range. At the default 19.6133, a raw 64 is about 9.88 m/s^2,
    // which is published as 56 units.
    const double scale = range_ / 127.0;
    std::weak_ptr<accelerometer_stream> weak = self_;
    host_sensor_->receive_data([weak, generation, scale](const u8 *records, std::size_t count) {
        if (auto stream = weak.lock()) {
            stream->on_host_data(records, count, generation, scale);
        }
    });
}

void accelerometer_stream::on_host_data(const u8 *records, std::size_t count, u64 generation, double scale) {
    if (!records || count == 0) {
        return;
    }
    // Only the newest record counts: with three records it starts at byte 48, and its axes are the
    // three 32-bit words from byte 56.
    const u8 *last = records + (count - 1) * host_record_size;
    s32 xyz[3];
    std::memcpy(xyz, last + 8, sizeof(xyz));
    {
        const std::lock_guard<std::mutex> guard(sample_lock_);
        // Data from a sensor closed meanwhile is dropped, and no further delivery is armed for it.
        if (generation != generation_) {
            return;
        }
        sample_ = {xyz[0] * scale, xyz[1] * scale, xyz[2] * scale};
        has_sample_ = true;
    }
    // Calling request_host_sample here would take the sensor mutex on the driver's thread; the
    // event moves that to the timing thread.
    if (timing_ && host_rearm_event_ >= 0) {
        timing_->schedule_event(0, host_rearm_event_, 0);
    }
}

// Runs under the kernel lock. sample_lock_ is held just long enough to copy the sample, not while
// the property is set.
void accelerometer_stream::publish_sample() {
    std::array<double, 3> xyz{0.0, 0.0, standard_gravity};
    bool from_host = false;
    {
        const std::lock_guard<std::mutex> guard(sample_lock_);
        if (has_sample_) {
            xyz = sample_;
            from_host = true;
        }
    }
    if (!from_host) {
        drivers::sensor_driver *driver = sys_ ? sys_->get_sensor_driver() : nullptr;
        if (const auto forced = driver ? driver->acceleration_override() : std::nullopt) {
            xyz = *forced;
        }
    }
    const std::array<s8, 3> bytes = encode_acceleration(xyz[0], xyz[1], xyz[2]);

    // The property is created and defined on first use, then found again by category and key, so
    // later listeners reuse it.
    service::property *prop = service::get_prop(kern_, static_cast<s32>(property_category), property_key);
    if (!prop) {
        prop = kern_->create<service::property>();
        if (!prop) {
            LOG_ERROR(kernel, "Unable to create the accelerometer data property");
            return;
        }
        prop->first = static_cast<s32>(property_category);
        prop->second = property_key;
    }
    if (!prop->is_defined()) {
        prop->define(service::property_type::bin_data, 3);
    }
    prop->set(reinterpret_cast<const u8 *>(bytes.data()), 3);
}

void accelerometer_stream::on_sample_due() {
    const std::lock_guard<std::mutex> guard(kern_->kern_lock);
    // Checked again under the lock, because the last listener may have left while this thread
    // waited for it. Returning here also ends the chain, as each run schedules the next.
    if (kern_->is_wiping_out() || listeners_ == 0) {
        return;
    }
    publish_sample();
    schedule_next_sample();
}

void accelerometer_stream::schedule_next_sample() {
    if (timing_ && sample_due_event_ >= 0) {
        timing_->schedule_event(sample_interval_us, sample_due_event_, 0);
    }
}

accelerometer_channel::accelerometer_channel(kernel_system *kern, system *sys, epoc::version ver,
                                             std::shared_ptr<accelerometer_stream> stream)
    : channel(kern, sys, ver), stream_(std::move(stream)) {}

// The flag makes each channel count once at most: repeated starts add one listener, and a stop
// without a start removes none.
void accelerometer_channel::stop() {
    if (listening_) {
        listening_ = false;
        stream_->remove_listener();
    }
}

void accelerometer_channel::destroy() {
    // Without this, a channel closed while listening would leave the count raised and the sampling
    // running.
    stop();
    channel::destroy();
}

int accelerometer_channel::do_control(kernel::thread *, u32 number, ptr<void>, ptr<void>) {
    switch (number) {
    case control_start:
        if (!listening_) {
            listening_ = true;
            stream_->add_listener();
        }
        return error::none;
    case control_stop:
        stop();
        return error::none;
    default:
        LOG_WARN(kernel, "Unimplemented accelerometer control opcode {}", number);
        return error::not_supported;
    }
}

// The outcome travels in the request's completion code; the call itself returns none even for an
// unknown opcode.
int accelerometer_channel::do_request(kernel::notify_info request, u32 number, ptr<void>, ptr<void>, bool) {
    if (number == 0 || number == 7 || number == 9) {
        request.complete(error::none);
        return error::none;
    }
    LOG_WARN(kernel, "Unimplemented accelerometer request opcode {}", number);
    request.complete(error::not_supported);
    return error::none;
}

accelerometer_factory::accelerometer_factory(kernel_system *kern, system *sys)
    : factory(kern, sys), stream_(std::make_shared<accelerometer_stream>(kern, sys)) {
    stream_->init(stream_);
}

void accelerometer_factory::install() { rename("accelerometer"); }

std::unique_ptr<channel> accelerometer_factory::make_channel(epoc::version ver) {
    // Every channel gets the factory's one stream, so several listening guests share a single
    // sensor and timer.
    return std::make_unique<accelerometer_channel>(kern, sys, ver, stream_);
}

std::unique_ptr<factory> factory_create_accelerometer_factory(system *sys) {
    return std::make_unique<accelerometer_factory>(sys->get_kernel_system(), sys);
}

} // namespace tavrin::ldd
