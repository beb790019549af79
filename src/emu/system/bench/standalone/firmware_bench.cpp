// Firmware installation against plain copies, each side timed as a whole
// process from here (this program runs the installer or the extraction as a
// process of its own):
//  - a 64 MiB synthesized VPL firmware (a core FPSX over a paged ROM, a ROFS
//    partition and a FAT16 user-data image), in MiB/s of the trees it leaves,
//    against `cp -r` of those trees on the same disk;
//  - the FAT copy of a 32 MiB FAT16 image of many files and folders through
//    the loader's extraction, against `mcopy -s` of it.
// Each figure is the median of the rounds; the rounds alternate the two
// sides, each after a sync, so a busy host weighs on both alike.
//
// Usage: tavrin_system_firmware_bench [rounds]   (default 5)
//        tavrin_system_firmware_bench --install VPL DATA_FOLDER
//        tavrin_system_firmware_bench --extract-fat IMAGE FOLDER
//        tavrin_system_firmware_bench --make-inputs FOLDER   (for a look with perf)
#include <system/install_result.h>
#include <system/vpl_install.h>

#include <common/fileutils.h>
#include <config/config.h>
#include <guestkit/rom.h>
#include <loader/fat.h>
#include <loader/fat_extract.h>
#include <utils/device.h>

#include "support/firmware_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

using namespace tavrin;

namespace fs = std::filesystem;

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr const char *firmware_code = "rm-505";
const std::string sw_line = "V 20.0.016\\n28-09-07\\nRM-505\\n(c) Nokia\n";

// --- the child processes ------------------------------------------------------

int install_once(const std::string &vpl, const std::string &data) {
    config::state conf;
    conf.data_storage = host_path(data);
    device_manager manager(&conf);
    const int result =
        loader::install_firmware(manager, host_path(vpl), host_path(data), host_path(data + "/roms"), false);
    if (result != loader::install_ok) {
        std::fprintf(stderr, "install_firmware gave %d\n", result);
        return 1;
    }
    return 0;
}

int extract_fat_once(const std::string &image, const std::string &folder) {
    common::ro_std_file_stream in{host_path(image)};
    Fat::Image fat(&in, Fat::stream_read, Fat::stream_seek);
    if (!in.valid() || !fat.valid() || !Fat::extract_directory(fat, Fat::Entry{}, host_path(folder))) {
        std::fprintf(stderr, "the FAT image was not extracted\n");
        return 1;
    }
    return 0;
}

// --- inputs -------------------------------------------------------------------

// Bytes that neither repeat nor compress to nothing: a xorshift stream
// with runs of a few values, roughly as code and resources are.
std::vector<u8> content(u32 seed, std::size_t size) {
    std::vector<u8> out(size);
    u32 x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; i++) {
        if ((i & 7) == 0) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
        }
        out[i] = static_cast<u8>((x >> ((i & 3) * 8)) & 0x3F);
    }
    return out;
}

void write_file(const fs::path &path, const std::vector<u8> &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `total` bytes in files of 512 bytes to ~64 KiB spread over folders two
// deep, as on a phone's drives.
void write_tree(const fs::path &root, u32 seed, std::size_t total) {
    std::size_t written = 0;
    for (u32 i = 0; written < total; i++) {
        const std::size_t size = std::min<std::size_t>(total - written, 512 + (i * 7919u) % (64 * 1024));
        const fs::path path = root / ("folder " + std::to_string(i % 24)) / ("sub" + std::to_string(i % 5)) /
                              ("file number " + std::to_string(i) + ".dat");
        write_file(path, content(seed + i, size));
        written += size;
    }
}

struct tree_size {
    u64 bytes = 0;
    u64 files = 0;
    bool operator==(const tree_size &) const = default;
    tree_size &operator+=(const tree_size &other) {
        bytes += other.bytes;
        files += other.files;
        return *this;
    }
};

tree_size measure_tree(const fs::path &root) {
    tree_size total;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            total.bytes += it->file_size();
            total.files++;
        }
    }
    return total;
}

struct inputs {
    fs::path vpl;
    fs::path fat_image;
    u64 firmware_bytes = 0;
};

bool gen(const std::vector<std::string> &args) {
    if (!test::run_generator(args)) {
        std::fprintf(stderr, "firmware_gen.py %s failed\n", args.front().c_str());
        return false;
    }
    return true;
}

