// One byte-pair page with an output limit taken from the input; and the
// test compressor's pages decoding back to their input.
#include <common/bytepair.h>

#include "support/bytepair_encoder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const u32 limit = (data[0] | (data[1] << 8)) % 5000;
    std::vector<u8> page(data + 2, data + size); // exact size: a read past it is caught
    std::vector<u8> out(limit);
    const s32 got = common::bytepair_decompress(out.data(), limit, page.data(), static_cast<u32>(page.size()));
    if (got > static_cast<s32>(limit) || (got < 0 && got != common::bytepair_corrupt)) {
        std::abort();
    }

    // Every other input also goes through the test compressor and back.
    if ((data[0] & 1) && page.size() <= 1024) { // the compressor is slow
        test::bytepair_options options;
        options.max_tokens = data[1];
        options.allow_escapes = data[0] & 2;
        const auto packed = test::bytepair_compress_page(page.data(), page.size(), options);
        std::vector<u8> back(page.size());
        const s32 n = common::bytepair_decompress(back.data(), static_cast<u32>(back.size()), packed.data(),
                                                  static_cast<u32>(packed.size()));
        if (n != static_cast<s32>(page.size()) || (n && std::memcmp(back.data(), page.data(), page.size()) != 0)) {
            std::abort();
        }
    }
    return 0;
}
