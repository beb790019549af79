#pragma once

// A host sensor driver for tests. Its channels, their packet size and extra
// properties are the test's to set. A controller's delivery request is kept
// for the test to answer (deliver), answered inside receive_data itself, or
// answered later from the driver's own thread; each answer hands over the
// driver's samples. A property write is stored and reported back through
// the property-change callback, as a sensor that changed would.
//
// Threads: the test's thread or the OS thread set up and call the
// controllers; the delivery thread only pops kept callbacks. `lock` guards
// the kept callbacks, the samples and the answer times.

#include <drivers/sensor/sensor_null.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavrin::drivers::test {

class test_sensor_driver : public sensor_driver {
public:
    enum class answer { by_test, inside_receive, from_thread };

    class controller : public sensor_null_base {
        test_sensor_driver *owner_;

    public:
        controller(test_sensor_driver *owner, const sensor_info &info);
        ~controller() override;

        bool get_property(u32 id, s32 item, s32 array, sensor_property_data &out) override;
        bool set_property(const sensor_property_data &data) override;
        bool listen_for_data(u32 desired, u32 maximum, u32 delay) override;
        void receive_data(sensor_data_callback cb) override;
        u32 data_packet_size() const override { return owner_->packet_size; }
    };

    // Settings: read as each controller is made or called.
    std::vector<sensor_info> channels;
    u32 packet_size = 24;
    // Added to every controller's properties.
    std::vector<sensor_property_data> properties;
    // A plain ask of property 5 answers its array status (a range setting).
    bool range_as_array = false;
    answer mode = answer::by_test;
    // What inside_receive and from_thread hand over.
    std::vector<u8> samples;
    std::size_t sample_count = 0;
    // A listen request fails when false.
    bool accept_listening = true;

    // Filled by the controllers.
    std::mutex lock;
    std::vector<sensor_data_callback> callbacks; // kept for the test (by_test)
    std::vector<sensor_property_data> writes;
    std::vector<u32> listens;                     // desired, maximum, delay of each request
    std::vector<std::chrono::steady_clock::time_point> answered; // after each callback returned
    int live_controllers = 0;

    // One accelerometer channel (id 1) by default.
    test_sensor_driver();
    ~test_sensor_driver() override;

    std::vector<sensor_info> queries_active_sensor(const sensor_info &query) override;
    std::unique_ptr<sensor> new_sensor_controller(u32 channel_id) override;
    bool pause() override { return true; }
    bool resume() override { return true; }
    void set_motion_rotation(int) override {}

    // Hands `count` records to the kept callback `index` (the last by
    // default); false when none is kept.
    bool deliver(const u8 *records, std::size_t count, int index = -1);
    // One 24-byte accelerometer record with the counts at bytes 8 to 19.
    bool deliver(s32 x, s32 y, s32 z, int index = -1);
    // Waits until `n` callbacks have been answered (from_thread); false on timeout.
    bool wait_answered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Ends the delivery thread; queued callbacks are dropped.
    void stop();

private:
    std::condition_variable wake_;
    std::deque<sensor_data_callback> queue_;
    bool stopping_ = false;
    std::thread thread_;

    void run_thread();
    void answer_now(const sensor_data_callback &cb);
};

// An accelerometer channel record: type 0x1020507E, the given id.
sensor_info test_accelerometer_channel(u32 id);

} // namespace tavrin::drivers::test
