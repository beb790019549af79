// The application list's scan of 2,000 registrations (each with its
// localisable file) spread over four drives: a cold scan into an empty list
// and a warm rescan that finds nothing changed, each as a ratio to a plain
// open+fstat+close loop over the same files; and the pooled scan's speed-up
// over the same candidates loaded one by one on one thread.
//
// Usage: tavrin_services_applist_scan_bench [runs] [warm]   (default 5)
// With "warm", after one cold scan only warm rescans run, `runs` of them
// (for a profiler), each beside the loop.
#include <services/applist/applist.h>

#include "support/harness.h"

#include <common/worker_pool.h>
#include <config/config.h>
#include <vfs/vfs.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int registrations = 2000;
// Runs parallel to drive_folders: one index picks both the drive and its host folder, and i % 4
// gives each drive 500 of the 2000 registrations.
constexpr drive_number drives[] = {drive_c, drive_d, drive_e, drive_f};
constexpr const char *drive_folders[] = {"c", "d", "e", "f"};

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Sorts its own copy, so the caller keeps the order of the runs. The vector must not be empty. An
// even count gives the upper of the two middle values: 4, 1, 3, 2 yields 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes the registration and localisable files with the fixture builder;
// the host paths of every file written.
std::vector<std::string> write_tree(const std::string &root) {
    // Collects all files in one JSON array, so that Python is started once and not once for each
    // of the 4000 files.
    std::string plan = "[";
    std::vector<std::string> files;
    for (int i = 0; i < registrations; i++) {
        const char *drive = drive_folders[i % 4];
        // E: is removable: its registrations arrive through the import folder.
        const std::string reg_folder = std::string("/drives/") + drive +
            (i % 4 == 2 ? "/private/10003a3f/import/apps/" : "/private/10003a3f/apps/");
        const std::string reg = root + reg_folder + fmt::format("app{:04}_reg.rsc", i);
        const std::string loc = root + "/drives/" + drive + fmt::format("/resource/apps/app{:04}_loc.rsc", i);
        // Each round adds two entries, the registration and the localisable file it names. Four
        // backslashes in the source become two in the JSON and one in the decoded path. Adding i
        // to the uid3 base keeps every registration distinct.
        plan += fmt::format(
            "{}{{\"kind\":\"registration\",\"out\":\"{}\",\"uid3\":{},\"app_file\":\"app{:04}\","
            "\"localisable\":\"\\\\resource\\\\apps\\\\app{:04}_loc\",\"localisable_id\":4098}},"
            "{{\"kind\":\"localisable\",\"out\":\"{}\",\"caption\":\"Application {}\",\"short_caption\":\"App {}\"}}",
            i ? "," : "", reg, 0xE0100000u + static_cast<unsigned>(i), i, i, loc, i, i);
        files.push_back(reg);
        files.push_back(loc);
    }
    plan += "]";
    const std::string plan_file = root + "/plan.json";
    // The temporary stream closes here, which flushes the plan before the builder reads it.
    std::ofstream(plan_file) << plan;
    const std::string cmd = "python3 '" TAVRIN_SOURCE_ROOT "tests/fixtures/builders/applist.py' '" + plan_file + "'";
    if (std::system(cmd.c_str()) != 0) {
        // An empty list is the failure signal that main tests for.
        return {};
    }
    fs::remove(plan_file);
    return files;
}

