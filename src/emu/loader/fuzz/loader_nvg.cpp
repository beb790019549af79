#include <loader/nvg.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Converts the input as it says it is and then as each form regardless of
// its encoding bits, with and without a wanted size, so both converters see
// every input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::loader::nvg_options options{32, 24, size > 0 ? data[size - 1] & 3 : 0};
    for (tavrin::loader::nvg_options *wanted : {static_cast<tavrin::loader::nvg_options *>(nullptr), &options}) {
        std::vector<tavrin::loader::nvg_convert_error_description> errors;
        {
            tavrin::common::ro_buf_stream in(data, size);
            tavrin::common::wo_growable_buf_stream out;
            tavrin::loader::convert_nvg_to_svg(in, out, errors, wanted);
        }
        {
            tavrin::common::ro_buf_stream in(data, size);
            tavrin::common::wo_growable_buf_stream out;
            tavrin::loader::convert_nvg_commands_to_svg(in, out, errors, wanted);
        }
        {
            tavrin::common::ro_buf_stream in(data, size);
            tavrin::common::wo_growable_buf_stream out;
            tavrin::loader::convert_nvg_tlv_to_svg(in, out, errors, wanted);
        }
    }
    tavrin::common::ro_buf_stream in(data, size);
    tavrin::loader::nvg_declared_size(in);
    return 0;
}
