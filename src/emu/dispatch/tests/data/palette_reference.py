#!/usr/bin/env python3
"""Expands OES_compressed_paletted_texture data, as the extension describes
it: the palette comes first, then the indices of each level from level 0 on,
rows from the first; 4-bit indices take the high nibble first. Every entry
is copied as it is stored. Usage: FORMAT WIDTH HEIGHT LEVELS IN OUT."""

import sys

# format: (palette entries, bytes per entry)
FORMATS = {
    0x8B90: (16, 3), 0x8B91: (16, 4), 0x8B92: (16, 2), 0x8B93: (16, 2), 0x8B94: (16, 2),
    0x8B95: (256, 3), 0x8B96: (256, 4), 0x8B97: (256, 2), 0x8B98: (256, 2), 0x8B99: (256, 2),
}


def main():
    fmt, width, height, levels = (int(a) for a in sys.argv[1:5])
    data = open(sys.argv[5], "rb").read()
    entries, entry = FORMATS[fmt]
    palette = data[:entries * entry]
    at = entries * entry
    out = bytearray()
    for _ in range(levels):
        count = width * height
        if entries == 16:
            packed = data[at:at + (count + 1) // 2]
            indices = []
            for byte in packed:
                indices += [byte >> 4, byte & 0xF]
            indices = indices[:count]
            at += (count + 1) // 2
        else:
            indices = list(data[at:at + count])
            at += count
        for i in indices:
            out += palette[i * entry:(i + 1) * entry]
        width = max(width // 2, 1) if width else 0
        height = max(height // 2, 1) if height else 0
    open(sys.argv[6], "wb").write(out)


main()
