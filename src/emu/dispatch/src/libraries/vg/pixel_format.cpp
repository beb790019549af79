// Pure functions; any thread.

#include "libraries/vg/pixel_format.h"
#include "libraries/vg/vg_enums.h"

#include <common/log.h>
#include <common/sanitizers.h>

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_PIXEL_AVX2 1
#include <immintrin.h>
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

bool source_channels_as_read(u32 source_format) {
    switch (source_format) {
    case vg::sRGBA_8888:
    case vg::sRGBA_8888_PRE:
    case vg::sRGB_565:
    case vg::sRGBA_5551:
    case vg::sBGRA_8888:
    case vg::sARGB_8888:
    case vg::sARGB_8888_PRE:
        return true;
    default:
        return false;
    }
}

void source_row_channels(u32 source_format, u8 *texels, u32 count) {
    if (source_format == vg::A_8) {
        // White, with the alpha kept in red.
        for (u32 i = 0; i < count; ++i) {
            u8 *t = texels + 4 * static_cast<std::size_t>(i);
            t[3] = t[0];
            t[0] = t[1] = t[2] = 255;
        }
    } else if (source_format == vg::sXRGB_8888) {
        for (u32 i = 0; i < count; ++i) {
            texels[4 * static_cast<std::size_t>(i) + 3] = 255;
        }
    }
}

bool source_channels(u32 source_format, const u8 t[4], u8 out[4]) {
    if (!source_channels_as_read(source_format) && source_format != vg::A_8 && source_format != vg::sXRGB_8888) {
        return false;
    }
    std::memcpy(out, t, 4);
    source_row_channels(source_format, out, 1);
    return true;
}

