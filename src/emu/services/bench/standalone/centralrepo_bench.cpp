// A 10,000-setting repository written to an emulated drive through its
// temporary file, beside fwrite, fsync and rename of the same bytes to the
// same folder; printed as a ratio to that peer.
#include <services/centralrepo/repo.h>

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
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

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
        folder = dir.file("c/private/10202be9/persists/xy-01");
        fs::create_directories(folder);
        io.mount_physical_path(drive_c, drive_media::physical, drive_attr_internal, host_path(dir.file("c")));
        repo.uid = 0x101F876D;
        repo.version = 1;
        // Settings as phones hold them: mostly integers, some short strings.
        for (u32 key = 0; key < 10000; key++) {
            if (key % 4 == 3) {
                repo.add_new_entry(key, central_repo_entry_variant::string("value " + std::to_string(key)), 0);
            } else {
                repo.add_new_entry(key, central_repo_entry_variant::integer(static_cast<s32>(key * 7)), 0);
            }
        }
    }
};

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

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("cre_write_10000_settings", repo_write_changes)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fwrite_fsync_rename_same_bytes", fwrite_fsync_rename)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto s = reporter.seconds.find("cre_write_10000_settings");
    const auto q = reporter.seconds.find("fwrite_fsync_rename_same_bytes");
    if (s != reporter.seconds.end() && q != reporter.seconds.end() && q->second > 0) {
        std::printf("\nCentral repository write (time / peer's time, same bytes, same run):\n");
        std::printf("  %-46s %8.3f\n", "10,000-setting .cre vs fwrite+fsync+rename", s->second / q->second);
    }
    return 0;
}