// The baseline the scans are measured against: one open, fstat and close for each file, without
// reading its contents. The sizes are added up so that a loop which reached no file is noticed
// instead of giving a meaninglessly small time.
double time_stat_loop(const std::vector<std::string> &files) {
    const auto start = clock_type::now();
    long long bytes = 0;
    for (const std::string &f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            bytes += st.st_size;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const double t = seconds_since(start);
    if (bytes == 0) {
        std::fprintf(stderr, "the baseline read no file\n");
    }
    return t;
}

struct scan_world {
    // Outlives the kernel: the servers it tears down still unhook from it.
    io_system io;
    kernel::test::kernel_harness h{12};

    explicit scan_world(const std::string &root) {
        auto physical = create_physical_filesystem(epocver::epoc94, "");
        io.add_filesystem(physical);
        for (std::size_t i = 0; i < 4; i++) {
            // Index 2 is E:, the one removable drive, and has to match the i % 4 == 2 case in
            // write_tree that puts its registrations in the import folder.
            io.mount_physical_path(drives[i], drive_media::physical,
                i == 2 ? drive_attr_removable : drive_attr_internal,
                host_path(root + "/drives/" + drive_folders[i]));
        }
    }
    // Makes a new server on each call, so its list starts empty; the cold scan and the one-thread
    // scan both depend on that.
    applist_server *server() { return h.kern->create<applist_server>(nullptr); }
};

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number, zero and negative counts all become 1, so at least one run is
    // asked for and the medians have a value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::system("python3 -c '' 2>/dev/null") != 0) {
        std::printf("applist scan: skipped, python3 is not installed\n");
        // A missing python3 counts as a skip, not a failure, hence the exit code 0.
        return 0;
    }
    // The process id keeps two benchmarks running at once out of each other's folders.
    const fs::path root = fs::temp_directory_path() / fmt::format("tavrin_applist_scan_{}", ::getpid());
    fs::create_directories(root);
    const std::vector<std::string> files = write_tree(root.string());
    if (files.empty()) {
        std::fprintf(stderr, "applist scan: the fixture builder failed\n");
        fs::remove_all(root);
        return 1;
    }

    scan_world w(root.string());
    if (argc > 2 && std::string(argv[2]) == "warm") {
        applist_server *server = w.server();
        // rescan_registries answers whether the list changed. The first scan has to say yes; in
        // the loop below a yes means failure, as the files have not been touched.
        bool failed = !server->rescan_registries(&w.io);
        std::vector<double> warm, base;
        for (int r = 0; r < runs && !failed; r++) {
            base.push_back(time_stat_loop(files));
            const auto start = clock_type::now();
            failed = server->rescan_registries(&w.io);
            warm.push_back(seconds_since(start));
        }
        // Removed before the result is looked at, so the failing exit leaves no files behind
        // either.
        fs::remove_all(root);
        // A first scan that failed leaves the timing vectors empty, so this return also keeps
        // median from being called on them.
        if (failed || server->registration_count() < static_cast<std::size_t>(registrations)) {
            std::fprintf(stderr, "applist scan: a warm rescan changed the list\n");
            return 1;
        }
        std::printf("applist warm rescans: %.2f ms, %.2fx the loop (median of %d)\n", median(warm) * 1e3,
            median(warm) / median(base), runs);
        return 0;
    }
    std::vector<double> cold, warm, single, base;
    std::size_t listed = 0;
    std::size_t threads = 0;
    bool failed = false;
    for (int r = 0; r < runs && !failed; r++) {
        // Runs before the scans, so the files have already been opened once in this run. Cold
        // therefore means an empty application list, not an empty file cache.
        base.push_back(time_stat_loop(files));

        applist_server *pooled = w.server();
        auto start = clock_type::now();
        const bool changed = pooled->rescan_registries(&w.io);
        cold.push_back(seconds_since(start));
        start = clock_type::now();
        // Same server and same files as the scan just timed, so this measures only the cost of
        // finding nothing to do.
        const bool changed_again = pooled->rescan_registries(&w.io);
        warm.push_back(seconds_since(start));
        listed = pooled->registration_count();
        threads = pooled->pool_thread_count();
        // A run counts only if the first scan changed the list, the second did not, and at least
        // all 2000 registrations were listed. One bad run ends the loop.
        failed = !changed || changed_again || listed < static_cast<std::size_t>(registrations);

        // The same candidates, collected and loaded one by one on this thread.
        applist_server *one = w.server();
        const language lang = static_cast<language>(w.h.kern->get_current_language());
        start = clock_type::now();
        // Does by hand, drive by drive, what is to be compared with the pooled scan: the first
        // call gathers the candidate paths into the vector, then each is loaded in turn on this
        // thread.
        for (const drive_number d : drives) {
            std::vector<guest_path> candidates;
            one->rescan_registries_on_drive_newarch(&w.io, d, candidates);
            for (const guest_path &p : candidates) {
                one->load_registry(&w.io, p, d, lang);
            }
        }
        // Kept inside the timed span, so the one-thread figure includes putting the list in order.
        one->sort_registry_list();
        single.push_back(seconds_since(start));
        // Both ways must list the same number of registrations, or their times would not be for
        // the same work.
        failed = failed || one->registration_count() != listed;
    }
    fs::remove_all(root);
    if (failed) {
        std::fprintf(stderr, "applist scan: the scans listed %zu of %d registrations, or a rescan changed the list\n",
                     listed, registrations);
        return 1;
    }

    // Reached only when no run failed, so all four vectors hold one time for each run.
    const double b = median(base);
    const double c = median(cold);
    const double wm = median(warm);
    const double s = median(single);
    std::printf("applist scan: %d registrations on 4 drives (%zu files), median of %d runs, %zu pool threads\n",
                registrations, files.size(), runs, threads);
    std::printf("  open+fstat+close loop: %.2f ms\n", b * 1e3);
    std::printf("  cold scan:    %.2f ms, %.2fx the loop\n", c * 1e3, c / b);
    std::printf("  warm rescan:  %.2f ms, %.2fx the loop (aim: at most 2)\n", wm * 1e3, wm / b);
    // This ratio is turned round: 40 ms on one thread against 10 ms pooled prints 4.00x, and
    // higher is better, while in the lines above a higher ratio means slower.
    std::printf("  one thread:   %.2f ms; the pooled scan is %.2fx faster\n", s * 1e3, s / c);
    return 0;
}