namespace {
// The loops are built twice where the compiler can pick at load time: for
// AVX2, whose eight 32-bit lanes multiply natively, and for the baseline.
// Not under a sanitizer: the picking runs while the library is relocated,
// before the sanitizer's runtime is up, and its instrumented code crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(TAVRIN_TSAN) && !defined(TAVRIN_ASAN)
#define TAVRIN_PIXEL_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define TAVRIN_PIXEL_LOOP
#endif

enum conversion { keep, to_pre, from_pre };
// Where the converted pixel goes: RGBA as it is, B, G, R, A (65, 66, 129),
// B, G, R, 255 (sXRGB_8888), 565, 5551 or alpha alone.
enum layout { as_rgba, as_bgra, as_bgrx, as_565, as_5551, as_a8 };

// floor((a * c + 127) / 255) for two colours at once, in the low and high
// halves of a word (bits 0-7 and 16-23): (x + 1 + (x >> 8)) >> 8 is
// floor(x / 255) for every x the products reach, and no half carries
// into the other.
inline u32 premultiply_pair(u32 pair, u32 a) {
    const u32 x = pair * a + 0x007F007Fu;
    return ((x + 0x00010001u + ((x >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// (255 c + a / 2) / a, at most 255, and 0 for a = 0. The float quotient
// floors to the integer one: a true quotient below an integer stays at
// least 1/255 under it, far more than a float's rounding at these sizes.
inline u32 unpremultiply_lane(u32 c, u32 a) {
    const u32 divisor = a | static_cast<u32>(a == 0);
    const u32 q = static_cast<u32>(
        static_cast<s32>(static_cast<float>(255 * c + (a >> 1)) / static_cast<float>(static_cast<s32>(divisor))));
    const u32 clamped = q < 255 ? q : 255;
    return clamped & (0u - static_cast<u32>(a != 0));
}

// One loop per conversion and layout, straight-line integer math on each
// pixel, so that the compiler can vectorise it: no tables, no per-pixel
// branches or calls.
template <conversion C, bool Reorder, bool Opaque, layout L>
TAVRIN_PIXEL_LOOP void convert_loop(const u8 *in, u32 count, u8 *out) {
    for (u32 i = 0; i < count; ++i) {
        u32 v;
        std::memcpy(&v, in + 4 * static_cast<std::size_t>(i), 4);
        if constexpr (Reorder) {
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        }
        if constexpr (Opaque) {
            v |= 0xFF000000u;
        }
        if constexpr (C == to_pre) {
            const u32 a = v >> 24;
            v = premultiply_pair(v & 0x00FF00FFu, a) | (premultiply_pair((v >> 8) & 0xFFu, a) << 8) | (v & 0xFF000000u);
        }
        u32 r = v & 0xFFu, g = (v >> 8) & 0xFFu, b = (v >> 16) & 0xFFu;
        const u32 a = v >> 24;
        if constexpr (C == from_pre) {
            r = unpremultiply_lane(r, a), g = unpremultiply_lane(g, a), b = unpremultiply_lane(b, a);
        }
        if constexpr (L == as_rgba || L == as_bgra || L == as_bgrx) {
            u32 w;
            if constexpr (L == as_rgba) {
                w = r | (g << 8) | (b << 16) | (a << 24);
            } else if constexpr (L == as_bgra) {
                w = b | (g << 8) | (r << 16) | (a << 24);
            } else {
                w = b | (g << 8) | (r << 16) | 0xFF000000u;
            }
            std::memcpy(out + 4 * static_cast<std::size_t>(i), &w, 4);
        } else if constexpr (L == as_565 || L == as_5551) {
            u16 w;
            if constexpr (L == as_565) {
                w = static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
            } else {
                w = static_cast<u16>(((r >> 3) << 11) | ((g >> 3) << 6) | ((b >> 3) << 1) | (a >> 7));
            }
            std::memcpy(out + 2 * static_cast<std::size_t>(i), &w, 2);
        } else {
            out[i] = static_cast<u8>(a);
        }
    }
}

#ifdef TAVRIN_PIXEL_AVX2
// Premultiplying and unpremultiplying eight pixels at a time, for the
// 4-byte layouts, on hosts with AVX2 and FMA (checked once, at the first
// call: no loader-time picking). Each gives the scalar rules' values.
bool host_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

struct avx2_constants {
    __m256i swap_rb, alpha, g_of, b_of;
    __m256 k255, quarter, half;
};

__attribute__((target("avx2,fma"))) inline avx2_constants make_avx2_constants() {
    avx2_constants k;
    k.swap_rb = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8,
                                 11, 14, 13, 12, 15);
    k.alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    // The green and the blue byte of each pixel alone in its 32-bit lane.
    k.g_of = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, //
                              1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    k.b_of = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, //
                              2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    k.k255 = _mm256_set1_ps(255.0f);
    k.quarter = _mm256_set1_ps(0.25f / 255.0f);
    k.half = _mm256_set1_ps(0.5f);
    return k;
}

// (a c + 127) / 255 in 16-bit lanes: round(a c / 255) is (x + (x >> 8)) >> 8
// with x = a c + 128, which no lane overflows; alpha stays.
__attribute__((target("avx2,fma"))) inline __m256i premultiply8(__m256i v, const avx2_constants &k) {
    const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi16(128);
    const __m256i spread = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6,
                                            7, 14, 15, 14, 15, 14, 15, 14, 15);
    const __m256i lo = _mm256_unpacklo_epi8(v, zero), hi = _mm256_unpackhi_epi8(v, zero);
    __m256i xlo = _mm256_add_epi16(_mm256_mullo_epi16(lo, _mm256_shuffle_epi8(lo, spread)), bias);
    __m256i xhi = _mm256_add_epi16(_mm256_mullo_epi16(hi, _mm256_shuffle_epi8(hi, spread)), bias);
    xlo = _mm256_srli_epi16(_mm256_add_epi16(xlo, _mm256_srli_epi16(xlo, 8)), 8);
    xhi = _mm256_srli_epi16(_mm256_add_epi16(xhi, _mm256_srli_epi16(xhi, 8)), 8);
    return _mm256_blendv_epi8(_mm256_packus_epi16(xlo, xhi), v, k.alpha);
}

// One channel in 32-bit lanes: the integer part of c x scale + offset.
__attribute__((target("avx2,fma"))) inline __m256i unpremultiply_channel(__m256i c, __m256 scale, __m256 offset) {
    return _mm256_cvttps_epi32(_mm256_fmadd_ps(_mm256_cvtepi32_ps(c), scale, offset));
}

// (255 c + a / 2) / a, at most 255, and 0 for a = 0, with one division per
// pixel: the numerator a / 2 + 0.25 floors the same as a / 2 (it lies in
// [floor(a / 2), floor(a / 2) + 1)) but keeps every true quotient at least
// 0.25 / 255 from an integer, far beyond single precision's error here.
// Saturating packs clamp to 255; a = 0 makes the scale infinite, whose
// conversion gives the integer indefinite, which the packs turn into 0.
// The result is planar per 128-bit half (R, G, B, A of four pixels);
// `order` interleaves it into the layout wanted.
__attribute__((target("avx2,fma"))) inline __m256i unpremultiply8(__m256i v, const avx2_constants &k, __m256i order) {
    const __m256i a = _mm256_srli_epi32(v, 24);
    const __m256 scale = _mm256_div_ps(k.k255, _mm256_cvtepi32_ps(a));
    const __m256 offset = _mm256_fmadd_ps(scale, k.quarter, k.half);
    const __m256i r = unpremultiply_channel(_mm256_and_si256(v, _mm256_set1_epi32(0xFF)), scale, offset);
    const __m256i g = unpremultiply_channel(_mm256_shuffle_epi8(v, k.g_of), scale, offset);
    const __m256i b = unpremultiply_channel(_mm256_shuffle_epi8(v, k.b_of), scale, offset);
    return _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, a)), order);
}

template <conversion C, bool Reorder, bool Opaque, layout L>
__attribute__((target("avx2,fma"))) inline void convert8(const u8 *in, u8 *out, const avx2_constants &k,
                                                         __m256i order) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    if constexpr (Reorder) {
        v = _mm256_shuffle_epi8(v, k.swap_rb);
    }
    if constexpr (Opaque) {
        v = _mm256_or_si256(v, k.alpha);
    }
    if constexpr (C == to_pre) {
        v = premultiply8(v, k);
        if constexpr (L != as_rgba) {
            v = _mm256_shuffle_epi8(v, k.swap_rb);
        }
    } else {
        v = unpremultiply8(v, k, order);
    }
    if constexpr (L == as_bgrx) {
        v = _mm256_or_si256(v, k.alpha);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
}

// Converts the leading multiple of eight pixels; answers how many.
template <conversion C, bool Reorder, bool Opaque, layout L>
__attribute__((target("avx2,fma"))) u32 convert_avx2(const u8 *in, u32 count, u8 *out) {
    static_assert(C != keep && (L == as_rgba || L == as_bgra || L == as_bgrx));
    const avx2_constants k = make_avx2_constants();
    // Planar R, G, B, A of four pixels into R, G, B, A or B, G, R, A each.
    const __m256i order = L == as_rgba ? _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8,
                                                          12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)
                                       : _mm256_setr_epi8(8, 4, 0, 12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15, 8, 4, 0,
                                                          12, 9, 5, 1, 13, 10, 6, 2, 14, 11, 7, 3, 15);
    u32 i = 0;
    // Two at a time: the divisions and conversions of one overlap the other's.
    for (; i + 16 <= count; i += 16) {
        const std::size_t at = 4 * static_cast<std::size_t>(i);
        convert8<C, Reorder, Opaque, L>(in + at, out + at, k, order);
        convert8<C, Reorder, Opaque, L>(in + at + 32, out + at + 32, k, order);
    }
    for (; i + 8 <= count; i += 8) {
        const std::size_t at = 4 * static_cast<std::size_t>(i);
        convert8<C, Reorder, Opaque, L>(in + at, out + at, k, order);
    }
    return i;
}
#endif

