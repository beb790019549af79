#include <common/buffer.h>
#include <common/bytepair.h>
#include <common/log.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

namespace tavrin::common {

namespace {
// Expansions of up to slot_size bytes are kept whole, so that the main loop
// writes any such byte with one fixed-size copy.
constexpr int slot_size = 32;
constexpr u32 length_cap = 0x1000000; // longer than any page; stops overflow
// The length of a token whose expansion never ends or meets the escape byte;
// any sum that holds it is at least as large.
constexpr u32 damaged = 0x40000000;

// What a byte that stands for itself writes, shared by every page; laid out
// like a token's slot below.
struct identity_slots {
    alignas(64) u8 slot[256][2 * slot_size] = {};
    constexpr identity_slots() {
        for (int b = 0; b < 256; b++) {
            slot[b][slot_size] = static_cast<u8>(b);
        }
    }
};
constexpr identity_slots identity;

struct identity_pointers {
    const u8 *source[256] = {};
    constexpr identity_pointers() {
        for (int b = 0; b < 256; b++) {
            source[b] = identity.slot[b] + slot_size;
        }
    }
};
constexpr identity_pointers identity_sources;

// Eight bytes for each value of a bitmap byte: 1 where its bit is set.
struct bit_bytes {
    u64 spread[256] = {};
    constexpr bit_bytes() {
        for (int v = 0; v < 256; v++) {
            for (int i = 0; i < 8; i++) {
                spread[v] |= static_cast<u64>((v >> i) & 1) << (8 * i);
            }
        }
    }
};
constexpr bit_bytes bits_as_bytes;

// What each byte value of one page writes: slot_size bytes at source[b], of
// which the first length[b] (when at most slot_size) are its expansion and
// the rest are written and then overwritten. A slot is a zeroed half, then
// the expansion padded with zeros: see join_slots.
struct page_table {
    u8 first[256];
    u8 second[256];
    u8 state[256];    // depth-first builds only: 0 not yet seen, 1 on the path, 2 done
    u32 length[256];  // expansion length, at most length_cap, or damaged (the escape's too)
    const u8 *source[256];
    alignas(64) u8 slot[256][2 * slot_size];
};

// Slots move in pieces of `width` bytes: 16 in plain code, 32 where the
// code is built for AVX2.
template <int width>
using slot_piece [[gnu::vector_size(width)]] = u8;

template <int width>
[[gnu::always_inline]] inline void copy_slot(u8 *dst, const u8 *src) {
    for (int i = 0; i < slot_size; i += width) {
        slot_piece<width> v;
        std::memcpy(&v, src + i, width);
        std::memcpy(dst + i, &v, width);
    }
}

// dst = a followed by b, where a holds `shift` bytes and both fit in a slot.
// Slots are zero past their expansion and behind a zeroed half, so b read
// from `shift` bytes before it is b moved into place; dst is written with
// stores that a token built from it next reads back whole (a join by two
// overlapping copies made those reads wait).
template <int width>
[[gnu::always_inline]] inline void join_slots(u8 *dst, const u8 *a, const u8 *b, u32 shift) {
    const slot_piece<width> zero = {};
    for (int i = 0; i < slot_size; i += width) {
        std::memcpy(dst - slot_size + i, &zero, width);
    }
    for (int i = 0; i < slot_size; i += width) {
        slot_piece<width> v;
        slot_piece<width> moved;
        std::memcpy(&v, a + i, width);
        std::memcpy(&moved, b - shift + i, width);
        v |= moved;
        std::memcpy(dst + i, &v, width);
    }
}

// Exactly len (at most a slot) bytes, without a call or a string move.
void copy_short(u8 *dst, const u8 *src, std::size_t len) {
    if (len >= 16) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + len - 16, src + len - 16, 16);
    } else if (len >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + len - 8, src + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + len - 4, src + len - 4, 4);
    } else {
        for (std::size_t i = 0; i < len; i++) {
            dst[i] = src[i];
        }
    }
}

// Sets a token whose parts are both finished (`loop`: one of them is still
// on the path being built): its length, and its expansion when short.
template <int width>
[[gnu::always_inline]] inline void finish(page_table &t, u8 token, u8 a, u8 b, bool loop) {
    const u32 la = t.length[a];
    const u32 sum = la + t.length[b];
    const u32 total = loop || sum >= damaged ? damaged : std::min(sum, length_cap);
    t.length[token] = total;
    if (total > static_cast<u32>(slot_size)) {
        return;
    }
    u8 *const dst = t.slot[token] + slot_size;
    join_slots<width>(dst, t.source[a], t.source[b], la);
    t.source[token] = dst;
}

