// Pure functions; any thread.

#include "libraries/vg/pixel_format.h"
#include "libraries/vg/vg_enums.h"

#include <common/log.h>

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

void pack_row(const u8 *rgba, u32 count, u32 source_format, u32 format, u8 *out) {
    const bool to_pre = vg::is_premultiplied(format) && !vg::is_premultiplied(source_format);
    const bool from_pre = !vg::is_premultiplied(format) && vg::is_premultiplied(source_format);
    for (u32 i = 0; i < count; ++i) {
        u8 r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
        const u8 a = rgba[4 * i + 3];
        if (to_pre) {
            r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
        } else if (from_pre) {
            r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
        }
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

void repack_row(const u8 *in, u32 count, u32 format, bool to_pre, bool from_pre, u8 *out) {
    const u32 bpp = transfer_bytes_per_pixel(format);
    if (bpp != 4) {
        std::memcpy(out, in, static_cast<std::size_t>(count) * bpp);
        return;
    }
    const bool reorder = format == vg::sXRGB_8888 || format == vg::sARGB_8888 || format == vg::sARGB_8888_PRE;
    for (u32 i = 0; i < count; ++i, in += 4, out += 4) {
        u8 r = in[0], g = in[1], b = in[2], a = in[3];
        if (reorder) {
            r = in[2], b = in[0];
            if (format == vg::sXRGB_8888) {
                a = 255;
            }
        }
        if (to_pre) {
            r = premultiply(r, a), g = premultiply(g, a), b = premultiply(b, a);
        } else if (from_pre) {
            r = unpremultiply(r, a), g = unpremultiply(g, a), b = unpremultiply(b, a);
        }
        out[0] = r, out[1] = g, out[2] = b, out[3] = a;
    }
}

} // namespace tavrin::gnuVG
