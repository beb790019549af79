#!/usr/bin/env python3
"""Writes the default MIDI bank of the miniBAE player: one waveform with its
envelope per General MIDI program and a drum kit, all made here.

usage: make-hsb-bank.py OUT_FILE

The format (little-endian) is described in
src/emu/drivers/src/audio/backend/minibae/bae.h: "TVHB", u16 version 1,
u16 count, then per instrument a 28-byte head (program, root key, flags,
sample rate, frames, loop start, loop end, attack, decay, sustain, release)
and its 16-bit mono samples.

Melodic programs are one looped cycle of 256 samples sounding A4 (key 69,
440 Hz) at 112,640 Hz; their harmonics and envelope follow the program's
family of eight. The drum kit (program 128) is a decaying noise burst.
"""
import math
import os
import random
import struct
import sys

CYCLE = 256
ROOT_KEY = 69
RATE = 440 * CYCLE

# Per family of eight programs: harmonic amplitudes and attack, decay,
# sustain (per mille), release in ms.
FAMILIES = [
    ([1.0, 0.45, 0.2, 0.1], (2, 900, 350, 250)),         # piano
    ([1.0, 0.0, 0.3, 0.0, 0.15], (1, 400, 200, 300)),    # chromatic percussion
    ([1.0, 0.5, 0.3, 0.2, 0.1], (8, 50, 900, 80)),       # organ
    ([1.0, 0.35, 0.25, 0.12], (2, 600, 300, 200)),       # guitar
    ([1.0, 0.4, 0.1], (5, 300, 700, 120)),               # bass
    ([1.0, 0.3, 0.2, 0.1, 0.05], (60, 100, 850, 300)),   # strings
    ([1.0, 0.3, 0.2, 0.1], (80, 100, 850, 350)),         # ensemble
    ([1.0, 0.6, 0.4, 0.2], (20, 100, 800, 120)),         # brass
    ([1.0, 0.0, 0.33, 0.0, 0.2], (20, 100, 800, 120)),   # reed
    ([1.0, 0.1], (30, 100, 850, 150)),                   # pipe
    ([1.0, 0.5, 0.33, 0.25, 0.2], (5, 200, 700, 150)),   # synth lead
    ([1.0, 0.2, 0.1], (200, 300, 800, 500)),             # synth pad
    ([1.0, 0.3, 0.3, 0.2], (10, 400, 500, 400)),         # synth effects
    ([1.0, 0.3, 0.15], (2, 500, 300, 250)),              # ethnic
    ([1.0, 0.2, 0.2, 0.1], (1, 200, 0, 100)),            # percussive
    ([1.0, 0.5, 0.5, 0.5], (50, 300, 600, 300)),         # sound effects
]


def cycle(harmonics):
    wave = [sum(a * math.sin(2 * math.pi * (h + 1) * i / CYCLE) for h, a in enumerate(harmonics))
            for i in range(CYCLE)]
    peak = max(abs(v) for v in wave) or 1.0
    return [int(round(24000 * v / peak)) for v in wave]


def head(program, root, loop, rate, frames, loop_start, loop_end, env):
    attack, decay, sustain, release = env
    return struct.pack("<BBHIIIIHHHH", program, root, 1 if loop else 0, rate, frames, loop_start, loop_end,
                       attack, decay, sustain, release)


def bank():
    out = b""
    count = 0
    for program in range(128):
        harmonics, env = FAMILIES[program // 8]
        samples = cycle(harmonics)
        out += head(program, ROOT_KEY, True, RATE, CYCLE, 0, CYCLE, env)
        out += struct.pack("<%dh" % CYCLE, *samples)
        count += 1
    rng = random.Random(46)
    frames = 6615
    noise = [int(20000 * math.exp(-6.0 * i / frames) * (rng.random() * 2 - 1)) for i in range(frames)]
    out += head(128, 60, False, 44100, frames, 0, 0, (0, 0, 1000, 30))
    out += struct.pack("<%dh" % frames, *noise)
    count += 1
    return b"TVHB" + struct.pack("<HH", 1, count) + out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    target = sys.argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(target + ".tmp", "wb") as f:
        f.write(bank())
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