// Finishes every listed token of state 0 after the bytes it holds (depth
// first, explicit stack). Every other value is done: a literal of length 1,
// a token already built, or the escape, damaged.
void build_expansions(page_table &t, const u8 *tokens, u32 count) {
    u8 stack[256];
    for (u32 r = 0; r < count; r++) {
        const u8 root = tokens[r];
        if (t.state[root] != 0) {
            continue;
        }
        const u8 left = t.first[root];
        const u8 right = t.second[root];
        if (t.state[left] == 2 && t.state[right] == 2) {
            finish<16>(t, root, left, right, false); // tables usually list a token after its parts
            t.state[root] = 2;
            continue;
        }
        int sp = 0;
        stack[sp++] = root;
        t.state[root] = 1;
        while (sp > 0) {
            const u8 top = stack[sp - 1];
            const u8 a = t.first[top];
            if (t.state[a] == 0) {
                t.state[a] = 1;
                stack[sp++] = a; // at most 256 tokens are ever on the path
                continue;
            }
            const u8 b = t.second[top];
            if (t.state[b] == 0) {
                t.state[b] = 1;
                stack[sp++] = b;
                continue;
            }
            finish<16>(t, top, a, b, t.state[a] == 1 || t.state[b] == 1);
            t.state[top] = 2;
            sp--;
        }
    }
}

// Writes a token longer than a slot, piece by piece, up to out_end. With
// `exact` false a piece may write a whole slot while there is room for one.
template <bool exact>
u8 *write_long(const page_table &t, u8 token, u8 *out, u8 *const out_end) {
    // The token reaches no loop, so a path through it is at most 255 deep.
    u8 stack[256];
    int sp = 0;
    u8 b = token;
    for (;;) {
        while (t.length[b] > static_cast<u32>(slot_size)) {
            stack[sp++] = t.second[b];
            b = t.first[b];
        }
        const std::size_t room = static_cast<std::size_t>(out_end - out);
        if (!exact && room >= static_cast<std::size_t>(slot_size)) {
            std::memcpy(out, t.source[b], slot_size);
            out += t.length[b];
        } else {
            const std::size_t len = std::min<std::size_t>(t.length[b], room);
            copy_short(out, t.source[b], len);
            out += len;
        }
        if (out == out_end || sp == 0) {
            return out;
        }
        b = stack[--sp];
    }
}
} // namespace

namespace {
template <int width>
[[gnu::always_inline]] inline s32 decompress_page(void *dest, u32 dest_size, const void *src, u32 src_size) {
    const u8 *in = static_cast<const u8 *>(src);
    const u8 *const in_end = in + src_size;
    u8 *out = static_cast<u8 *>(dest);
    u8 *const out_begin = out;
    u8 *const out_end = out + dest_size;
    if (src_size == 0 || dest_size == 0) {
        return 0;
    }

    const u32 n = *in++;
    if (n == 0) {
        const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(in_end - in), dest_size);
        std::memcpy(out, in, len);
        return static_cast<s32>(len);
    }
    if (in == in_end) {
        return bytepair_corrupt;
    }

    page_table t;
    std::iota(t.first, t.first + 256, 0);
    std::fill(t.length, t.length + 256, 1u);
    std::memcpy(t.source, identity_sources.source, sizeof(t.source));

