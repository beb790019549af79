#include <common/buffer.h>
#include <common/rle.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavrin::common {

namespace {
constexpr u64 max_item_units = 128;

// Fills `total` bytes at dest with copies of the unit already at dest.
void fill_units(u8 *dest, u64 unit, u64 total) {
    if (unit == 1) {
        std::memset(dest, dest[0], total);
        return;
    }
    u64 filled = std::min(unit, total);
    while (filled < total) {
        const u64 chunk = std::min(filled, total - filled);
        std::memcpy(dest + filled, dest, chunk);
        filled += chunk;
    }
}

bool has_room(wo_stream *dest) {
    return !dest || dest->left() > 0;
}
} // namespace

template <int N>
bool compress_rle(ro_stream *source, wo_stream *dest, u64 &size) {
    static_assert(N == 8 || N == 16 || N == 24 || N == 32);
    constexpr u64 u = N / 8;
    size = 0;

    std::vector<u8> data(source->left());
    data.resize(source->read(data.data(), data.size()));
    const u64 units = data.size() / u;
    const u8 *at = data.data();
    auto same = [&](u64 a, u64 b) { return std::memcmp(at + a * u, at + b * u, u) == 0; };
    auto emit = [&](const void *bytes, u64 count) {
        if (dest) {
            dest->write(bytes, count);
        }
        size += count;
    };

    u64 p = 0;
    while (p < units && has_room(dest)) {
        if (p + 1 < units && same(p, p + 1)) {
            u64 end = p + 2;
            while (end < units && same(end, p)) {
                end++;
            }
            for (u64 left = end - p; left > 0 && has_room(dest);) {
                const u64 count = std::min(left, max_item_units);
                const u8 control = static_cast<u8>(count - 1);
                emit(&control, 1);
                emit(at + p * u, u);
                left -= count;
            }
            p = end;
            continue;
        }
        // A literal run stops before a unit equal to its predecessor, except
        // that the source's last unit always joins it.
        u64 end = std::min(p + 2, units);
        while (end < units) {
            if (end + 1 != units && same(end, end - 1)) {
                break;
            }
            end++;
        }
        for (u64 q = p; q < end && has_room(dest);) {
            const u64 count = std::min(end - q, max_item_units);
            const u8 control = static_cast<u8>(-static_cast<s32>(count));
            emit(&control, 1);
            emit(at + q * u, count * u);
            q += count;
        }
        p = end;
    }
    return data.size() % u == 0;
}

template <int N>
void decompress_rle(ro_stream *source, wo_stream *dest) {
    if constexpr (N == 12) {
        while (dest->left() > 0 && source->left() > 0) {
            u8 word[2];
            if (source->read(word, 2) != 2) {
                return;
            }
            const u16 value = static_cast<u16>(word[0] | (word[1] << 8));
            const u8 pixel[2] = {static_cast<u8>(value & 0xFF), static_cast<u8>((value >> 8) & 0x0F)};
            for (int i = 0; i <= (value >> 12) && dest->left() > 0; i++) {
                dest->write(pixel, 2);
            }
        }
    } else {
        static_assert(N == 8 || N == 16 || N == 24 || N == 32);
        constexpr u64 u = N / 8;
        u8 buffer[max_item_units * u];
        while (dest->left() > 0 && source->left() > 0) {
            s8 control = 0;
            if (source->read(&control, 1) != 1) {
                return;
            }
            const u64 room = dest->left();
            if (control < 0) {
                const u64 want = std::min<u64>(static_cast<u64>(-control) * u, room);
                const u64 got = source->read(buffer, want);
                dest->write(buffer, got);
                continue;
            }
            if (source->read(buffer, u) != u) {
                return; // no unit to repeat
            }
            const u64 total = (static_cast<u64>(control) + 1) * u;
            fill_units(buffer, u, total);
            dest->write(buffer, std::min(total, room));
        }
    }
}

template <int N>
void decompress_rle_fast_route(const u8 *source, u64 source_size, u8 *dest, u64 &dest_size) {
    const u64 capacity = dest_size;
    u64 produced = 0;
    if constexpr (N == 12) {
        const u64 cap_words = capacity / 2;
        const u8 *in = source;
        const u8 *const in_end = source + (source_size & ~u64{1});
        u64 words = 0;
        while (in < in_end && (!dest || words < cap_words)) {
            const u16 value = static_cast<u16>(in[0] | (in[1] << 8));
            in += 2;
            const u64 count = (value >> 12) + 1u;
            if (!dest) {
                words += std::min(count, cap_words);
                continue;
            }
            const u64 n = std::min(count, cap_words - words);
            const u8 lo = static_cast<u8>(value & 0xFF);
            const u8 hi = static_cast<u8>((value >> 8) & 0x0F);
            u8 *out = dest + words * 2;
            for (u64 i = 0; i < n; i++) {
                out[2 * i] = lo;
                out[2 * i + 1] = hi;
            }
            words += n;
        }
        produced = words * 2;
    } else {
        static_assert(N == 8 || N == 16 || N == 24 || N == 32);
        constexpr u64 u = N / 8;
        const u8 *in = source;
        const u8 *const in_end = source + source_size;
        while (in < in_end && (!dest || produced < capacity)) {
            const s8 control = static_cast<s8>(*in++);
            if (control < 0) {
                const u64 item = std::min<u64>(static_cast<u64>(-control) * u, static_cast<u64>(in_end - in));
                if (!dest) {
                    produced += std::min(item, capacity);
                    in += item;
                    continue;
                }
                const u64 take = std::min(item, capacity - produced);
                std::memcpy(dest + produced, in, take);
                produced += take;
                in += take;
                continue;
            }
            if (static_cast<u64>(in_end - in) < u) {
                break; // no unit to repeat
            }
            const u64 count = static_cast<u64>(control) + 1;
            if (!dest) {
                produced += std::min(count * u, capacity);
                in += u;
                continue;
            }
            const u64 n = std::min(count, (capacity - produced) / u);
            if (n > 0) {
                std::memcpy(dest + produced, in, u);
                fill_units(dest + produced, u, n * u);
            }
            produced += n * u;
            in += u;
        }
    }
    dest_size = produced;
}

template bool compress_rle<8>(ro_stream *, wo_stream *, u64 &);
template bool compress_rle<16>(ro_stream *, wo_stream *, u64 &);
template bool compress_rle<24>(ro_stream *, wo_stream *, u64 &);
template bool compress_rle<32>(ro_stream *, wo_stream *, u64 &);

template void decompress_rle<8>(ro_stream *, wo_stream *);
template void decompress_rle<12>(ro_stream *, wo_stream *);
template void decompress_rle<16>(ro_stream *, wo_stream *);
template void decompress_rle<24>(ro_stream *, wo_stream *);
template void decompress_rle<32>(ro_stream *, wo_stream *);

template void decompress_rle_fast_route<8>(const u8 *, u64, u8 *, u64 &);
template void decompress_rle_fast_route<12>(const u8 *, u64, u8 *, u64 &);
template void decompress_rle_fast_route<16>(const u8 *, u64, u8 *, u64 &);
template void decompress_rle_fast_route<24>(const u8 *, u64, u8 *, u64 &);
template void decompress_rle_fast_route<32>(const u8 *, u64, u8 *, u64 &);

} // namespace tavrin::common
