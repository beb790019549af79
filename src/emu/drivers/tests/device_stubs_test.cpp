// The host device stubs of a host without vibration, cameras, a position
// source or sensors: what the servers that use them are told.

#include <drivers/camera/camera.h>
#include <drivers/hwrm/vibration.h>
#include <drivers/location/location.h>
#include <drivers/sensor/sensor.h>
#include <drivers/sensor/sensor_null.h>
#include <support/log_capture.h>
#include <support/test_vibrator.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

TEST(device_stubs, no_vibration_camera_or_position) {
    auto a = hwrm::make_suitable_vibrator();
    auto b = hwrm::make_suitable_vibrator();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), b.get());
    a->vibrate(0xFFFFFFFF, -32768);
    a->stop_vibrate();

    camera::collection *cams = camera::get_collection();
    ASSERT_NE(cams, nullptr);
    EXPECT_EQ(cams, camera::get_collection());
    EXPECT_EQ(cams->count(), 0u);
    EXPECT_EQ(cams->make_camera(0), nullptr);

    EXPECT_EQ(make_location_driver(), nullptr);
}

TEST(device_stubs, a_recorder_hands_out_recording_vibrators_while_it_lives) {
    {
        test::vibrator_recorder recorder;
        auto v = hwrm::make_suitable_vibrator();
        EXPECT_EQ(dynamic_cast<hwrm::vibrator_null *>(v.get()), nullptr);
        v->vibrate(250, -7);
        v->stop_vibrate();
        EXPECT_EQ(recorder.take(), (std::vector<test::vibration_call>{test::vibrated(250, -7), test::stopped()}));
        EXPECT_EQ(recorder.made(), 1u);
    }
    EXPECT_NE(dynamic_cast<hwrm::vibrator_null *>(hwrm::make_suitable_vibrator().get()), nullptr);
}

TEST(device_stubs, the_camera_frame_rotation_stays_within_a_turn) {
    const std::pair<int, int> cases[] = {{0, 0}, {90, 90}, {450, 90}, {-90, 270}, {-360, 0}, {719, 359}, {-721, 359}};
    for (const auto &[set, kept] : cases) {
        camera::set_frame_rotation(set);
        EXPECT_EQ(camera::frame_rotation(), kept) << set;
    }
    camera::set_frame_rotation(0);
}

TEST(device_stubs, the_null_sensor_driver_lists_seven_channels) {
    auto driver = sensor_driver::instantiate();
    ASSERT_NE(driver, nullptr);
    const auto all = driver->queries_active_sensor(sensor_info{});
    ASSERT_EQ(all.size(), 7u);
    const u32 types[] = {0x1020507E, 0x2000BF16, 0x2000BEDF, 0x2000BEE0, 0x2000E585, 0x10205089, 0x10205088};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(all[i].channel_id, i + 1);
        EXPECT_EQ(all[i].channel_type, types[i]);
        EXPECT_EQ(all[i].data_type, types[i]);
        EXPECT_TRUE(all[i].location.empty());
        EXPECT_EQ(all[i].data_item_size, 0u);
    }
    EXPECT_EQ(all[0].name, "TAVRIN Accelerometer Sensor Stub");
    EXPECT_EQ(all[1].quantity, -1);

    struct query_case {
        const char *what;
        sensor_info query;
        std::vector<u32> ids;
    };
    sensor_info by_type;
    by_type.channel_type = 0x1020507E;
    sensor_info by_vendor;
    by_vendor.vendor = "Magnet";
    sensor_info by_quantity_and_wrong_name;
    by_quantity_and_wrong_name.quantity = 14;
    by_quantity_and_wrong_name.name = "tavrin magnegtometer stub";
    sensor_info by_data_type_and_quantity;
    by_data_type_and_quantity.data_type = 0x10205089;
    by_data_type_and_quantity.quantity = 13;
    const query_case cases[] = {
        {"channel type", by_type, {1}},
        {"vendor", by_vendor, {4}},
        {"a name in another case", by_quantity_and_wrong_name, {}},
        {"data type and quantity", by_data_type_and_quantity, {6}},
    };
    for (const auto &c : cases) {
        std::vector<u32> ids;
        for (const auto &info : driver->queries_active_sensor(c.query)) {
            ids.push_back(info.channel_id);
        }
        EXPECT_EQ(ids, c.ids) << c.what;
    }
    EXPECT_TRUE(driver->pause());
    EXPECT_TRUE(driver->resume());
}

