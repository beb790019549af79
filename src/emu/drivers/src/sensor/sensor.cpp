/*
 * Implements a sensor backend with no hardware behind it: a fixed table of seven channels, and
 * sensors that answer property requests from lists filled in their constructors. instantiate hands
 * out this null driver, queries_active_sensor filters its channels, and new_sensor_controller
 * turns a channel id into a sensor. Single properties are looked up by id, item index and array
 * index together. The driver base also holds an acceleration override, guarded by a mutex and an
 * atomic flag.
 */
#include <drivers/sensor/sensor.h>
#include <drivers/sensor/sensor_null.h>

#include <common/log.h>

namespace tavrin::drivers {

void sensor_property_data::set_int(s32 value, s32 item) {
    type = type_int;
    array_index = plain_value;
    item_index = item;
    int_value = value;
}

void sensor_property_data::set_double(double value, s32 item) {
    type = type_double;
    array_index = plain_value;
    item_index = item;
    double_value = value;
}

void sensor_property_data::set_buffer(const std::string &value, s32 item) {
    type = type_buffer;
    array_index = plain_value;
    item_index = item;
    buffer = value;
}

// Describes the array as a whole, not one element: the value is the current index and the range is
// the valid indices, so a count of 1 gives 0 to 0. The int fields are used whatever value_type
// says.
void sensor_property_data::set_as_array_status(u32 value_type, s32 count, s32 current) {
    type = value_type;
    array_index = array_status;
    item_index = -1;
    int_value = current;
    int_min = 0;
    int_max = count - 1;
}

// Leaves the value and both indices alone, so it can come before or after set_int; the value is
// not clamped to the range.
void sensor_property_data::set_int_range(s32 min, s32 max) {
    type = type_int;
    int_min = min;
    int_max = max;
}

void sensor_property_data::set_double_range(double min, double max) {
    type = type_double;
    double_min = min;
    double_max = max;
}

// xyz must point to three doubles, which are copied; null removes the override.
void sensor_driver::set_acceleration_override(const double *xyz) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (xyz) {
            override_ = std::array<double, 3>{xyz[0], xyz[1], xyz[2]};
        } else {
            override_.reset();
        }
    }
    // Stored after the value, so a reader does not see the flag for a new override before the
    // override itself is in place.
    override_active_.store(xyz != nullptr, std::memory_order_release);
}

