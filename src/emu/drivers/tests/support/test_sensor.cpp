/*
 * Plays the part of a sensor backend whose channels, properties and samples are set by the test.
 * Controllers log what is asked of them in the driver, and a data request takes one of three
 * routes by mode: kept for deliver, answered on the caller's thread, or queued for a worker
 * thread. The last two meet in answer_now, which notes the time of each answer for wait_answered.
 * Data callbacks are called with the driver's lock released.
 */
#include "support/test_sensor.h"

#include <cstring>

namespace tavrin::drivers::test {

sensor_info test_accelerometer_channel(u32 id) {
    sensor_info info;
    info.channel_type = info.data_type = 0x1020507E;
    info.quantity = 10;
    info.name = "Test Accelerometer";
    info.vendor = "Test";
    info.channel_id = id;
    info.data_item_size = 24;
    return info;
}

test_sensor_driver::controller::controller(test_sensor_driver *owner, const sensor_info &info)
    : sensor_null_base(info)
    , owner_(owner) {
    // Each controller gets its own copy, so a later write through one does not show in another.
    // The driver is held by plain pointer and must outlive its controllers.
    properties_.insert(properties_.end(), owner->properties.begin(), owner->properties.end());
    const std::lock_guard<std::mutex> guard(owner_->lock);
    ++owner_->live_controllers;
}

test_sensor_driver::controller::~controller() {
    const std::lock_guard<std::mutex> guard(owner_->lock);
    --owner_->live_controllers;
}

bool test_sensor_driver::controller::get_property(u32 id, s32 item, s32 array, sensor_property_data &out) {
    // Redirects a request that names no item or array index to the array_status entry, so the base
    // class answers as for a property held as an array.
    if (id == 5 && item == -1 && array == -1 && owner_->range_as_array) {
        array = sensor_property_data::array_status;
    }
    return sensor_null_base::get_property(id, item, array, out);
}

bool test_sensor_driver::controller::set_property(const sensor_property_data &data) {
    {
        const std::lock_guard<std::mutex> guard(owner_->lock);
        owner_->writes.push_back(data);
    }
    bool replaced = false;
    // An entry matches only if id, item and array index all agree; otherwise the value is added as
    // a new one.
    for (sensor_property_data &p : properties_) {
        if (p.property_id == data.property_id && p.item_index == data.item_index &&
            p.array_index == data.array_index) {
            p = data;
            replaced = true;
        }
    }
    if (!replaced) {
        properties_.push_back(data);
    }
    if (on_change_) {
        on_change_(data);
    }
    return true;
}

bool test_sensor_driver::controller::listen_for_data(u32 desired, u32 maximum, u32 delay) {
    const std::lock_guard<std::mutex> guard(owner_->lock);
    // Stored flat, three numbers per call: the second call's values start at index 3.
    owner_->listens.insert(owner_->listens.end(), {desired, maximum, delay});
    return owner_->accept_listening;
}

void test_sensor_driver::controller::receive_data(sensor_data_callback cb) {
    switch (owner_->mode) {
    case answer::by_test: {
        const std::lock_guard<std::mutex> guard(owner_->lock);
        owner_->callbacks.push_back(std::move(cb));
        break;
    }
    case answer::inside_receive:
        owner_->answer_now(cb);
        break;
    case answer::from_thread: {
        {
            const std::lock_guard<std::mutex> guard(owner_->lock);
            owner_->queue_.push_back(std::move(cb));
            // The thread is made on first use, under the lock, so two requests at once cannot both
            // start one. After stop none is started.
            if (!owner_->thread_.joinable() && !owner_->stopping_) {
                owner_->thread_ = std::thread([d = owner_] { d->run_thread(); });
            }
        }
        owner_->wake_.notify_one();
        break;
    }
    }
}

test_sensor_driver::test_sensor_driver() { channels.push_back(test_accelerometer_channel(1)); }

test_sensor_driver::~test_sensor_driver() { stop(); }

// Drops queued requests, but join lets an answer under way finish. The lock is released first
// because the thread needs it to leave its loop. A second call does nothing more, so the
// destructor may follow an explicit stop.
void test_sensor_driver::stop() {
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void test_sensor_driver::run_thread() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        sensor_data_callback cb = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        answer_now(cb);
        guard.lock();
    }
}

void test_sensor_driver::answer_now(const sensor_data_callback &cb) {
    std::vector<u8> bytes;
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        bytes = samples;
        count = sample_count;
    }
    cb(bytes.data(), count);
    // Taken after the callback returns, so the time marks the end of the answer.
    const auto done = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> guard(lock);
        answered.push_back(done);
    }
    wake_.notify_all();
}

bool test_sensor_driver::wait_answered(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    // Compares with the whole length of the list, not with answers since the call; false means the
    // limit passed first.
    return wake_.wait_for(guard, limit, [&] { return answered.size() >= n; });
}

std::vector<sensor_info> test_sensor_driver::queries_active_sensor(const sensor_info &query) {
    std::vector<sensor_info> out;
    for (const sensor_info &c : channels) {
        // Zero and empty fields in the query match anything: with only quantity 10 set, the
        // default channel is found. The channel id is not compared.
        if ((query.channel_type && query.channel_type != c.channel_type) ||
            (query.data_type && query.data_type != c.data_type) || (query.quantity && query.quantity != c.quantity) ||
            (!query.name.empty() && query.name != c.name) || (!query.vendor.empty() && query.vendor != c.vendor)) {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::unique_ptr<sensor> test_sensor_driver::new_sensor_controller(u32 channel_id) {
    // Ids are positions counted from 1: id 1 is channels[0], and with one channel both 0 and 2
    // give null.
    if (channel_id == 0 || channel_id > channels.size()) {
        return nullptr;
    }
    return std::make_unique<controller>(this, channels[channel_id - 1]);
}

bool test_sensor_driver::deliver(const u8 *records, std::size_t count, int index) {
    sensor_data_callback cb;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (callbacks.empty()) {
            return false;
        }
        // A negative index picks the newest request; one past the end throws. The callback is
        // copied and stays in the list, so it can be delivered to again.
        cb = index < 0 ? callbacks.back() : callbacks.at(static_cast<std::size_t>(index));
    }
    cb(records, count);
    return true;
}

bool test_sensor_driver::deliver(s32 x, s32 y, s32 z, int index) {
    u8 record[24] = {};
    const s32 xyz[3] = {x, y, z};
    // Puts x at byte 8, y at 12 and z at 16; the other bytes of the record stay zero.
    std::memcpy(record + 8, xyz, sizeof(xyz));
    return deliver(record, 1, index);
}

} // namespace tavrin::drivers::test
