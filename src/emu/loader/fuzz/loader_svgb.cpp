#include <loader/svgb.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Converts the input twice: into a growing buffer, and into one of 64 bytes
// so that the paths of a failed write run too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<tavrin::loader::svgb_convert_error_description> errors;
    {
        tavrin::common::ro_buf_stream in(data, size);
        tavrin::common::wo_growable_buf_stream out;
        tavrin::loader::convert_svgb_to_svg(in, out, errors);
    }
    {
        tavrin::common::ro_buf_stream in(data, size);
        std::uint8_t small[64];
        tavrin::common::wo_buf_stream out(small, sizeof(small));
        tavrin::loader::convert_svgb_to_svg(in, out, errors);
    }
    return 0;
}
