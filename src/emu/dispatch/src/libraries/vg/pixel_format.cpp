// Pure functions; any thread.

#include "libraries/vg/pixel_format.h"
#include "libraries/vg/vg_enums.h"

#include <common/log.h>
#include <common/sanitizers.h>

#include <cstring>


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

template <conversion C>
void pack_with(const u8 *rgba, u32 count, u32 format, u8 *out) {
    switch (format) {
    case vg::sRGBA_8888:
    case vg::sRGBA_8888_PRE:
        if constexpr (C == keep) {
            std::memcpy(out, rgba, static_cast<std::size_t>(count) * 4);
        } else {
            convert_loop<C, false, false, as_rgba>(rgba, count, out);
        }
        break;
    case vg::sRGB_565:
        convert_loop<C, false, false, as_565>(rgba, count, out);
        break;
    case vg::sRGBA_5551:
        convert_loop<C, false, false, as_5551>(rgba, count, out);
        break;
    case vg::A_8:
        convert_loop<C, false, false, as_a8>(rgba, count, out);
        break;
    case vg::sXRGB_8888:
        convert_loop<C, false, false, as_bgrx>(rgba, count, out);
        break;
    default: // 65, 66, 129: B, G, R, A
        convert_loop<C, false, false, as_bgra>(rgba, count, out);
        break;
    }
}

template <bool Reorder, bool Opaque>
void repack_with(const u8 *in, u32 count, bool pre, bool unpre, u8 *out) {
    if (pre) {
        convert_loop<to_pre, Reorder, Opaque, as_rgba>(in, count, out);
    } else if (unpre) {
        convert_loop<from_pre, Reorder, Opaque, as_rgba>(in, count, out);
    } else {
        convert_loop<keep, Reorder, Opaque, as_rgba>(in, count, out);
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