    const int esc = *in++;
    t.first[esc] = static_cast<u8>(~esc);
    // The escape byte is never a token, and a pair that holds it is damaged.
    t.length[esc] = damaged;
    u8 tokens[256]; // left to the depth-first build
    u32 token_count = 0;
    if (n < 32) {
        if (static_cast<u32>(in_end - in) < 3 * n) {
            return bytepair_corrupt;
        }
        for (u32 i = 0; i < n; i++, in += 3) {
            t.first[in[0]] = in[1];
            t.second[in[0]] = in[2];
            tokens[token_count++] = in[0];
        }
        std::memset(t.state, 2, sizeof(t.state));
        for (u32 i = 0; i < n; i++) {
            const u8 b = tokens[i];
            t.state[b] = t.first[b] != b ? 0 : 2; // the last triple of a token counts
        }
        t.state[esc] = 2;
    } else {
        if (in_end - in < 32) {
            return bytepair_corrupt;
        }
        u64 bitmap[4];
        for (int w = 0; w < 4; w++) {
            bitmap[w] = 0;
            for (int i = 0; i < 8; i++) {
                bitmap[w] |= static_cast<u64>(in[8 * w + i]) << (8 * i);
            }
        }
        in += 32;
        u32 set = 0;
        for (const u64 w : bitmap) {
            set += static_cast<u32>(std::popcount(w));
        }
        if (set != n) {
            return 0;
        }
        if (static_cast<u32>(in_end - in) < 2 * n) {
            return bytepair_corrupt;
        }
        // Tokens come by value. While each one's parts are bytes or tokens
        // already read, it is built as it is read, with no second pass; from
        // the first that names a token still to come, the rest are left to
        // the depth-first build. The escape counts as read (damaged) even
        // when listed. `listed` holds the tokens not yet read (each is
        // dropped as it is read), a byte per value apart from the tables
        // being built.
        const u8 *const bitmap_bytes = in - 32;
        u8 listed[256];
        for (int i = 0; i < 32; i++) {
            std::memcpy(listed + 8 * i, &bits_as_bytes.spread[bitmap_bytes[i]], 8);
        }
        listed[esc] = 0;
        int w = 0;
        u64 bits = 0;
        for (; w < 4; w++) {
            for (bits = bitmap[w]; bits; bits &= bits - 1) {
                const int b = 64 * w + std::countr_zero(bits);
                const u8 left = in[0];
                const u8 right = in[1];
                t.first[b] = left;
                t.second[b] = right;
                const u32 ahead = listed[left] | listed[right];
                listed[b] = 0;
                if (left == b || b == esc) {
                    in += 2;
                    continue; // a pair (b, x) leaves b itself
                }
                if (ahead != 0) {
                    goto rest;
                }
                in += 2;
                finish<width>(t, static_cast<u8>(b), left, right, false);
            }
        }
    rest:
        // From the first token that names one still to come, the rest are
        // left to the depth-first build.
        for (; w < 4; w++, bits = w < 4 ? bitmap[w] : 0) {
            for (; bits; bits &= bits - 1) {
                const int b = 64 * w + std::countr_zero(bits);
                t.first[b] = in[0];
                t.second[b] = in[1];
                in += 2;
                tokens[token_count++] = static_cast<u8>(b);
            }
        }
        if (token_count != 0) {
            std::memset(t.state, 2, sizeof(t.state));
            for (u32 i = 0; i < token_count; i++) {
                const u8 b = tokens[i];
                t.state[b] = t.first[b] != b ? 0 : 2;
            }
            t.state[esc] = 2;
        }
    }
    build_expansions(t, tokens, token_count);
    if (t.first[esc] == esc) {
        t.length[esc] = 1; // listed as itself: a plain byte once the tokens are built
    }

    // One byte with every check, writing nothing past its own bytes unless
    // `exact` is false; false ends decoding.
    s32 failure = 0;
    auto step = [&]<bool exact>() {
        const u8 b = *in++;
        if (t.first[b] == b) {
            *out++ = b;
        } else if (b == esc) {
            if (in == in_end) {
                failure = bytepair_corrupt;
                return false;
            }
            *out++ = *in++;
        } else if (t.length[b] == damaged) {
            failure = bytepair_corrupt;
            return false;
        } else if (t.length[b] <= static_cast<u32>(slot_size)) {
            const std::size_t len = std::min<std::size_t>(t.length[b], static_cast<std::size_t>(out_end - out));
            copy_short(out, t.source[b], len);
            out += len;
        } else {
            out = write_long<exact>(t, b, out, out_end);
        }
        return true;
    };

    // Main loop: blocks whose input cannot fill the room even at a slot per
    // byte, so no byte checks it. The slot copies write past the expansion;
    // the last input bytes, which surely write more than a slot, are left to
    // the checked loop so that those bytes are always rewritten. Counting back,
    // a byte behind an escape counts one and the escape none: never too many.
    const bool has_escape = t.first[esc] != esc;
    const u8 *fast_end = in_end;
    for (u32 sure = 0; fast_end > in && sure <= static_cast<u32>(slot_size);) {
        const u8 b = *--fast_end;
        if (has_escape && b == esc) {
            continue;
        }
        // An escape byte that stands for itself writes one byte, not a damaged token.
        const bool escaped = has_escape && fast_end > in && fast_end[-1] == esc;
        sure += escaped || b == esc ? 1 : t.length[b];
    }
    for (;;) {
        const std::ptrdiff_t blocks = std::min((out_end - out) / slot_size, fast_end - in);
        if (blocks <= 0) {
            break; // an escape may have taken one byte past fast_end
        }
        const u8 *const block_end = in + blocks;
        while (in < block_end) {
            const u8 b = *in;
            const u32 len = t.length[b];
            if (len > static_cast<u32>(slot_size)) {
                break; // an escape, a long token or a damaged one
            }
            copy_slot<width>(out, t.source[b]);
            out += len;
            in++;
        }
        if (in < block_end && !step.template operator()<false>()) {
            return failure;
        }
    }
    while (in < in_end && out < out_end) {
        if (!step.template operator()<true>()) {
            return failure;
        }
    }
    return static_cast<s32>(out - out_begin);
}

