#pragma once

// The accelerometer driver: while a channel listens, the phone's
// acceleration goes 25 times a second into the property 0x20000581/0, from
// the host's sensor driver when it has an accelerometer, else its override,
// else a phone lying flat.
//
// Threads: controls on the OS thread under the kernel lock; the sample-due
// and host-rearm events on the timing thread (the first takes the kernel
// lock); host data on the sensor driver's thread, which touches only the
// sample mutex and the event timer. Lock order: kernel lock, sensor mutex,
// sample mutex.

#include <kernel/ldd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace tavrin {
class ntimer;
namespace drivers {
class sensor;
}
} // namespace tavrin

namespace tavrin::ldd {

class accelerometer_stream {
public:
    static constexpr u32 property_category = 0x20000581;
    static constexpr u32 property_key = 0;
    static constexpr s64 sample_interval_us = 40000;
    static constexpr double default_range = 19.6133; // 2 g, m/s^2

    accelerometer_stream(kernel_system *kern, system *sys);
    ~accelerometer_stream();

    accelerometer_stream(const accelerometer_stream &) = delete;
    accelerometer_stream &operator=(const accelerometer_stream &) = delete;

    // Registers the two timer events; `self` is the stream's own share.
    void init(const std::shared_ptr<accelerometer_stream> &self);
    void add_listener();
    void remove_listener();
    void on_host_data(const u8 *records, std::size_t count, u64 generation, double scale);
    void publish_sample();
    void on_sample_due();
    void request_host_sample();

    int listeners() const { return listeners_; }

private:
    kernel_system *kern_;
    system *sys_;
    ntimer *timing_;
    std::weak_ptr<accelerometer_stream> self_;
    int sample_due_event_ = -1;
    int host_rearm_event_ = -1;
    // Read by the timing thread without the kernel lock held yet.
    std::atomic<int> listeners_{0};

    std::mutex sensor_lock_;
    std::unique_ptr<drivers::sensor> host_sensor_;
    double range_ = default_range;

    std::mutex sample_lock_;
    std::array<double, 3> sample_{};
    bool has_sample_ = false;
    u64 generation_ = 0;

    void open_host_sensor();
    void close_host_sensor();
    void schedule_next_sample();
};

// The three bytes published for an acceleration in m/s^2: units of 1/56 g,
// the signs of x and z turned.
std::array<s8, 3> encode_acceleration(double x, double y, double z);

class accelerometer_channel : public channel {
    std::shared_ptr<accelerometer_stream> stream_;
    bool listening_ = false;

public:
    accelerometer_channel(kernel_system *kern, system *sys, epoc::version ver,
                          std::shared_ptr<accelerometer_stream> stream);
    void destroy() override;
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override;
    void stop();
};

class accelerometer_factory : public factory {
    std::shared_ptr<accelerometer_stream> stream_;

public:
    accelerometer_factory(kernel_system *kern, system *sys);
    void install() override;
    std::unique_ptr<channel> make_channel(epoc::version ver) override;
    accelerometer_stream &stream() { return *stream_; }
};

std::unique_ptr<factory> factory_create_accelerometer_factory(system *sys);

} // namespace tavrin::ldd
