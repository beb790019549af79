#include <loader/sis_fields.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Both entry points over every input: the package reader and the bare
// controller reader, which reaches the controller without an inflate.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto stream = std::make_shared<tavrin::common::ro_buf_stream>(data, size);
    tavrin::loader::identify_sis_type(*stream);
    tavrin::loader::parse_sis(stream, false);
    tavrin::loader::parse_sis(stream, true);
    return 0;
}
