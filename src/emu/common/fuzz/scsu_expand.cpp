// The SCSU expander over arbitrary bytes, with an output room from the input.
#include <common/scsu.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > (1u << 16)) {
        return 0;
    }
    // From 0 to 4080 bytes in steps of 16, so a first byte of 3 gives 48. Zero leaves the expander
    // no room at all.
    const s32 room = data[0] * 16;
    std::vector<u8> in(data + 1, data + size);
    std::vector<u8> out(static_cast<std::size_t>(room));
    common::unicode_expander exp;
    // Goes in as the bytes available and comes back as the bytes used, so the check below bounds
    // it by the input size.
    s32 consumed = static_cast<s32>(in.size());
    const s32 written = exp.expand(in.data(), consumed, out.data(), room);
    if (written < 0 || written > room || consumed < 0 || consumed > static_cast<s32>(in.size())) {
        std::abort();
    }
    return 0;
}
