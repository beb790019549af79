#!/usr/bin/python3
"""Reference of the screen that the kit's drawing program (ws_draw) composes:
a redraw window at (10, 10) of 120 x 100 filled 0x2040C0, a white XOR fill
of window (10, 10)-(50, 40), a red fill at alpha 128 of (30, 20)-(90, 60), a
green triangle (60, 70) (110, 70) (110, 95), a yellow line 3 pixels thick at
y 85 from x 5 to 55, a white one-pixel line at y 5 (left to the test, which
counts its rows), the 24 x 20 bitmap of ws_draw_mbm.h blitted through its
mask at window (4, 28) and drawn through the inverted mask at (4, 54), a
blank window at (140, 10) of 80 x 60 coloured 0x3060A0 and a backed-up
window at (140, 80) of 80 x 60 whose bitmap holds 0xC08020 in its first 30
rows and 0x208040 below.

usage: draw_reference.py SCALE BLEND BLANK OUTPUT

SCALE is the display scale (an integer); BLEND is 1 when the alpha fill
blends and 0 when it is drawn opaque; BLANK is 1 when blank windows are
drawn and 0 on screens that blit an offscreen bitmap, where the screen's
black shows through them. OUTPUT gets, for every pixel of the
240 x 320 screen at that scale, row by row, five bytes: red, green, blue,
alpha and how sure the reference is: 2 exact, 1 within one level, 0 not
compared (edges, where rasterisers may differ, and what no window covers).
"""
import sys

import numpy as np

WIDTH, HEIGHT = 240, 320

# The masked bitmap: four colour quadrants; the mask draws the ring between
# (2, 2)-(22, 18) and (8, 6)-(16, 14).
BITMAP_W, BITMAP_H = 24, 20
QUADRANTS = np.array([(0xE0, 0xA0, 0x10), (0x90, 0x20, 0xD0), (0x10, 0xD0, 0xD0), (0xF0, 0xF0, 0xF0)])


