#!/usr/bin/python3
# Reference glyphs from python3-freetype over the same FreeType library, for the
# font adapter tests. Usage: freetype_reference.py FONT FACE PIXELS MODE CODE...
# MODE is aa (FT_LOAD_RENDER), mono (plus FT_LOAD_TARGET_MONO), lcd (load with
# no flags, render in LCD mode, then the atlas formula evaluated with numpy) or
# unhinted (FT_LOAD_RENDER | FT_LOAD_NO_HINTING at a fractional PIXELS size, to
# compare other rasterisers at exactly their scale) or boxfit (no codes: the
# largest pixel size at which the face's box, scaled by FreeType, is at most
# PIXELS tall).
# One line per code:
#   aa/mono: CODE WIDTH ROWS LEFT TOP HADV VBX VBY VADV ADVANCE_PX HEXPIXELS
#            (one byte per pixel: coverage, or 0/1 for mono)
#   lcd:     CODE WIDTH_PX ROWS LEFT TOP ADVANCE_X HEXRGBA
import sys

import freetype
import numpy as np


ADVANCE_ONLY = 0x100  # FT_LOAD_ADVANCE_ONLY


def round_26_6(v):
    return (v + 32) >> 6


def mul_fix(a, b):
    sign = -1 if (a < 0) != (b < 0) else 1
    return sign * ((abs(a) * abs(b) + 0x8000) >> 16)


def box_fit(face, size):
    height = face.bbox.yMax - face.bbox.yMin
    best = 1
    for p in range(1, 8 * size + 2):
        face.set_pixel_sizes(p, p)
        if mul_fix(height, face.size.y_scale) <= size * 64:
            best = p
    return best


def main():
    path, face_index, pixels, mode = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    codes = [int(c) for c in sys.argv[5:]]
    face = freetype.Face(path, face_index)
    if mode == "boxfit":
        print(box_fit(face, int(pixels)))
        return
    if mode == "unhinted":
        # At 72 dpi a point is a pixel.
        face.set_char_size(0, int(round(pixels * 64)), 72, 72)
    else:
        face.set_pixel_sizes(0, int(pixels))
    out = []
    for code in codes:
        if mode == "lcd":
            face.load_char(code, 0)
            face.glyph.render(freetype.FT_RENDER_MODE_LCD)
            bm = face.glyph.bitmap
            rows, pitch = bm.rows, bm.pitch
            width = bm.width // 3
            raw = np.array(bm.buffer, dtype=np.uint8).reshape(rows, pitch) if rows else np.zeros((0, 0), np.uint8)
            sub = raw[:, : width * 3].reshape(rows, width, 3).astype(np.float32)
            r, g, b = sub[..., 0], sub[..., 1], sub[..., 2]
            m = np.maximum(np.maximum(r, g), b) / np.float32(255)
            n = np.float32(1) - m
            avg = np.floor((r + g + b) / 3).astype(np.float32)
            lo = np.minimum(np.minimum(r, g), b)
            channels = [np.trunc(c * m) + np.trunc(c * n) for c in (r, g, b)]
            channels.append(np.trunc(avg * m) + np.trunc(lo * n))
            rgba = np.stack(channels, axis=-1).astype(np.uint8)
            out.append(f"{code} {width} {rows} {face.glyph.bitmap_left} {face.glyph.bitmap_top} "
                       f"{face.glyph.advance.x} {rgba.tobytes().hex() or '-'}")
            continue
        flags = freetype.FT_LOAD_RENDER
        if mode == "mono":
            flags |= freetype.FT_LOAD_TARGET_MONO
        elif mode == "unhinted":
            flags |= freetype.FT_LOAD_NO_HINTING
        face.load_glyph(face.get_char_index(code), flags)
        slot = face.glyph
        bm = slot.bitmap
        pixels_out = bytearray()
        for y in range(bm.rows):
            row = bm.buffer[y * bm.pitch:(y + 1) * bm.pitch]
            for x in range(bm.width):
                if mode == "mono":
                    pixels_out.append((row[x // 8] >> (7 - x % 8)) & 1)
                else:
                    pixels_out.append(row[x])
        m = slot.metrics
        head = (f"{code} {bm.width} {bm.rows} {slot.bitmap_left} {slot.bitmap_top} "
                f"{round_26_6(m.horiAdvance)} {round_26_6(m.vertBearingX)} {round_26_6(m.vertBearingY)} "
                f"{round_26_6(m.vertAdvance)}")
        face.load_glyph(face.get_char_index(code), ADVANCE_ONLY)
        advance_px = (face.glyph.advance.x + 32) >> 6
        out.append(f"{head} {advance_px} {bytes(pixels_out).hex() or '-'}")
    print("\n".join(out))


if __name__ == "__main__":
    main()
