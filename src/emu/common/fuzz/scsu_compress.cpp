// The SCSU compressor: measuring agrees with writing, a short room only cuts
// the output, and the expander gives the text back.
#include <common/scsu.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > (1u << 16)) {
        return 0;
    }
    const std::vector<u8> text(data + 1, data + size);
    const s32 text_size = static_cast<s32>(text.size());
    s32 in_size = text_size;

    common::unicode_compressor measure;
    const s32 need = measure.compress(text.data(), in_size, nullptr, 1 << 20);
    std::vector<u8> packed(static_cast<std::size_t>(need));
    common::unicode_compressor comp;
    if (comp.compress(text.data(), in_size, packed.data(), need) != need || in_size != text_size) {
        std::abort();
    }

    // A room cut short gives a prefix of the whole output.
    const s32 room = need ? data[0] % (need + 1) : 0;
    std::vector<u8> part(static_cast<std::size_t>(room));
    common::unicode_compressor cut;
    const s32 got = cut.compress(text.data(), in_size, part.data(), room);
    if (got > room || (got && std::memcmp(part.data(), packed.data(), static_cast<std::size_t>(got)) != 0)) {
        std::abort();
    }

    const std::size_t whole = text.size() & ~std::size_t{1};
    std::vector<u8> back(whole);
    common::unicode_expander exp;
    s32 consumed = need;
    const s32 expanded = exp.expand(packed.data(), consumed, back.data(), static_cast<s32>(whole));
    if (expanded != static_cast<s32>(whole) || consumed != need ||
        (whole && std::memcmp(back.data(), text.data(), whole) != 0)) {
        std::abort();
    }
    return 0;
}