TEST(device_stubs, controllers_by_channel_id) {
    auto driver = sensor_driver::instantiate();
    for (u32 id = 0; id <= 8; ++id) {
        auto controller = driver->new_sensor_controller(id);
        if (id == 0 || id == 8) {
            EXPECT_EQ(controller, nullptr) << id;
            continue;
        }
        ASSERT_NE(controller, nullptr) << id;
        const bool magnetometer = dynamic_cast<sensor_magnetometer_null *>(controller.get()) != nullptr;
        EXPECT_EQ(magnetometer, id == 4) << id;
        EXPECT_EQ(controller->data_packet_size(), id == 4 ? 32u : 100u) << id;
        EXPECT_TRUE(controller->listen_for_data(1, 1, 0));
        EXPECT_TRUE(controller->cancel_data_listening());
        bool delivered = false;
        controller->receive_data([&](const u8 *, std::size_t) { delivered = true; });
        EXPECT_FALSE(delivered);
    }
}

TEST(device_stubs, accelerometer_properties) {
    test::log_capture logs;
    auto controller = sensor_driver::instantiate()->new_sensor_controller(1);
    sensor_property_data out;
    ASSERT_TRUE(controller->get_property(5, -1, sensor_property_data::array_status, out));
    EXPECT_EQ(out.type, sensor_property_data::type_double);
    EXPECT_EQ(out.double_value, 50.0);

    ASSERT_TRUE(controller->get_property(0x13, -1, -1, out));
    EXPECT_EQ(out.buffer, "Dog - TAVRIN Accelerometer Sensor Stub");
    ASSERT_TRUE(controller->get_property(2, -1, sensor_property_data::array_status, out));
    EXPECT_EQ(out.int_value, 0);
    EXPECT_EQ(out.int_max, 0);
    ASSERT_TRUE(controller->get_property(0x1001, 3, -1, out));
    EXPECT_EQ(out.int_max, 1);

    sensor_property_data missing;
    missing.int_value = 77;
    EXPECT_TRUE(controller->get_property(0x4242, 0, -1, missing));
    EXPECT_EQ(missing.property_id, 0x4242u);
    EXPECT_EQ(missing.int_value, 77);
    EXPECT_TRUE(logs.contains("[Driver.Sensor]: Unhandled sensor property to retrieve (id=0x4242)"));

    const u32 two = 2;
    EXPECT_EQ(controller->get_all_properties(&two).size(), 2u);
    EXPECT_EQ(controller->get_all_properties(nullptr).size(), 9u);
}

TEST(device_stubs, magnetometer_properties_and_calibration) {
    auto controller = sensor_driver::instantiate()->new_sensor_controller(4);
    sensor_property_data out;
    out.buffer = "stale";
    ASSERT_TRUE(controller->get_property(5, -1, -1, out));
    EXPECT_EQ(out.double_value, 1228.5);
    EXPECT_EQ(out.double_min, -1228.8);
    EXPECT_TRUE(out.buffer.empty());
    ASSERT_TRUE(controller->get_property(7, -1, -1, out));
    EXPECT_EQ(out.int_value, 4095);
    EXPECT_EQ(out.int_min, -4096);
    // The base list answers what the own table lacks.
    ASSERT_TRUE(controller->get_property(0x12, 0, -1, out));
    EXPECT_EQ(out.int_value, 1);

    std::vector<sensor_property_data> changes;
    sensor_property_data calibrate;
    calibrate.property_id = 0x1006;
    calibrate.set_int(1, -1);
    EXPECT_TRUE(controller->set_property(calibrate)); // no callback yet
    controller->set_property_change_callback([&](const sensor_property_data &p) { changes.push_back(p); });
    calibrate.set_int(0, -1);
    EXPECT_TRUE(controller->set_property(calibrate));
    EXPECT_TRUE(changes.empty());
    calibrate.set_int(1, -1);
    EXPECT_TRUE(controller->set_property(calibrate));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].property_id, 0x1007u);
    EXPECT_EQ(changes[0].int_value, 3);
    EXPECT_EQ(changes[0].int_max, 3);
}

TEST(device_stubs, the_acceleration_override) {
    auto driver = sensor_driver::instantiate();
    EXPECT_FALSE(driver->acceleration_override());
    const double xyz[] = {1.5, -2.0, 9.0};
    driver->set_acceleration_override(xyz);
    ASSERT_TRUE(driver->acceleration_override());
    EXPECT_EQ((*driver->acceleration_override())[1], -2.0);
    driver->set_acceleration_override(nullptr);
    EXPECT_FALSE(driver->acceleration_override());
}
