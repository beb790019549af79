#include <loader/mif.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Parses the table and converts each icon as the icon server would: measure,
// allocate only a size above zero, read, convert into memory. The input is
// also tried as one icon's data, so gzip members get reached directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    {
        tavrin::common::wo_growable_buf_stream out;
        tavrin::loader::convert_mif_icon_to_svg(data, size, out, nullptr);
    }
    tavrin::common::ro_buf_stream stream(data, size);
    tavrin::loader::mif_file reader(&stream);
    if (!reader.do_parse()) {
        return 0;
    }
    for (std::size_t i = 0; i < reader.entries().size() && i < 64; i++) {
        int length = 0;
        if (!reader.read_mif_entry(i, nullptr, length) || length <= 0 || length > (1 << 22)) {
            continue;
        }
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
        reader.read_mif_entry(i, buffer.data(), length);
        tavrin::common::wo_growable_buf_stream out;
        tavrin::loader::convert_mif_icon_to_svg(buffer.data(), static_cast<std::size_t>(length), out, nullptr);
    }
    return 0;
}
