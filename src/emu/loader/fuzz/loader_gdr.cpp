#include <loader/gdr.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

// Reads a whole store, then walks every glyph through its own metric, so a
// metric pointer left dangling by the sort or a short glyph shows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::common::ro_buf_stream stream(data, size);
    tavrin::loader::gdr::file_store store;
    if (!tavrin::loader::gdr::parse_store(&stream, store)) {
        return 0;
    }
    volatile unsigned sink = 0;
    unsigned sum = 0;
    for (const auto &face : store.typefaces) {
        for (const auto *bitmap : face.font_bitmaps) {
            for (const auto &section : bitmap->code_sections) {
                for (const auto &ch : section.chars) {
                    sum += static_cast<unsigned>(ch.metric->height + ch.metric->advance);
                    for (const auto word : ch.data) {
                        sum += word;
                    }
                }
            }
        }
    }
    sink = sum;
    return 0;
}
