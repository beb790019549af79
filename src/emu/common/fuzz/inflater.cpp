// The Symbian inflater: code-length table set-up, then reading and skipping.
#include <common/deflate.h>

#include <cstdint>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    std::vector<u8> stream(data, data + size);
    flate::bit_input bits(stream.data(), static_cast<s32>(stream.size() * 8), 0);
    flate::inflater inf(bits);
    inf.init();
    std::vector<u8> out(20000);
    // Bounded request: a stream cut short decodes zero bits until it is met.
    for (int pass = 0; pass < 4 && !inf.read_past_end(); pass++) {
        if (inf.read(out.data(), out.size()) == 0) {
            break;
        }
        inf.skip(5000);
    }
    return 0;
}
