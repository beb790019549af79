#!/usr/bin/env python3
"""Writes small SoundFont 2 banks and standard MIDI files for the MIDI tests.

usage: make_sound_fixtures.py OUT_DIR

tone.sf2: preset 0:0 "Sine" plays a looped 440 Hz sine (rate 44000, root 69,
release 0.1 s), key range 0-127; preset 128:0 "Drums" plays an unlooped
1000 Hz sine (root 60) on keys 35-81. envelope.sf2: an unlooped sine behind
an envelope delay. Also a few MIDI files, described below.
"""
import math
import os
import struct
import sys

# The bank writer the build's default bank is made with.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "scripts"))
import sf2_writer  # noqa: E402


def sf2(presets, instruments, samples, pcm):
    """samples: [(name, start, end, loop_start, loop_end, rate, root)]."""
    return sf2_writer.sf2(presets, instruments, [s + (0,) for s in samples], pcm, "tone")


def tone_bank():
    sine = [int(round(16000 * math.sin(2 * math.pi * i / 100))) for i in range(2000)]
    drum = [int(round(16000 * math.sin(2 * math.pi * i / 44))) for i in range(4400)]
    pcm = sine + [0] * 46 + drum + [0] * 46
    d0 = len(sine) + 46
    samples = [("sine440", 0, 2000, 1000, 1900, 44000, 69),
               ("drum1k", d0, d0 + 4400, d0, d0 + 4400, 44000, 60)]
    release = int(round(1200 * math.log2(0.1)))
    instruments = [("SineInst", [[(38, release), (54, 1), (53, 0)]]),
                   ("DrumInst", [[(43, 35 | (81 << 8)), (53, 1)]])]
    presets = [("Sine", 0, 0, [[(41, 0)]]), ("Drums", 0, 128, [[(41, 1)]])]
    return sf2(presets, instruments, samples, pcm)


def bad_offsets_bank():
    """Zones that point outside the bank: past the sample data (an end
    offset), at a sample and an instrument that do not exist, and a loop
    outside its sample. Only the last zone of preset 0:0 may sound."""
    pcm = [int(round(16000 * math.sin(2 * math.pi * i / 100))) for i in range(2000)] + [0] * 46
    samples = [("sine440", 0, 2000, 1000, 1900, 44000, 69), ("badloop", 0, 2000, 1500, 9000, 44000, 69)]
    instruments = [("Bad", [[(12, 100), (53, 0)], [(53, 7)], [(43, 60 | (70 << 8)), (54, 1), (53, 1)]])]
    presets = [("Bad", 0, 0, [[(41, 0)], [(41, 9)]])]
    return sf2(presets, instruments, samples, pcm)


def envelope_bank():
    """Preset 0:0 "Delayed" plays the 440 Hz sine of tone.sf2 unlooped (2000
    frames) after a volume envelope delay of 20 ms, release 0.1 s."""
    pcm = [int(round(16000 * math.sin(2 * math.pi * i / 100))) for i in range(2000)] + [0] * 46
    samples = [("sine440", 0, 2000, 0, 0, 44000, 69)]
    delay = int(round(1200 * math.log2(0.02)))
    release = int(round(1200 * math.log2(0.1)))
    instruments = [("DelayedInst", [[(33, delay), (38, release), (53, 0)]])]
    presets = [("Delayed", 0, 0, [[(41, 0)]])]
    return sf2(presets, instruments, samples, pcm)


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def smf(fmt, division, tracks):
    """tracks: lists of (delta, raw bytes) events; end-of-track is added."""
    out = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division)
    for t in tracks:
        body = b"".join(vlq(d) + e for d, e in t) + b"\0\xff\x2f\0"
        out += b"MTrk" + struct.pack(">I", len(body)) + body
    return out


def tempo(us):
    return b"\xff\x51\x03" + us.to_bytes(3, "big")


def files():
    # Division 96 ticks per quarter, 500,000 us per quarter: 96 ticks = 500 ms.
    out = {"tone.sf2": tone_bank(), "bad_offsets.sf2": bad_offsets_bank(), "envelope.sf2": envelope_bank()}
    # One note: key 69 from 500 ms to 1000 ms.
    out["one_note.mid"] = smf(0, 96, [[(96, b"\x90\x45\x64"), (96, b"\x80\x45\x40")]])
    # A short note from 0 to 200 ms (48 ticks at 120 bpm is 250 ms; 96 per
    # quarter at 0.4 s per quarter makes 48 ticks 200 ms).
    out["short_note.mid"] = smf(0, 96, [[(0, tempo(400000)), (0, b"\x90\x45\x64"), (48, b"\x80\x45\x00")]])
    # Format 1: a tempo track (120 bpm, then 60 bpm at 1 s) and a note track
    # with running status: notes at 0, 500, 1000 and 2000 ms, keys 69, 81,
    # 57 and 69; the note-offs are note-ons of velocity 0.
    notes = [(0, b"\x90\x45\x64"), (48, b"\x45\x00"), (48, b"\x51\x64"), (48, b"\x51\x00"),
             (48, b"\x39\x64"), (48, b"\x39\x00"), (48, b"\x45\x64"), (48, b"\x45\x00")]
    out["tempo.mid"] = smf(1, 96, [[(0, tempo(500000)), (192, tempo(1000000))], notes])
    # The drum channel: a program change to 0 then key 60 at 0 ms.
    out["drum.mid"] = smf(0, 96, [[(0, b"\xc9\x00"), (0, b"\x99\x3c\x7f"), (96, b"\x89\x3c\x00")]])
    # Velocity 127, then 64 at 1 s, then volume 64 at 2 s with velocity 127.
    out["loudness.mid"] = smf(0, 96, [[(0, b"\x90\x45\x7f"), (96, b"\x80\x45\x00"), (96, b"\x90\x45\x40"),
                                        (96, b"\x80\x45\x00"), (96, b"\xb0\x07\x40"), (0, b"\x90\x45\x7f"),
                                        (96, b"\x80\x45\x00")]])
    # Pitch bend fully up (two semitones) on a sounding note at 500 ms.
    out["bend.mid"] = smf(0, 96, [[(0, b"\x90\x45\x64"), (96, b"\xe0\x7f\x7f"), (192, b"\x80\x45\x00")]])
    return out


def main():
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in files().items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