#if defined(__x86_64__) || defined(__i386__)
// The same code with each slot moved as one 32-byte vector.
[[gnu::target("avx2")]] s32 decompress_avx2(void *dest, u32 dest_size, const void *src, u32 src_size) {
    return decompress_page<32>(dest, dest_size, src, src_size);
}

const bool has_avx2 = [] {
    __builtin_cpu_init(); // may run before the library's own start-up
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif
} // namespace

s32 bytepair_decompress(void *dest, u32 dest_size, const void *src, u32 src_size) {
#if defined(__x86_64__) || defined(__i386__)
    if (has_avx2) {
        return decompress_avx2(dest, dest_size, src, src_size);
    }
#endif
    return bytepair_decompress_portable(dest, dest_size, src, src_size);
}

s32 bytepair_decompress_portable(void *dest, u32 dest_size, const void *src, u32 src_size) {
    return decompress_page<16>(dest, dest_size, src, src_size);
}

ibytepair_stream::ibytepair_stream(ro_stream *source)
    : source_(source) {
}

bool ibytepair_stream::read_table() {
    u8 raw[10];
    if (source_->read(raw, sizeof(raw)) != sizeof(raw)) {
        return false; // the header keeps what it held
    }
    header_.data_size = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<u32>(raw[3]) << 24);
    header_.decompressed_size = raw[4] | (raw[5] << 8) | (raw[6] << 16) | (static_cast<u32>(raw[7]) << 24);
    header_.page_count = static_cast<u16>(raw[8] | (raw[9] << 8));

    std::vector<u8> sizes(2u * header_.page_count);
    const u64 got = sizes.empty() ? 0 : source_->read(sizes.data(), sizes.size());
    page_sizes_.assign(header_.page_count, 0);
    for (u64 i = 0; 2 * i + 1 < got; i++) {
        page_sizes_[i] = static_cast<u16>(sizes[2 * i] | (sizes[2 * i + 1] << 8));
    }
    return got == sizes.size();
}

bytepair_table ibytepair_stream::table() const {
    return {header_, page_sizes_};
}

void ibytepair_stream::seek_fwd(u64 count) {
    source_->seek(static_cast<s64>(count), seek_where::cur);
}

s32 ibytepair_stream::read_page(char *dest, u32 index, u64 dest_size) {
    if (index >= page_sizes_.size()) {
        return bytepair_corrupt;
    }
    const u16 size = page_sizes_[index];
    if (size == 0) {
        LOG_ERROR(common, "Buffer is null! Size: {}", size);
        return 0;
    }
    std::vector<u8> page(size);
    if (source_->read(page.data(), size) != size) {
        return bytepair_corrupt; // never decoded from made-up zeros
    }
    const u32 limit = static_cast<u32>(std::min<u64>(dest_size, bytepair_page_size));
    return bytepair_decompress(dest, limit, page.data(), size);
}

s32 ibytepair_stream::read_pages(char *dest, u64 dest_size) {
    if (!read_table()) {
        return bytepair_corrupt;
    }
    s64 total = 0;
    for (u32 i = 0; i < header_.page_count; i++) {
        const s32 got = read_page(dest, i, dest_size);
        if (got < 0) {
            return bytepair_corrupt;
        }
        dest += got;
        dest_size -= static_cast<u64>(got);
        total += got;
    }
    return static_cast<s32>(total);
}

std::vector<s32> ibytepair_stream::page_offsets(u32 start) {
    read_table();
    std::vector<s32> offsets(header_.page_count + 1u);
    offsets[0] = static_cast<s32>(start + 10u + 2u * header_.page_count);
    for (u32 i = 0; i < header_.page_count; i++) {
        offsets[i + 1] = offsets[i] + page_sizes_[i];
    }
    return offsets;
}

} // namespace tavrin::common
