#include <common/buffer.h>
#include <common/bytepair.h>
#include <common/log.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace tavrin::common {

namespace {
// Marks the tokens whose expansion never ends (a loop) or meets the escape
// byte: decoding one of them is a damaged page.
void find_bad_tokens(const u8 *first, const u8 *second, int esc, bool *bad) {
    u8 state[256] = {}; // 0 unseen, 1 on the path, 2 done
    auto is_token = [&](int b) { return first[b] != b && b != esc; };
    struct frame {
        u8 token;
        u8 child;
    };
    frame stack[257];
    for (int root = 0; root < 256; root++) {
        if (!is_token(root) || state[root]) {
            continue;
        }
        int sp = 0;
        stack[sp++] = {static_cast<u8>(root), 0};
        state[root] = 1;
        while (sp > 0) {
            frame &f = stack[sp - 1];
            if (f.child == 2) {
                state[f.token] = 2;
                if (sp > 1 && bad[f.token]) {
                    bad[stack[sp - 2].token] = true;
                }
                sp--;
                continue;
            }
            const int next = f.child++ == 0 ? first[f.token] : second[f.token];
            if (next == esc) {
                bad[f.token] = true;
            } else if (is_token(next)) {
                if (state[next] == 1) {
                    bad[f.token] = true; // a loop
                } else if (state[next] == 2) {
                    bad[f.token] = bad[f.token] || bad[next];
                } else {
                    state[next] = 1;
                    stack[sp++] = {static_cast<u8>(next), 0};
                }
            }
        }
    }
}
} // namespace

s32 bytepair_decompress(void *dest, u32 dest_size, const void *src, u32 src_size) {
    const u8 *in = static_cast<const u8 *>(src);
    const u8 *const in_end = in + src_size;
    u8 *out = static_cast<u8 *>(dest);
    u8 *const out_begin = out;
    u8 *const out_end = out + dest_size;
    if (src_size == 0 || dest_size == 0) {
        return 0;
    }

    u8 first[256];
    u8 second[256] = {};
    std::iota(first, first + 256, 0);

    const u32 n = *in++;
    int esc = -1;
    if (n != 0) {
        if (in == in_end) {
            return bytepair_corrupt;
        }
        esc = *in++;
        first[esc] = static_cast<u8>(~esc);
        if (n < 32) {
            if (static_cast<u32>(in_end - in) < 3 * n) {
                return bytepair_corrupt;
            }
            for (u32 i = 0; i < n; i++, in += 3) {
                first[in[0]] = in[1];
                second[in[0]] = in[2];
            }
        } else {
            if (in_end - in < 32) {
                return bytepair_corrupt;
            }
            const u8 *bitmap = in;
            in += 32;
            u32 set = 0;
            for (int i = 0; i < 32; i++) {
                set += static_cast<u32>(__builtin_popcount(bitmap[i]));
            }
            if (set != n) {
                return 0;
            }
            if (static_cast<u32>(in_end - in) < 2 * n) {
                return bytepair_corrupt;
            }
            for (int t = 0; t < 256; t++) {
                if (bitmap[t >> 3] & (1u << (t & 7))) {
                    first[t] = *in++;
                    second[t] = *in++;
                }
            }
        }
    }

    bool bad[256] = {};
    if (n != 0) {
        find_bad_tokens(first, second, esc, bad);
    }

    // Short expansions are kept after their first use: a page repeats its
    // tokens, and copying beats walking the pairs again.
    constexpr u8 not_cached = 0;
    constexpr u8 too_long = 0xFF;
    constexpr int cached_max = 32;
    u8 cached_len[256];
    alignas(16) u8 cached[256][cached_max];
    if (n != 0) {
        std::memset(cached_len, not_cached, sizeof(cached_len));
    }

    u8 stack[256];
    while (in < in_end && out < out_end) {
        u8 b = *in++;
        if (first[b] == b) {
            *out++ = b;
            continue;
        }
        if (b == esc) {
            if (in == in_end) {
                return bytepair_corrupt;
            }
            *out++ = *in++;
            continue;
        }
        const u8 token = b;
        const u8 known = cached_len[token];
        if (known != not_cached && known != too_long && out_end - out >= known) {
            std::memcpy(out, cached[token], known);
            out += known;
            continue;
        }
        if (bad[token]) {
            return bytepair_corrupt;
        }
        // Tokens here reach no loop, so the path from b is at most 255 deep.
        u8 *const start = out;
        int sp = 0;
        for (;;) {
            while (first[b] != b) {
                stack[sp++] = second[b];
                b = first[b];
            }
            *out++ = b;
            if (out == out_end || sp == 0) {
                break;
            }
            b = stack[--sp];
        }
        if (known == not_cached && sp == 0) {
            const std::ptrdiff_t len = out - start;
            if (len <= cached_max) {
                std::memcpy(cached[token], start, static_cast<std::size_t>(len));
                cached_len[token] = static_cast<u8>(len);
            } else {
                cached_len[token] = too_long;
            }
        }
    }
    return static_cast<s32>(out - out_begin);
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
