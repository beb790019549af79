#!/usr/bin/env python3
"""An independent decoder of SoundFont 2 banks, standard MIDI files and the
WAV clips the recorder appends to, for
checking `tavrin_guestkit inspect` field by field, and a writer of files to
check it on. Standard library only.

  inspect_sound_decode.py decode FILE
  inspect_sound_decode.py compare INSPECTOR FILE...
  inspect_sound_decode.py make DIR
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "src", "emu", "drivers", "tests", "data"))
from inspect_decode import Refused, compare as compare_decoded, run_tool, write_files  # noqa: E402
import make_sound_fixtures as fixtures  # noqa: E402


def chunks(b, start, end):
    """(id, body start, body end) of the chunks in b[start:end]; refuses an overrun."""
    out = []
    at = start
    while at + 8 <= end:
        length = struct.unpack_from("<I", b, at + 4)[0]
        if length > end - at - 8:
            raise Refused("a chunk runs past the end of the file")
        out.append((b[at:at + 4], at + 8, at + 8 + length))
        at += 8 + length + (length & 1)
    return out


def name20(raw):
    raw = raw[:20]
    return raw.split(b"\0", 1)[0].decode("latin-1")


def decode_sf2(b):
    if len(b) < 12 or b[:4] != b"RIFF" or b[8:12] != b"sfbk":
        raise Refused("not a SoundFont 2 bank")
    riff = min(struct.unpack_from("<I", b, 4)[0], len(b) - 8)
    if riff < 4:
        raise Refused("truncated RIFF chunk")
    found = {}
    for cid, s, e in chunks(b, 12, 12 + riff - 4):
        if cid != b"LIST" or e - s < 4:
            continue
        for sub, ss, se in chunks(b, s + 4, e):
            if b[s:s + 4] == b"pdta" and sub in (b"phdr", b"pbag", b"pgen", b"inst", b"ibag", b"igen", b"shdr"):
                found[sub] = (ss, se)
    for need in (b"phdr", b"pbag", b"pgen", b"inst", b"ibag", b"igen", b"shdr"):
        if need not in found:
            raise Refused("missing preset data chunk")
    count = {k: (e - s) // size for k, (s, e), size in
             [(k, found[k], n) for k, n in ((b"phdr", 38), (b"pbag", 4), (b"inst", 22), (b"ibag", 4), (b"shdr", 46))]}
    if min(count.values()) < 1:
        raise Refused("preset data chunk too short")
    ps = found[b"phdr"][0]
    presets = []
    for i in range(count[b"phdr"] - 1):
        o = ps + 38 * i
        program, bank = struct.unpack_from("<HH", b, o + 20)
        presets.append({"name": name20(b[o:o + 20]), "bank": bank, "program": program})
    ss = found[b"shdr"][0]
    samples = []
    for i in range(count[b"shdr"] - 1):
        o = ss + 46 * i
        _, _, ls, le, rate = struct.unpack_from("<IIIII", b, o + 20)
        samples.append({"name": name20(b[o:o + 20]), "rate": rate, "root_key": b[o + 40],
                        "loop_start": ls, "loop_end": le})
    return {"kind": "sf2", "presets": presets, "instruments": count[b"inst"] - 1, "samples": samples}


def vlq(b, at, end):
    value = 0
    for _ in range(4):
        if at >= end:
            raise Refused("truncated")
        c = b[at]
        at += 1
        value = (value << 7) | (c & 0x7F)
        if not c & 0x80:
            return value, at
    raise Refused("bad variable-length number")


def track_events(b, at, end, track):
    """(tick, is_tempo, track, value) with value a tempo or (channel, key, velocity) of a note on."""
    out = []
    tick = 0
    status = 0
    while at < end:
        delta, at = vlq(b, at, end)
        tick += delta
        if at >= end:
            raise Refused("truncated event")
        c = b[at]
        if c & 0x80:
            at += 1
            if c < 0xF0:
                status = c
        elif status == 0:
            raise Refused("running status without a status")
        else:
            c = status
        if c == 0xFF:
            if at >= end:
                raise Refused("truncated meta")
            kind = b[at]
            length, at = vlq(b, at + 1, end)
            if length > end - at:
                raise Refused("meta overrun")
            if kind == 0x2F:
                return out
            if kind == 0x51 and length == 3:
                out.append((tick, True, track, int.from_bytes(b[at:at + 3], "big")))
            at += length
        elif c in (0xF0, 0xF7):
            length, at = vlq(b, at, end)
            if length > end - at:
                raise Refused("sysex overrun")
            at += length
        elif c >= 0xF0:
            pass
        else:
            n = 1 if c & 0xF0 in (0xC0, 0xD0) else 2
            if end - at < n:
                raise Refused("truncated message")
            d = b[at:at + n]
            at += n
            if c & 0xF0 == 0x90 and d[1] & 0x7F:
                out.append((tick, False, track, (c & 0x0F, d[0] & 0x7F, d[1] & 0x7F)))
            else:
                out.append((tick, False, track, None))
    return out


def decode_midi(b):
    if len(b) < 14 or b[:4] != b"MThd":
        raise Refused("not a standard MIDI file")
    header = struct.unpack_from(">I", b, 4)[0]
    if header < 6 or header > len(b) - 8:
        raise Refused("bad header length")
    fmt, ntracks, division = struct.unpack_from(">HHh", b, 8)
    if fmt > 2 or division == 0:
        raise Refused("bad format or division")
    events = []
    at = 8 + header
    track = 0
    while track < ntracks and len(b) - at >= 8:
        length = struct.unpack_from(">I", b, at + 4)[0]
        is_track = b[at:at + 4] == b"MTrk"
        at += 8
        body = min(length, len(b) - at)
        if is_track:
            events += track_events(b, at, at + body, track)
            track += 1
        at += body
    if track == 0:
        raise Refused("no track")
    events.sort(key=lambda e: (e[0], not e[1], e[2]))
    smpte = division < 0
    if smpte:
        fps = -(division >> 8)
        per_frame = division & 0xFF
        if fps == 0 or per_frame == 0:
            raise Refused("zero SMPTE division")
        ms_per_tick = 1000.0 / ((29.97 if fps == 29 else float(fps)) * per_frame)
    else:
        ms_per_tick = 500.0 / division
    ms = 0.0
    last = 0
    notes = []
    for tick, is_tempo, _, value in events:
        ms += float(tick - last) * ms_per_tick
        last = tick
        if is_tempo:
            if not smpte and value > 0:
                ms_per_tick = value / 1000.0 / division
        elif value is not None:
            ch, key, vel = value
            notes.append({"ms": int(ms) if ms.is_integer() else ms, "channel": ch, "key": key, "velocity": vel})
    return {"kind": "midi", "format": fmt, "division": division, "tracks": ntracks, "notes": notes}


def decode_wav(b):
    ok = (len(b) >= 44 and b[:4] == b"RIFF" and b[8:16] == b"WAVEfmt " and struct.unpack_from("<I", b, 16)[0] == 16
          and struct.unpack_from("<H", b, 20)[0] == 1 and struct.unpack_from("<H", b, 34)[0] == 16
          and b[36:40] == b"data")
    if not ok:
        raise Refused("not a 16-bit PCM WAV clip")
    channels, rate = struct.unpack_from("<HI", b, 22)
    data = struct.unpack_from("<I", b, 40)[0]
    if channels == 0 or rate == 0 or data + 44 != len(b):
        raise Refused("not a 16-bit PCM WAV clip")
    return {"kind": "wav", "sample_rate": rate, "channels": channels, "frames": data // (channels * 2)}


def decode(path):
    with open(path, "rb") as f:
        b = f.read()
    kind = "midi" if b[:4] != b"RIFF" else "wav" if b[8:12] == b"WAVE" else "sf2"
    try:
        return {"sf2": decode_sf2, "midi": decode_midi, "wav": decode_wav}[kind](b)
    except Refused as e:
        return {"kind": kind, "error": str(e)}


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


def make(folder):
    made = fixtures.files()
    bank = made["tone.sf2"]
    smf = fixtures.smf
    made.update({
        # A bank whose last chunk claims more than the file holds.
        "cut.sf2": bank[:-10],
        # A bank without its preset data.
        "no_pdta.sf2": bank[:12] + b"LIST" + struct.pack("<I", 4) + b"INFO",
        "format2.mid": smf(2, 480, [[(0, b"\x90\x40\x50")], [(10, b"\x91\x41\x51")]]),
        "smpte.mid": smf(0, (-25 & 0xFF) << 8 | 40, [[(0, b"\x90\x40\x50"), (1000, b"\x90\x41\x50")]]),
        # Sysex, a meta text and running status across them.
        "sysex.mid": smf(0, 96, [[(0, b"\x90\x40\x50"), (5, b"\xf0\x03\x7e\x7f\xf7"),
                                  (5, b"\xff\x01\x02hi"), (5, b"\x41\x51")]]),
        "no_status.mid": smf(0, 96, [[(0, b"\x40\x50")]]),
        "cut_event.mid": smf(0, 96, [[(0, b"\x90\x40\x50")]])[:-6],
        "zero_division.mid": smf(0, 0, [[(0, b"\x90\x40\x50")]]),
        "long_vlq.mid": b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", 8) +
                        b"\xff\xff\xff\xff\x7f\x90\x40\x50",
    })
    def wav(rate, channels, frames, fmt=1, bits=16, extra=b"", data_size=None):
        data = bytes(frames * channels * 2)
        size = len(data) if data_size is None else data_size
        return (b"RIFF" + struct.pack("<I", 36 + len(extra) + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, fmt, channels, rate, rate * channels * 2, channels * 2, bits) + extra +
                b"data" + struct.pack("<I", size) + data)
    made.update({
        "mono.wav": wav(8000, 1, 800),
        "stereo.wav": wav(16000, 2, 3),
        "empty_data.wav": wav(44100, 2, 0),
        "float.wav": wav(8000, 1, 10, fmt=3, bits=32),
        "eight_bit.wav": wav(8000, 1, 10, bits=8),
        "extra_chunk.wav": wav(8000, 1, 10, extra=b"LIST" + struct.pack("<I", 4) + b"INFO"),
        "wrong_size.wav": wav(8000, 1, 10, data_size=22),
        "no_channels.wav": wav(8000, 0, 0),
        "short.wav": wav(8000, 1, 10)[:30],
    })
    write_files(folder, made)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
