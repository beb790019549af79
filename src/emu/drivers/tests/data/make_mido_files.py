#!/usr/bin/env python3
"""Writes the MIDI files the players are compared with fluidsynth on, through
python3-mido (an independent writer of the format).

usage: make_mido_files.py OUT_DIR

At 480 ticks per quarter and 500,000 us per quarter (480 ticks = 500 ms):
one_note.mid  A4 (69) at 500 ms for 500 ms, piano
scale.mid     C4 to C5 (60 62 64 65 67 69 71 72) from 500 ms every 250 ms, 208 ms each
chords.mid    three channels (piano, strings, flute) at 500, 1000, 1500 ms, format 1
drums.mid     kick, snare, hi-hat, crash on channel 10 from 500 ms every 250 ms
tempo.mid     A4 at 500 and 1000 ms; the tempo halves at 1000 ms: then at 2000 and 3000 ms
"""
import sys

import mido


def save(out, name, tracks, tpb=480):
    f = mido.MidiFile(type=1 if len(tracks) > 1 else 0, ticks_per_beat=tpb)
    for t in tracks:
        f.tracks.append(mido.MidiTrack(t))
    f.save(f"{out}/{name}.mid")


def note(ch, key, on, dur):
    return [(on, mido.Message("note_on", channel=ch, note=key, velocity=100)),
            (on + dur, mido.Message("note_off", channel=ch, note=key, velocity=0))]


def track(events, prefix=()):
    """(absolute tick, message) pairs into delta times, after `prefix`."""
    msgs, last = list(prefix), 0
    for t, m in sorted(events, key=lambda e: e[0]):
        msgs.append(m.copy(time=t - last))
        last = t
    return msgs


def prog(ch, p):
    return mido.Message("program_change", channel=ch, program=p, time=0)


def tempo(us):
    return mido.MetaMessage("set_tempo", tempo=us, time=0)


def main(out):
    save(out, "one_note", [track(note(0, 69, 480, 480), [tempo(500000), prog(0, 0)])])
    scale = [60, 62, 64, 65, 67, 69, 71, 72]
    save(out, "scale", [track(sum((note(0, k, 480 + 240 * i, 200) for i, k in enumerate(scale)), []),
                              [tempo(500000), prog(0, 0)])])
    save(out, "chords", [track([], [tempo(500000)])] +
         [track(sum((note(ch, base, 480 + 480 * i, 400) for i in range(3)), []), [prog(ch, [0, 48, 73][ch])])
          for ch, base in [(0, 48), (1, 55), (2, 64)]])
    save(out, "drums", [track(sum((note(9, [36, 38, 42, 49][i % 4], 480 + 240 * i, 100) for i in range(8)), []),
                              [tempo(500000)])])
    events = note(0, 69, 480, 200) + note(0, 69, 960, 200) + [(960, mido.MetaMessage("set_tempo", tempo=1000000))] + \
        note(0, 69, 1440, 200) + note(0, 69, 1920, 200)
    save(out, "tempo", [track(events, [tempo(500000), prog(0, 0)])])
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