// The ROM's files (16 MiB, with the naming files the registration reads),
// a 16 MiB ROFS tree and a 32 MiB FAT16 image (4 KiB clusters) holding
// 24 MiB of files.
std::optional<inputs> make_inputs(const fs::path &work) {
    std::vector<guestkit::rom_item> items;
    const auto add = [&](const std::string &path, std::vector<u8> bytes) {
        guestkit::rom_item item;
        item.guest_path = "Z:\\" + path;
        item.bytes = std::move(bytes);
        items.push_back(std::move(item));
    };
    add("resource\\versions\\sw.txt", std::vector<u8>(sw_line.begin(), sw_line.end()));
    const std::string platform = "SymbianOSMajorVersion=9\nSymbianOSMinorVersion=4\n";
    add("resource\\versions\\platform.txt", std::vector<u8>(platform.begin(), platform.end()));
    add("resource\\bootdata\\languages.txt", {'1', '\n'});
    // One big folder, as a ROM's \sys\bin is.
    for (u32 i = 0; i < 512; i++) {
        add("sys\\bin\\library" + std::to_string(i) + ".dll", content(1000 + i, 32 * 1024));
    }
    guestkit::rom_options options;
    options.paged = true;
    write_file(work / "rom.img", guestkit::write_rom(items, options).bytes);

    write_tree(work / "rofs_tree", 2000, 16 << 20);
    write_tree(work / "fat_tree", 3000, 24 << 20);
    const auto at = [&](const char *name) { return (work / name).string(); };
    if (!gen({"fpsx-core", at("core.fpsx"), "--rom", at("rom.img"), "--block", "65536"}) ||
        !gen({"rofs", at("part.rofs"), "--tree", at("rofs_tree"), "--format", "0x200"}) ||
        !gen({"fpsx-partition", at("rofs.fpsx"), "--image", at("part.rofs"), "--description", "ROFS"}) ||
        !gen({"fat", at("user.img"), "--bits", "16", "--tree", at("fat_tree"), "--size-kib", "32768",
            "--cluster-sectors", "8"}) ||
        !gen({"fpsx-partition", at("user.fpsx"), "--image", at("user.img"), "--description", "plain"}) ||
        !gen({"vpl", at("fw.vpl"), "--file", "core.fpsx=Mcu", "--file", "rofs.fpsx=Ppm", "--file",
            "user.fpsx=Content"})) {
        return std::nullopt;
    }
    inputs in;
    in.vpl = work / "fw.vpl";
    in.fat_image = work / "user.img";
    for (const char *name : {"core.fpsx", "rofs.fpsx", "user.fpsx"}) {
        in.firmware_bytes += fs::file_size(work / name);
    }
    return in;
}

// --- timing -------------------------------------------------------------------

// Wall seconds of one process, its output into `log`; nullopt when it did
// not exit with 0 (the log is shown then).
std::optional<double> time_process(const std::vector<std::string> &args, const fs::path &log) {
    std::vector<char *> argv;
    for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
        std::fprintf(stderr, "%s did not run: %s\n", args[0].c_str(), std::strerror(spawned));
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream text(log);
        std::fprintf(stderr, "%s failed:\n%s\n", args[0].c_str(),
            std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()).c_str());
        return std::nullopt;
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string self_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