std::optional<std::array<double, 3>> sensor_driver::acceleration_override() {
    // Lets calls with no override return without taking the lock.
    if (!override_active_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    // The override may have been cleared since the flag was read; the copy made under the lock is
    // then empty.
    const std::lock_guard<std::mutex> guard(lock_);
    return override_;
}

std::unique_ptr<sensor_driver> sensor_driver::instantiate() { return std::make_unique<sensor_driver_null>(); }

namespace {

sensor_property_data property(u32 id) {
    sensor_property_data p;
    p.property_id = id;
    return p;
}

sensor_property_data int_property(u32 id, s32 value, s32 item) {
    sensor_property_data p = property(id);
    p.set_int(value, item);
    return p;
}

sensor_property_data ranged_int(u32 id, s32 value, s32 item, s32 min, s32 max) {
    sensor_property_data p = int_property(id, value, item);
    p.set_int_range(min, max);
    return p;
}

} // namespace

sensor_null_base::sensor_null_base(const sensor_info &info) : info_(info) {
    sensor_property_data description = property(0x13);
    description.set_buffer(info.vendor + " - " + info.name, -1);
    sensor_property_data rates = property(2);
    // Property 2 appears twice: this entry gives the array status (one element, index 0), and an
    // int_property below gives item 0 the value 10.
    rates.set_as_array_status(sensor_property_data::type_int, 1, 0);
    properties_ = {description, rates, int_property(2, 10, 0), int_property(0x12, 1, 0)};
}

// All three keys must match, and out is untouched on a miss.
bool sensor_null_base::find_property(u32 id, s32 item, s32 array, sensor_property_data &out) const {
    for (const auto &p : properties_) {
        if (p.property_id == id && p.item_index == item && p.array_index == array) {
            out = p;
            return true;
        }
    }
    return false;
}

// A miss is logged but still returns true; out then keeps the caller's contents apart from
// property_id.
bool sensor_null_base::get_property(u32 id, s32 item, s32 array, sensor_property_data &out) {
    if (!find_property(id, item, array, out)) {
        out.property_id = id;
        LOG_WARN(driver_sensor, "Unhandled sensor property to retrieve (id=0x{:X})", id);
    }
    return true;
}

std::vector<sensor_property_data> sensor_null_base::get_all_properties(const u32 *id) {
    std::vector<sensor_property_data> all;
    for (const auto &p : properties_) {
        if (!id || p.property_id == *id) {
            all.push_back(p);
        }
    }
    return all;
}

sensor_accelerometer_null::sensor_accelerometer_null(const sensor_info &info) : sensor_null_base(info) {
    for (s32 item = 1; item <= 3; ++item) {
        properties_.push_back(ranged_int(0x1001, 0, item, 0, 1));
    }
    // Set field by field because set_double would mark the entry as plain_value, and this one is
    // looked up under array_status.
    sensor_property_data range = property(5);
    range.type = sensor_property_data::type_double;
    range.double_value = 50.0;
    range.array_index = sensor_property_data::array_status;
    range.item_index = -1;
    properties_.push_back(range);
    properties_.push_back(int_property(0x10, 10, -1));
}

sensor_magnetometer_null::sensor_magnetometer_null(const sensor_info &info) : sensor_null_base(info) {
    sensor_property_data range = property(5);
    range.set_double(1228.5, -1);
    range.set_double_range(-1228.8, 1228.5);
    // Kept apart from properties_, so get_property can consult these before the base list.
    own_ = {ranged_int(4, 1, -1, 0, 1),
            ranged_int(0x1006, 1, -1, 0, 1),
            ranged_int(0x1008, 1, -1, 0, 1),
            range,
            int_property(6, 2, -1),
            ranged_int(7, 4095, -1, -4096, 4095),
            int_property(9, -6, -1),
            int_property(0x10, 12, -1),
            ranged_int(0x1007, 3, -1, 0, 3)};
}

bool sensor_magnetometer_null::get_property(u32 id, s32 item, s32 array, sensor_property_data &out) {
    // Cleared first, so an id found in neither list comes back with default fields rather than the
    // caller's old data.
    out = sensor_property_data{};
    out.property_id = id;
    for (const auto &p : own_) {
        if (p.property_id == id && p.item_index == item && p.array_index == array) {
            out = p;
            return true;
        }
    }
    return sensor_null_base::get_property(id, item, array, out);
}

// No value is stored, and every write is accepted. The callback runs inside this call, before it
// returns.
bool sensor_magnetometer_null::set_property(const sensor_property_data &data) {
    // Turning calibration on reports the calibration level it reached.
    if (on_change_ && data.property_id == 0x1006 && data.type == sensor_property_data::type_int &&
        data.int_value == 1) {
        on_change_(ranged_int(0x1007, 3, -1, 0, 3));
    }
    return true;
}

sensor_driver_null::sensor_driver_null() {
    struct row {
        u32 type;
        s32 quantity;
        const char *name;
        const char *vendor;
    };
    static constexpr row rows[] = {
        {0x1020507E, 10, "TAVRIN Accelerometer Sensor Stub", "Dog"},
        {0x2000BF16, -1, "TAVRIN Ambient Light Sensor Stub", "Lamp"},
        {0x2000BEDF, 15, "TAVRIN Magnectic North Angle Stub", "North Pole"},
        {0x2000BEE0, 14, "TAVRIN Magnegtometer Stub", "Magnet"},
        {0x2000E585, 16, "TAVRIN Proximoty Stub", "Local restaurant"},
        {0x10205089, 13, "TAVRIN Rotation Stub", "Football"},
        {0x10205088, 12, "TAVRIN Orientation Stub", "British"},
    };
    // Ids count from 1 in row order, and new_sensor_controller relies on that to index channels_.
    u32 id = 1;
    for (const auto &r : rows) {
        sensor_info info;
        info.channel_type = r.type;
        info.data_type = r.type;
        info.quantity = r.quantity;
        info.name = r.name;
        info.vendor = r.vendor;
        info.channel_id = id++;
        channels_.push_back(info);
    }
}

// Zero and empty query fields match anything; the others must be equal. A quantity of 14 alone
// finds just the fourth row, while a query with none of these fields set finds all seven.
std::vector<sensor_info> sensor_driver_null::queries_active_sensor(const sensor_info &query) {
    std::vector<sensor_info> found;
    for (const auto &c : channels_) {
        if ((query.data_type && query.data_type != c.data_type) || (query.quantity && query.quantity != c.quantity) ||
            (query.channel_type && query.channel_type != c.channel_type) ||
            (!query.name.empty() && query.name != c.name) || (!query.vendor.empty() && query.vendor != c.vendor)) {
            continue;
        }
        found.push_back(c);
    }
    return found;
}

std::unique_ptr<sensor> sensor_driver_null::new_sensor_controller(u32 channel_id) {
    // Ruling out 0 keeps the unsigned channel_id - 1 from wrapping.
    if (channel_id == 0 || channel_id > channels_.size()) {
        return nullptr;
    }
    const sensor_info &info = channels_[channel_id - 1];
    // Channel 4 is the one row with this type; the other six share the accelerometer class.
    if (info.channel_type == 0x2000BEE0) {
        return std::make_unique<sensor_magnetometer_null>(info);
    }
    return std::make_unique<sensor_accelerometer_null>(info);
}

} // namespace tavrin::drivers
