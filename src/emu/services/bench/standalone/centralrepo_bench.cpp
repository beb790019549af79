// A 10,000-setting repository written to an emulated drive through its
// temporary file, beside fwrite, fsync and rename of the same bytes to the
// same folder; a find of one key and a one-setting commit through a
// subsession's messages, beside the same lookups in a std::unordered_map;
// printed as ratios to those peers.
#include "support/harness.h"

#include <services/centralrepo/centralrepo.h>
#include <services/centralrepo/repo.h>

#include <kernel/session.h>

#include <config/config.h>
#include <utils/device.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// An emulated C: drive over a host folder, with the repository held in memory. The server in
// ipc_world keeps pointers to io and devices, so one instance has to outlive all benchmarks.
struct world {
    test::data_dir dir;
    config::state conf;
    std::unique_ptr<device_manager> devices;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");
    central_repo repo;
    fs::path folder;

    world() {
        conf.data_storage = host_path(dir.file("data"));
        fs::create_directories(dir.file("data"));
        devices = std::make_unique<device_manager>(&conf);
        devices->add_new_device("XY-01", "Model", "Maker", epocver::epoc94, 0, false);
        devices->set_current("XY-01");
        io.add_filesystem(physical);
        // The host side of the drive's repository folder. It receives the peer's file too, so both
        // writers use the same disk, and ipc_world places the server's copy here.
        folder = dir.file("c/private/10202be9/persists/xy-01");
        fs::create_directories(folder);
        io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(dir.file("c")));
        repo.uid = 0x101F876D;
        repo.version = 1;
        // Settings as phones hold them: mostly integers, some short strings.
        for (u32 key = 0; key < 10000; key++) {
            // Every fourth key is a string: keys 3 and 7 hold "value 3" and "value 7", while key
            // 7777 leaves remainder 1 and holds the integer 54439. That makes 2,500 strings and
            // 7,500 integers.
            if (key % 4 == 3) {
                repo.add_new_entry(key, central_repo_entry_variant::string("value " + std::to_string(key)), 0);
            } else {
                repo.add_new_entry(key, central_repo_entry_variant::integer(static_cast<s32>(key * 7)), 0);
            }
        }
    }
};

// Built on the first call and kept until exit. Benchmarks call it ahead of their timed loop, so
// filling the repository is not measured.
world &shared_world() {
    static world w;
    return w;
}

void repo_write_changes(benchmark::State &state) {
    world &w = shared_world();
    for (auto _ : state) {
        if (!w.repo.write_changes(&w.io, w.devices.get())) {
            state.SkipWithError("write refused");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * cre_bytes(w.repo).size()));
}