// Row (a): install into a fresh data folder, then copy what it left
// (drives/ and roms/ hold only the device's trees) with one cp.
bool install_row(const inputs &in, const fs::path &work, int rounds) {
    std::vector<double> installs, copies;
    tree_size out;
    for (int round = 0; round < rounds; round++) {
        const fs::path data = work / "data";
        const fs::path copy = work / "copy";
        fs::remove_all(data);
        fs::remove_all(copy);
        fs::create_directories(copy);
        const auto installed =
            time_process({self_path(), "--install", in.vpl.string(), data.string()}, work / "install.log");
        if (!installed) {
            return false;
        }
        out = measure_tree(data / "drives");
        out += measure_tree(data / "roms");
        if (!fs::is_regular_file(data / "roms" / firmware_code / "SYM.ROM") ||
            !fs::is_directory(data / "drives" / "z" / firmware_code) || !fs::is_directory(data / "drives" / "c")) {
            std::fprintf(stderr, "the installation left no device trees\n");
            return false;
        }
        const auto copied = time_process(
            {"cp", "-r", (data / "drives").string(), (data / "roms").string(), copy.string()}, work / "cp.log");
        if (!copied || !(measure_tree(copy) == out)) {
            std::fprintf(stderr, "cp -r did not copy the device trees\n");
            return false;
        }
        installs.push_back(*installed);
        copies.push_back(*copied);
    }
    const double install_s = median(installs), copy_s = median(copies);
    const double install_mbs = static_cast<double>(out.bytes) / mib / install_s;
    const double copy_mbs = static_cast<double>(out.bytes) / mib / copy_s;
    std::printf("VPL firmware install (%.1f MiB of FPSX; %.1f MiB in %llu files left): %.1f MiB/s, cp -r %.1f MiB/s: "
                "ratio %.2f (median of %d rounds, whole processes)\n",
        static_cast<double>(in.firmware_bytes) / mib, static_cast<double>(out.bytes) / mib,
        static_cast<unsigned long long>(out.files), install_mbs, copy_mbs, install_mbs / copy_mbs, rounds);
    return true;
}

// Row (b): the loader's FAT copy against mcopy -s of the same image.
bool fat_row(const inputs &in, const fs::path &work, int rounds) {
    std::vector<double> extracts, mcopies;
    tree_size out;
    for (int round = 0; round < rounds; round++) {
        const fs::path ours = work / "fat_ours";
        const fs::path theirs = work / "fat_mcopy";
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        const auto extracted = time_process(
            {self_path(), "--extract-fat", in.fat_image.string(), ours.string()}, work / "extract.log");
        const auto mcopied = time_process(
            {"mcopy", "-s", "-n", "-i", in.fat_image.string(), "::*", theirs.string() + "/"}, work / "mcopy.log");
        if (!extracted || !mcopied) {
            return false;
        }
        out = measure_tree(ours);
        if (!(out == measure_tree(theirs))) {
            std::fprintf(stderr, "the FAT copy and mcopy -s differ in size\n");
            return false;
        }
        extracts.push_back(*extracted);
        mcopies.push_back(*mcopied);
    }
    const double ours_s = median(extracts), mcopy_s = median(mcopies);
    const double mbytes = static_cast<double>(out.bytes) / mib;
    std::printf("FAT copy of a %.0f MiB FAT16 image (%.1f MiB in %llu files): %.1f MiB/s, mcopy -s %.1f MiB/s: "
                "ratio %.2f (median of %d rounds, whole processes)\n",
        static_cast<double>(fs::file_size(in.fat_image)) / mib, mbytes, static_cast<unsigned long long>(out.files),
        mbytes / ours_s, mbytes / mcopy_s, mcopy_s / ours_s, rounds);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && !std::strcmp(argv[1], "--install")) {
        return install_once(argv[2], argv[3]);
    }
    if (argc == 4 && !std::strcmp(argv[1], "--extract-fat")) {
        return extract_fat_once(argv[2], argv[3]);
    }
    if (argc == 3 && !std::strcmp(argv[1], "--make-inputs")) {
        fs::create_directories(argv[2]);
        const auto in = make_inputs(fs::absolute(argv[2]));
        if (in) {
            std::printf("%s --install %s DATA_FOLDER\n%s --extract-fat %s FOLDER\n", self_path().c_str(),
                in->vpl.c_str(), self_path().c_str(), in->fat_image.c_str());
        }
        return in ? 0 : 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);

    // Both rows need the generator and the FAT tools: the firmware carries a FAT image.
    const std::string missing = test::missing_tools({"python3", "mkfs.fat", "mcopy", "cp"});
    if (!missing.empty()) {
        std::printf("VPL firmware install: skipped, %s\nFAT copy: skipped, %s\n", missing.c_str(), missing.c_str());
        return 0;
    }

    // On the disk of the temporary folder, where both sides write.
    std::string pattern = (fs::temp_directory_path() / "tavrin_firmware_bench_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const fs::path work = pattern;
    bool ok = false;
    try {
        const auto in = make_inputs(work);
        ok = in && install_row(*in, work, rounds) && fat_row(*in, work, rounds);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "firmware benchmark: %s\n", e.what());
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return ok ? 0 : 1;
}
