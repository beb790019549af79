#include <loader/sis_old.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavrin::common::ro_buf_stream stream(data, size);
    tavrin::loader::parse_sis_old(stream);
    // An expression on its own, as the installer's condition reader sees one.
    stream.seek(0, tavrin::common::seek_where::beg);
    tavrin::loader::parse_sis_old_expression(stream);
    return 0;
}