// The conversion of a row, through the AVX2 form where there is one.
template <conversion C, bool Reorder, bool Opaque, layout L>
void convert_row(const u8 *in, u32 count, u8 *out) {
#ifdef TAVRIN_PIXEL_AVX2
    if constexpr (C != keep && (L == as_rgba || L == as_bgra || L == as_bgrx)) {
        if (host_has_avx2()) {
            const u32 done = convert_avx2<C, Reorder, Opaque, L>(in, count, out);
            in += 4 * static_cast<std::size_t>(done);
            out += 4 * static_cast<std::size_t>(done);
            count -= done;
        }
    }
#endif
    convert_loop<C, Reorder, Opaque, L>(in, count, out);
}

template <conversion C>
void pack_with(const u8 *rgba, u32 count, u32 format, u8 *out) {
    switch (format) {
    case vg::sRGBA_8888:
    case vg::sRGBA_8888_PRE:
        if constexpr (C == keep) {
            std::memcpy(out, rgba, static_cast<std::size_t>(count) * 4);
        } else {
            convert_row<C, false, false, as_rgba>(rgba, count, out);
        }
        break;
    case vg::sRGB_565:
        convert_row<C, false, false, as_565>(rgba, count, out);
        break;
    case vg::sRGBA_5551:
        convert_row<C, false, false, as_5551>(rgba, count, out);
        break;
    case vg::A_8:
        convert_row<C, false, false, as_a8>(rgba, count, out);
        break;
    case vg::sXRGB_8888:
        convert_row<C, false, false, as_bgrx>(rgba, count, out);
        break;
    default: // 65, 66, 129: B, G, R, A
        convert_row<C, false, false, as_bgra>(rgba, count, out);
        break;
    }
}

template <bool Reorder, bool Opaque>
void repack_with(const u8 *in, u32 count, bool pre, bool unpre, u8 *out) {
    if (pre) {
        convert_row<to_pre, Reorder, Opaque, as_rgba>(in, count, out);
    } else if (unpre) {
        convert_row<from_pre, Reorder, Opaque, as_rgba>(in, count, out);
    } else {
        convert_row<keep, Reorder, Opaque, as_rgba>(in, count, out);
    }
}
} // namespace

void pack_row(const u8 *rgba, u32 count, u32 source_format, u32 format, u8 *out) {
    const bool pre = vg::is_premultiplied(format) && !vg::is_premultiplied(source_format);
    const bool unpre = !vg::is_premultiplied(format) && vg::is_premultiplied(source_format);
    if (pre) {
        pack_with<to_pre>(rgba, count, format, out);
    } else if (unpre) {
        pack_with<from_pre>(rgba, count, format, out);
    } else {
        pack_with<keep>(rgba, count, format, out);
    }
}

void repack_row(const u8 *in, u32 count, u32 format, bool pre, bool unpre, u8 *out) {
    const u32 bpp = transfer_bytes_per_pixel(format);
    if (bpp != 4) {
        std::memcpy(out, in, static_cast<std::size_t>(count) * bpp);
        return;
    }
    if (format == vg::sXRGB_8888) {
        repack_with<true, true>(in, count, pre, unpre, out);
    } else if (format == vg::sARGB_8888 || format == vg::sARGB_8888_PRE) {
        repack_with<true, false>(in, count, pre, unpre, out);
    } else if (!pre && !unpre) {
        std::memcpy(out, in, static_cast<std::size_t>(count) * 4);
    } else {
        repack_with<false, false>(in, count, pre, unpre, out);
    }
}

} // namespace tavrin::gnuVG
