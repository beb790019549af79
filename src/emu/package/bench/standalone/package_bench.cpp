// Extraction of a 200 MB deflated package against zlib inflating the same
// stream in process, and load_registries of 500 registration files against
// reading the same bytes.
//
// Usage: tavrin_package_package_bench [runs]   (default 3)
#include <package/manager.h>

#include "support/package_world.h"

#include <common/cvt.h>
#include <loader/sis_fields.h>

#include <zlib.h>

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

constexpr u64 package_bytes = 200ull * 1000 * 1000;
constexpr int registry_files = 500;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Takes a copy because it sorts. The list must not be empty; with an even count the upper middle
// value is taken, for example index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Inflates the file's stored stream into one reused 2 MiB buffer.
double time_inflate(const std::string &path, u64 offset, u64 stored) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<unsigned char> chunk(8192), out(2 * 1024 * 1024);
    // The clock starts after the file is opened and the buffers are allocated, so those costs stay
    // out of the result; reading the stream is included.
    const auto start = clock_type::now();
    z_stream strm{};
    inflateInit(&strm);
    u64 left = stored;
    while (left > 0) {
        const auto want = static_cast<std::streamsize>(std::min<u64>(left, chunk.size()));
        in.read(reinterpret_cast<char *>(chunk.data()), want);
        left -= static_cast<u64>(want);
        strm.next_in = chunk.data();
        strm.avail_in = static_cast<uInt>(want);
        // One input chunk can expand to more than the output buffer holds, so inflate is called
        // until the chunk is used up. Each call overwrites the previous output, as only the time
        // matters.
        while (strm.avail_in > 0) {
            strm.next_out = out.data();
            strm.avail_out = static_cast<uInt>(out.size());
            if (inflate(&strm, Z_NO_FLUSH) == Z_STREAM_END) {
                // Leaves the inner loop only; the outer one ends when left reaches zero.
                break;
            }
        }
    }
    inflateEnd(&strm);
    return seconds_since(start);
}

void extraction(int runs) {
    test::package_world w;
    const std::string sis = w.host("data/big.sis");
    // Describes a package with a single file whose idx 0 refers to the single content entry under
    // data, with package_bytes put in as the pattern's number.
    const std::string model =
        "{\"controller\": {\"uid\": 3758101044, \"names\": [\"Big\"], \"langs\": [1], \"install_block\": "
        "{\"files\": [{\"target\": \"!:\\\\data\\\\big.bin\", \"idx\": 0}]}}, \"data\": [[{\"content\": "
        "{\"pattern\": " +
        std::to_string(package_bytes) + "}}]]}";
    if (!test::build_sis(model, sis)) {
        std::printf("extraction: python3 or the SIS builder is missing, skipped\n");
        return;
    }
    // Parsed once, outside the timing, to learn where the stored stream lies in the package. The
    // references below point into parsed, which therefore has to stay alive through the loop.
    auto parsed = loader::parse_sis(host_path(sis), false);
    const auto &unit = *parsed->data.data_units.fields.at(0);
    const auto &file = *static_cast<const loader::sis_data_unit &>(unit).data_unit.fields.at(0);
    const auto &raw = static_cast<const loader::sis_file_data &>(file).raw_data;
    std::vector<double> ours, zlib_only;
    for (int i = 0; i < runs; i++) {
        // A new world for each run keeps an earlier installation from turning the next into a
        // replacement. It is built before the clock starts.
        test::package_world fresh;
        const auto start = clock_type::now();
        const s32 result = fresh.reg->install_package(common::utf8_to_ucs2(sis), drive_e, {}, {}, true, false);
        ours.push_back(seconds_since(start));
        // A failed run ends the benchmark before any median is printed, so its time never reaches
        // the output.
        if (result != 0) {
            std::printf("extraction: the installation failed (%d)\n", result);
            return;
        }
        zlib_only.push_back(time_inflate(sis, raw.offset, raw.len - 12));
    }
    // The ratio compares a whole installation with bare inflating: 3 s against 2 s prints 1.50.
    std::printf("extraction of %llu deflated bytes: %.3f s; zlib inflate in process: %.3f s; ratio %.2f\n",
        static_cast<unsigned long long>(package_bytes), median(ours), median(zlib_only),
        median(ours) / median(zlib_only));
}

void registry_load(int runs) {
    test::package_world w;
    for (int i = 0; i < registry_files; i++) {
        package::object obj;
        // Gives each entry its own UID, from 0xE0000000 to 0xE00001F3, so the count check below
        // can expect one entry per file.
        obj.uid = 0xE0000000u + static_cast<u32>(i);
        obj.package_name = u"Package " + common::utf8_to_ucs2(std::to_string(i));
        obj.vendor_name = u"Vendor";
        obj.format_minor = 4;
        // Eight descriptions per package make 4000 in all. They are only records; the files they
        // name are not created here.
        for (int f = 0; f < 8; f++) {
            package::file_description d;
            d.target = guest_path(u"E:\\data\\pkg" + common::utf8_to_ucs2(std::to_string(i)) + u"\\file" +
                                  common::utf8_to_ucs2(std::to_string(f)) + u".dat");
            d.length = 1000;
            obj.file_descriptions.push_back(d);
        }
        w.reg->add_package(obj, nullptr);
    }
    // The paths are collected before timing, so the directory walk does not count towards the
    // plain reads.
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(w.host("c/sys/install/sisregistry"))) {
        if (e.is_regular_file()) {
            files.push_back(e.path().string());
        }
    }
    std::vector<double> ours, reads;
    for (int i = 0; i < runs; i++) {
        // A new registry over the same drives starts with no records in memory, so each run has to
        // load them from the files that w.reg stored.
        manager::package_registry fresh(&w.io, &w.conf, drive_c);
        auto start = clock_type::now();
        fresh.load_registries();
        ours.push_back(seconds_since(start));
        start = clock_type::now();
        std::size_t total = 0;
        for (const auto &path : files) {
            std::ifstream in(path, std::ios::binary);
            // Reads each file whole, as the baseline without any parsing. The sum of sizes is
            // checked below, so an empty read does not pass as a result.
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            total += bytes.size();
        }
        reads.push_back(seconds_since(start));
        // Timings are reported only if each run loaded all 500 entries; otherwise the counts are
        // printed instead.
        if (fresh.package_count() != static_cast<std::size_t>(registry_files) || total == 0) {
            std::printf("registry load: %zu of %d entries read\n", fresh.package_count(), registry_files);
            return;
        }
    }
    std::printf("load_registries of %d files: %.2f ms; reading the same bytes: %.2f ms; ratio %.2f\n", registry_files,
        median(ours) * 1e3, median(reads) * 1e3, median(ours) / median(reads));
}

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number becomes 0 in atoi and is raised to 1, which keeps the lists given
    // to median from being empty.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    registry_load(runs);
    extraction(runs);
    return 0;
}
