#include <loader/romimg.h>

#include "support/image_builder.h"

#include <common/buffer.h>

#include <cstddef>
#include <cstdint>

// The first byte picks the OS version and whether a short header is allowed;
// the rest is both the image stream and guest memory mapped at the code
// address the image names (its word at offset 20).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    data++;
    size--;
    const auto ver = (mode & 1) ? tavrin::epocver::epoc94 : tavrin::epocver::epoc80;
    tavrin::u32 base = 0x80000000;
    if (size >= 24) {
        base = static_cast<tavrin::u32>(data[20] | (data[21] << 8) | (data[22] << 16)) |
               (static_cast<tavrin::u32>(data[23]) << 24);
    }
    tavrin::test::fake_memory mem(base, tavrin::test::bytes(data, data + size / 2));
    tavrin::common::ro_buf_stream stream(data, size);
    tavrin::loader::parse_romimg(&stream, (mode & 4) ? nullptr : &mem, ver, (mode & 2) != 0);
    return 0;
}
