#pragma once

// Host motion sensors as the sensor server and the accelerometer driver see
// them. The host has none: sensor_driver::instantiate makes the null driver,
// whose seven channels answer with fixed properties and deliver no data.
//
// Threads: the override is set from the front end's thread and read from
// the timing thread; the flag is atomic and the values are under `lock`.
// Controllers are used on the OS thread.

#include <common/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::drivers {

struct sensor_info {
    u32 channel_type = 0;
    u32 data_type = 0;
    s32 quantity = 0;
    std::string name;
    std::string vendor;
    std::string location;
    u32 channel_id = 0;
    u32 data_item_size = 0;
};

// One sensor property as the sensor server hands it to the guest.
struct sensor_property_data {
    enum value_type : u32 { type_int = 0, type_double = 1, type_buffer = 2 };
    static constexpr s32 plain_value = -1;
    static constexpr s32 array_status = -2;

    u32 property_id = 0;
    u32 type = type_int;
    s32 array_index = plain_value;
    s32 item_index = 0;
    // An array-status record keeps its current index in int_value.
    s32 int_value = 0;
    double double_value = 0.0;
    s32 int_min = 0;
    s32 int_max = 0;
    double double_min = 0.0;
    double double_max = 0.0;
    std::string buffer;

    void set_int(s32 value, s32 item);
    void set_double(double value, s32 item);
    void set_buffer(const std::string &value, s32 item);
    void set_as_array_status(u32 value_type, s32 count, s32 current);
    void set_int_range(s32 min, s32 max);
    void set_double_range(double min, double max);
};

// Delivered records, each data_packet_size() bytes.
using sensor_data_callback = std::function<void(const u8 *records, std::size_t count)>;
using sensor_property_change_callback = std::function<void(const sensor_property_data &changed)>;

// One open sensor channel.
class sensor {
public:
    virtual ~sensor() = default;
    // Copies the property of that id, item and array index into out; what
    // the sensor lacks leaves out with only the id.
    virtual bool get_property(u32 id, s32 item, s32 array, sensor_property_data &out) = 0;
    // Every property, or those of *id.
    virtual std::vector<sensor_property_data> get_all_properties(const u32 *id) = 0;
    virtual bool set_property(const sensor_property_data &data) = 0;
    virtual void set_property_change_callback(sensor_property_change_callback cb) = 0;
    virtual bool listen_for_data(u32 desired_buffering, u32 max_buffering, u32 delay) = 0;
    virtual bool cancel_data_listening() = 0;
    // Delivers once, on the driver's own thread.
    virtual void receive_data(sensor_data_callback cb) = 0;
    virtual u32 data_packet_size() const = 0;
};

class sensor_driver {
    std::atomic<bool> override_active_{false};
    std::mutex lock_;
    std::optional<std::array<double, 3>> override_;

public:
    // Null clears the override.
    virtual void set_acceleration_override(const double *xyz);
    virtual ~sensor_driver() = default;

    // The channels whose fields equal every non-zero or non-empty field among
    // the query's data type, quantity, channel type, name and vendor.
    virtual std::vector<sensor_info> queries_active_sensor(const sensor_info &query) = 0;
    virtual std::unique_ptr<sensor> new_sensor_controller(u32 channel_id) = 0;
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    virtual void set_motion_rotation(int degrees) = 0;

    // The override, when one is set.
    std::optional<std::array<double, 3>> acceleration_override();

    // A driver for a host without sensors.
    static std::unique_ptr<sensor_driver> instantiate();
};

} // namespace tavrin::drivers
