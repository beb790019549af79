#!/usr/bin/python3
"""Slow reference decoder of PVRTC 1 (2- and 4-bit), for comparing with the
driver's own decoder.

usage: pvrtc_reference.py INPUT OUTPUT 2|4 WIDTH HEIGHT

INPUT holds the compressed blocks (Morton order, 8 bytes each: the
modulation word, then the colour word, both little-endian); OUTPUT receives
WIDTH x HEIGHT RGBA8888 pixels. Blocks beyond the end of INPUT count as zero.
"""
import sys

import numpy as np


def pow2_at_least(v):
    p = 1
    while p < v:
        p *= 2
    return p


def morton(x, y, nx, ny):
    small = min(nx, ny)
    bits = small.bit_length() - 1
    index = 0
    for i in range(bits):
        index |= ((y >> i) & 1) << (2 * i)
        index |= ((x >> i) & 1) << (2 * i + 1)
    rest = (x >> bits) if nx > ny else (y >> bits)
    return index | (rest << (2 * bits))


def widen(value, width):
    """A field of `width` bits as five bits, by repeating its top bits."""
    value = int(value)
    if width == 5:
        return value
    if width == 4:
        return (value << 1) | (value >> 3)
    if width == 3:
        return (value << 2) | (value >> 1)
    raise ValueError(width)


def field(word, low, count):
    return (word >> low) & ((1 << count) - 1)


def colour_a(word):
    if field(word, 15, 1):
        return (field(word, 10, 5), field(word, 5, 5), widen(field(word, 1, 4), 4), 15)
    return (widen(field(word, 8, 4), 4), widen(field(word, 4, 4), 4), widen(field(word, 1, 3), 3),
            field(word, 12, 3) * 2)


def colour_b(word):
    if field(word, 31, 1):
        return (field(word, 26, 5), field(word, 21, 5), field(word, 16, 5), 15)
    return (widen(field(word, 24, 4), 4), widen(field(word, 20, 4), 4), widen(field(word, 16, 4), 4),
            field(word, 28, 3) * 2)


CODE_WEIGHT = [0, 3, 5, 8]


def decode(data, two_bit, width, height):
    bw = 8 if two_bit else 4
    nx = max(2, pow2_at_least(-(-max(width, 1) // bw)))
    ny = max(2, pow2_at_least(-(-max(height, 1) // 4)))
    full_w, full_h = nx * bw, ny * 4

    mods = np.zeros((ny, nx), dtype=np.uint64)
    cols = np.zeros((ny, nx), dtype=np.uint64)
    for by in range(ny):
        for bx in range(nx):
            at = morton(bx, by, nx, ny) * 8
            if at + 8 <= len(data):
                mods[by, bx] = int.from_bytes(data[at:at + 4], "little")
                cols[by, bx] = int.from_bytes(data[at + 4:at + 8], "little")

    ca = np.zeros((ny, nx, 4), dtype=np.int64)
    cb = np.zeros((ny, nx, 4), dtype=np.int64)
    for by in range(ny):
        for bx in range(nx):
            c = int(cols[by, bx])
            ca[by, bx] = colour_a(c & 0xFFFF)
            cb[by, bx] = colour_b(c)

    weight = np.zeros((full_h, full_w), dtype=np.int64)
    punch = np.zeros((full_h, full_w), dtype=bool)
    fill = np.full((full_h, full_w), "", dtype=object)
    for by in range(ny):
        for bx in range(nx):
            m = int(mods[by, bx])
            mode = int(cols[by, bx]) & 1
            oy, ox = by * 4, bx * bw
            if not two_bit:
                for y in range(4):
                    for x in range(4):
                        code = field(m, 2 * (y * 4 + x), 2)
                        if mode:
                            weight[oy + y, ox + x] = {0: 0, 1: 4, 2: 4, 3: 8}[code]
                            punch[oy + y, ox + x] = code == 2
                        else:
                            weight[oy + y, ox + x] = CODE_WEIGHT[code]
            elif not mode:
                for y in range(4):
                    for x in range(8):
                        weight[oy + y, ox + x] = 8 * field(m, y * 8 + x, 1)
            else:
                if m & 1:
                    how = "v" if field(m, 20, 1) else "h"
                    m = (m & ~(1 << 20)) | (field(m, 21, 1) << 20)
                else:
                    how = "hv"
                m = (m & ~1) | field(m, 1, 1)
                values = [field(m, 2 * i, 2) for i in range(16)]
                k = 0
                for y in range(4):
                    for x in range(8):
                        if (x + y) % 2 == 0:
                            weight[oy + y, ox + x] = CODE_WEIGHT[values[k]]
                            k += 1
                        else:
                            fill[oy + y, ox + x] = how
    if two_bit:
        left = np.roll(weight, 1, axis=1)
        right = np.roll(weight, -1, axis=1)
        up = np.roll(weight, 1, axis=0)
        down = np.roll(weight, -1, axis=0)
        done = weight.copy()
        done[fill == "h"] = ((left + right + 1) // 2)[fill == "h"]
        done[fill == "v"] = ((up + down + 1) // 2)[fill == "v"]
        done[fill == "hv"] = ((left + right + up + down + 2) // 4)[fill == "hv"]
        weight = done

    out = np.zeros((height, width, 4), dtype=np.uint8)
    total = bw * 4
    scale = np.array([31, 31, 31, 15], dtype=np.int64) * total * 8
    for y in range(height):
        fy = (y - 2) / 4.0
        by0 = int(np.floor(fy))
        v = (y - 2) - by0 * 4
        for x in range(width):
            fx = (x - bw // 2) / float(bw)
            bx0 = int(np.floor(fx))
            u = (x - bw // 2) - bx0 * bw
            rows = [by0 % ny, (by0 + 1) % ny]
            cols_ = [bx0 % nx, (bx0 + 1) % nx]
            w = np.array([[(bw - u) * (4 - v), u * (4 - v)], [(bw - u) * v, u * v]], dtype=np.int64)
            a = sum(ca[rows[j], cols_[i]] * w[j, i] for j in range(2) for i in range(2))
            b = sum(cb[rows[j], cols_[i]] * w[j, i] for j in range(2) for i in range(2))
            mw = weight[y, x]
            value = a * (8 - mw) + b * mw
            pixel = (value * 255 + scale // 2) // scale
            if punch[y, x]:
                pixel[3] = 0
            out[y, x] = pixel
    return out


def main():
    source, target, bits, width, height = sys.argv[1:6]
    with open(source, "rb") as f:
        data = f.read()
    image = decode(data, bits == "2", int(width), int(height))
    with open(target, "wb") as f:
        f.write(image.tobytes())


if __name__ == "__main__":
    main()
