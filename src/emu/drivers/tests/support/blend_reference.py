#!/usr/bin/python3
"""Reference of fixed-function blending, for comparing with what the driver's
blend formulas make GL draw.

usage: blend_reference.py INPUT OUTPUT

Each line of INPUT is one case: EQUATION SRC_FACTOR DST_FACTOR followed by
the source RGBA and the destination RGBA (0-255). EQUATION is add, sub
(source minus destination) or isub (destination minus source); the factors
are GL's names without the GL_ prefix, in lower case. Each line of OUTPUT is
the blended RGBA, 0-255 rounded, for the same case.
"""
import sys

import numpy as np


def factor(name, s, d):
    one = np.ones(4)
    table = {
        "one": one,
        "zero": np.zeros(4),
        "src_color": s,
        "one_minus_src_color": one - s,
        "dst_color": d,
        "one_minus_dst_color": one - d,
        "src_alpha": np.full(4, s[3]),
        "one_minus_src_alpha": np.full(4, 1.0 - s[3]),
        "dst_alpha": np.full(4, d[3]),
        "one_minus_dst_alpha": np.full(4, 1.0 - d[3]),
    }
    if name == "src_alpha_saturate":
        f = min(s[3], 1.0 - d[3])
        return np.array([f, f, f, 1.0])
    return table[name]


def blend(equation, src_name, dst_name, s, d):
    src = s * factor(src_name, s, d)
    dst = d * factor(dst_name, s, d)
    if equation == "add":
        v = src + dst
    elif equation == "sub":
        v = src - dst
    elif equation == "isub":
        v = dst - src
    else:
        raise ValueError(equation)
    return np.rint(np.clip(v, 0.0, 1.0) * 255.0).astype(int)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            values = np.array([float(v) for v in parts[3:11]]) / 255.0
            result = blend(parts[0], parts[1], parts[2], values[:4], values[4:])
            out.append(" ".join(str(v) for v in result))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
