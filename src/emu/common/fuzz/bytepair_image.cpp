// A paged byte-pair image read through a stream.
#include <common/buffer.h>
#include <common/bytepair.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const u64 room = (data[0] | (data[1] << 8)) * 4u;
    common::ro_buf_stream in(data + 2, size - 2);
    common::ibytepair_stream reader(&in);
    std::vector<char> out(room);
    const s32 got = reader.read_pages(out.data(), room);
    if (got > static_cast<s64>(room)) {
        std::abort();
    }
    // A second image may follow where the first ended.
    reader.read_pages(out.data(), room);

    common::ro_buf_stream again(data + 2, size - 2);
    common::ibytepair_stream offsets(&again);
    offsets.page_offsets(0);
    return 0;
}