// The peer's bytes are serialised once before the loop, so its time is file work alone. fflush
// must come before fsync, since fsync cannot see data still in the stdio buffer, and rename comes
// last so that the target is only replaced by a complete file. From the second iteration on,
// rename replaces the previous target.
void fwrite_fsync_rename(benchmark::State &state) {
    world &w = shared_world();
    const std::vector<u8> bytes = cre_bytes(w.repo);
    const std::string target = (w.folder / "peer.cre").string();
    const std::string temp = target + ".tmp";
    for (auto _ : state) {
        std::FILE *f = std::fopen(temp.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
            ::fsync(::fileno(f)) != 0 || std::fclose(f) != 0 || std::rename(temp.c_str(), target.c_str()) != 0) {
            state.SkipWithError("peer write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * bytes.size()));
}

// A client of the server over the same drive, with one subsession open on
// the persisted repository.
struct ipc_world {
    // Guest addresses of the request status and three descriptors, spaced so that the buffers
    // cannot overlap.
    static constexpr address status = 0x10100;
    static constexpr address id_des = 0x11000;
    static constexpr address key_des = 0x12000;
    static constexpr address out_des = 0x13000;
    // Argument type tags, three bits for each argument: argument 0 at bit 0, then bits 3, 6 and 9.
    static constexpr u32 value = 1;
    static constexpr u32 des8 = 4;

    kernel::test::kernel_harness h;
    central_repo_server *svr = nullptr;
    service::session *ss = nullptr;
    u32 sub = 0;
    // Stays false if the file could not be written or the repository did not open; benchmarks
    // check it before sending anything.
    bool ready = false;

    // Puts the repository on the drive under its uid in lower-case hex, as 101f876d.cre, before
    // the server is asked to open it. The file is closed by then, so the server finds all its
    // bytes.
    explicit ipc_world(world &w) {
        const std::vector<u8> bytes = cre_bytes(w.repo);
        std::FILE *f = std::fopen((w.folder / "101f876d.cre").string().c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            return;
        }
        service::install_framework();
        kernel::process *pr = h.make_process("Client");
        h.run_as(h.keep(h.make_thread(pr, "Main")));
        svr = h.kern->create<central_repo_server>(&w.io, w.devices.get(), [](central_repo &) {});
        ss = h.keep(h.kern->create<service::session>(svr, 0));
        send(-1, ipc_arg());
        // Opening returns the subsession's handle in a four-byte buffer. The handle lies 8 bytes
        // in, after the descriptor's two header words, and goes out as argument 3 of each later
        // call.
        buffer(id_des, 4);
        ready = send(0, ipc_arg(static_cast<s32>(w.repo.uid), 0, 0, static_cast<s32>(id_des), des8 << 9)) == 0;
        sub = h.mem.word(id_des + 8);
    }

    s32 send(int function, const ipc_arg &args) {
        // Overwrites the previous result with a nonzero value, so a request that was not completed
        // cannot pass for a success through an old 0.
        h.mem.set_word(status, 0x80000001u);
        ss->send_receive(function, args, status);
        // The server handles the message right here on the calling thread, so the status can be
        // read on the next line and no host thread switch enters the timing.
        svr->process_accepted_msg();
        return static_cast<s32>(h.mem.word(status));
    }
    s32 call(int function, s32 a0, s32 a1, s32 a2, u32 flags) {
        return send(function, ipc_arg(a0, a1, a2, static_cast<s32>(sub), flags | value << 9));
    }
    // Writes an empty modifiable descriptor: type 3 in the top four bits with length 0 below, then
    // the maximum length. The data starts at offset 8.
    void buffer(address at, u32 max) {
        h.mem.set_word(at, 3u << 28);
        h.mem.set_word(at + 4, max);
    }
};

// The argument makes shared_world() finish construction first, so at exit it is destroyed after
// this object, which uses its drive and devices.
ipc_world &shared_ipc_world() {
    static ipc_world w(shared_world());
    return w;
}

// Has to be below 10000 and not leave remainder 3 when divided by 4, as the commit and its peer
// both store an integer under it.
constexpr u32 probed_key = 7777;

void repo_find_one_key(benchmark::State &state) {
    ipc_world &w = shared_ipc_world();
    if (!w.ready) {
        state.SkipWithError("repository not opened");
        return;
    }
    // A constant descriptor {partial key, mask} naming one key.
    w.h.mem.set_word(ipc_world::key_des, 8);
    // This form has no maximum length word, so the data starts at offset 4. With every mask bit
    // set the whole key is compared, and only 7777 matches.
    w.h.mem.set_word(ipc_world::key_des + 4, probed_key);
    w.h.mem.set_word(ipc_world::key_des + 8, 0xFFFFFFFF);
    for (auto _ : state) {
        // Empties the reply buffer for each find. These two stores are part of the measured time.
        w.buffer(ipc_world::out_des, 16);
        // With the tag that call() adds for the handle, the flags come to 6 + 8 + 256 + 512 =
        // 0x30E.
        if (w.call(11, static_cast<s32>(ipc_world::key_des), 0, static_cast<s32>(ipc_world::out_des),
                6 | ipc_world::value << 3 | ipc_world::des8 << 6) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

void repo_commit_one_setting(benchmark::State &state) {
    ipc_world &w = shared_ipc_world();
    if (!w.ready) {
        state.SkipWithError("repository not opened");
        return;
    }
    // Counts up so that within one run each commit carries a new value.
    s32 next = 0;
    for (auto _ : state) {
        w.buffer(ipc_world::out_des, 4);
        // Start, set and commit have to go in this order. The || chain stops at the first refusal,
        // so a failed set is never followed by a commit.
        if (w.call(27, 3, 0, 0, ipc_world::value) != 0 ||
            w.call(6, static_cast<s32>(probed_key), ++next, 0, ipc_world::value | ipc_world::value << 3) != 0 ||
            w.call(28, static_cast<s32>(ipc_world::out_des), 0, 0, ipc_world::des8) != 0) {
            state.SkipWithError("commit failed");
            break;
        }
    }
}

// Holds copies of the repository's entries, so assigning through the map leaves the repository as
// it was. The keys are distinct, so emplace drops none and the map has all 10,000.
std::unordered_map<u32, central_repo_entry> &shared_map() {
    static std::unordered_map<u32, central_repo_entry> map = [] {
        std::unordered_map<u32, central_repo_entry> m;
        for (const central_repo_entry &e : shared_world().repo.entries) {
            m.emplace(e.key, e);
        }
        return m;
    }();
    return map;
}

void map_find_one_key(benchmark::State &state) {
    auto &map = shared_map();
    for (auto _ : state) {
        // The result is otherwise unused, and without this the compiler could remove the lookup.
        benchmark::DoNotOptimize(map.find(probed_key));
    }
}

void map_assign_one_key(benchmark::State &state) {
    auto &map = shared_map();
    s32 next = 0;
    for (auto _ : state) {
        // The key is present, so operator[] finds it and inserts nothing. ClobberMemory then keeps
        // the store from being optimised away.
        map[probed_key].data.int_value = ++next;
        benchmark::ClobberMemory();
    }
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            // Takes plain measurements only, leaving out aggregates such as mean and median. The
            // accumulated time is in seconds whatever unit a benchmark displays, so results in
            // different units can be divided. A later run under the same name replaces the earlier
            // one.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    // These names are the keys under which main looks up the times below. Renaming one here alone
    // makes its ratio vanish without an error.
    benchmark::RegisterBenchmark("cre_write_10000_settings", repo_write_changes)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fwrite_fsync_rename_same_bytes", fwrite_fsync_rename)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("cenrep_find_one_key_of_10000", repo_find_one_key)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("unordered_map_find_same_key", map_find_one_key);
    benchmark::RegisterBenchmark("cenrep_commit_one_setting_of_10000", repo_commit_one_setting)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("unordered_map_assign_same_key", map_assign_one_key);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ratio = [&](const char *label, const char *ours, const char *peer) {
        const auto o = reporter.seconds.find(ours);
        const auto p = reporter.seconds.find(peer);
        // A benchmark left out by a command-line filter has no entry, and its line is then
        // skipped. A ratio of 500 means the subsession took 500 times as long as the map.
        if (o != reporter.seconds.end() && p != reporter.seconds.end() && p->second > 0) {
            std::printf("  %-46s %8.1f\n", label, o->second / p->second);
        }
    };
    std::printf("\nCentral repository subsession (time / std::unordered_map's time, same key, same run):\n");
    ratio("find of one key via opcode 11", "cenrep_find_one_key_of_10000", "unordered_map_find_same_key");
    ratio("commit of one setting (start, set, commit)", "cenrep_commit_one_setting_of_10000",
        "unordered_map_assign_same_key");

    const auto s = reporter.seconds.find("cre_write_10000_settings");
    const auto q = reporter.seconds.find("fwrite_fsync_rename_same_bytes");
    if (s != reporter.seconds.end() && q != reporter.seconds.end() && q->second > 0) {
        std::printf("\nCentral repository write (time / peer's time, same bytes, same run):\n");
        std::printf("  %-46s %8.3f\n", "10,000-setting .cre vs fwrite+fsync+rename", s->second / q->second);
    }
    return 0;
}
