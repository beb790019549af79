// Saved states of a 64 MiB guest through system::save_state and load_state,
// in MB/s, as ratios to memcpy of the same bytes: the save, a load after
// every page changed, and a load with nothing changed. Every load captures a
// backup first, so it costs a save and a restore.
//
// Usage: tavrin_system_saved_state_bench [rounds]   (default 7; the median counts)
#include <system/neighbours.h>
#include <system/system.h>

#include <config/config.h>
#include <guestkit/device.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/snapshot.h>
#include <support/config_test_support.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavrin;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t guest_bytes = std::size_t{64} << 20;
constexpr std::size_t page = 0x1000;
constexpr double mib = 1024.0 * 1024.0;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    test::data_dir dir;
    guestkit::device_spec plan = guestkit::bare_device_preset("epoc94");
    guestkit::write_device(plan, dir.path(), "");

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
    // One state at a time: the bench measures copies, not the host's memory.
    sys.set_state_capacity(1);

    kernel_system *kern = sys.get_kernel_system();
    kernel::chunk *data = nullptr;
    if (auto *pr = kern->create<kernel::process>(sys.get_memory_system(), "bench", u"", u"")) {
        data = kern->create<kernel::chunk>(sys.get_memory_system(), pr, "guest", 0, 0, guest_bytes, prot::read_write,
                                           kernel::chunk_type::disconnected, kernel::chunk_access::local,
                                           kernel::chunk_attrib::none, 0);
    }
    if (!data || !data->commit(0, guest_bytes)) {
        std::fprintf(stderr, "no 64 MiB guest chunk\n");
        return 1;
    }
    auto *bytes = static_cast<u8 *>(data->host_base());
    u32 x = 2463534242u;
    for (std::size_t i = 0; i < guest_bytes; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(bytes + i, &x, 4);
    }

    std::vector<u8> src(guest_bytes, 0x5A), dst(guest_bytes, 0xA5);
    std::vector<double> copy, fresh_copy, save, load_changed, load_same;
    for (int round = 0; round < rounds; ++round) {
        auto start = clock_type::now();
        std::memcpy(dst.data(), src.data(), guest_bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        copy.push_back(guest_bytes / mib / seconds_since(start));

        // A save writes into memory it has just allocated; so does this copy.
        start = clock_type::now();
        {
            std::vector<u8> fresh;
            fresh.reserve(guest_bytes);
            fresh.insert(fresh.end(), src.begin(), src.end());
            benchmark::DoNotOptimize(fresh.data());
            fresh_copy.push_back(guest_bytes / mib / seconds_since(start));
        }

        start = clock_type::now();
        if (sys.save_state() != kernel::snapshot_error::none) {
            std::fprintf(stderr, "the save failed\n");
            return 1;
        }
        save.push_back(guest_bytes / mib / seconds_since(start));
        const u64 id = sys.list_states().back().id;

        for (std::size_t at = page - 4; at < guest_bytes; at += page) {
            bytes[at] ^= 0xFF;
        }
        start = clock_type::now();
        if (sys.load_state(id) != kernel::snapshot_error::none) {
            std::fprintf(stderr, "the load failed\n");
            return 1;
        }
        load_changed.push_back(guest_bytes / mib / seconds_since(start));

        start = clock_type::now();
        if (sys.load_state(id) != kernel::snapshot_error::none) {
            std::fprintf(stderr, "the second load failed\n");
            return 1;
        }
        load_same.push_back(guest_bytes / mib / seconds_since(start));
    }
    const double c = median(copy);
    std::printf("saved-state save, 64 MiB guest: %.0f MB/s, memcpy %.0f MB/s, ratio %.2f\n", median(save), c,
                median(save) / c);
    std::printf("saved-state save, 64 MiB guest: %.0f MB/s, memcpy into a new buffer %.0f MB/s, ratio %.2f\n",
                median(save), median(fresh_copy), median(save) / median(fresh_copy));
    // A load first captures the present state, to go back to should the
    // graphics restore fail.
    std::printf("saved-state load, every page changed: %.0f MB/s, memcpy %.0f MB/s, ratio %.2f\n",
                median(load_changed), c, median(load_changed) / c);
    std::printf("saved-state load, nothing changed: %.0f MB/s, memcpy %.0f MB/s, ratio %.2f\n", median(load_same), c,
                median(load_same) / c);
    return 0;
}
