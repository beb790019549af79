// The round trip of a sensor data request through the sensor server, from
// the client's send to its completion, for a sensor that answers inside
// receive_data and for one that answers from its own thread, as a ratio to
// the 60 us floor the server keeps between a request and its answer.
#include "sensor_world.h"

#include <services/sensor/sensor.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

using namespace tavrin;
using namespace tavrin::sensor_test;
using drivers::test::test_sensor_driver;

namespace {

constexpr double floor_us = 60.0;

void bm_sensor_data_request(benchmark::State &state) {
    const auto mode = state.range(0) == 0 ? test_sensor_driver::answer::inside_receive
                                          : test_sensor_driver::answer::from_thread;
    test_sensor_driver sensors;
    sensors.mode = mode;
    sensors.samples.assign(24, 1);
    sensors.sample_count = 1;
    device_world w;
    w.sys->set_sensor_driver(&sensors);
    auto *svr = w.kern->create<sensor_server>(w.sys.get());
    service::session *ss = w.open(svr);
    w.connect(ss);
    const u32 a = w.des_buf(nullptr, 0, 4);
    const u32 b = w.des_buf(nullptr, 0, 4);
    w.call(ss, 1, ipc_arg(1, static_cast<s32>(w.at(a)), static_cast<s32>(w.at(b)),
                      arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_des8)));
    const u32 data = w.des_buf(nullptr, 0, 24);
    const u32 count = w.des_buf(nullptr, 0, 8);
    const ipc_arg request(1, static_cast<s32>(w.at(data)), static_cast<s32>(w.at(count)),
        arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_des8));
    std::size_t answered = 0;
    double total_us = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        w.call(ss, 5, request);
        sensors.wait_answered(++answered);
        // The completion is written before the sensor's callback returns.
        const auto end = std::chrono::steady_clock::now();
        total_us += std::chrono::duration<double, std::micro>(end - start).count();
    }
    const double per_request = total_us / static_cast<double>(state.iterations());
    state.counters["us_per_request"] = per_request;
    state.counters["ratio_to_60us_floor"] = per_request / floor_us;
    sensors.stop();
}

} // namespace

BENCHMARK(bm_sensor_data_request)->Arg(0)->Arg(1)->ArgNames({"from_thread"})->UseRealTime()->MinTime(0.5);

BENCHMARK_MAIN();
