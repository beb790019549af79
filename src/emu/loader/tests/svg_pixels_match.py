#!/usr/bin/env python3
"""Compares two PNG renders of one picture: exit 0 when at most FRACTION of
the pixels differ by more than LEVEL in any RGBA channel, else 1 with the
figures. Sizes must match.

  svg_pixels_match.py A.png B.png [LEVEL [FRACTION]]
"""

import sys

import numpy
from PIL import Image


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    level = int(argv[3]) if len(argv) > 3 else 8
    fraction = float(argv[4]) if len(argv) > 4 else 0.005
    a = numpy.asarray(Image.open(argv[1]).convert("RGBA"), dtype=numpy.int16)
    b = numpy.asarray(Image.open(argv[2]).convert("RGBA"), dtype=numpy.int16)
    if a.shape != b.shape:
        print("sizes differ: %s and %s" % (a.shape, b.shape))
        return 1
    if not a[..., 3].any():
        print("the first picture is empty")
        return 1
    off = (numpy.abs(a - b).max(axis=2) > level).mean()
    if off > fraction:
        print("%.4f of the pixels differ by more than %d" % (off, level))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
