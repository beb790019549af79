// An N-Gage zip card's installation onto E: against `bsdtar -x` of the same
// archive followed by `cp -r` of what it unpacked onto an E: folder, on the
// same disk. The installation is timed in process and, to set like against
// like, as a whole process of its own (this program run with --install),
// since the baseline pays for two process starts.
//
// Usage: tavrin_services_card_install_bench [runs]   (default 5)
#include <services/applist/aif.h>

#include <system/neighbours.h>
#include <system/system.h>

#include <config/config.h>
#include <guestkit/e32.h>
#include <support/config_test_support.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int bulk_files = 256;
constexpr std::size_t bulk_file_size = 128 * 1024; // 32 MiB of game data in all

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's samples in run order. For an even count this picks
// the upper of the two middle values: four runs give index 2, the third smallest. The vector must
// not be empty, which main ensures by making at least one run.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A system whose E: is data/drives/e, reading .aif files with the
// application list's reader; returns the installation's code.
int install_once(const std::string &card, const std::string &data) {
    // The system is handed pointers to conf and neighbours through comps, so they are declared
    // before it and, as locals die in reverse order, outlive it.
    config::state conf;
    conf.data_storage = host_path(data);
    system_neighbours neighbours;
    neighbours.read_aif_registration = [](common::ro_stream &stream, apa_app_registry &reg, drive_number drive,
                                           language lang) { return read_registeration_info_aif(stream, reg, drive, lang); };
    system_create_components comps;
    comps.conf = &conf;
    comps.cache_folder = data + "/cache/";
    comps.neighbours = &neighbours;
    tavrin::system sys(comps);
    sys.startup();
    sys.mount(drive_e, drive_media::physical, data + "/drives/e/", 0x20);
    return sys.install_ngage_game_card(card, {}, {});
}

// Gives each measurement an empty E: and an empty cache folder; otherwise a later run would
// overwrite files or reuse what an earlier one left. Called before the clock starts, so the
// deletion is not counted. Folders that do not exist yet are no error for remove_all.
void reset_e(const std::string &data) {
    fs::remove_all(data + "/drives/e");
    fs::remove_all(data + "/cache");
    fs::create_directories(data + "/drives/e");
}

bool run(const std::string &command) {
    return std::system(command.c_str()) == 0;
}

} // namespace

// The child branch comes first, so the timed process goes straight to the installation without
// building a card. Its exit status carries the installation's code back to run().
int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--install") {
        return install_once(argv[2], argv[3]);
    }
    // atoi yields 0 for text that is not a number, and max raises 0 or a negative count to 1, so
    // the medians have a sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (!run("python3 -c pass >/dev/null 2>&1") || !run("bsdtar --version >/dev/null 2>&1")) {
        std::printf("card install: skipped, python3 and bsdtar are needed\n");
        return 0;
    }

    test::data_dir dir;
    const std::string root = dir.path();
    const std::string data = root + "/data";

    // The generator's two-build card, with a game's worth of data files.
    guestkit::e32_content app;
    app.uid3 = 0x10001002;
    app.code = {0x1E, 0xFF, 0x2F, 0xE1};
    app.entry = app.code_base;
    const auto image = guestkit::write_e32(app, guestkit::e32_options{}).bytes;
    // The temporary stream closes at the end of this statement, so the image is complete on disk
    // before the generator reads it.
    std::ofstream(root + "/game.e32", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    const std::string generator = std::string(TAVRIN_SOURCE_ROOT) + "tests/cards/card_gen.py";
    if (!test::run_python(generator, {root + "/gen", root + "/game.e32"})) {
        std::printf("card install: card_gen.py failed\n");
        return 1;
    }
    const std::string card = root + "/gen/folder/two_builds";
    // The fixed seed gives the same bulk data on each start. The engine runs on from file to file,
    // so the random halves differ between files while the repeated halves are alike.
    std::mt19937 rng(19);
    std::vector<char> bytes(bulk_file_size);
    for (int i = 0; i < bulk_files; ++i) {
        // Half random, half repeated: something for deflate to do.
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            bytes[j] = static_cast<char>(j < bytes.size() / 2 ? rng() : j % 97);
        }
        // Spreads the 256 files over eight folders of 32: files 0, 8 and 16 all go to data0, told
        // apart by their level number.
        const std::string folder = card + "/system/apps/Game/data" + std::to_string(i % 8);
        fs::create_directories(folder);
        std::ofstream(folder + "/level" + std::to_string(i) + ".bin", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string zip = root + "/card.zip";
    // Changing into the card first makes the archive's entries start at system/, as they must lie
    // at the root of E:.
    if (!run("cd '" + card + "' && bsdtar --format zip -cf '" + zip + "' system readme.txt")) {
        std::printf("card install: bsdtar could not write the zip\n");
        return 1;
    }

    std::vector<double> in_process;
    std::vector<double> as_process;
    std::vector<double> baseline;
    // Resolves this program's own path, so the child starts whatever the working directory or
    // argv[0] is.
    const std::string self = fs::canonical("/proc/self/exe").string();
    for (int i = 0; i < runs; ++i) {
        reset_e(data);
        // The time covers building, starting and tearing down the emulated system as well as the
        // copying. The three ways take turns within each round, so a slow spell of the disk tends
        // to touch all of them.
        auto t = clock_type::now();
        if (install_once(zip, data) != 0) {
            std::printf("card install: the installation failed\n");
            return 1;
        }
        in_process.push_back(seconds_since(t));

        reset_e(data);
        t = clock_type::now();
        if (!run("'" + self + "' --install '" + zip + "' '" + data + "' 2>/dev/null")) {
            std::printf("card install: the installing process failed\n");
            return 1;
        }
        as_process.push_back(seconds_since(t));

        reset_e(data);
        // bsdtar -C needs an existing folder, and reset_e has just removed the cache.
        fs::create_directories(data + "/cache/unpacked");
        t = clock_type::now();
        // The trailing /. copies the folder's contents, so E: receives system/ and not
        // unpacked/system/.
        if (!run("bsdtar -xf '" + zip + "' -C '" + data + "/cache/unpacked' && cp -r '" + data +
                 "/cache/unpacked/.' '" + data + "/drives/e/'")) {
            std::printf("card install: bsdtar -x and cp -r failed\n");
            return 1;
        }
        baseline.push_back(seconds_since(t));
    }

    const double inside = median(in_process);
    const double whole = median(as_process);
    const double base = median(baseline);
    // Size of the compressed zip, which is below the size of the data unpacked from it.
    const double mib = static_cast<double>(fs::file_size(zip)) / (1024.0 * 1024.0);
    std::printf("card install: %.1f MiB zip card, median of %d runs\n", mib, runs);
    std::printf("  installation in process   %8.1f ms  ratio to bsdtar -x + cp -r %.2f\n", inside * 1e3,
        inside / base);
    std::printf("  installation as a process %8.1f ms  ratio to bsdtar -x + cp -r %.2f\n", whole * 1e3, whole / base);
    std::printf("  bsdtar -x + cp -r         %8.1f ms\n", base * 1e3);
    return 0;
}
