// SIS v9 parsing: parse_sis over a package of 10,000 file descriptions,
// printed as a ratio to reading the same file's bytes in the same run.
#include <loader/sis_fields.h>

#include <common/path.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tavrin;

namespace {

using bytes = std::vector<u8>;

// Shifting by 0, 8, 16 and 24 puts the lowest byte first whatever the host's byte order:
// 0xE0000001 goes out as 01 00 00 E0.
void put32(bytes &b, u32 v) {
    for (int i = 0; i < 4; i++) {
        b.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

void put64(bytes &b, u64 v) {
    put32(b, static_cast<u32>(v));
    put32(b, static_cast<u32>(v >> 32));
}

void append(bytes &b, const bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}

// The length word counts the content alone, while the zero padding rounds the whole field up to a
// multiple of four. Five bytes of content make 4 + 4 + 5 = 13 bytes, padded to 16, with a stored
// length of 5.
bytes field(u32 type, const bytes &content, bool typed = true) {
    bytes b;
    if (typed) {
        put32(b, type);
    }
    put32(b, static_cast<u32>(content.size()));
    append(b, content);
    b.resize((b.size() + 3) & ~std::size_t{3}, 0);
    return b;
}

// Each char becomes one 16-bit unit with a zero high byte, which holds for ASCII text only.
bytes string(const std::string &text) {
    bytes units;
    for (const char c : text) {
        units.push_back(static_cast<u8>(c));
        units.push_back(0);
    }
    return field(1, units);
}

// Elements given as contents; each is written without its type word.
bytes array(u32 element_type, const std::vector<bytes> &elements) {
    bytes body;
    // The element type is stated once, ahead of the elements. An empty list still writes it, so
    // its body is four bytes long.
    put32(body, element_type);
    for (const auto &e : elements) {
        append(body, field(element_type, e, false));
    }
    return field(2, body);
}

bytes words(std::initializer_list<u32> values) {
    bytes b;
    for (const u32 v : values) {
        put32(b, v);
    }
    return b;
}

bytes make_package(int file_count) {
    std::vector<bytes> files, data;
    for (int i = 0; i < file_count; i++) {
        bytes des = string("!:\\private\\e0000001\\data\\file" + std::to_string(i) + ".dat");
        append(des, string("application/octet-stream"));
        bytes hash = words({1});
        // The fill is the low byte of the index, so file 256 repeats the bytes of file 0; it is
        // not a digest computed from the data.
        append(hash, field(37, bytes(20, static_cast<u8>(i))));
        append(des, field(25, hash));
        append(des, words({0, 0}));
        // Both lengths match the 16 bytes stored for this file below, and the index written after
        // them is the position of that data in `data`.
        put64(des, 16);
        put64(des, 16);
        put32(des, static_cast<u32>(i));
        files.push_back(des);
        bytes stored = words({0});
        put64(stored, 16);
        append(stored, bytes(16, static_cast<u8>(i)));
        data.push_back(field(3, stored));
    }
    bytes info = field(9, words({0xE0000001}));
    append(info, string("Vendor"));
    append(info, array(1, {bytes{'P', 0, 'k', 0, 'g', 0}}));
    append(info, array(1, {bytes{'V', 0}}));
    append(info, field(4, words({1, 0, 0})));
    bytes date_time = field(6, bytes{0xD8, 0x07, 1, 2});
    append(date_time, field(7, bytes{3, 4, 5}));
    append(info, field(8, date_time));
    // These two bytes go in bare, with no type or length; the enclosing field's padding restores
    // the alignment.
    info.push_back(0);
    info.push_back(0);
    bytes ctl = field(14, info);
    append(ctl, field(16, array(33, {})));
    append(ctl, field(15, array(11, {bytes{1, 0}})));
    bytes prerequisites = array(18, {});
    append(prerequisites, array(18, {}));
    append(ctl, field(17, prerequisites));
    append(ctl, field(19, array(20, {})));
    bytes block = array(24, files);
    append(block, array(13, {}));
    append(block, array(26, {}));
    append(ctl, field(28, block));
    append(ctl, field(40, words({0})));
    const bytes controller = field(13, ctl);

    // compress2 takes packed_size as the capacity of the buffer and replaces it with the length
    // written, so the buffer starts at the worst case and is cut afterwards.
    uLongf packed_size = compressBound(controller.size());
    bytes packed(packed_size);
    compress2(packed.data(), &packed_size, controller.data(), controller.size(), 6);
    packed.resize(packed_size);
    bytes compressed = words({1});
    // This is the controller's length before compression; the packed length follows from the
    // enclosing field's own length word.
    put64(compressed, controller.size());
    append(compressed, packed);
    bytes contents = field(3, compressed);
    // The file data stays outside the compressed controller, so only the descriptions pass through
    // zlib.
    append(contents, field(30, array(31, {array(32, data)})));
    bytes file = words({loader::sis_v9_uid1, 0, 0xE0000001, 0});
    append(file, field(12, contents));
    return file;
}

// The first call builds and writes the package, and later calls return the same path, so both
// benchmarks read one file. The process id in the name keeps simultaneous runs apart.
const std::string &sample_path() {
    static std::string path;
    if (path.empty()) {
        const bytes file = make_package(10000);
        path = (std::filesystem::temp_directory_path() / ("tavrin_sis_bench_" + std::to_string(::getpid()) + ".sis"))
                   .string();
        std::FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        std::printf("sample: %zu bytes\n", file.size());
    }
    return path;
}

void bm_parse_sis(benchmark::State &state) {
    // Fetching the path before the loop keeps the building of the package out of the measured
    // time.
    const host_path path(sample_path());
    for (auto _ : state) {
        auto contents = loader::parse_sis(path, false);
        // Without the count check, a parse that stopped early would pass for a fast one.
        if (!contents || contents->controller.install_block.files.fields.size() != 10000) {
            state.SkipWithError("the sample package was refused");
            return;
        }
        benchmark::DoNotOptimize(contents);
    }
}

void bm_read_bytes(benchmark::State &state) {
    const std::string &path = sample_path();
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        bytes all(static_cast<std::size_t>(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        std::fread(all.data(), 1, all.size(), f);
        std::fclose(f);
        benchmark::DoNotOptimize(all.data());
    }
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            // Aggregate rows and failed runs are left out, so a refused sample leaves no entry and
            // main prints no ratio.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
                // The accumulated time covers all iterations, so dividing gives seconds for one; a
                // repeated run replaces the earlier figure.
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("parse_sis_10000_files", bm_parse_sis)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read_same_bytes", bm_read_bytes)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The names must match those registered above; a benchmark filtered out on the command line is
    // simply not found.
    const auto s = reporter.seconds.find("parse_sis_10000_files");
    const auto q = reporter.seconds.find("read_same_bytes");
    if (s != reporter.seconds.end() && q != reporter.seconds.end() && q->second > 0) {
        std::printf("\nparse_sis of 10,000 file descriptions / reading the same bytes: %.2f\n", s->second / q->second);
    }
    std::filesystem::remove(sample_path());
    return 0;
}
