// Reads arbitrary bytes as a compiled skin file and imports the result
// into a skin chunk.
#include <services/ui/skin/chunk.h>
#include <services/ui/skin/skn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::vector<u8> bytes(data, data + size);
    epoc::skn_file file(bytes, epoc::skn_server_platform, size > 0 ? data[0] : epoc::skn_any_language);
    // Every stored definition came from at least its header's bytes.
    const std::size_t defs =
        file.bitmaps.size() + file.color_tables.size() + file.image_tables.size() + file.bitmap_anims.size();
    if (defs * 6 > size || file.effect_queues.size() * 6 > size) {
        std::abort();
    }
    static std::vector<u8> memory(epoc::akn_skin_chunk_size);
    std::fill(memory.begin(), memory.end(), 0);
    epoc::akn_skin_chunk_maintainer chunk(memory.data(), memory.size(), epoc::akn_skin_chunk_granularity,
        epoc::akn_skin_chunk_flag_hashed);
    chunk.import(file, u"c:\\resource\\skins\\");
    for (const auto area : {epoc::item_def_area_base, epoc::data_area_base, epoc::filename_area_base}) {
        if (chunk.get_area_current_size(area) > chunk.get_area_size(area)) {
            std::abort();
        }
    }
    return 0;
}
