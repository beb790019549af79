/*
 * Declares sensors that accept listen, cancel and property requests and report success, while no
 * data reaches the caller. The driver keeps a list of channel descriptions and hands out
 * controllers by channel id. The controllers share one base that holds the description, the
 * property list and the change callback. The magnetometer replaces the base's property access and
 * packet size, whereas the accelerometer adds just its construction.
 */
#pragma once

// The sensor driver of a host without sensors: seven stub channels with
// fixed properties; their controllers never deliver data.

#include <drivers/sensor/sensor.h>

namespace tavrin::drivers {

class sensor_null_base : public sensor {
protected:
    sensor_info info_;
    sensor_property_change_callback on_change_;
    std::vector<sensor_property_data> properties_;

    bool find_property(u32 id, s32 item, s32 array, sensor_property_data &out) const;

public:
    explicit sensor_null_base(const sensor_info &info);

    bool get_property(u32 id, s32 item, s32 array, sensor_property_data &out) override;
    std::vector<sensor_property_data> get_all_properties(const u32 *id) override;
    // The value is dropped although the call succeeds; properties_ stays as it was.
    bool set_property(const sensor_property_data &) override { return true; }
    void set_property_change_callback(sensor_property_change_callback cb) override { on_change_ = std::move(cb); }
    bool listen_for_data(u32, u32, u32) override { return true; }
    bool cancel_data_listening() override { return true; }
    // The callback is neither stored nor called, so a caller that waits on it gets no completion
    // from here.
    void receive_data(sensor_data_callback) override {}
    u32 data_packet_size() const override { return 100; }
};

class sensor_accelerometer_null : public sensor_null_base {
public:
    explicit sensor_accelerometer_null(const sensor_info &info);
};

class sensor_magnetometer_null : public sensor_null_base {
    std::vector<sensor_property_data> own_;

public:
    explicit sensor_magnetometer_null(const sensor_info &info);

    bool get_property(u32 id, s32 item, s32 array, sensor_property_data &out) override;
    bool set_property(const sensor_property_data &data) override;
    u32 data_packet_size() const override { return 32; }
};

class sensor_driver_null : public sensor_driver {
    std::vector<sensor_info> channels_;

public:
    sensor_driver_null();

    std::vector<sensor_info> queries_active_sensor(const sensor_info &query) override;
    std::unique_ptr<sensor> new_sensor_controller(u32 channel_id) override;
    bool pause() override { return true; }
    bool resume() override { return true; }
    void set_motion_rotation(int) override {}
};

} // namespace tavrin::drivers
