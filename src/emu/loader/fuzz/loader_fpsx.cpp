// Reads arbitrary bytes as an FPSX file and measures the images it carries.
#include <loader/fpsx.h>
#include <loader/fpsx_images.h>

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrin;
    common::ro_buf_stream stream(data, size);
    const auto head = loader::firmware::read_fpsx_header(stream);
    if (!head) {
        return 0;
    }
    common::wo_buf_stream count(nullptr, ~u64{0});
    loader::firmware::write_core_image(*head, stream, count);
    loader::firmware::write_partition_image(*head, stream, count);
    if (count.tell() > 2 * static_cast<u64>(size)) {
        __builtin_trap(); // the images are made of the file's own bytes
    }
    return 0;
}
