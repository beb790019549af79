// Bitmap run-length coding at every unit size, by stream and by buffer, and
// the compressor's output decoding back to its input.
#include <common/buffer.h>
#include <common/rle.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavrin;

namespace {

// Decodes the same bytes by both routes, each into its own buffer of exactly the given capacity.
// The results are not compared with each other; each route only has to stay within its room.
template <int N>
void decode(const u8 *src, std::size_t size, u64 capacity) {
    {
        std::vector<u8> out(capacity);
        // Goes in as the room and comes back as the number of bytes produced.
        u64 produced = capacity;
        common::decompress_rle_fast_route<N>(src, size, out.data(), produced);
        if (produced > capacity) {
            std::abort();
        }
        u64 measured = capacity;
        // The same route with no destination; it only has to return.
        common::decompress_rle_fast_route<N>(src, size, nullptr, measured);
    }
    {
        std::vector<u8> out(capacity);
        common::ro_buf_stream in(src, size);
        common::wo_buf_stream dst(out.data(), capacity);
        common::decompress_rle<N>(&in, &dst);
        if (dst.tell() > capacity) {
            std::abort();
        }
    }
}

// Measures, writes and decodes in turn. The size from the first pass sets the buffer for the
// second, so the two must agree exactly.
template <int N>
void round_trip(const u8 *src, std::size_t size) {
    constexpr std::size_t u = N / 8;
    // Drops a trailing partial unit: 8 bytes at 24 bits have u = 3, and 8 - 8 % 3 leaves 6.
    const std::size_t whole = size - size % u;
    common::ro_buf_stream measure(src, whole);
    u64 packed_size = 0;
    if (!common::compress_rle<N>(&measure, nullptr, packed_size)) {
        std::abort();
    }
    std::vector<u8> packed(packed_size);
    // A new stream, since measuring has already consumed the first one.
    common::ro_buf_stream in(src, whole);
    common::wo_buf_stream dst(packed.data(), packed.size());
    u64 written = 0;
    common::compress_rle<N>(&in, &dst, written);
    if (written != packed_size) {
        std::abort();
    }
    std::vector<u8> back(whole);
    u64 produced = whole;
    common::decompress_rle_fast_route<N>(packed.data(), packed.size(), back.data(), produced);
    // An empty input skips memcmp, as the data pointer of an empty vector may be null.
    if (produced != whole || (whole && std::memcmp(back.data(), src, whole) != 0)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // An even number from 0 to 131070: bytes 0x10 and 0x01 give 0x0110 = 272, so 544 bytes.
    const u64 capacity = (data[1] | (data[2] << 8)) * 2u;
    const u8 *src = data + 3;
    const std::size_t n = size - 3;
    switch (data[0] % 5) {
    case 0:
        decode<8>(src, n, capacity);
        round_trip<8>(src, n);
        break;
    // Decoding only: round_trip takes N / 8 as its unit, which for 12 would come out as 1 byte.
    case 1:
        decode<12>(src, n, capacity);
        break;
    case 2:
        decode<16>(src, n, capacity);
        round_trip<16>(src, n);
        break;
    case 3:
        decode<24>(src, n, capacity);
        round_trip<24>(src, n);
        break;
    default:
        decode<32>(src, n, capacity);
        round_trip<32>(src, n);
        break;
    }
    return 0;
}
