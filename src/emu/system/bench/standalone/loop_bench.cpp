// The system loop over a busy guest thread on a kit device:
//  - guest instructions per second through system::loop against
//    arm::core::run of the same loop and slice on the same core;
//  - host CPU time per wall second while the system is paused and the OS
//    thread keeps calling the loop;
//  - the p99 latency of pause() while the guest runs, against one slice.
//
// Usage: tavrin_system_loop_bench [seconds per measurement]   (default 1)
#include <system/neighbours.h>
#include <system/system.h>

#include <config/config.h>
#include <cpu/arm.h>
#include <guestkit/device.h>
#include <guestkit/e32.h>
#include <kernel/kernel.h>
#include <kernel/thread.h>
#include <support/config_test_support.h>
#include <vfs/vfs.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace tavrin;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

double process_cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// loop: add r0, r0, #1; b loop
std::vector<u8> spin_program() {
    guestkit::e32_content c;
    c.uid1 = 0x1000007A;
    c.uid2 = 0x100039CE;
    c.uid3 = 0xE0009001;
    for (u32 word : {0xE2800001u, 0xEAFFFFFDu}) {
        for (int i = 0; i < 4; ++i) {
            c.code.push_back(static_cast<u8>(word >> (8 * i)));
        }
    }
    c.entry = c.code_base;
    return guestkit::write_e32(c, guestkit::e32_options{}).bytes;
}

} // namespace

int main(int argc, char **argv) {
    const double span = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;

    test::data_dir dir;
    guestkit::device_spec plan = guestkit::bare_device_preset("epoc94");
    guestkit::write_device(plan, dir.path(), "");
    const auto spin = spin_program();
    std::filesystem::create_directories(dir.path() + "/drives/c/sys/bin");
    std::ofstream(dir.path() + "/drives/c/sys/bin/spin.exe", std::ios::binary)
        .write(reinterpret_cast<const char *>(spin.data()), static_cast<std::streamsize>(spin.size()));

    config::state conf;
    conf.data_storage = host_path(dir.path());
    conf.cpu_load_save = false;
    system_neighbours neighbours;
    system_create_components comps;
    comps.conf = &conf;
    comps.neighbours = &neighbours;
    tavrin::system sys(comps);
    sys.startup();
    if (!sys.set_device(0)) {
        std::fprintf(stderr, "the kit device did not reset\n");
        return 1;
    }
    sys.mount_device_drives();
    sys.mount(drive_z, drive_media::rom, dir.path() + "/drives/z/", 0x18);
    if (!sys.load(u"C:\\sys\\bin\\spin.exe", u"")) {
        std::fprintf(stderr, "the guest program did not load\n");
        return 1;
    }
    arm::core *cpu = sys.get_cpu();
    kernel_system *kern = sys.get_kernel_system();
    for (int i = 0; i < 10; ++i) {
        sys.loop();
    }
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        std::fprintf(stderr, "no guest thread runs\n");
        return 1;
    }
    const u32 slice = static_cast<u32>(thr->time_slice);

    // 1. Instructions per second, the loop against the bare core, in short
    // alternating rounds so that a busy host weighs on both alike; the
    // ratio is the median of the rounds' ratios.
    double loop_ips = 0;
    double run_ips = 0;
    constexpr int rounds = 20;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        u64 done = 0;
        auto start = clock_type::now();
        while (seconds_since(start) < span / rounds) {
            sys.loop();
            done += cpu->get_num_instruction_executed();
        }
        const double loop_round = static_cast<double>(done) / seconds_since(start);

        done = 0;
        start = clock_type::now();
        while (seconds_since(start) < span / rounds) {
            cpu->run(slice);
            done += cpu->get_num_instruction_executed();
        }
        const double run_round = static_cast<double>(done) / seconds_since(start);
        loop_ips = std::max(loop_ips, loop_round);
        run_ips = std::max(run_ips, run_round);
        ratios.push_back(loop_round / run_round);
    }
    std::sort(ratios.begin(), ratios.end());
    const double ips_ratio = ratios[ratios.size() / 2];
    const double slice_seconds = static_cast<double>(slice) / run_ips;

    // 2. Host CPU while paused, with the OS thread calling the loop.
    std::atomic<bool> stop{false};
    std::thread os([&] {
        while (!stop) {
            sys.loop();
        }
    });
    sys.pause();
    const double cpu_before = process_cpu_seconds();
    const auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const double paused_cpu = (process_cpu_seconds() - cpu_before) / seconds_since(start);
    sys.unpause();

    // 3. pause() latency while the guest is busy.
    std::vector<double> latencies;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (i % 50)));
        const auto t0 = clock_type::now();
        sys.pause();
        latencies.push_back(seconds_since(t0));
        sys.unpause();
    }
    stop = true;
    os.join();
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies[latencies.size() * 99 / 100];

    std::printf("system::loop: %.1f M guest instructions/s, arm::core::run: %.1f M/s (best rounds, slice %u): "
                "median ratio %.3f (aim >= 0.95)\n",
        loop_ips / 1e6, run_ips / 1e6, slice, ips_ratio);
    std::printf("paused: %.4f s host CPU per wall second (aim near 0)\n", paused_cpu);
    std::printf("pause() p99 with a busy guest: %.1f us, one slice %.1f us: ratio %.3f\n", p99 * 1e6,
        slice_seconds * 1e6, p99 / slice_seconds);
    return 0;
}
