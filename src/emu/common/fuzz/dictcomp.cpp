// Walking a dictionary-compressed bit string as the resource reader does.
#include <common/dictcomp.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Three bytes hold the parameters, so at least one is left as data.
    if (size < 4 || size > 8192) {
        return 0;
    }
    const s32 bits_per_index = data[0] % 33;
    const bool alt = data[1] & 1;
    // May lie beyond the end: one data byte gives an end_bit of 8, while first_bit goes up to 63.
    const s32 first_bit = data[2] % 64;
    std::vector<u8> buffer(data + 3, data + size);
    const s32 end_bit = static_cast<s32>(buffer.size() * 8);
    common::dictcomp d(buffer.data(), first_bit, end_bit, bits_per_index);
    std::vector<u8> out(512);
    s32 space = static_cast<s32>(out.size());
    while (d.current_bit() < d.end_bit()) {
        const s32 before = d.current_bit();
        // This path skips the progress check at the bottom, so the loop relies on the call itself
        // moving current_bit forward.
        if (d.index_of_current_directory_entry() >= 0) {
            continue;
        }
        d.calculate_decompress_size(alt, true);
        // Output is appended: once 100 bytes are written, space is 412 and the next read starts at
        // offset 100.
        const s32 n = d.read(out.data() + (out.size() - space), space, alt);
        if (n < 0) {
            break;
        }
        space -= n;
        // A read that succeeds must consume bits and stay within the end; without progress this
        // loop would never finish.
        if (d.current_bit() == before || d.current_bit() > d.end_bit()) {
            std::abort();
        }
    }
    return 0;
}