def bitmap_texels(u, v):
    """Colour and drawn flag of integer texel coordinates."""
    colour = QUADRANTS[(v >= BITMAP_H // 2) * 2 + (u >= BITMAP_W // 2)]
    outer = (u >= 2) & (u < 22) & (v >= 2) & (v < 18)
    hole = (u >= 8) & (u < 16) & (v >= 6) & (v < 14)
    return colour, outer & ~hole


def draw_masked(rgba, care, inside, u, v, invert):
    """The bitmap, unscaled, over the pixels `inside`, whose centres lie at
    texel coordinates (u, v): a drawn texel gives its colour exactly and a
    masked-out one leaves what was under. The sampler filters linearly:
    where the centre is off a texel's centre it mixes up to four texels
    (clamped at the edges), and a pixel whose texels differ in colour or
    mask is not compared."""
    u0, v0 = np.floor(u - 0.5), np.floor(v - 0.5)
    fu, fv = (u - 0.5) - u0, (v - 0.5) - v0
    base_colour, base_drawn = None, None
    same = np.ones(u.shape, dtype=bool)
    for du, dv in ((0, 0), (1, 0), (0, 1), (1, 1)):
        iu = np.clip(u0 + du, 0, BITMAP_W - 1).astype(int)
        iv = np.clip(v0 + dv, 0, BITMAP_H - 1).astype(int)
        colour, drawn = bitmap_texels(iu, iv)
        drawn = drawn != invert
        if base_colour is None:
            base_colour, base_drawn = colour, drawn
            continue
        weighted = ((du == 0) | (fu > 0)) & ((dv == 0) | (fv > 0))
        differs = (drawn != base_drawn) | (drawn & np.any(colour != base_colour, axis=1))
        same &= ~(weighted & differs)
    under = rgba[inside]
    under_care = care[inside]
    under[base_drawn, :3] = base_colour[base_drawn]
    under[base_drawn, 3] = 255
    under_care[base_drawn] = 2
    under_care[~same] = 0
    rgba[inside] = under
    care[inside] = under_care


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    scale = int(sys.argv[1])
    blend = sys.argv[2] == "1"
    blank_drawn = sys.argv[3] == "1"
    w, h = WIDTH * scale, HEIGHT * scale
    rgba = np.zeros((h, w, 4), dtype=np.float64)
    care = np.zeros((h, w), dtype=np.uint8)
    # Pixel centres in unscaled screen coordinates.
    ys, xs = np.mgrid[0:h, 0:w]
    cx = (xs + 0.5) / scale
    cy = (ys + 0.5) / scale

    def box(left, top, right, bottom):
        return (cx >= left) & (cx < right) & (cy >= top) & (cy < bottom)

    ox, oy = 10, 10
    window = box(ox, oy, ox + 120, oy + 100)
    rgba[window] = (0x20, 0x40, 0xC0, 255)
    care[window] = 2

    xor_area = box(ox + 10, oy + 10, ox + 50, oy + 40)
    rgba[xor_area, :3] = 255 - rgba[xor_area, :3]

    alpha_area = box(ox + 30, oy + 20, ox + 90, oy + 60)
    red = np.array([255.0, 0.0, 0.0])
    if blend:
        a = 128.0 / 255.0
        rgba[alpha_area, :3] = red * a + rgba[alpha_area, :3] * (1.0 - a)
        care[alpha_area] = 1
    else:
        rgba[alpha_area, :3] = red

    # The triangle: inside all three edges, each as a x + b y + c >= 0.
    p = np.array([[60.0, 70.0], [110.0, 70.0], [110.0, 95.0]]) + (ox, oy)
    distances = []
    for i in range(3):
        (x0, y0), (x1, y1) = p[i], p[(i + 1) % 3]
        nx, ny = y1 - y0, x0 - x1
        length = np.hypot(nx, ny)
        d = ((cx - x0) * nx + (cy - y0) * ny) / length
        distances.append(d)
    # The vertices run clockwise on screen (y down): inside is d <= 0.
    depth = -np.maximum.reduce(distances)
    rgba[depth > 0] = (0, 0xC0, 0, 255)
    care[np.abs(depth) <= 1.5] = 0

    # A rectangle three pixels high whose top-left is the scaled start less
    # half the scaled pen, truncated; its ends and the rows beside it may
    # fall either way.
    t = np.floor(1.5 * scale) / scale
    rgba[box(ox + 5 - t, oy + 85 - t, ox + 57 - t, oy + 88 - t)] = (255, 255, 0, 255)
    care[box(ox + 2, oy + 82, ox + 59, oy + 89)] = 0
    care[box(ox + 8, oy + 85 - t, ox + 52, oy + 88 - t)] = 2

    # The one-pixel line at window y 5 is counted by the test itself.
    care[box(ox, oy + 3, ox + 120, oy + 8)] = 0

    for left, top, invert in ((4, 28, False), (4, 54, True)):
        x0, y0 = ox + left, oy + top
        inside = box(x0, y0, x0 + BITMAP_W, y0 + BITMAP_H)
        draw_masked(rgba, care, inside, cx[inside] - x0, cy[inside] - y0, invert)

    blank = box(140, 10, 220, 70)
    rgba[blank] = (0x30, 0x60, 0xA0, 255) if blank_drawn else (0, 0, 0, 0)
    care[blank] = 2

    rgba[box(140, 80, 220, 110)] = (0xC0, 0x80, 0x20, 255)
    rgba[box(140, 110, 220, 140)] = (0x20, 0x80, 0x40, 255)
    care[box(140, 80, 220, 140)] = 2

    out = np.zeros((h, w, 5), dtype=np.uint8)
    out[..., :4] = np.rint(np.clip(rgba, 0, 255)).astype(np.uint8)
    out[..., 4] = care
    with open(sys.argv[4], "wb") as f:
        f.write(out.tobytes())


if __name__ == "__main__":
    main()
