/*
 * Parses arbitrary bytes as an E32 image, relocations included, and on success adds up the sizes
 * of its tables through a volatile so that those reads are kept.
 */
#include <loader/e32img.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::common::ro_buf_stream stream(data, size);
    const auto img = tavrin::loader::parse_e32img(&stream, true);
    if (img) {
        // Touch what the kernel would read.
        volatile std::size_t sum = img->data.size() + img->exports.size();
        for (const auto &b : img->import_blocks) {
            sum = sum + b.dll_name.size() + b.imports.size();
        }
        (void)sum;
    }
    return 0;
}
