// The skin file reader over a 2 MB skin of bitmap definitions, beside
// reading the same file once into memory; the import of 4,000 definitions
// into the skin chunk with 20-byte records (a linear look-up per record, by
// design of the guest layout) and with 24-byte hashed ones, beside inserting
// the same keys into a std::unordered_map. Printed as ratios to the peers.
#include <services/ui/skin/chunk.h>
#include <services/ui/skin/skn.h>

#include <common/buffer.h>
#include <common/path.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tavrin;

namespace {

// Appends value lowest byte first, so put(defs, 48, 4) adds the bytes 48, 0, 0, 0.
void put(std::vector<u8> &out, u64 value, int width) {
    for (int i = 0; i < width; i++) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// A master chunk holding one class chunk of `count` bitmap definitions.
std::vector<u8> bitmap_skin(u32 count) {
    // Each pass appends 48 bytes, the size its own first field declares. A field added or widened
    // here changes that 48 too, as well as the divisor in main that sizes the 2 MB file.
    std::vector<u8> defs;
    for (u32 i = 0; i < count; i++) {
        put(defs, 48, 4);
        put(defs, 4, 2);
        put(defs, 0, 2);
        // Differs in each definition, so no two carry the same pair of this and the next value.
        put(defs, 0x10000000 + i, 4);
        put(defs, i % 7, 4);
        put(defs, 1, 4);
        put(defs, i, 4);
        put(defs, 0xFFFFFFFF, 4);
        put(defs, 0, 4);
        put(defs, 0, 2);
        put(defs, 1, 2);
        put(defs, 0, 12);
    }
    std::vector<u8> file;
    // Both sizes count their own headers: 42 bytes for the outer chunk (4 + 2 + 32 + 4) and 13 for
    // the class chunk (4 + 2 + 3 + 4). With 4,000 definitions that is 192,055 here and 192,013
    // below.
    put(file, 42 + 13 + defs.size(), 4);
    put(file, 0, 2);
    put(file, 0, 32);
    put(file, 1, 4);
    put(file, 13 + defs.size(), 4);
    put(file, 3, 2);
    put(file, 0, 3);
    put(file, count, 4);
    file.insert(file.end(), defs.begin(), defs.end());
    return file;
}

// Wall-clock mean over runs, which must be above zero. Whatever f builds and destroys is inside
// the measured time.
template <typename F>
double seconds_per_run(int runs, F &&f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; i++) {
        f();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

// Volatile, so the writes have to happen and the timed work feeding them cannot be dropped as
// unused.
volatile std::size_t sink = 0;

} // namespace

int main() {
    const auto path = std::filesystem::temp_directory_path() / "tavrin_skin_bench.skn";
    {
        // Rounds down to 43,690 definitions, a file of 2,097,175 bytes. The stream below is a
        // temporary, closed at the end of its statement, so the data is written out before the
        // first timed run opens the path.
        const auto bytes = bitmap_skin(2 * 1024 * 1024 / 48);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    const host_path file(path.string());
    const double parse = seconds_per_run(20, [&] {
        common::ro_std_file_stream stream(file);
        epoc::skn_file skin(&stream, epoc::skn_server_platform, epoc::skn_any_language);
        sink = sink + skin.bitmaps.size();
    });
    // Opening the file is in both figures; this one also pays for allocating and zeroing the
    // buffer.
    const double read = seconds_per_run(20, [&] {
        common::ro_std_file_stream stream(file);
        std::vector<u8> bytes(stream.size());
        sink = sink + stream.read(bytes.data(), bytes.size());
    });
    std::filesystem::remove(path);
    std::printf("skn parse of a 2 MB skin: %.2f ms, one read into memory %.2f ms, ratio %.2f\n", parse * 1e3,
        read * 1e3, parse / read);

    const std::vector<u8> small = bitmap_skin(4000);
    epoc::skn_file skin(small, epoc::skn_server_platform, epoc::skn_any_language);
    std::vector<u8> memory(epoc::akn_skin_chunk_size);
    // The map starts empty and unreserved in each run, so its rehashing as it grows is part of the
    // peer's time.
    const double map_insert = seconds_per_run(50, [&] {
        std::unordered_map<u64, u32> map;
        for (const auto &[key, bmp] : skin.bitmaps) {
            map.emplace(key, bmp.bmp_idx);
        }
        sink = sink + map.size();
    });
    for (const u32 flags : {0u, epoc::akn_skin_chunk_flag_hashed}) {
        // The unhashed layout gets 5 runs instead of 50: with a linear look-up per record, its
        // cost grows with the square of the count.
        const double import = seconds_per_run(flags ? 50 : 5, [&] {
            epoc::akn_skin_chunk_maintainer chunk(memory.data(), memory.size(), epoc::akn_skin_chunk_granularity,
                flags);
            chunk.import(skin, u"c:\\resource\\skins\\");
            sink = sink + static_cast<std::size_t>(chunk.get_area_current_size(epoc::item_def_area_base));
        });
        std::printf("import of 4,000 definitions, %u-byte records: %.3f ms, std::unordered_map insertion %.3f ms, "
                    "ratio %.1f%s\n",
            flags ? 24u : 20u, import * 1e3, map_insert * 1e3, import / map_insert,
            flags ? "" : " (linear look-up by design)");
    }
    return 0;
}
