#!/usr/bin/python3
"""Reference thumbnail: a floor box average of a 32-bit bitmap.

usage: thumbnail_reference.py in.raw width height out.raw
The block side is the smallest that brings the longer side to 320 pixels or
fewer; remainder rows and columns are dropped and the fourth byte is 255.
Exits 77 when numpy is missing.
"""
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)

src, width, height, dst = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
pixels = np.fromfile(src, dtype=np.uint8).reshape(height, width, 4).astype(np.uint64)
b = (max(width, height) + 319) // 320
th, tw = height // b, width // b
blocks = pixels[: th * b, : tw * b, :3].reshape(th, b, tw, b, 3)
out = np.full((th, tw, 4), 255, dtype=np.uint8)
out[:, :, :3] = (blocks.sum(axis=(1, 3)) // (b * b)).astype(np.uint8)
out.tofile(dst)
