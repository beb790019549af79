// Pure functions; any thread.

#include "libraries/vg/pixel_format.h"
#include "libraries/vg/vg_enums.h"

#include <common/log.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::gnuVG {

s64 calculate_image_data_stride(u32 format, s32 width) {
    switch (format) {
    case 1:
    case 2:
    case 64:
    case 65:
    case 66:
    case 128:
    case 129:
    case 192:
    case 193:
        return static_cast<s64>(static_cast<s32>(static_cast<u32>(width) * 4u));
    case 3:
    case 4:
    case 5:
        return static_cast<s64>(static_cast<s32>(static_cast<u32>(width) * 2u));
    case 11:
        return width;
    default:
        LOG_ERROR(hle_dispatcher, "Unknown image format 0x{:X} to calculate data stride!", format);
        return 0;
    }
}

bool is_transfer_format(u32 format) { return transfer_bytes_per_pixel(format) != 0; }

u32 transfer_bytes_per_pixel(u32 format) {
    switch (format) {
    case vg::sRGBA_8888:
    case vg::sRGBA_8888_PRE:
    case vg::sXRGB_8888:
    case vg::sARGB_8888:
    case vg::sARGB_8888_PRE:
    case vg::sBGRA_8888:
        return 4;
    case vg::sRGB_565:
    case vg::sRGBA_5551:
        return 2;
    case vg::A_8:
        return 1;
    default:
        return 0;
    }
}

bool source_channels(u32 source_format, const u8 t[4], u8 out[4]) {
    switch (source_format) {
    case vg::sRGBA_8888:
    case vg::sRGBA_8888_PRE:
    case vg::sRGB_565:
    case vg::sRGBA_5551:
    case vg::sBGRA_8888:
    case vg::sARGB_8888:
    case vg::sARGB_8888_PRE:
        std::memcpy(out, t, 4);
        return true;
    case vg::A_8:
        out[0] = out[1] = out[2] = 255;
        out[3] = t[0];
        return true;
    case vg::sXRGB_8888:
        out[0] = t[0], out[1] = t[1], out[2] = t[2], out[3] = 255;
        return true;
    default:
        return false;
    }
}

namespace {
// Both conversions of every (colour, alpha) pair, made once: exact and
// table-fast.
struct alpha_tables {
    u8 pre[256][256];
    u8 unpre[256][256];
    alpha_tables() {
        for (u32 a = 0; a < 256; ++a) {
            for (u32 c = 0; c < 256; ++c) {
                pre[a][c] = premultiply(static_cast<u8>(c), static_cast<u8>(a));
                unpre[a][c] = unpremultiply(static_cast<u8>(c), static_cast<u8>(a));
            }
        }
    }
};

const alpha_tables &tables() {
    static const alpha_tables t;
    return t;
}

enum conversion { keep, to_pre, from_pre };

template <conversion C>
inline void convert(u8 &r, u8 &g, u8 &b, u8 a, const alpha_tables &t) {
    if constexpr (C == to_pre) {
        r = t.pre[a][r], g = t.pre[a][g], b = t.pre[a][b];
    } else if constexpr (C == from_pre) {
        r = t.unpre[a][r], g = t.unpre[a][g], b = t.unpre[a][b];
    }
}

// R and B of a little-endian RGBA word change places.
inline u32 swap_red_blue(u32 v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16); }

#if defined(__SSE2__)
inline __m128i swap_red_blue4(__m128i v) {
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
    const __m128i low = _mm_set1_epi32(0xFF);
    return _mm_or_si128(_mm_and_si128(v, keep),
                        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low), _mm_slli_epi32(_mm_and_si128(v, low), 16)));
}

// floor((a * c + 127) / 255) for the colour lanes of two RGBA pixels in
// 16-bit lanes; alpha kept. (x + 1 + (x >> 8)) >> 8 is floor(x / 255)
// for every x the products reach.
inline __m128i premultiply2(__m128i px) {
    __m128i alpha = _mm_shufflelo_epi16(px, _MM_SHUFFLE(3, 3, 3, 3));
    alpha = _mm_shufflehi_epi16(alpha, _MM_SHUFFLE(3, 3, 3, 3));
    __m128i x = _mm_add_epi16(_mm_mullo_epi16(px, alpha), _mm_set1_epi16(127));
    x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    return _mm_or_si128(_mm_andnot_si128(alpha_lanes, x), _mm_and_si128(alpha_lanes, px));
}

// Four RGBA pixels premultiplied.
inline __m128i premultiply4(__m128i v) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_packus_epi16(premultiply2(_mm_unpacklo_epi8(v, zero)), premultiply2(_mm_unpackhi_epi8(v, zero)));
}
#endif

template <conversion C>
void pack_loop(const u8 *rgba, u32 count, u32 format, u8 *out, const alpha_tables &t) {
#if defined(__SSE2__)
    if constexpr (C == to_pre) {
        const bool rgba_order = format == vg::sRGBA_8888_PRE;
        if (rgba_order || format == vg::sARGB_8888_PRE) {
            u32 i = 0;
            for (; i + 4 <= count; i += 4) {
                __m128i v = premultiply4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + 4 * i)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i), rgba_order ? v : swap_red_blue4(v));
            }
            rgba += 4 * i;
            out += 4 * i;
            count -= i;
        }
    }
