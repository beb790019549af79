#!/usr/bin/env python3
"""Reference for one mix of freshly started streams into 44,100 Hz stereo.

usage: audio_mix_reference.py OUT MASTER FRAMES [RATE CHANNELS VOLUME RAW]...
RAW is the stream's whole source as little-endian 16-bit samples; OUT gets
the mixed frames in the same form. Exit 77 when numpy is missing."""
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)

out_path, master, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
acc = np.zeros((frames, 2), dtype=np.int64)
args = sys.argv[4:]
for k in range(0, len(args), 4):
    rate, ch = int(args[k]), int(args[k + 1])
    volume, raw = np.float32(float(args[k + 2])), args[k + 3]
    source = np.fromfile(raw, dtype="<i2").reshape(-1, ch)
    step = rate / 44100.0
    needed = int(np.floor(step * (frames - 1))) + 2
    pending = np.zeros((needed, ch), dtype=np.int16)
    got = min(len(source), needed)
    pending[:got] = source[:got]
    gain = volume * (np.float32(master) / np.float32(100.0))
    p = step * np.arange(frames, dtype=np.float64)
    j = np.floor(p).astype(np.int64)
    live = j + 1 < needed
    p, j = p[live], j[live]
    f = (p - j).astype(np.float32)
    for c in range(2):
        sc = min(c, ch - 1)
        s0 = pending[j, sc].astype(np.float32)
        s1 = pending[j + 1, sc].astype(np.float32)
        value = s0 + (s1 - s0) * f
        acc[: len(j), c] += np.trunc(value * gain).astype(np.int64)
np.clip(acc, -32768, 32767).astype("<i2").tofile(out_path)
