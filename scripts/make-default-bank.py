#!/usr/bin/env python3
"""Writes the core's default SoundFont 2 bank, so that a MIDI player given no
bank of the user's still sounds.

usage: make-default-bank.py OUT.sf2

Every General MIDI program of bank 0 plays one of a few single-cycle
waveforms made here (sine, soft square, sawtooth, a bright pulse), chosen by
the program's family, with an envelope of that family; bank 128 program 0
plays a short noise burst on every drum key. Small on purpose: it is built
into the core. Standard library only.
"""
import math
import os
import random
import struct
import sys

from sf2_writer import sf2

RATE = 44100
CYCLE = 100  # samples: 441 Hz at the sample rate, tuned to A4 below
ROOT = 69
CORRECTION = -round(1200 * math.log2(441 / 440))  # cents


def timecents(seconds):
    return int(round(1200 * math.log2(seconds)))


def cycle(harmonics):
    """One cycle of the sum of (number, amplitude), scaled to 3/4 of full scale."""
    raw = [sum(a * math.sin(2 * math.pi * n * i / CYCLE) for n, a in harmonics) for i in range(CYCLE)]
    peak = max(abs(v) for v in raw) or 1
    return [int(round(24000 * v / peak)) for v in raw]


WAVES = [
    ("sine", cycle([(1, 1.0)])),
    ("square", cycle([(n, 1.0 / n) for n in range(1, 16, 2)])),
    ("saw", cycle([(n, 1.0 / n) for n in range(1, 16)])),
    ("pulse", cycle([(n, math.sin(math.pi * n / 4) / n) for n in range(1, 16)])),
]

# Per family of eight programs: waveform, attack, decay, sustain (cB), release.
FAMILIES = [
    ("Piano", 0, 0.005, 1.5, 300, 0.3), ("Chromatic", 0, 0.002, 0.8, 600, 0.4),
    ("Organ", 1, 0.01, 0.1, 0, 0.1), ("Guitar", 3, 0.003, 1.2, 400, 0.3),
    ("Bass", 2, 0.005, 0.8, 200, 0.1), ("Strings", 2, 0.08, 0.5, 60, 0.4),
    ("Ensemble", 2, 0.1, 0.5, 60, 0.5), ("Brass", 3, 0.03, 0.3, 100, 0.2),
    ("Reed", 1, 0.02, 0.3, 80, 0.2), ("Pipe", 0, 0.03, 0.2, 40, 0.2),
    ("Synth Lead", 3, 0.005, 0.3, 60, 0.2), ("Synth Pad", 2, 0.3, 1.0, 100, 0.8),
    ("Synth FX", 1, 0.05, 1.0, 200, 0.6), ("Ethnic", 3, 0.004, 1.0, 300, 0.3),
    ("Percussive", 0, 0.001, 0.3, 900, 0.2), ("Sound FX", 1, 0.01, 0.5, 300, 0.3),
]


def bank():
    pcm, samples = [], []
    for name, wave in WAVES:
        start = len(pcm)
        # A few cycles, looped over the middle ones; 46 zeros after each sample.
        pcm += wave * 4 + [0] * 46
        samples.append((name, start, start + 4 * CYCLE, start + CYCLE, start + 3 * CYCLE, ROOT, CORRECTION))
    rng = random.Random(46)
    noise_len = RATE // 10
    start = len(pcm)
    pcm += [int(rng.uniform(-20000, 20000) * (1 - i / noise_len)) for i in range(noise_len)] + [0] * 46
    samples.append(("noise", start, start + noise_len, start, start + noise_len, 60, 0))

    instruments = []
    for name, wave, attack, decay, sustain, release in FAMILIES:
        instruments.append((name, [[(34, timecents(attack)), (36, timecents(decay)), (37, sustain),
                                    (38, timecents(release)), (54, 1), (53, wave)]]))
    instruments.append(("Drums", [[(43, 27 | (87 << 8)), (38, timecents(0.1)), (53, len(WAVES))]]))
    presets = [("%s %d" % (FAMILIES[p // 8][0], p % 8 + 1), p, 0, [[(41, p // 8)]]) for p in range(128)]
    presets.append(("Drums", 0, 128, [[(41, len(FAMILIES))]]))
    return sf2(presets, instruments, [s[:5] + (RATE,) + s[5:] for s in samples], pcm, "TAVRIN default bank")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    data = bank()
    with open(argv[1] + ".tmp", "wb") as f:
        f.write(data)
    os.replace(argv[1] + ".tmp", argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