#endif
    if constexpr (C == keep) {
        if (format == vg::sRGBA_8888 || format == vg::sRGBA_8888_PRE) {
            std::memcpy(out, rgba, static_cast<std::size_t>(count) * 4);
            return;
        }
        if (format == vg::sARGB_8888 || format == vg::sARGB_8888_PRE || format == vg::sBGRA_8888) {
            u32 i = 0;
#if defined(__SSE2__)
            for (; i + 4 <= count; i += 4) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + 4 * i));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i), swap_red_blue4(v));
            }
#endif
            for (; i < count; ++i) {
                u32 v;
                std::memcpy(&v, rgba + 4 * i, 4);
                v = swap_red_blue(v);
                std::memcpy(out + 4 * i, &v, 4);
            }
            return;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        u8 r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
        const u8 a = rgba[4 * i + 3];
        convert<C>(r, g, b, a, t);
        switch (format) {
        case vg::sRGBA_8888:
        case vg::sRGBA_8888_PRE:
            out[0] = r, out[1] = g, out[2] = b, out[3] = a;
            out += 4;
            break;
        case vg::sRGB_565: {
            const u16 w = static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
            std::memcpy(out, &w, 2);
            out += 2;
            break;
        }
        case vg::sRGBA_5551: {
            const u16 w = static_cast<u16>(((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | (a >> 7));
            std::memcpy(out, &w, 2);
            out += 2;
            break;
        }
        case vg::A_8:
            *out++ = a;
            break;
        case vg::sXRGB_8888:
            out[0] = b, out[1] = g, out[2] = r, out[3] = 255;
            out += 4;
            break;
        default: // 65, 66, 129: B, G, R, A
            out[0] = b, out[1] = g, out[2] = r, out[3] = a;
            out += 4;
            break;
        }
    }
}

template <conversion C, bool Reorder, bool Opaque>
void repack_loop(const u8 *in, u32 count, u8 *out, const alpha_tables &t) {
    u32 i = 0;
#if defined(__SSE2__)
    if constexpr (C != from_pre) {
        for (; i + 4 <= count; i += 4, in += 16, out += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            if constexpr (Reorder) {
                v = swap_red_blue4(v);
            }
            if constexpr (Opaque) {
                v = _mm_or_si128(v, _mm_set1_epi32(static_cast<int>(0xFF000000u)));
            }
            if constexpr (C == to_pre) {
                v = premultiply4(v);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        }
    }
#endif
    for (; i < count; ++i, in += 4, out += 4) {
        u32 v;
        std::memcpy(&v, in, 4);
        if constexpr (Reorder) {
            v = swap_red_blue(v);
        }
        if constexpr (Opaque) {
            v |= 0xFF000000u;
        }
        if constexpr (C != keep) {
            u8 r = static_cast<u8>(v), g = static_cast<u8>(v >> 8), b = static_cast<u8>(v >> 16);
            const u8 a = static_cast<u8>(v >> 24);
            convert<C>(r, g, b, a, t);
            v = r | (u32{g} << 8) | (u32{b} << 16) | (u32{a} << 24);
        }
        std::memcpy(out, &v, 4);
    }
}

template <bool Reorder, bool Opaque>
void repack_with(const u8 *in, u32 count, bool pre, bool unpre, u8 *out, const alpha_tables &t) {
    if (pre) {
        repack_loop<to_pre, Reorder, Opaque>(in, count, out, t);
    } else if (unpre) {
        repack_loop<from_pre, Reorder, Opaque>(in, count, out, t);
    } else {
        repack_loop<keep, Reorder, Opaque>(in, count, out, t);
    }
}
} // namespace

void pack_row(const u8 *rgba, u32 count, u32 source_format, u32 format, u8 *out) {
    const bool pre = vg::is_premultiplied(format) && !vg::is_premultiplied(source_format);
    const bool unpre = !vg::is_premultiplied(format) && vg::is_premultiplied(source_format);
    const alpha_tables &t = tables();
    if (pre) {
        pack_loop<to_pre>(rgba, count, format, out, t);
    } else if (unpre) {
        pack_loop<from_pre>(rgba, count, format, out, t);
    } else {
        pack_loop<keep>(rgba, count, format, out, t);
    }
}

void repack_row(const u8 *in, u32 count, u32 format, bool pre, bool unpre, u8 *out) {
    const u32 bpp = transfer_bytes_per_pixel(format);
    if (bpp != 4) {
        std::memcpy(out, in, static_cast<std::size_t>(count) * bpp);
        return;
    }
    const alpha_tables &t = tables();
    if (format == vg::sXRGB_8888) {
        repack_with<true, true>(in, count, pre, unpre, out, t);
    } else if (format == vg::sARGB_8888 || format == vg::sARGB_8888_PRE) {
        repack_with<true, false>(in, count, pre, unpre, out, t);
    } else {
        repack_with<false, false>(in, count, pre, unpre, out, t);
    }
}

} // namespace tavrin::gnuVG
